// Which environment takes which invocation: up to `concurrency` environments, started when
// an invocation finds none idle. A synchronous invocation is refused (429) only when every
// environment runs a synchronous one; otherwise it waits for the next to come free and
// goes before asynchronous attempts, which wait their turn. Nothing blocks on an
// invocation: each ends on whichever thread ends it, and its report and release follow on
// its environment's loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "local/core/error.hpp"
#include "local/environment/environment.hpp"
#include "local/environment/invocation.hpp"
#include "local/environment/invoker.hpp"
#include "local/environment/log.hpp"

namespace local::environment {

class Scheduler final : public Invoker {
 public:
  Scheduler(EnvironmentConfig config, int concurrency, Log& log);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Invocations at once from now on, 0 to throttle every one; those running go on.
  void SetConcurrency(int most);
  [[nodiscard]] int concurrency();

  void Invoke(const std::shared_ptr<Invocation>& inv, Kind kind, Done done) override;

  // Environments started from now on use `config`; idle ones are replaced, busy ones once
  // their invocation has ended.
  void Reconfigure(EnvironmentConfig config);
  [[nodiscard]] EnvironmentConfig config();

  // Stops taking invocations; those running get `grace`, then are ended as kAborted and
  // every environment is killed. Returns once every environment has ended.
  void Stop(Clock::duration grace);

 private:
  struct Waiting {
    std::shared_ptr<Invocation> inv;
    Kind kind;
    Done done;
  };
  struct Started {
    std::shared_ptr<Environment> env;
    Waiting call;
  };
  // Gives `call` an environment now when one is idle or may be started: true when it has
  // one (in `started`) or has failed (in `failed`); false when it must wait. Under mu_.
  bool Place(Waiting& call, std::vector<Started>& started, std::vector<std::pair<Done, core::Error>>& failed);
  // Places waiting invocations while environments are free; under mu_.
  void PlaceWaiting(std::vector<Started>& started, std::vector<std::pair<Done, core::Error>>& failed);
  // Outside mu_: sets the placed invocations going and tells the failed ones.
  void Go(std::vector<Started> started, std::vector<std::pair<Done, core::Error>>&& failed);
  // The invocation has ended: once its environment has settled, its report, then its
  // environment is free, on the environment's loop. `answered`: its caller had the answer
  // before that.
  void Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env, Kind kind, bool answered,
              const Done& done);
  void Report(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env, Kind kind, bool answered,
              const Done& done, bool hung);
  void Ended();  // an environment's process has gone
  void Reap();   // under mu_: drops environments that have ended

  int concurrency_;  // under mu_
  Log& log_;

  std::mutex mu_;
  EnvironmentConfig config_;
  std::condition_variable changed_;  // an invocation ended, for Stop
  bool stopping_ = false;
  int running_ = 0;       // invocations in environments
  int sync_running_ = 0;  // of which synchronous
  // Synchronous invocations whose caller has had its answer while their environment is not
  // yet free; raised before the answer goes, so a caller that asks again at once waits for
  // the environment rather than be refused.
  std::atomic<int> answered_{0};
  std::deque<Waiting> sync_waiting_;  // go first
  std::deque<Waiting> async_waiting_;
  std::vector<std::shared_ptr<Environment>> envs_;
  // Those without an invocation, last freed last, so an invocation takes one without a look
  // at every environment's own lock; one may have died since, which its claim finds.
  std::vector<std::shared_ptr<Environment>> idle_;
  std::vector<std::shared_ptr<Environment>> retiring_;  // busy when reconfigured
  bool reap_ = false;                                   // an environment has ended and may be dropped
  std::shared_ptr<std::atomic<bool>> several_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace local::environment
