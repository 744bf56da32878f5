// A local Lambda service: runs a function for the custom runtime in execution environments
// of its own, serves each environment the Runtime API, and serves callers the Invoke API,
// answering as AWS Lambda does (function errors, timeouts, runtime exits, log tails).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "local/options.hpp"

namespace local {

class Service {
 public:
  // `command` starts one environment's process, in `task_root`.
  Service(Options options, std::vector<std::string> command, std::string task_root);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the Invoke API's socket; a message when it cannot.
  [[nodiscard]] std::expected<void, std::string> Listen();
  [[nodiscard]] std::uint16_t port() const;

  // Serves until Stop(), then lets running invocations finish within a short grace period,
  // ends every environment and returns.
  void Run();
  // Safe from any thread, not from a signal handler.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace local
