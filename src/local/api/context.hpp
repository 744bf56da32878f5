// What every handler may use: the function served, its settings, and the parts of the
// service that run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/async/queue.hpp"
#include "local/core/error.hpp"
#include "local/core/identity.hpp"
#include "local/environment/log.hpp"
#include "local/environment/scheduler.hpp"
#include "local/gateway/function_url.hpp"

namespace local::api {

// What UpdateFunctionConfiguration may change.
struct FunctionSettings {
  double timeout_seconds = 3;
  int memory_mb = 128;
  std::vector<std::pair<std::string, std::string>> variables;  // the user's own
  std::string last_modified;                                   // ISO 8601
  std::string revision_id;                                     // new with every change
  std::string handler = "bootstrap";                           // the function's _HANDLER
  std::string description;
  std::string role;  // empty: the service's own
  std::string runtime = "provided.al2023";
  std::string tracing_mode = "PassThrough";
  int ephemeral_mb = 512;   // what /tmp is said to hold
  std::string code_sha256;  // Base64 of the package's SHA-256; empty when it runs a command
  std::uint64_t code_size = 0;
  std::string architecture = "x86_64";  // what the package's bootstrap is built for
  std::string log_format = "Text";      // LoggingConfig.LogFormat: Text, or JSON
};

// An alias: the version it names and, for weighted routing, one more version with the
// share of invocations it takes.
struct Alias {
  std::string version;
  std::string description;
  std::string revision_id;
  std::map<std::string, double> weights;
};

struct Context {
  // Puts new settings into effect for environments started from then on.
  using Apply = std::function<std::expected<void, core::Error>(const FunctionSettings&)>;
  // Writes what of the function lasts (its record) to disk, called with `mu` held; empty
  // when nothing of it is kept.
  using Keep = std::function<std::expected<void, core::Error>(const Context&)>;

  const core::FunctionIdentity function;
  const bool raw_payloads;
  environment::Scheduler& scheduler;
  environment::Log& log;
  async::Queue& queue;
  const Apply apply;

  std::mutex mu;  // guards what follows
  FunctionSettings settings;
  std::map<std::string, std::string> tags;
  std::optional<int> reserved;  // PutFunctionConcurrency's; none: `unreserved`, the --concurrency
  int unreserved = 1;
  std::string version = "$LATEST";       // or the number of the published version it runs
  std::map<std::string, Alias> aliases;  // $LATEST's: the function's aliases, by name
  // $LATEST's: its function URLs, by the qualifier each names ("" for the function's own).
  std::map<std::string, gateway::FunctionUrl> urls;
  std::string package;                   // the zip it runs; empty when it runs a command or a folder
  Keep keep;                             // set before the context is shared
  // Deleted: no longer found, and a caller that found it just before is told it is not there.
  std::atomic<bool> gone{false};

  // Where its invocations go, as every source of them sees it.
  [[nodiscard]] environment::Invoker& invoker() noexcept { return scheduler; }
};

}  // namespace local::api
