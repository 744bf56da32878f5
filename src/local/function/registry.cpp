/*
 * Builds the functions and published versions a service runs, keeps them findable by name, and
 * ends them. The command line, the data folder, a template, a create request and a publish each
 * fill in a Blueprint, which Make turns into a Function whose event store, scheduler, queue and
 * context are wired together. Finished ones go into functions_ or versions_, which mu_ guards
 * along with the version counts and the names being created or ended. Open makes the function
 * given at start before Restore brings back the rest, because a version is served only when its
 * function is already there. Deleted functions wind down on threads of their own, which Stop
 * joins.
 */
#include "local/function/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "local/api/aliases.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/kept.hpp"
#include "local/config/template.hpp"
#include "local/config/variables.hpp"
#include "local/core/files.hpp"
#include "local/core/identity.hpp"
#include "local/core/number.hpp"
#include "local/core/sha256.hpp"
#include "local/core/words.hpp"
#include "local/function/record.hpp"

namespace local::function {
namespace {

// A queue's attempts under way at once: as many as may run at once, within bounds.
int EventAttempts(int concurrency) { return std::clamp(concurrency, 1, core::kMaxEventAttempts); }

// Wall-clock seconds since the Unix epoch, with their fraction.
double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// `kept` with `change` made: nothing when it asks for what is kept already, so a service
// restarted with the same flags on a full disk still starts and writes nothing.
std::optional<async::AsyncConfig> Changed(const async::AsyncConfig& kept, const EventsChange& change) {
  async::AsyncConfig config = kept;
  const bool put = change.max_retry_attempts || change.max_event_age || change.on_success || change.on_failure;
  // Naming any one of the four settings puts a whole new configuration: those not named go back to
  // their defaults, not to what was kept. With one retry and a success destination kept, a change
  // that names only the event age ends with the default retries and no destination. The dead
  // letter target is carried over, as it is set apart from these.
  if (put) {
    config = async::AsyncConfig{};
    config.dead_letter = kept.dead_letter;
    config.configured = true;
    config.last_modified = Now();
    config.max_retry_attempts = change.max_retry_attempts.value_or(config.max_retry_attempts);
    config.max_event_age_s = change.max_event_age.value_or(config.max_event_age_s);
    config.on_success = change.on_success.value_or("");
    config.on_failure = change.on_failure.value_or("");
  }
  // A dead letter target given alone changes that one field; `configured` and the time of change
  // stay as they were kept.
  if (change.dead_letter) config.dead_letter = *change.dead_letter;
  async::AsyncConfig same = config;
  // The comparison leaves the time out: a put stamps the present moment, so without this line the
  // same flags would count as a change at each start and be written again.
  same.last_modified = kept.last_modified;
  if (same == kept) return std::nullopt;
  return config;
}

// Unpacks the zip at `path` into a task root of its own. As Lambda takes it, a package
// without a bootstrap to run fails at invoke, not here.
std::expected<config::UnpackedZip, core::Error> UnpackFile(const std::string& path) {
  return config::UnpackZip(path, config::Bootstrap::kAtInvoke);
}

// Normalised by its text alone, so `./a/../b` becomes `<cwd>/b` without symbolic links being
// resolved. When the working directory cannot be had, the path comes back as it was given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  return ec ? path : absolute.string();
}

// The packages in `folder` other than `current`: replaced ones.
void SweepPackages(const std::string& folder, const std::string& current) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The dash matters: a version's `code.zip` does not match, nor do the JSON files beside the
    // packages. With `current` empty each `code-*.zip` in the folder goes. A file that cannot be
    // removed is left for the next sweep.
    if (name.starts_with("code-") && name.ends_with(".zip") && name != current) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace

std::expected<Blueprint, core::Error> GivenAtStart(const config::Options& options, std::vector<std::string> command,
                                                   std::string task_root,
                                                   std::shared_ptr<const config::UnpackedZip> unpacked) {
  Blueprint b;
  b.name = options.function_name;
  // The file whose change means a reload: the zip, else the command's first word, else the task
  // root's bootstrap. It is worked out here because the next lines move `command` and `task_root`
  // away.
  b.source = options.zip ? *options.zip : command.empty() ? task_root + "/bootstrap" : command.front();
  b.source_is_zip = options.zip.has_value();
  b.code = {std::move(command), std::move(task_root), std::move(unpacked)};
  b.folder = options.data_dir;
  // This function's folder is the data folder itself, so it has to resume: Make empties the folder
  // of a blueprint that does not, which here would wipe the other functions and versions too.
  b.resume = true;
  // Delete refuses a function marked so.
  b.lasting = true;
  b.reserved = options.concurrency;
  // The user's own file, used where it lies and not copied into the data folder; code that removes
  // packages must leave it alone.
  b.package = options.zip.value_or("");
  api::FunctionSettings& s = b.settings;
  s.timeout_seconds = options.timeout_seconds;
  s.memory_mb = options.memory_mb;
  s.variables = options.env;
  s.log_format = options.log_format;
  s.last_modified = api::LastModifiedNow();
  s.revision_id = core::NewRequestId();
  s.architecture = options.architecture;
  if (options.zip) {
    auto digest = core::Sha256OfFile(*options.zip);
    if (!digest) return std::unexpected(digest.error());
    s.code_sha256 = std::move(digest->sha256_base64);
    s.code_size = digest->size;
  }
  // Flags that were not given stay unset, which leaves the configuration kept in the folder as it
  // is (see Changed).
  b.events = {options.max_retry_attempts, options.max_event_age, options.on_success, options.on_failure,
              options.dead_letter};
  return b;
}

Registry::Registry(const config::Options& options, bool data_kept, environment::Log& log, loop::Loops& loops,
                   std::optional<environment::MemoryGroups> memory)
    : options_(options),
      data_kept_(data_kept),
      log_(log),
      prefix_("arn:aws:lambda:" + options.region + ":" + options.account + ":function:") {
  // `base_` is what the functions have in common; ConfigFor builds each one's configuration from
  // it together with its name, version, code and settings.
  base_.region = options.region;
  // No --concurrency counts as one at a time, so lines are marked from a concurrency of 2 up.
  base_.mark_lines = options.concurrency.value_or(1) > 1;
  // A shared flag, not a value: Add, Create and Delete store into it later, and configurations
  // made before a second function arrived have to see it turn.
  base_.named = several_;
  base_.memory = std::move(memory);
  // Borrowed, not owned: the loops must outlive the registry and what it runs.
  base_.loops = &loops;
  base_.extensions = options.extensions;
}

Registry::~Registry() {
  // A start that failed part of the way never ran Stop: what it made stops here, while the
  // maps its queues look up their targets in are whole.
  Stop();
}

// Makes a function from its blueprint and starts its queue, but does not make it findable: the
// caller puts it in functions_ or versions_. The steps go by dependency: folder, stores,
// scheduler, the queue that uses the scheduler, then the context that refers to both. A caller
// must have checked that the name is free, since a blueprint that does not resume has its folder
// emptied first.
std::expected<std::unique_ptr<Function>, core::Error> Registry::Make(Blueprint b) {
  std::error_code ec;
  // A folder left by one of this name in an earlier run holds nothing of this one.
  if (!b.resume) std::filesystem::remove_all(b.folder, ec);
  std::filesystem::create_directories(b.folder, ec);
  if (ec) {
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, "cannot make " + b.folder + ": " + ec.message(), ec.value()});
  }
  // Every folder made on the way is the service's own alone.
  for (std::filesystem::path dir = std::filesystem::path(b.folder).parent_path();
       dir.string().size() > options_.data_dir.size(); dir = dir.parent_path()) {
    // For `D/versions/f/3` with data folder `D`, this sets `D/versions/f` and then `D/versions`,
    // and stops at `D`, whose path is no longer than the data folder's. For the function given at
    // start, whose folder is `D`, the loop does not run. A failure here does not stop the start.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  auto store = async::EventStore::Open(b.folder);
  if (!store) return std::unexpected(store.error());
  auto destinations = async::Destinations::Open(b.folder);
  if (!destinations) return std::unexpected(destinations.error());
  const bool latest = b.version == "$LATEST";
  auto config = ConfigFor(base_, b.name, b.version, b.code, b.settings);
  if (!config) return std::unexpected(config.error());
  // `$LATEST` goes by the plain ARN; version 3 of `f` has `:3` after it.
  config->function_arn = latest ? prefix_ + b.name : prefix_ + b.name + ":" + b.version;
  const std::string config_path = b.folder + "/config.json";
  async::AsyncConfig events;
  // Only a folder that is resumed has an event configuration to load; a new one starts from the
  // defaults.
  if (b.resume) {
    auto loaded = async::LoadAsyncConfig(config_path);
    if (!loaded) return std::unexpected(loaded.error());
    events = std::move(*loaded);
  }
  const std::optional<async::AsyncConfig> changed = Changed(events, b.events);
  // As the watcher names what changed.
  if (!b.source.empty()) b.source = Absolute(b.source);
  // The blueprint has to be whole here; its settings, tags, aliases, URLs and package are moved
  // into the context further down. A record is kept when the blueprint wants one and the data
  // folder outlives the run.
  auto f = std::make_unique<Function>(b, b.recorded && data_kept_);
  // Without a reserved concurrency the function may use the whole account's. The same number
  // bounds the scheduler and, clamped by EventAttempts, the queue.
  const int concurrency = b.reserved.value_or(options_.account_concurrency);
  f->scheduler = std::make_unique<environment::Scheduler>(std::move(*config), concurrency, log_);
  const core::FunctionIdentity identity{b.name, prefix_ + b.name, b.version};
  f->queue = std::make_unique<async::Queue>(std::move(*store), std::move(*destinations), *f->scheduler, log_,
                                            identity, options_.retry_delays, changed.value_or(events), config_path,
                                            EventAttempts(concurrency));
  // Written through the queue, so that the file and the running queue agree. The scheduler and
  // queue exist by now, so a failed write stops them before the function is dropped.
  if (changed) {
    if (auto written = f->queue->Configure(*changed); !written) {
      f->Stop();
      return std::unexpected(written.error());
    }
  }
  api::Context::Apply apply = [](const api::FunctionSettings&) -> std::expected<void, core::Error> {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, "a published version does not change"});
  };
  // The reference stays good when the caller moves the returned pointer into a map: the Function
  // itself does not move on the heap.
  if (latest) apply = [&function = *f](const api::FunctionSettings& next) { return function.Reconfigure(next); };
  // The context refers to the scheduler and queue that the function owns. Requests may hold the
  // context after a delete, which is why Retire sets an ended function aside in `deleted_` instead
  // of destroying it.
  f->context.reset(new api::Context{identity,
                                    options_.raw_payloads,
                                    *f->scheduler,
                                    log_,
                                    *f->queue,
                                    std::move(apply),
                                    {},
                                    std::move(b.settings),
                                    std::move(b.tags),
                                    b.reserved,
                                    options_.account_concurrency,
                                    b.version,
                                    std::move(b.aliases),
                                    std::move(b.urls),
                                    std::move(b.package),
                                    {}});
  // Left empty for a function without a record, so callers test `keep` before calling it.
  if (f->kept) f->context->keep = [this, &function = *f](const api::Context& c) { return Keep(function, c); };
  // Has to come before Resume: the workers it starts may at once have an event to deliver to
  // another function of this service.
  f->queue->SetLocalTargets([this](const std::string& target) { return QueueFor(target); });
  // The queue starts its workers, and finds what it kept when it runs again.
  resumed_ += f->queue->Resume();
  return f;
}

