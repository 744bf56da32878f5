// The command line of local-lambda.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/core/error.hpp"

namespace local::config {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 9000;
  // --api: the HTTP fronts' listener (the template's APIs, the function URLs); none: not served.
  std::optional<std::string> api_host;
  std::uint16_t api_port = 0;
  std::string function_name = "function";
  double timeout_seconds = 3;
  int memory_mb = 128;
  // The first function's reserved concurrency; none: it scales, as every function that
  // reserves none does, up to the account's concurrency.
  std::optional<int> concurrency;
  int account_concurrency = 1000;
  std::string region = "us-east-1";
  std::string account = "000000000000";
  // NAME=VALUE from --env, in order; and --env-file files, read when the service starts.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_files;
  // Asynchronous invocation: the data folder (empty: one under the temporary directory),
  // the delays before the second and third attempts, and the settings also made through
  // the API; unset ones keep what the folder has saved, or Lambda's defaults.
  std::string data_dir;
  std::vector<double> retry_delays = {60, 120};
  std::optional<int> max_retry_attempts;
  std::optional<int> max_event_age;
  std::optional<std::string> on_success;
  std::optional<std::string> on_failure;
  std::optional<std::string> dead_letter;
  // With --data: what the folder keeps (configuration, queued events) is set aside, and
  // the service starts with none.
  bool reset = false;
  // Code that changes on disk (the --zip file, the command, a template's CodeUri) is read
  // again, and new environments start from it.
  bool watch = false;
  bool raw_payloads = false;
  std::optional<std::string> zip;
  // A SAM template whose functions the service runs beside the first, and the values of
  // its parameters.
  std::optional<std::string> template_path;
  std::optional<std::string> packages_dir;  // --packages: where S3Key names a zip
  std::vector<std::string> extensions;      // --extension: external extensions, absolute
  std::string log_format = "Text";          // --log-format, as LoggingConfig.LogFormat names it
  std::string architecture = "x86_64";      // --architecture: the function's Architectures
  std::vector<std::pair<std::string, std::string>> parameter_overrides;
  std::vector<std::string> command;  // empty: the bootstrap built beside this program
  bool help = false;
  bool version = false;
};

// The options, or a kUsage error whose message says in one line what is wrong.
[[nodiscard]] std::expected<Options, core::Error> ParseOptions(const std::vector<std::string>& args);

// The help text, from the same table of options that parses them.
[[nodiscard]] std::string Usage();

}  // namespace local::config
