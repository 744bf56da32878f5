#include "local/environment/scheduler.hpp"
#include "local/core/words.hpp"

#include <algorithm>

namespace local::environment {

Scheduler::Scheduler(EnvironmentConfig config, int concurrency, Log& log)
    : concurrency_(concurrency), log_(log), config_(std::move(config)) {}

Scheduler::~Scheduler() { Stop(Clock::duration::zero()); }

void Scheduler::Ended() {
  std::lock_guard lock(mu_);
  reap_ = true;
  changed_.notify_all();
}

std::expected<std::shared_ptr<Environment>, core::Error> Scheduler::Acquire(std::unique_lock<std::mutex>& lock,
                                                                            const std::shared_ptr<Invocation>& inv,
                                                                            Kind kind) {
  for (;;) {
    if (stopping_) return std::unexpected(core::Error{core::ErrorKind::kStopping, "the service is stopping"});
    // Ended environments go once their threads are done; until then they are looked at again.
    if (reap_) {
      std::erase_if(envs_, [](const auto& e) { return e->dead() && e->finished(); });
      std::erase_if(idle_, [](const auto& e) { return e->dead(); });
      reap_ = std::any_of(envs_.begin(), envs_.end(), [](const auto& e) { return e->dead(); });
    }
    // Synchronous callers go first: an asynchronous attempt waits while one waits.
    if (kind == Kind::kSync || sync_waiting_ == 0) {
      while (!idle_.empty()) {
        std::shared_ptr<Environment> e = std::move(idle_.back());
        idle_.pop_back();
        if (e->Claim(inv)) return e;
      }
      // A killed environment no longer counts, though its process may take a moment to go.
      const auto live = std::count_if(envs_.begin(), envs_.end(), [](const auto& e) { return !e->dead(); });
      if (live < concurrency_) {
        auto started = Environment::Start(
            config_, log_, [this] { Ended(); }, inv);
        if (!started) return std::unexpected(started.error());
        envs_.push_back(*started);
        return *started;
      }
      if (kind == Kind::kSync && sync_running_ - answered_.load() >= concurrency_) {
        return std::unexpected(core::Error{core::ErrorKind::kBusy, "every environment is busy"});
      }
    }
    ++waiters_;
    if (kind == Kind::kSync) ++sync_waiting_;
    changed_.wait(lock);
    if (kind == Kind::kSync) --sync_waiting_;
    --waiters_;
  }
}

std::expected<void, core::Error> Scheduler::Invoke(const std::shared_ptr<Invocation>& inv) {
  return Run(inv, Kind::kSync);
}

std::expected<void, core::Error> Scheduler::InvokeAsync(const std::shared_ptr<Invocation>& inv) {
  return Run(inv, Kind::kAsync);
}

std::expected<void, core::Error> Scheduler::Run(const std::shared_ptr<Invocation>& inv, Kind kind) {
  bool answered = false;
  if (inv->answer_now) {
    // Called by the thread that takes the function's answer, while this one waits in Run;
    // set before an environment can see the invocation.
    inv->answer_now = [this, &answered, answer = std::move(inv->answer_now)](Invocation& i) {
      answered = true;
      ++answered_;
      answer(i);
    };
  }
  std::shared_ptr<Environment> env;
  {
    std::unique_lock lock(mu_);
    auto acquired = Acquire(lock, inv, kind);
    if (!acquired) {
      inv->answer_now = nullptr;  // it refers to what is here
      return std::unexpected(acquired.error());
    }
    env = *acquired;
    ++running_;
    if (kind == Kind::kSync) ++sync_running_;
  }
  env->Run(inv);
  Finish(inv, env, kind, answered);
  return {};
}

void Scheduler::Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env, Kind kind,
                       bool answered) {
  env->DrainLog();
  core::ReportFacts facts;
  facts.memory_mb = env->config().memory_mb;
  facts.peak_mb = env->PeakMemoryMb();
  facts.init_ms = env->TakeInitDuration();
  if (inv->ending == Ending::kTimeout) facts.timed_out_after_s = inv->timed_out_after_s;
  // An invocation that never reached the runtime (its init failed) still has its START,
  // and lasted from when its environment took it.
  if (!inv->delivered) log_.Line(core::StartLine(inv->id), inv.get());
  const Clock::time_point began = inv->delivered ? inv->delivered_at : inv->claimed_at;
  facts.duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  log_.Line(core::EndLines(inv->id, facts), inv.get());
  // Freed and counted free under one lock, so no invocation finds it busy in between.
  std::lock_guard lock(mu_);
  env->Release();
  // Configured anew while it ran: it goes, and the next invocation starts a fresh one.
  if (std::erase(retiring_, env) > 0) {
    env->Kill();
  } else if (!stopping_) {
    idle_.push_back(env);
  }
  --running_;
  if (kind == Kind::kSync) --sync_running_;
  if (answered) --answered_;
  if (waiters_ > 0 || stopping_) changed_.notify_all();
}

void Scheduler::Reconfigure(EnvironmentConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  for (const auto& env : envs_) {
    if (env->dead()) continue;
    // Claims happen under this lock only, so an idle one stays idle until it is killed.
    if (env->idle()) {
      env->Kill();  // replaced at the next invocation
    } else {
      retiring_.push_back(env);
    }
  }
  idle_.clear();
  changed_.notify_all();
}

EnvironmentConfig Scheduler::config() {
  std::lock_guard lock(mu_);
  return config_;
}

void Scheduler::Stop(Clock::duration grace) {
  std::vector<std::shared_ptr<Environment>> envs;
  {
    std::unique_lock lock(mu_);
    if (stopping_ && envs_.empty()) return;
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_until(lock, Clock::now() + grace, [&] { return running_ == 0; });
    envs = envs_;
  }
  // What is still running is answered as stopped, then every environment goes.
  for (const auto& env : envs) {
    env->Abort(Ending::kAborted,
               core::ErrorDocument("the local service stopped before the invocation ended", "ServiceException"));
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }
  for (const auto& env : envs) env->Kill();
  for (const auto& env : envs) env->Join();
  std::lock_guard lock(mu_);
  envs_.clear();
  idle_.clear();
  retiring_.clear();
}

}  // namespace local::environment