// Makes a finished function findable. `emplace` does not replace an entry that is there, so the
// name must be known to be free; Restore and AddTemplate ask Find beforehand.
void Registry::Add(std::unique_ptr<Function> function) {
  std::lock_guard lock(mu_);
  const std::string name = function->name();
  functions_.emplace(name, std::move(function));
  several_->store(functions_.size() > 1);
}

// Writes the record of `function` from its context, whose lock the caller holds. As mu_ is taken
// inside, the lock order is a context's mutex first, then mu_; code that holds mu_ must not lock a
// context, or the two can deadlock.
std::expected<void, core::Error> Registry::Keep(const Function& function, const api::Context& c) {
  Record record = RecordOf(c);
  // Only the file name is written, so `D/functions/f/code-1.zip` is kept as `code-1.zip`. Restore
  // joins it to the folder it finds the record in, and a data folder can therefore be moved.
  record.package = std::filesystem::path(c.package).filename().string();
  {
    std::lock_guard lock(mu_);
    if (const auto it = numbered_.find(c.function.name); it != numbered_.end()) record.numbered = it->second;
  }
  record.print = function.print;
  if (!function.latest() && c.package.empty()) {
    // A version of a function run as a command or from a folder: what it ran, where.
    Code code = function.code();
    record.command = std::move(code.command);
    record.root = std::move(code.root);
  }
  // The record goes to disk before the old packages are swept. A crash between the two leaves a
  // spare zip; the other way round it could leave a record that names a package already gone.
  if (auto written = core::WriteDurably(function.record(), WriteRecord(record)); !written) return written;
  if (function.latest()) SweepPackages(function.folder, record.package);
  return {};
}

