// One function or one published version as the service runs it: its code, its folder in
// the data folder, its environments (the scheduler), its queue of events and the context
// the API's handlers see. The registry makes every one, from a Blueprint.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local/api/context.hpp"
#include "local/async/queue.hpp"
#include "local/config/package.hpp"
#include "local/core/error.hpp"
#include "local/core/limits.hpp"
#include "local/environment/environment.hpp"
#include "local/environment/scheduler.hpp"

namespace local::function {

// Where a function's code is: what its environments run and the task root they run it
// in. A root unpacked from a package is held by the code that names it and by each
// environment that runs there, and goes with the last of them.
struct Code {
  std::vector<std::string> command;  // the user's; empty: the bootstrap in the root, as its architecture starts it
  std::string root;
  std::shared_ptr<const config::UnpackedZip> unpacked;  // none: a folder or command of the user's

  // A package's: the bootstrap of `package`, in the task root it was unpacked into.
  [[nodiscard]] static Code Of(config::UnpackedZip package) {
    auto held = std::make_shared<const config::UnpackedZip>(std::move(package));
    std::string root = held->root();
    return {{}, std::move(root), std::move(held)};
  }
};

// What the command line or a template says of a function's event invoke configuration:
// any of the first four stands for a Put of it; the dead-letter target is set on its own.
struct EventsChange {
  std::optional<int> max_retry_attempts;
  std::optional<int> max_event_age;
  std::optional<std::string> on_success;
  std::optional<std::string> on_failure;
  std::optional<std::string> dead_letter;
};

// What a function or a version is made from, whichever way it comes: the API's create,
// the template, the data folder's record or the command line.
struct Blueprint {
  std::string name;
  std::string version = "$LATEST";  // or a published version's number
  Code code;
  std::string folder;   // its own: its queue, its packages and its record
  bool resume = false;  // the folder is the one it kept at its last run: its queue and configuration go on
  api::FunctionSettings settings;
  std::map<std::string, std::string> tags;
  std::optional<int> reserved;  // none: it scales to the account's concurrency
  std::map<std::string, api::Alias> aliases;
  std::map<std::string, gateway::FunctionUrl> urls;  // by qualifier
  std::string package;  // the zip it runs; empty when it runs a command or a folder
  std::string print;    // a version's code and configuration, to tell a change
  EventsChange events;
  // Whether its record is kept (when the data folder outlives the run), so that the next
  // start serves it again; a template's functions are made from the template instead.
  bool recorded = true;
  // Given at start: the command line says its code and settings (a record gives it only the
  // rest), and it is not deleted.
  bool lasting = false;
  // What --watch reads again: the zip, folder or command it runs, as the user named it;
  // empty when it came in a request.
  std::string source;
  bool source_is_zip = false;
};

class Function {
 public:
  Function(const Blueprint& blueprint, bool kept);
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  [[nodiscard]] const std::string& name() const { return context->function.name; }
  [[nodiscard]] bool latest() const { return context->version == "$LATEST"; }
  // Its record's path in its folder.
  [[nodiscard]] std::string record() const;

  [[nodiscard]] Code code() const;
  // The package unpacked in `fresh` from now on, with the settings the context has.
  [[nodiscard]] std::expected<void, core::Error> Install(config::UnpackedZip fresh);
  // `settings` and the code as it is now, for the environments started from now on; idle
  // ones are replaced, and busy ones go once their invocation has ended.
  [[nodiscard]] std::expected<void, core::Error> Reconfigure(const api::FunctionSettings& settings);
  // What runs of it ends within `grace`; what is queued of it waits in its folder.
  void Stop(environment::Clock::duration grace = core::kStopGrace);

  const std::string folder;
  const std::string print;
  const bool kept;  // its record is in its folder, so the next start on the data folder serves it
  const bool lasting;
  const std::string source;  // the blueprint's, absolute and normalized, as the watcher names it
  const bool source_is_zip;
  std::unique_ptr<environment::Scheduler> scheduler;
  std::unique_ptr<async::Queue> queue;
  std::shared_ptr<api::Context> context;

 private:
  mutable std::mutex mu_;  // guards code_
  Code code_;
};

// What environments of `version` of `name` start with: `config` (what every environment of
// the service starts with) with `code` and `settings`.
[[nodiscard]] std::expected<environment::EnvironmentConfig, core::Error> ConfigFor(
    environment::EnvironmentConfig config, const std::string& name, const std::string& version, const Code& code,
    const api::FunctionSettings& settings);

}  // namespace local::function
