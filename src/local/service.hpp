// A local Lambda service: runs a function for the custom runtime in execution environments
// of its own and serves callers the Invoke API, answering as AWS Lambda does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "local/config/options.hpp"
#include "local/config/package.hpp"
#include "local/core/error.hpp"

namespace local {

// The bounds on what callers can make the service hold are the front's (front.hpp).

class Service {
 public:
  // `command` starts one environment's process, in `task_root` (the package `unpacked`
  // there, for --zip, which goes once neither the function nor an environment runs it);
  // the options' env files must have been read into their --env list (UserVariables).
  Service(config::Options options, std::vector<std::string> command, std::string task_root,
          std::shared_ptr<const config::UnpackedZip> unpacked = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the data folder, resuming what it has queued, and binds the API's socket.
  [[nodiscard]] std::expected<void, core::Error> Listen();
  [[nodiscard]] const std::string& data_dir() const;
  // Whether the data folder was given (--data) and outlives the service; one of its own,
  // made fresh for this run, is removed when it stops.
  [[nodiscard]] bool data_kept() const;
  [[nodiscard]] std::size_t resumed() const;  // queued events found in the data folder
  [[nodiscard]] std::uint16_t port() const;
  // What each source serves where, for the banner; once Listen has made the functions.
  [[nodiscard]] std::vector<std::string> Banner() const;
  [[nodiscard]] const std::string& function_arn() const;
  // Whether each environment's memory is held to --memory, or why not.
  [[nodiscard]] std::expected<void, core::Error> memory_enforced() const;

  // Serves until Stop(); then stops accepting, lets running invocations finish within a
  // short grace period, ends every environment and returns.
  void Run();
  // Safe from any thread, not from a signal handler.
  void Stop();
  // A line of the service's own in its log, with the time.
  void Say(const std::string& line);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace local