// Raises the count of numbers given to `name` and does not lower it, so the order of calls does
// not matter. With 5 in the function's record and only versions 2 and 3 left on disk, it stays 5
// and the next publish makes 6. The clamp comes before the cast, so a huge or negative count in a
// record cannot overflow the int.
void Registry::Taken(const std::string& name, std::int64_t count) {
  std::lock_guard lock(mu_);
  int& n = numbered_[name];
  n = std::max(n, static_cast<int>(std::clamp<std::int64_t>(count, 0, 1 << 30)));
}

std::expected<void, core::Error> Registry::Open(Blueprint given) {
  std::error_code ec;
  // Packages of requests that were never answered.
  for (const auto& entry : std::filesystem::directory_iterator(options_.data_dir, ec)) {
    if (entry.path().filename().string().starts_with("incoming-")) std::filesystem::remove(entry.path(), ec);
  }
  const std::string record_path = given.folder + "/" + std::string(kFunctionRecord);
  if (data_kept_ && std::filesystem::exists(record_path, ec)) {
    auto record = ReadRecord(record_path);
    if (!record) return std::unexpected(record.error());
    // The command line says its code and settings; a record of another name is another
    // function's, whose versions wait for a start with its name.
    if (record->name == given.name) {
      // GivenAtStart leaves these three empty, so what the record holds is not overriding anything
      // from the command line.
      given.tags = std::move(record->tags);
      given.aliases = std::move(record->aliases);
      given.urls = std::move(record->urls);
      // The command line's --concurrency, unless the folder keeps a reserved one.
      if (record->reserved) given.reserved = record->reserved;
      // Taken before versions can be published, so that the numbers of deleted versions stay used.
      Taken(record->name, record->numbered);
    }
  }
  auto first = Make(std::move(given));
  if (!first) return std::unexpected(first.error());
  // In the map before Restore runs, which looks there both for a clash of names and for the
  // function that kept versions belong to.
  Add(std::move(*first));
  if (!data_kept_) return {};
  return Restore();
}

