// Which environment takes which invocation: up to `concurrency` environments, started when
// an invocation finds none idle. A synchronous invocation is refused (429) only when every
// environment runs a synchronous one; otherwise it waits for the next to come free and
// goes before asynchronous attempts, which wait their turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "local/core/error.hpp"
#include "local/environment/environment.hpp"
#include "local/environment/invocation.hpp"
#include "local/environment/log.hpp"

namespace local::environment {

class Scheduler {
 public:
  Scheduler(EnvironmentConfig config, int concurrency, Log& log);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `inv` to its end and logs its END and REPORT lines. kBusy: every environment is
  // taken by synchronous invocations; kStopping: the service is stopping; kSystem: no
  // environment could be started.
  [[nodiscard]] std::expected<void, core::Error> Invoke(const std::shared_ptr<Invocation>& inv);
  // The same for an asynchronous attempt, which waits for an environment instead.
  [[nodiscard]] std::expected<void, core::Error> InvokeAsync(const std::shared_ptr<Invocation>& inv);

  // Environments started from now on use `config`; idle ones are replaced, busy ones once
  // their invocation has ended.
  void Reconfigure(EnvironmentConfig config);
  [[nodiscard]] EnvironmentConfig config();

  // Stops taking invocations; those running get `grace`, then are ended as kAborted and
  // every environment is killed. Returns once every environment has ended.
  void Stop(Clock::duration grace);

 private:
  enum class Kind : std::uint8_t { kSync, kAsync };
  [[nodiscard]] std::expected<void, core::Error> Run(const std::shared_ptr<Invocation>& inv, Kind kind);
  // An environment that has claimed `inv`, started when none is idle and there is room.
  [[nodiscard]] std::expected<std::shared_ptr<Environment>, core::Error> Acquire(std::unique_lock<std::mutex>& lock,
                                                                                 const std::shared_ptr<Invocation>& inv,
                                                                                 Kind kind);
  // `answered`: its caller had the answer before the environment was free.
  void Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env, Kind kind,
              bool answered);
  void Ended();  // an environment's process has gone

  const int concurrency_;
  Log& log_;

  std::mutex mu_;
  EnvironmentConfig config_;
  std::condition_variable changed_;  // an environment freed or ended, the end
  bool stopping_ = false;
  int running_ = 0;       // invocations in environments
  int sync_running_ = 0;  // of which synchronous
  int sync_waiting_ = 0;  // synchronous invocations waiting for an environment
  // Synchronous invocations whose caller has had its answer while their environment is not
  // yet free; raised before the answer goes, so a caller that asks again at once waits for
  // the environment rather than be refused.
  std::atomic<int> answered_{0};
  int waiters_ = 0;  // all that wait for one
  std::vector<std::shared_ptr<Environment>> envs_;
  // Those without an invocation, last freed last, so an invocation takes one without a look
  // at every environment's own lock; one may have died since, which its claim finds.
  std::vector<std::shared_ptr<Environment>> idle_;
  std::vector<std::shared_ptr<Environment>> retiring_;  // busy when reconfigured
  bool reap_ = false;                                   // an environment has ended and may be dropped
};

}  // namespace local::environment
