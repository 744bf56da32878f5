// A local Lambda service: runs a function for the custom runtime in execution environments
// of its own and serves callers the Invoke API, answering as AWS Lambda does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "local/error.hpp"
#include "local/options.hpp"

namespace local {

// Bounds on what callers can make the service hold.
inline constexpr int kMaxConnections = 256;       // Invoke API connections open at once
inline constexpr int kIdleTimeoutMs = 60'000;     // for a kept-alive connection's next request
inline constexpr int kRequestTimeoutMs = 30'000;  // for each wait inside a request's head or body

class Service {
 public:
  // `command` starts one environment's process, in `task_root`, with `variables` (NAME=VALUE).
  Service(Options options, std::vector<std::string> command, std::string task_root, std::vector<std::string> variables);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the Invoke API's socket.
  [[nodiscard]] std::expected<void, Error> Listen();
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& function_arn() const;
  // Whether each environment's memory is held to --memory, or why not.
  [[nodiscard]] std::expected<void, Error> memory_enforced() const;

  // Serves until Stop(); then stops accepting, lets running invocations finish within a
  // short grace period, ends every environment and returns.
  void Run();
  // Safe from any thread, not from a signal handler.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace local
