#include "local/environment/scheduler.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "local/core/words.hpp"

namespace local::environment {
namespace {

using Failed = std::vector<std::pair<Scheduler::Done, core::Error>>;

}  // namespace

Scheduler::Scheduler(EnvironmentConfig config, int concurrency, Log& log)
    : concurrency_(concurrency), log_(log), config_(std::move(config)) {}

Scheduler::~Scheduler() { Stop(Clock::duration::zero()); }

void Scheduler::Reap() {
  if (!reap_) return;
  // Ended environments go once their threads are done; until then they are looked at again.
  std::erase_if(envs_, [](const auto& e) { return e->dead() && e->finished(); });
  std::erase_if(idle_, [](const auto& e) { return e->dead(); });
  reap_ = std::any_of(envs_.begin(), envs_.end(), [](const auto& e) { return e->dead(); });
}

bool Scheduler::Place(Waiting& call, std::vector<Started>& started, Failed& failed) {
  if (stopping_) {
    failed.emplace_back(std::move(call.done), core::Error{core::ErrorKind::kStopping, "the service is stopping"});
    return true;
  }
  Reap();
  // A lowered concurrency holds new invocations back while more than it run.
  if (running_ >= concurrency_) return false;
  const auto take = [&](std::shared_ptr<Environment> env) {
    ++running_;
    if (call.kind == Kind::kSync) ++sync_running_;
    started.push_back({std::move(env), std::move(call)});
    return true;
  };
  // One on the loop that asks, when there is one: its runtime and the caller are then
  // served by one thread, with no wake-up between them.
  const auto here = std::find_if(idle_.rbegin(), idle_.rend(), [](const auto& e) { return e->loop().here(); });
  if (here != idle_.rend()) {
    std::shared_ptr<Environment> e = std::move(*here);
    idle_.erase(std::next(here).base());
    if (e->Claim(call.inv)) return take(std::move(e));
  }
  while (!idle_.empty()) {
    std::shared_ptr<Environment> e = std::move(idle_.back());
    idle_.pop_back();
    if (e->Claim(call.inv)) return take(std::move(e));
  }
  // A killed environment no longer counts, though its process may take a moment to go.
  const auto live = std::count_if(envs_.begin(), envs_.end(), [](const auto& e) { return !e->dead(); });
  if (live >= concurrency_) return false;
  // From the second at once on, the function's lines tell its environments apart.
  if (live > 0) several_->store(true, std::memory_order_relaxed);
  config_.several = several_;
  auto made = Environment::Start(
      config_, log_, [this] { Ended(); }, call.inv);
  if (!made) {
    failed.emplace_back(std::move(call.done), made.error());
    return true;
  }
  envs_.push_back(*made);
  return take(*made);
}

void Scheduler::PlaceWaiting(std::vector<Started>& started, Failed& failed) {
  // Synchronous callers go first: an asynchronous attempt waits while one waits.
  while (!sync_waiting_.empty() && Place(sync_waiting_.front(), started, failed)) sync_waiting_.pop_front();
  if (!sync_waiting_.empty()) return;
  while (!async_waiting_.empty() && Place(async_waiting_.front(), started, failed)) async_waiting_.pop_front();
}

void Scheduler::Go(std::vector<Started> started, Failed&& failed) {
  for (auto& [done, error] : failed) done(std::unexpected(std::move(error)));
  for (Started& s : started) {
    const std::shared_ptr<Invocation> inv = s.call.inv;
    const std::shared_ptr<Environment> env = s.env;
    env->Begin(inv, [this, inv, env, kind = s.call.kind, done = std::move(s.call.done)]() mutable {
      bool answered = false;
      // One the service stopped is answered by its caller's own thread, as stopped.
      if (inv->answer_now && inv->ending != Ending::kAborted) {
        // Counted before the answer goes: a caller that asks again at once must find the
        // environment about to be free, not every one busy.
        answered = true;
        ++answered_;
        inv->answer_now(*inv);
      }
      // The report and the release follow on the environment's loop, after what the thread
      // that ended the invocation still has to do (a runtime's 202).
      env->loop().Post(
          [this, inv, env, kind, answered, done = std::move(done)] { Finish(inv, env, kind, answered, done); });
    });
  }
}

void Scheduler::Invoke(const std::shared_ptr<Invocation>& inv, Kind kind, Done done) {
  std::vector<Started> started;
  Failed failed;
  {
    std::lock_guard lock(mu_);
    Waiting call{inv, kind, std::move(done)};
    // An asynchronous attempt takes its turn behind every invocation already waiting.
    const bool may_go = kind == Kind::kSync || (sync_waiting_.empty() && async_waiting_.empty());
    if (may_go && Place(call, started, failed)) {
      // placed, or failed
    } else if (kind == Kind::kSync && sync_running_ - answered_.load() >= concurrency_) {
      failed.emplace_back(std::move(call.done), core::Error{core::ErrorKind::kBusy, "every environment is busy"});
    } else {
      (kind == Kind::kSync ? sync_waiting_ : async_waiting_).push_back(std::move(call));
    }
  }
  Go(std::move(started), std::move(failed));
}

void Scheduler::Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env, Kind kind,
                       bool answered, const Done& done) {
  // With extensions, the invocation ends once each has asked for its next event, within
  // the function's time limit; one that has not by then holds it no longer, and its
  // environment goes. The function's last lines come before END.
  const auto limit =
      (inv->delivered ? inv->delivered_at : inv->claimed_at) +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(env->config().timeout_seconds));
  env->WhenSettled(limit, [this, inv, env, kind, answered, done](bool hung) { Report(inv, env, kind, answered, done, hung); });
}

