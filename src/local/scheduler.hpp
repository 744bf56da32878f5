// Which environment takes which invocation: up to `concurrency` environments, started when
// an invocation finds none idle; synchronous invocations are refused when every one is
// busy, queued Event invocations wait for one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "local/environment.hpp"
#include "local/error.hpp"
#include "local/invocation.hpp"
#include "local/report.hpp"

namespace local {

class Scheduler {
 public:
  Scheduler(EnvironmentConfig config, int concurrency, int memory_mb, Log& log);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `inv` to its end and logs its END and REPORT lines. kBusy: every environment is
  // taken; kStopping: the service is stopping; kSystem: no environment could be started.
  [[nodiscard]] std::expected<void, Error> Invoke(const std::shared_ptr<Invocation>& inv);
  // Queues an Event invocation, run as soon as an environment is free.
  void Enqueue(std::shared_ptr<Invocation> inv);

  // Stops taking invocations; those running get `grace`, then are ended as kAborted and
  // every environment is killed. Returns once every thread of it has ended.
  void Stop(Clock::duration grace);

 private:
  // An environment that has claimed `inv`, started when none is idle and there is room.
  [[nodiscard]] std::expected<std::shared_ptr<Environment>, Error> Acquire(std::unique_lock<std::mutex>& lock,
                                                                           const std::shared_ptr<Invocation>& inv,
                                                                           bool wait);
  void Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env);
  void RunEvents();
  void Ended();  // an environment's process has gone

  const EnvironmentConfig config_;
  const int concurrency_;
  const int memory_mb_;
  Log& log_;

  std::mutex mu_;
  std::condition_variable changed_;  // an environment freed or ended, an Event queued, the end
  bool stopping_ = false;
  int running_ = 0;  // invocations in environments
  int waiters_ = 0;  // Event runners waiting for an environment
  std::vector<std::shared_ptr<Environment>> envs_;
  std::deque<std::shared_ptr<Invocation>> queue_;
  std::vector<std::thread> event_runners_;
};

}  // namespace local