// What a data folder kept of the functions of its last run made through the API, and of
// their versions. A folder without its record is what an unanswered create or a delete
// left, and goes.
std::expected<void, core::Error> Registry::Restore() {
  // Functions come back first, then versions, which are skipped when their function is not served.
  // A directory that does not exist yet sets `ec` and gives an empty loop, so a new data folder
  // restores nothing.
  std::error_code ec;
  std::size_t functions_again = 0, versions_again = 0;
  const std::filesystem::path made_dir = options_.data_dir + "/functions";
  for (const auto& entry : std::filesystem::directory_iterator(made_dir, ec)) {
    const std::string folder = entry.path().string();
    const std::string path = folder + "/" + std::string(kFunctionRecord);
    if (!std::filesystem::exists(path, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
      continue;
    }
    auto record = ReadRecord(path);
    if (!record) return std::unexpected(record.error());
    // The folder's name and the record's must agree, as paths are built from the name. Find also
    // catches a kept function that has the name of the one given at start: two cannot be served
    // under one name, so the start stops.
    if (record->name != entry.path().filename().string() || Find(record->name)) {
      return std::unexpected(Unusable(path, "it names " + record->name + ", in the folder of another"));
    }
    auto unpacked = UnpackFile(folder + "/" + record->package);
    if (!unpacked) return std::unexpected(Unusable(path, "its package: " + unpacked.error().message));
    Blueprint b;
    b.name = record->name;
    b.code = Code::Of(std::move(*unpacked));
    b.folder = folder;
    b.resume = true;
    // The settings, tags, aliases and URLs are moved out of the record, but its name, package and
    // count are copied, because lines further down still read them.
    b.settings = std::move(record->settings);
    b.tags = std::move(record->tags);
    b.reserved = record->reserved;
    b.aliases = std::move(record->aliases);
    b.urls = std::move(record->urls);
    b.package = folder + "/" + record->package;
    auto made = Make(std::move(b));
    if (!made) return std::unexpected(made.error());
    Taken(record->name, record->numbered);
    Add(std::move(*made));
    ++functions_again;
  }
  const std::filesystem::path versions_dir = options_.data_dir + "/versions";
  for (const auto& function_entry : std::filesystem::directory_iterator(versions_dir, ec)) {
    // Directories list in no set order, and as text "10" sorts before "9". The integer keys put
    // versions_ in rising order, which Publish relies on when it takes the last entry as the
    // newest.
    std::map<int, std::string> found;  // in the order of their numbers
    std::error_code each;
    for (const auto& entry : std::filesystem::directory_iterator(function_entry.path(), each)) {
      const std::string number = entry.path().filename().string();
      const int n = core::WholeNumber<int>(number).value_or(0);
      // A name that is not a positive whole number is no version's folder; it is passed over and
      // left on disk.
      if (n <= 0) continue;
      if (!std::filesystem::exists(entry.path() / std::string(kVersionRecord), each)) {
        std::filesystem::remove_all(entry.path(), each);
      } else {
        found.emplace(n, entry.path().string());
      }
    }
    const std::string name = function_entry.path().filename().string();
    if (!LatestOf(name)) continue;  // kept for a start that serves its function
    for (const auto& [n, folder] : found) {
      const std::string path = folder + "/" + std::string(kVersionRecord);
      auto record = ReadRecord(path);
      if (!record) return std::unexpected(record.error());
      // The number and name in the record must be those of the folder, or one version would be
      // served under another's number.
      if (record->name != name || record->version != std::to_string(n)) {
        return std::unexpected(Unusable(
            path, "it names version " + record->version + " of " + record->name + ", in the folder of another"));
      }
      Blueprint b;
      b.name = name;
      b.version = record->version;
      if (!record->package.empty()) {
        auto unpacked = UnpackFile(folder + "/" + record->package);
        if (!unpacked) return std::unexpected(Unusable(path, "its package: " + unpacked.error().message));
        b.code = Code::Of(std::move(*unpacked));
        b.package = folder + "/" + record->package;
      } else {
        // A version without a package was published from a command or a folder, so the command in
        // its record is the one way left to run it.
        if (record->command.empty()) return std::unexpected(Unusable(path, "it names neither a package nor a command"));
        b.code = {std::move(record->command), std::move(record->root), nullptr};
      }
      b.folder = folder;
      b.resume = true;
      b.print = std::move(record->print);
      b.settings = std::move(record->settings);
      auto made = Make(std::move(b));
      if (!made) return std::unexpected(made.error());
      // The function's own record may lag behind: a crash after a version's record was written,
      // but before the function's, leaves a count of 2 beside a version 3. Counting the folder too
      // makes the next number 4.
      Taken(name, n);
      // Locked only now, because Taken locks mu_ itself.
      std::lock_guard lock(mu_);
      versions_[name].push_back(std::move(*made));
      ++versions_again;
    }
  }
  if (functions_again + versions_again > 0) {
    log_.Line(core::ServedAgainLine(options_.data_dir, functions_again, versions_again));
  }
  return {};
}

// Makes the template's functions in order and stops at the first that is refused; those before it
// stay in the registry and are ended by Stop. A function is added before its alias is made, since
// Publish looks it up by name.
std::expected<void, core::Error> Registry::AddTemplate(const config::Template& loaded) {
  for (const config::TemplateFunction& f : loaded.functions) {
    const auto refuse = [&](const std::string& why) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "the template's function " + f.name + " " + why});
    };
    // Has to come before Make, which would empty the folder of a function already served under
    // this name.
    if (Find(f.name)) return refuse("has the name of another function of this service");
    if (!core::kTimeoutSeconds.Holds(f.timeout_seconds)) return refuse("has a Timeout outside 1 to 900");
    if (!core::kMemoryMb.Holds(f.memory_mb)) return refuse("has a MemorySize outside 128 to 10240");
    Blueprint b;
    b.name = f.name;
    b.folder = options_.data_dir + "/functions/" + f.name;
    // Without a record, Restore removes the folder at the next start, and the template makes the
    // function anew.
    b.recorded = false;
    b.source = f.code;
    api::FunctionSettings& s = b.settings;
    s.timeout_seconds = f.timeout_seconds;
    s.memory_mb = f.memory_mb;
    s.handler = f.handler;
    s.runtime = f.runtime;
    s.variables = f.variables;
    s.architecture = f.architecture.empty() ? "x86_64" : f.architecture;
    s.last_modified = api::LastModifiedNow();
    s.revision_id = core::NewRequestId();
    if (auto checked = config::CheckVariables(s.variables); !checked) return refuse(checked.error().message);
    b.reserved = f.reserved;
    // An empty text in the template means not given. Passed on as a set but empty value, it would
    // count as a change in Changed and mark the events as configured.
    const auto given = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
    b.events = {f.retries, f.max_event_age, given(f.on_success), given(f.on_failure), given(f.dead_letter)};
    std::error_code ec;
    if (!std::filesystem::exists(f.code, ec)) {
      // The project's own template names what the release target builds.
      const bool ours = f.code.find("/build/dist/bootstrap-") != std::string::npos;
      return refuse("has a CodeUri, " + f.code + ", that does not exist" +
                    (ours ? " (the release target builds it: cmake --build build --target release)" : ""));
    }
    if (std::filesystem::is_directory(f.code, ec)) {
      // The bootstrap in the folder, started as the function's architecture has it.
      b.code.root = f.code;
    } else if (std::filesystem::is_regular_file(f.code, ec)) {
      auto digest = core::Sha256OfFile(f.code);
      if (!digest) return std::unexpected(digest.error());
      // Set before Make, which moves the settings into the context.
      s.code_sha256 = digest->sha256_base64;
      s.code_size = digest->size;
      // Taken as CreateFunction takes a package: one without a bootstrap to run fails at invoke.
      auto unpacked = UnpackFile(f.code);
      if (!unpacked) return refuse("cannot be unpacked from " + f.code + ": " + unpacked.error().message);
      b.code = Code::Of(std::move(*unpacked));
      b.package = f.code;
      b.source_is_zip = true;
    } else {
      return refuse("has a CodeUri, " + f.code + ", that is neither a folder nor a zip");
    }
    // Copied for the log line, as the blueprint is moved into Make.
    const std::string root = b.code.root;
    auto made = Make(std::move(b));
    if (!made) return std::unexpected(made.error());
    log_.Line(core::MadeFunctionLine(f.name, root));
    Add(std::move(*made));
    log_.Line(core::TemplateFunctionLine(f.name, f.code));
    const std::shared_ptr<api::Context> latest = Find(f.name);
    if (!f.alias.empty()) {
      auto published = Publish(f.name, "");
      if (!published) return std::unexpected(published.error());
      // Locked after Publish has returned, since Publish locks this same context to read its
      // settings and package.
      std::lock_guard lock(latest->mu);
      latest->aliases[f.alias] = api::Alias{(*published)->version, "", core::NewRequestId(), {}};
    }
    if (f.url) {
      // On the alias SAM publishes, when there is one, as SAM puts it there.
      gateway::FunctionUrl url;
      // The id comes from the ARN the URL stands for, so a URL on alias `live` is made from
      // `<arn>:live` and differs from the function's own.
      url.id = gateway::UrlIdOf(f.alias.empty() ? latest->function.arn : latest->function.arn + ":" + f.alias);
      url.auth_type = f.url->auth_type;
      url.invoke_mode = f.url->invoke_mode;
      url.cors = f.url->cors;
      url.creation_time = url.last_modified = api::LastModifiedNow();
      std::lock_guard lock(latest->mu);
      // Keyed by qualifier; an empty alias is the URL of the function itself.
      latest->urls[f.alias] = std::move(url);
    }
  }
  return {};
}