void Scheduler::Report(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env, Kind kind,
                       bool answered, const Done& done, bool hung) {
  if (hung) env->Emit(core::ExtensionHungLine(inv->id));
  core::ReportFacts facts;
  facts.memory_mb = env->config().memory_mb;
  facts.peak_mb = env->PeakMemoryMb();
  facts.init_ms = env->TakeInitDuration();
  if (inv->ending == Ending::kTimeout) facts.timed_out_after_s = inv->timed_out_after_s;
  // An invocation that never reached the runtime (its init failed) still has its START,
  // and lasted from when its environment took it.
  if (!inv->delivered) env->LogStart(*inv);
  const Clock::time_point began = inv->delivered ? inv->delivered_at : inv->claimed_at;
  facts.duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  env->LogEnd(*inv, facts);
  std::vector<Started> started;
  Failed failed;
  {
    // Freed and counted free under one lock, so no invocation finds it busy in between.
    std::lock_guard lock(mu_);
    env->Release();
    // Configured anew while it ran: it goes, and the next invocation starts a fresh one.
    if (std::erase(retiring_, env) > 0 || hung) {
      env->Kill();
    } else if (!stopping_) {
      idle_.push_back(env);
    }
    --running_;
    if (kind == Kind::kSync) --sync_running_;
    if (answered) --answered_;
    PlaceWaiting(started, failed);
    // Under the lock: once it is let go, Stop may end the scheduler.
    changed_.notify_all();
  }
  Go(std::move(started), std::move(failed));
  done({});
}

void Scheduler::Ended() {
  std::vector<Started> started;
  Failed failed;
  {
    std::lock_guard lock(mu_);
    reap_ = true;
    PlaceWaiting(started, failed);
    changed_.notify_all();
  }
  Go(std::move(started), std::move(failed));
}

void Scheduler::SetConcurrency(int most) {
  std::vector<Started> started;
  Failed failed;
  {
    std::lock_guard lock(mu_);
    concurrency_ = most;
    PlaceWaiting(started, failed);
  }
  Go(std::move(started), std::move(failed));
}

int Scheduler::concurrency() {
  std::lock_guard lock(mu_);
  return concurrency_;
}

void Scheduler::Reconfigure(EnvironmentConfig config) {
  std::vector<Started> started;
  Failed failed;
  {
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
    PlaceWaiting(started, failed);
  }
  Go(std::move(started), std::move(failed));
}

EnvironmentConfig Scheduler::config() {
  std::lock_guard lock(mu_);
  return config_;
}

void Scheduler::Stop(Clock::duration grace) {
  std::vector<std::shared_ptr<Environment>> envs;
  std::deque<Waiting> dropped;
  {
    std::unique_lock lock(mu_);
    if (stopping_ && envs_.empty()) return;
    stopping_ = true;
    for (auto* waiting : {&sync_waiting_, &async_waiting_}) {
      for (Waiting& w : *waiting) dropped.push_back(std::move(w));
      waiting->clear();
    }
  }
  for (Waiting& w : dropped)
    w.done(std::unexpected(core::Error{core::ErrorKind::kStopping, "the service is stopping"}));
  {
    std::unique_lock lock(mu_);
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
