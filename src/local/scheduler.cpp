/*
 * Hands each invocation to an environment and follows it to its end. Invoke does this on the
 * caller's thread and fails at once when nothing is free; Enqueue leaves the work to the runner
 * threads, which wait. Both paths go through Acquire, Run and Finish. The mutex guards the
 * environment list, the queue and the counters, and is not held while an invocation runs. Stop
 * relies on `running_` reaching zero before it kills environments.
 */
#include "local/scheduler.hpp"

#include <algorithm>

namespace local {

Scheduler::Scheduler(EnvironmentConfig config, int concurrency, int memory_mb, Log& log)
    : config_(std::move(config)), concurrency_(concurrency), memory_mb_(memory_mb), log_(log) {
  // One runner per possible environment: with a concurrency of 4, up to four queued events can run
  // at once.
  for (int i = 0; i < concurrency_; ++i) event_runners_.emplace_back([this] { RunEvents(); });
}

Scheduler::~Scheduler() { Stop(Clock::duration::zero()); }

void Scheduler::Ended() {
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

// Call with `lock` held on mu_; it is released only while waiting. Each wake-up repeats the whole
// search, as another thread may have taken the freed environment or the service may be stopping.
std::expected<std::shared_ptr<Environment>, Error> Scheduler::Acquire(std::unique_lock<std::mutex>& lock,
                                                                      const std::shared_ptr<Invocation>& inv,
                                                                      bool wait) {
  for (;;) {
    if (stopping_) return std::unexpected(Error{ErrorKind::kStopping, "the service is stopping"});
    // Ended environments go; their threads are done or about to be.
    std::erase_if(envs_, [](const auto& e) { return e->dead() && e->finished(); });
    for (const auto& e : envs_) {
      if (e->Claim(inv)) return e;
    }
    // A killed environment no longer counts, though its process may take a moment to go.
    const auto live = std::count_if(envs_.begin(), envs_.end(), [](const auto& e) { return !e->dead(); });
    if (live < concurrency_) {
      // Start runs with mu_ held and Ended locks mu_, so the callback must not be called on this
      // thread before Start returns.
      auto started = Environment::Start(config_, log_, [this] { Ended(); });
      if (!started) return std::unexpected(started.error());
      envs_.push_back(*started);
      if ((*started)->Claim(inv)) return *started;
      return std::unexpected(Error{ErrorKind::kSystem, "the environment ended as it started"});
    }
    if (!wait) return std::unexpected(Error{ErrorKind::kBusy, "every environment is busy"});
    ++waiters_;
    changed_.wait(lock);
    --waiters_;
  }
}

std::expected<void, Error> Scheduler::Invoke(const std::shared_ptr<Invocation>& inv) {
  std::shared_ptr<Environment> env;
  {
    std::unique_lock lock(mu_);
    auto acquired = Acquire(lock, inv, false);
    if (!acquired) return std::unexpected(acquired.error());
    env = *acquired;
    // Counted under the same lock as the claim, so Stop cannot see zero while an invocation is
    // about to run.
    ++running_;
  }
  env->Run(inv);
  Finish(inv, env);
  return {};
}

void Scheduler::Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env) {
  env->DrainLog();
  ReportFacts facts;
  facts.memory_mb = memory_mb_;
  facts.peak_mb = env->PeakMemoryMb();
  facts.init_ms = env->TakeInitDuration();
  if (inv->ending == Ending::kTimeout) facts.timed_out_after_s = config_.timeout_seconds;
  // An invocation that never reached the runtime (its init failed) still has its START,
  // and lasted from when its environment took it.
  if (!inv->delivered) log_.Line("START RequestId: " + inv->id + " Version: $LATEST", inv.get());
  const Clock::time_point began = inv->delivered ? inv->delivered_at : inv->claimed_at;
  facts.duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  log_.Line(EndLines(*inv, facts), inv.get());
  // Release comes after the environment's figures are read, as the next invocation may then claim
  // it. It also precedes the lock: a runner that just missed the environment is already counted in
  // `waiters_` and waiting once mu_ is free, so the notification reaches it.
  env->Release();
  std::lock_guard lock(mu_);
  --running_;
  if (waiters_ > 0 || stopping_) changed_.notify_all();
}

void Scheduler::Enqueue(std::shared_ptr<Invocation> inv) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(inv));
  // Idle runners, runners waiting for an environment and Stop share this condition variable, so
  // waking just one thread could pick one that cannot use the change.
  changed_.notify_all();
}

void Scheduler::RunEvents() {
  for (;;) {
    std::shared_ptr<Invocation> inv;
    std::shared_ptr<Environment> env;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      inv = queue_.front();
      queue_.pop_front();
      auto acquired = Acquire(lock, inv, true);
      if (!acquired) {
        if (acquired.error().kind == ErrorKind::kStopping) return;
        // An event whose environment cannot start is logged and given up, and the runner goes on
        // to the next.
        log_.Line("local-lambda: event " + inv->id + " dropped: " + acquired.error().message);
        continue;
      }
      env = *acquired;
      ++running_;
    }
    env->Run(inv);
    Finish(inv, env);
  }
}

void Scheduler::Stop(Clock::duration grace) {
  std::vector<std::shared_ptr<Environment>> envs;
  {
    std::unique_lock lock(mu_);
    // Makes a repeated call, such as the destructor's after an explicit Stop, return without doing
    // anything.
    if (stopping_ && event_runners_.empty()) return;
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_until(lock, Clock::now() + grace, [&] { return running_ == 0; });
    // The copy lets the environments be aborted, killed and joined without mu_, which Finish and
    // Ended need. No new one can join the list, since Acquire refuses once `stopping_` is set.
    envs = envs_;
  }
  // What is still running is answered as stopped, then every environment goes.
  for (const auto& env : envs) {
    env->Abort(Ending::kAborted,
               ErrorDocument("the local service stopped before the invocation ended", "ServiceException"));
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
    queue_.clear();
  }
  for (const auto& env : envs) env->Kill();
  // Joined without holding mu_, because a runner must lock it to see `stopping_` and leave.
  for (std::thread& t : event_runners_) t.join();
  event_runners_.clear();
  for (const auto& env : envs) env->Join();
  std::lock_guard lock(mu_);
  envs_.clear();
}

}  // namespace local