std::string Registry::FunctionUrlOf(std::string_view id) const {
  return gateway::UrlOf(id, options_.region, options_.api_port);
}

std::map<std::string, std::string> Registry::Watched() const {
  std::map<std::string, std::string> watched;
  std::lock_guard lock(mu_);
  for (const auto& [name, function] : functions_) {
    // Functions made through the API, or restored from the data folder, have no source and are not
    // watched.
    if (!function->source.empty()) watched[function->source] = name;
  }
  return watched;
}

// Takes up a changed file for the function whose source it is; `path` must be in the absolute form
// that Watched gives. Nobody waits for an answer, so a failure is logged and the function's
// recorded digest, time and revision stay as they were. A path that matches no function is
// ignored.
void Registry::Reload(const std::string& path) {
  Function* function = nullptr;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : functions_) {
      if (!f->source.empty() && f->source == path) function = f.get();
    }
  }
  // The pointer is used after mu_ is let go, which holds even if the function is deleted
  // meanwhile: Retire moves it to `deleted_` and does not destroy it.
  if (function == nullptr) return;
  const std::string& name = function->name();
  api::Context& context = *function->context;
  const auto fail = [&](const std::string& why) {
    log_.Line(core::NotReloadedLine(name, path, why));
  };
  if (function->source_is_zip) {
    // Read as any file the user names: a regular one, opened without blocking.
    // Unpacked from where it is, held to the bound of a package given in a request.
    auto digest = core::Sha256OfFile(path);
    if (!digest) return fail(digest.error().message);
    if (digest->size > core::kCreateRequestMax) {
      return fail("over " + std::to_string(core::kCreateRequestMax) + " bytes");
    }
    auto unpacked = UnpackFile(path);
    if (!unpacked) return fail(unpacked.error().message);
    // The digest and size are stored only once the new code is installed, so the settings do not
    // describe a package that was refused.
    if (auto replaced = function->Install(std::move(*unpacked)); !replaced) {
      return fail(replaced.error().message);
    }
    std::lock_guard lock(context.mu);
    context.settings.code_sha256 = std::move(digest->sha256_base64);
    context.settings.code_size = digest->size;
  } else {
    api::FunctionSettings settings;
    {
      std::lock_guard lock(context.mu);
      // Copied so that Reconfigure runs without the context's lock. A command or folder is run
      // where it lies, so there is nothing to unpack, and the settings it has already are applied
      // again.
      settings = context.settings;
    }
    if (auto again = function->Reconfigure(settings); !again) return fail(again.error().message);
  }
  {
    std::lock_guard lock(context.mu);
    context.settings.last_modified = api::LastModifiedNow();
    // A new revision id tells a client that holds the former one that the function has changed.
    context.settings.revision_id = core::NewRequestId();
  }
  log_.Line(core::ReloadedLine(name, path));
}

// The shared pointer keeps the context alive for a request even when the function is deleted
// meanwhile; `gone` then says so.
std::shared_ptr<api::Context> Registry::Find(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second->context;
}

// The plain pointer may be used after the lock is released, because a deleted function is moved to
// `deleted_`, not destroyed.
Function* Registry::LatestOf(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second.get();
}

std::vector<std::shared_ptr<api::Context>> Registry::All() {
  std::vector<std::shared_ptr<api::Context>> all;
  std::lock_guard lock(mu_);
  all.reserve(functions_.size());
  for (const auto& [name, function] : functions_) all.push_back(function->context);
  return all;
}

// `version` is a published number. `$LATEST` is not in versions_, so asking for it gives null.
std::shared_ptr<api::Context> Registry::FindVersion(std::string_view name, std::string_view version) {
  std::lock_guard lock(mu_);
  const auto it = versions_.find(name);
  if (it == versions_.end()) return nullptr;
  for (const auto& v : it->second) {
    if (v->context->version == version) return v->context;
  }
  return nullptr;
}

// In rising order of number, as Publish and Restore append them; empty for an unknown name or one
// without versions.
std::vector<std::shared_ptr<api::Context>> Registry::Versions(std::string_view name) {
  std::vector<std::shared_ptr<api::Context>> all;
  std::lock_guard lock(mu_);
  if (const auto it = versions_.find(name); it != versions_.end()) {
    for (const auto& v : it->second) all.push_back(v->context);
  }
  return all;
}

// Finds the queue for an ARN of this service; null sends the caller elsewhere. For
// `<prefix>f:live`, the name is `f` and the qualifier `live`, which is not all digits and so is
// looked up as an alias; if that gives `3`, the answer is version 3's queue. An ARN of another
// region or account fails the prefix test.
async::Queue* Registry::QueueFor(const std::string& target) {
  if (!target.starts_with(prefix_)) return nullptr;
  const std::string_view rest = std::string_view(target).substr(prefix_.size());
  const std::string name(rest.substr(0, rest.find(':')));
  std::string qualifier(rest.find(':') == std::string_view::npos ? "" : rest.substr(rest.find(':') + 1));
  Function* const latest = LatestOf(name);
  if (latest == nullptr) return nullptr;
  if (!qualifier.empty() && qualifier != "$LATEST" &&
      !std::all_of(qualifier.begin(), qualifier.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto through = api::VersionThrough(*latest->context, qualifier);
    if (!through) return nullptr;
    qualifier = *through;
  }
  // Tested after the alias is resolved, because an alias may itself lead to `$LATEST`.
  if (qualifier.empty() || qualifier == "$LATEST") return latest->queue.get();
  const std::shared_ptr<api::Context> version = FindVersion(name, qualifier);
  // The queue belongs to the function, not to this context pointer, so its address stays good
  // after `version` goes out of scope.
  return version ? &version->queue : nullptr;
}

// Writes the package under a temporary name, unpacks it, and only then renames it to `stored`, so
// a zip that cannot be unpacked does not appear there. On failure the temporary file is removed;
// after a crash, Open sweeps it by its `incoming-` prefix.
std::expected<config::UnpackedZip, core::Error> Registry::Receive(const std::string& package,
                                                                  const std::string& stored) {
  const std::string incoming = options_.data_dir + "/incoming-" + core::NewRequestId() + ".zip";
  const int fd = open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The tests run in order and stop at the first failure. The flush to disk is made only when the
  // data folder outlives the run; otherwise there is no later start to need it.
  if (fd < 0 || !core::WriteAll(fd, package) || (data_kept_ && fsync(fd) != 0)) {
    // Saved at once, as `close` and `unlink` may overwrite errno.
    const int error = errno;
    if (fd >= 0) close(fd);
    unlink(incoming.c_str());
    return std::unexpected(core::Error{core::ErrorKind::kSystem,
                                       "cannot keep the package in " + incoming + ": " + std::strerror(error), error});
  }
  close(fd);
  auto unpacked = UnpackFile(incoming);
  std::error_code ec;
  // The error is not looked at: if the folder is missing, the rename below fails and reports it.
  if (unpacked) std::filesystem::create_directories(std::filesystem::path(stored).parent_path(), ec);
  if (unpacked && rename(incoming.c_str(), stored.c_str()) != 0) {
    unpacked = std::unexpected(core::Error{core::ErrorKind::kSystem,
                                           "cannot keep the package in " + stored + ": " + std::strerror(errno), errno});
  }
  if (!unpacked) unlink(incoming.c_str());
  return unpacked;
}

// Makes a function from a request in three steps: reserve the name under mu_, build without that
// lock so that other requests go on, then lock again to add the function and give up the
// reservation.
std::expected<std::shared_ptr<api::Context>, core::Error> Registry::Create(const api::NewFunction& f) {
  const std::string& name = f.name;
  {
    // The name is taken from here on: two creates of one name make one function. One
    // that is still ending frees it once it has stopped, within its grace.
    std::unique_lock lock(mu_);
    // The wait lets go of mu_, which the ending thread needs in order to take the name out of
    // `ending_`. A function with a long timeout can outlast the wait, and the create is then
    // refused.
    ended_one_.wait_for(lock, core::kStopGrace + std::chrono::seconds(1), [&] { return !ending_.contains(name); });
    if (ending_.contains(name)) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "The function " + name +
                                                                      " is still being deleted; create it again "
                                                                      "once it is gone."});
    }
    // `insert` runs only when the name is not in use, and fails when another create already holds
    // it.
    if (functions_.contains(name) || !creating_.insert(name).second) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "Function already exist: " + name});
    }
  }
  // A new function from its zip: unpacked into a task root of its own, with a folder of its
  // own in the data folder for its package, its queue and its record, which is written last:
  // a start after a crash finds it whole, or not at all.
  auto made = [&]() -> std::expected<std::unique_ptr<Function>, core::Error> {
    const std::string file = "code-" + core::NewRequestId() + ".zip";
    // Kept outside the function's folder at first, because Make empties that folder. The
    // `incoming-` prefix lets the next start sweep the file if a crash comes before the rename.
    const std::string incoming = options_.data_dir + "/incoming-" + file;
    auto unpacked = Receive(f.package, incoming);
    if (!unpacked) return std::unexpected(unpacked.error());
    Blueprint b;
    b.name = name;
    b.code = Code::Of(std::move(*unpacked));
    b.folder = options_.data_dir + "/functions/" + name;
    b.settings = f.settings;
    b.tags = f.tags;
    if (!f.dead_letter.empty()) b.events.dead_letter = f.dead_letter;
    const std::string root = b.code.root;
    auto function = Make(std::move(b));
    if (!function) {
      unlink(incoming.c_str());
      return function;
    }
    log_.Line(core::MadeFunctionLine(name, root));
    Function& m = **function;
    // Undoes what Make did, in order: the function stops before the folder it works in is removed.
    // The unlink does nothing when the package has already been renamed into that folder.
    const auto fail = [&](const core::Error& error) -> std::expected<std::unique_ptr<Function>, core::Error> {
      m.Stop();
      std::error_code ignored;
      std::filesystem::remove_all(m.folder, ignored);
      unlink(incoming.c_str());
      return std::unexpected(error);
    };
    if (rename(incoming.c_str(), (m.folder + "/" + file).c_str()) != 0) {
      return fail({core::ErrorKind::kSystem, "cannot keep the package in " + m.folder + ": " + std::strerror(errno)});
    }
    std::lock_guard lock(m.context->mu);
    // Set before `keep`, which writes this file's name into the record.
    m.context->package = m.folder + "/" + file;
    if (m.context->keep) {
      if (auto kept = m.context->keep(*m.context); !kept) return fail(kept.error());
    }
    return function;
  }();
  // Trouble of the machine goes to the log as well; a bad request is told to the caller alone.
  if (!made && made.error().kind == core::ErrorKind::kSystem) {
    log_.Line(core::NotMadeLine(name, made.error().message));
  }
  std::lock_guard lock(mu_);
  // Released on success and failure alike, under the same lock as the emplace below, so there is
  // no moment when a second create finds the name free.
  creating_.erase(name);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<api::Context> context = (*made)->context;
  functions_.emplace(name, std::move(*made));
  several_->store(functions_.size() > 1);
  return context;
}

std::expected<void, core::Error> Registry::ReplaceCode(std::string_view name, const std::string& package,
                                                 const api::FunctionSettings& next) {
  Function* const latest = LatestOf(name);
  if (latest == nullptr) return std::unexpected(core::Error{core::ErrorKind::kUsage, "no function " + std::string(name)});
  // Kept where the function's records are, and named in its record before it runs.
  const std::string stored = latest->folder + "/code-" + core::NewRequestId() + ".zip";
  const auto fail = [&](const core::Error& error) {
    log_.Line(core::CodeNotTakenLine(name, error.message));
    return std::unexpected(error);
  };
  auto unpacked = Receive(package, stored);
  if (!unpacked) return fail(unpacked.error());
  // The path of the package replaced. It may be the user's own zip, named at start or in a
  // template, which is why the unlink below asks for a `code-` file in the function's folder.
  std::string before;
  // Only the fields that go with the code are taken from `next`, so a timeout or variable changed
  // by another request meanwhile is not set back.
  auto kept = api::Keep(*latest->context, [&](api::Context& c) {
    c.settings.code_sha256 = next.code_sha256;
    c.settings.code_size = next.code_size;
    c.settings.last_modified = next.last_modified;
    c.settings.revision_id = next.revision_id;
    c.settings.architecture = next.architecture;
    before = std::exchange(c.package, stored);
  });
  if (!kept) {
    unlink(stored.c_str());
    return fail(kept.error());
  }
  // The package it replaces, when it was one of ours; a kept record's sweep takes it
  // otherwise (a version has a link of its own).
  if (!latest->kept && before.starts_with(latest->folder + "/code-")) unlink(before.c_str());
  // Comes last, so the record on disk already names the package that begins to run.
  return latest->Install(std::move(*unpacked));
}

std::expected<std::shared_ptr<api::Context>, core::Error> Registry::Publish(std::string_view name,
                                                                          const std::string& description) {
  // Held to the end, so that publishes do not overlap: `refuse` gives a number back by lowering
  // the count, which is right only while no later number has been taken.
  std::lock_guard publishing(publish_mu_);
  Function* const latest = LatestOf(name);
  if (latest == nullptr) return std::unexpected(core::Error{core::ErrorKind::kUsage, "no function " + std::string(name)});
  Blueprint b;
  b.name = std::string(name);
  b.code = latest->code();
  {
    std::lock_guard lock(latest->context->mu);
    b.settings = latest->context->settings;
  }
  const api::FunctionSettings& s = b.settings;
  // The code and every setting a version keeps; the same print publishes nothing new.
  b.print = s.code_sha256 + '\n' + b.code.root + '\n' + s.handler + '\n' + s.runtime + '\n' +
            std::to_string(s.timeout_seconds) + '\n' + std::to_string(s.memory_mb) + '\n' + s.role + '\n' +
            s.tracing_mode + '\n' + std::to_string(s.ephemeral_mb) + '\n' + s.log_format;
  for (const auto& [key, value] : s.variables) b.print.append("\n").append(key).append("=").append(value);
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto& list = versions_[b.name];
    // Only the newest version is compared. Publishing A, then B, then A again makes three
    // versions, while A twice in a row makes one.
    if (!list.empty() && list.back()->print == b.print) return list.back()->context;
    // Numbers are never given twice, a deleted version's neither.
    count = static_cast<std::size_t>(numbered_[b.name]++);
  }
  const std::string number = std::to_string(count + 1);
  b.version = number;
  b.folder = options_.data_dir + "/versions/" + b.name + "/" + number;
  // A function without a record, such as a template's, gets versions without one.
  b.recorded = latest->kept;
  b.settings.description = description;
  b.settings.last_modified = api::LastModifiedNow();
  b.settings.revision_id = core::NewRequestId();
  // Copies, because `refuse` and the lines after Make still need them once the blueprint has been
  // moved.
  const std::string function_name = b.name;
  const std::string folder = b.folder;
  // A version that is refused is not there, after a restart neither, and its number is
  // given to the next (publishes are one at a time).
  std::unique_ptr<Function> version;
  // Undoes a publish at whichever step it failed; `version` is still null when Make itself
  // refused. The removal is synced so that a later start does not find the version again.
  const auto refuse = [&](const core::Error& error) -> std::expected<std::shared_ptr<api::Context>, core::Error> {
    log_.Line(core::NotPublishedLine(number, function_name, error.message));
    if (version) version->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    core::SyncFolderOf(folder);
    std::lock_guard lock(mu_);
    --numbered_[function_name];
    return std::unexpected(error);
  };
  auto made = Make(std::move(b));
  if (!made) return refuse(made.error());
  version = std::move(*made);
  // Its package: a link to what $LATEST ran when it was published (a copy when that is on
  // another file system); none for a function run as a command or from a folder.
  std::string source;
  {
    std::lock_guard lock(latest->context->mu);
    source = latest->context->package;
  }
  if (!source.empty()) {
    const std::string to = version->folder + "/code.zip";
    // A hard link shares the bytes but is a name of its own, so the version keeps its package when
    // `$LATEST` replaces and removes the old file.
    if (link(source.c_str(), to.c_str()) != 0) {
      auto bytes = core::ReadFile(source, core::kUnzippedMax, core::Links::kFollow);
      if (!bytes) return refuse(bytes.error());
      if (auto written = core::WriteDurably(to, *bytes); !written) return refuse(written.error());
    }
    std::lock_guard lock(version->context->mu);
    // Set before the record is written below, which would otherwise name no package and keep a
    // command instead.
    version->context->package = to;
  }
  if (version->kept) {
    // Its record, then the function's with the number taken, so it is never given again.
    {
      std::lock_guard lock(version->context->mu);
      if (auto kept = version->context->keep(*version->context); !kept) return refuse(kept.error());
    }
    // Changes nothing in the context: the call is there to write the record again, into which
    // Registry::Keep puts the count raised above.
    if (auto kept = api::Keep(*latest->context, [](api::Context&) {}); !kept) return refuse(kept.error());
  }
  std::shared_ptr<api::Context> published = version->context;
  std::lock_guard lock(mu_);
  // Added last, so the version can be found only once its package and records are in place, and
  // the list stays in rising order.
  versions_[function_name].push_back(std::move(version));
  log_.Line(core::PublishedLine(number, function_name));
  return published;
}

// False both for an unknown name and for the function given at start, which cannot be deleted.
bool Registry::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto it = functions_.find(name);
  if (it == functions_.end() || it->second->lasting) return false;
  std::unique_ptr<Function> gone = std::move(it->second);
  functions_.erase(it);
  several_->store(functions_.size() > 1);
  // Gone for the next start at once; its invocations may still hold its context, so it
  // ends on a thread of its own, and then its folder goes. Its versions go with it.
  Retire(std::move(gone));
  if (const auto v = versions_.find(name); v != versions_.end()) {
    // Each version gets an ending thread of its own, so they stop side by side.
    for (auto& version : v->second) Retire(std::move(version));
    versions_.erase(v);
  }
  return true;
}

// The count of numbers given is not lowered, so a deleted version's number is not used again.
bool Registry::DeleteVersion(std::string_view name, std::string_view version) {
  std::lock_guard lock(mu_);
  const auto it = versions_.find(name);
  if (it == versions_.end()) return false;
  auto& list = it->second;
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v->context->version == version; });
  if (at == list.end()) return false;
  // This leaves an empty pointer in the list until the erase below; mu_ is held across both, so no
  // lookup meets it.
  Retire(std::move(*at));
  list.erase(at);
  return true;
}

// Ends `function` (mu_ held): its record goes now, and its folder once what runs of it has
// stopped. Until then its name cannot be made again.
void Registry::Retire(std::unique_ptr<Function> function) {
  // The record goes first and its removal is synced. If a crash comes before the folder is
  // removed, Restore finds a folder without a record and clears it.
  if (function->kept) {
    const std::string path = function->record();
    unlink(path.c_str());
    core::SyncFolderOf(path);
  }
  const std::string name = function->name();
  const bool latest = function->latest();
  // Only a function's name is held back, because it can be created again; a version's number is
  // not reused, so nothing waits for it.
  if (latest) ending_.insert(name);
  // Callers that found it a moment before are told it is gone; what runs of it runs to
  // its end, which its time limit bounds.
  function->context->gone = true;
  // The function's timeout plus one second: a timeout of 3 gives running invocations 4 seconds to
  // finish.
  const auto grace = std::chrono::duration_cast<environment::Clock::duration>(
      std::chrono::duration<double>(function->scheduler->config().timeout_seconds) + std::chrono::seconds(1));
  // The thread uses a plain pointer, which `deleted_` keeps valid. It takes mu_ only after the
  // slow work, since the caller holds that lock now and other requests need it meanwhile.
  retiring_.emplace_back([this, f = function.get(), name, latest, grace] {
    f->Stop(grace);
    std::error_code ignored;
    std::filesystem::remove_all(f->folder, ignored);
    std::lock_guard lock(mu_);
    // After the folder is removed, not before: a create let in earlier would build in the same
    // path and have its files deleted. The notify wakes creates that wait for the name.
    if (latest) ending_.erase(name);
    ended_one_.notify_all();
  });
  deleted_.push_back(std::move(function));
}

std::expected<std::string, core::Error> Registry::LocalPackage(std::string_view key) {
  return config::LocalPackage(options_.packages_dir, key);
}

// Stops the functions and versions in parallel, so the wait is about that of the slowest and not
// the sum. The maps are left filled, because queues that are stopping may still look up targets in
// them. The destructor calls this again after an ordinary stop, so Function::Stop has to bear a
// second call.
void Registry::Stop() {
  std::vector<std::thread> stopping;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, function] : functions_) stopping.emplace_back([f = function.get()] { f->Stop(); });
    for (auto& [name, list] : versions_) {
      for (auto& version : list) stopping.emplace_back([f = version.get()] { f->Stop(); });
    }
    stopping.insert(stopping.end(), std::make_move_iterator(retiring_.begin()),
                    std::make_move_iterator(retiring_.end()));
    // The moved-from threads are dropped, so that a second Stop does not try to join them.
    retiring_.clear();
  }
  // Joined without mu_, which the ending threads must lock to finish; holding it here would
  // deadlock.
  for (std::thread& t : stopping) t.join();
}

}  // namespace local::function
