#include "local/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "http/address.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "local/api/aliases.hpp"
#include "local/api/api.hpp"
#include "local/api/front.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/kept.hpp"
#include "local/async/queue.hpp"
#include "local/config/package.hpp"
#include "local/config/template.hpp"
#include "local/config/variables.hpp"
#include "local/config/watcher.hpp"
#include "local/core/files.hpp"
#include "local/data/data_folder.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/number.hpp"
#include "local/core/sha256.hpp"
#include "local/environment/log.hpp"
#include "local/environment/memory_groups.hpp"
#include "local/environment/scheduler.hpp"
#include "local/loop/loop.hpp"

namespace local {
namespace {

// Where a function's code is: what its environments run and the task root they run it
// in. A root unpacked from a package is held by the code that names it and by each
// environment that runs there, and goes with the last of them.
struct Code {
  std::mutex mu;
  std::vector<std::string> command;  // the user's; empty: the bootstrap in the root, as its architecture starts it
  std::string root;
  std::shared_ptr<const config::UnpackedZip> unpacked;  // none: a folder or command of the user's

  // From now on, the package unpacked in `fresh`.
  void Replace(std::shared_ptr<const config::UnpackedZip> fresh) {
    std::lock_guard lock(mu);
    root = fresh->root();
    command.clear();
    unpacked = std::move(fresh);
  }
};

// What environments of `version` of `name` start with: `config` (what they started with
// so far) with `code` and `settings` as they are now.
std::expected<environment::EnvironmentConfig, core::Error> ConfigFor(environment::EnvironmentConfig config,
                                                                     const std::string& name, const std::string& region,
                                                                     const std::string& version, Code& code,
                                                                     const api::FunctionSettings& settings) {
  {
    std::lock_guard lock(code.mu);
    config.command = code.command;
    config.task_root = code.root;
    config.holds = code.unpacked;
  }
  config.architecture = settings.architecture;
  config.version = version;
  config.foreign.clear();
  if (config.command.empty()) {
    auto start = config::StartBootstrap(config.task_root, settings.architecture);
    if (!start) return std::unexpected(start.error());
    config.command = std::move(start->command);
    config.foreign = std::move(start->foreign);
  }
  auto variables = config::FunctionVariables({name, settings.memory_mb, region, settings.handler, version},
                                             settings.variables, config.task_root);
  if (!variables) return std::unexpected(variables.error());
  config.variables = std::move(*variables);
  config.timeout_seconds = settings.timeout_seconds;
  config.memory_mb = settings.memory_mb;
  config.log_format = &environment::LogFormat::Named(settings.log_format);
  return config;
}

// Puts `settings` and `code` into effect for the environments `scheduler` starts from then
// on; idle ones are replaced, and busy ones go once their invocation has ended.
std::expected<void, core::Error> Reconfigure(environment::Scheduler& scheduler, const std::string& name,
                                             const std::string& region, Code& code,
                                             const api::FunctionSettings& settings) {
  auto config = ConfigFor(scheduler.config(), name, region, "$LATEST", code, settings);
  if (!config) return std::unexpected(config.error());
  scheduler.Reconfigure(std::move(*config));
  return {};
}

// Unpacks the zip at `path` into a task root of its own. As Lambda takes it, a package
// without a bootstrap to run fails at invoke, not here.
std::expected<config::UnpackedZip, core::Error> UnpackFile(const std::string& path) {
  return config::UnpackZip(path, config::Bootstrap::kAtInvoke);
}

// A function made through CreateFunction: its task root, its folder for the queue and the
// records, its environments and its queue. It lasts as long as the service, or until it is
// deleted.
struct Made {
  Made(config::UnpackedZip unpacked, std::string its_folder) : folder(std::move(its_folder)) {
    code.Replace(std::make_shared<const config::UnpackedZip>(std::move(unpacked)));
  }
  // A published version: what $LATEST ran then, in the task root it ran in.
  Made(std::vector<std::string> command, std::string root, std::shared_ptr<const config::UnpackedZip> unpacked,
       std::string its_folder, std::string its_print)
      : folder(std::move(its_folder)), print(std::move(its_print)) {
    code.command = std::move(command);
    code.root = std::move(root);
    code.unpacked = std::move(unpacked);
  }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  Code code;
  std::string folder;
  std::string print;  // of a version: its code and configuration, to tell a change
  std::unique_ptr<environment::Scheduler> scheduler;
  std::unique_ptr<async::Queue> queue;
  std::shared_ptr<api::Context> context;
  bool kept = false;  // its record is in its folder, so the next start on the data folder serves it

  // What runs of it ends within `grace`; what is queued of it waits in its folder.
  void Stop(environment::Clock::duration grace = core::kStopGrace) {
    queue->BeginStop();
    scheduler->Stop(grace);
    queue->Stop();
  }
};

// A queue's attempts under way at once: as many as may run at once, within bounds.
int EventAttempts(int concurrency) { return std::clamp(concurrency, 1, core::kMaxEventAttempts); }

// Where a function's record is, in its folder, and a published version's in its own.
constexpr std::string_view kFunctionRecord = "function.json";
constexpr std::string_view kVersionRecord = "version.json";

}  // namespace

struct Service::State final : api::Functions {
  // What $LATEST of `name` is made of: its context, code and environments.
  struct Latest {
    std::shared_ptr<api::Context> context;
    Code* code = nullptr;
    environment::Scheduler* scheduler = nullptr;
    std::string folder;  // where its packages and record are
    bool kept = false;   // its record is on disk
  };

  State(config::Options o, std::vector<std::string> command, std::string root,
        std::shared_ptr<const config::UnpackedZip> unpacked)
      : options(std::move(o)),
        task_root(std::move(root)),
        arn("arn:aws:lambda:" + options.region + ":" + options.account + ":function:" + options.function_name),
        memory(environment::MemoryGroups::Find()),
        scheduler(Configuration(options, command, unpacked), options.concurrency.value_or(options.account_concurrency),
                  log) {
    first_code.command = std::move(command);
    first_code.root = task_root;
    first_code.unpacked = std::move(unpacked);
  }

  // What every environment is started with, from the options (whose env files have been
  // read into their --env list already).
  // A package's bootstrap starts as the function's architecture has it (an arm64 one
  // needs its qemu: Listen says so when there is none).
  environment::EnvironmentConfig Configuration(const config::Options& o, std::vector<std::string> command,
                                               std::shared_ptr<const config::UnpackedZip> unpacked) {
    std::string foreign;
    if (command.empty()) {
      auto start = config::StartBootstrap(task_root, o.architecture);
      if (start) {
        command = std::move(start->command);
        foreign = std::move(start->foreign);
      } else {
        start_error = start.error();
        command = {task_root + "/bootstrap"};
      }
    }
    return environment::EnvironmentConfig{
        std::move(command),
        task_root,
        config::FunctionVariables({o.function_name, o.memory_mb, o.region}, o.env, task_root)
            .value_or(std::vector<std::string>{}),
        o.timeout_seconds,
        arn,
        o.region,
        o.concurrency.value_or(1) > 1,
        nullptr,
        several_functions,
        memory ? std::optional<environment::MemoryGroups>(*memory) : std::nullopt,
        o.memory_mb,
        &loops,
        o.extensions,
        &environment::LogFormat::Named(o.log_format),
        std::move(unpacked),
        o.architecture,
        std::move(foreign)};
  }

  // UpdateFunctionConfiguration: environments started after it use the new settings.
  std::expected<void, core::Error> Apply(const api::FunctionSettings& settings) {
    return Reconfigure(scheduler, options.function_name, options.region, first_code, settings);
  }

  std::expected<void, core::Error> ReplaceCode(std::string_view name, const std::string& package,
                                               const api::FunctionSettings& next) override {
    const auto latest = LatestOf(name);
    if (!latest) return std::unexpected(core::Error{core::ErrorKind::kUsage, "no function " + std::string(name)});
    // Kept where the function's records are, and named in its record before it runs.
    const std::string file = "code-" + core::NewRequestId() + ".zip";
    const std::string stored = latest->folder + "/" + file;
    auto unpacked = Receive(package, stored);
    if (!unpacked) {
      log.Line("local-lambda: the new code of " + std::string(name) + " was not taken: " + unpacked.error().message);
      return std::unexpected(unpacked.error());
    }
    std::string before;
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
      log.Line("local-lambda: the new code of " + std::string(name) + " was not taken: " + kept.error().message);
      return std::unexpected(kept.error());
    }
    // The package it replaces, when it was one of ours (a version has a link of its own).
    if (!latest->kept && before.starts_with(latest->folder + "/code-")) unlink(before.c_str());
    return Install(*latest, name, std::move(*unpacked));
  }

  // `package`, from a request, kept at `stored` (flushed first when the data folder is kept)
  // and unpacked from there into a task root of its own; nothing is left when it cannot be.
  std::expected<config::UnpackedZip, core::Error> Receive(const std::string& package, const std::string& stored) {
    const std::string incoming = options.data_dir + "/incoming-" + core::NewRequestId() + ".zip";
    const int fd = open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || !core::WriteAll(fd, package) || (!private_data() && fsync(fd) != 0)) {
      const int error = errno;
      if (fd >= 0) close(fd);
      unlink(incoming.c_str());
      return std::unexpected(core::Error{core::ErrorKind::kSystem,
                                         "cannot keep the package in " + incoming + ": " + std::strerror(error), error});
    }
    close(fd);
    auto unpacked = UnpackFile(incoming);
    std::error_code ec;
    if (unpacked) std::filesystem::create_directories(std::filesystem::path(stored).parent_path(), ec);
    if (unpacked && rename(incoming.c_str(), stored.c_str()) != 0) {
      unpacked = std::unexpected(core::Error{core::ErrorKind::kSystem,
                                             "cannot keep the package in " + stored + ": " + std::strerror(errno), errno});
    }
    if (!unpacked) unlink(incoming.c_str());
    return unpacked;
  }

  // The code of `latest` (the function `name`) from now on: the package unpacked in
  // `fresh`, whose architecture the caller has put in its settings.
  std::expected<void, core::Error> Install(const Latest& latest, std::string_view name, config::UnpackedZip fresh) {
    latest.code->Replace(std::make_shared<const config::UnpackedZip>(std::move(fresh)));
    api::FunctionSettings settings;
    {
      std::lock_guard lock(latest.context->mu);
      settings = latest.context->settings;
    }
    return Reconfigure(*latest.scheduler, std::string(name), options.region, *latest.code, settings);
  }

  // The functions served: the one given at start, and those made through the API.
  std::shared_ptr<api::Context> Find(std::string_view name) override {
    if (name == options.function_name) return context;
    std::lock_guard lock(functions_mu);
    const auto it = created.find(name);
    return it == created.end() ? nullptr : it->second->context;
  }

  std::vector<std::shared_ptr<api::Context>> All() override {
    std::vector<std::shared_ptr<api::Context>> all{context};
    std::lock_guard lock(functions_mu);
    for (const auto& [name, function] : created) all.push_back(function->context);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->function.name < b->function.name; });
    return all;
  }

  std::expected<std::shared_ptr<api::Context>, core::Error> Create(const api::NewFunction& f) override {
    const std::string& name = f.name;
    {
      // The name is taken from here on: two creates of one name make one function. One
      // that is still ending frees it once it has stopped, within its grace.
      std::unique_lock lock(functions_mu);
      ended_one.wait_for(lock, core::kStopGrace + std::chrono::seconds(1), [&] { return !ending.contains(name); });
      if (ending.contains(name)) {
        return std::unexpected(core::Error{core::ErrorKind::kUsage, "The function " + name +
                                                                        " is still being deleted; create it again "
                                                                        "once it is gone."});
      }
      if (name == options.function_name || created.contains(name) || !creating.insert(name).second) {
        return std::unexpected(core::Error{core::ErrorKind::kUsage, "Function already exist: " + name});
      }
    }
    auto function = Make(f);
    if (!function && function.error().kind == core::ErrorKind::kSystem) {
      log.Line("local-lambda: the function " + name + " was not made: " + function.error().message);
    }
    std::lock_guard lock(functions_mu);
    creating.erase(name);
    if (!function) return std::unexpected(function.error());
    std::shared_ptr<api::Context> made_context = (*function)->context;
    created.emplace(name, std::move(*function));
    several_functions->store(true);
    return made_context;
  }

  bool Delete(std::string_view name) override {
    std::unique_ptr<Made> gone;
    {
      std::lock_guard lock(functions_mu);
      const auto it = created.find(name);
      if (it == created.end()) return false;
      gone = std::move(it->second);
      created.erase(it);
      several_functions->store(!created.empty());
      // Gone for the next start at once; its invocations may still hold its context, so it
      // ends on a thread of its own, and then its folder goes. Its versions go with it.
      Retire(std::move(gone), kFunctionRecord);
      if (const auto v = versions.find(name); v != versions.end()) {
        for (auto& version : v->second) Retire(std::move(version), kVersionRecord);
        versions.erase(v);
      }
    }
    return true;
  }

  // Ends `function` (functions_mu held): its record goes now, and its folder once what runs
  // of it has stopped. Until then its name cannot be made again.
  void Retire(std::unique_ptr<Made> function, std::string_view record) {
    if (function->kept) {
      const std::string path = function->folder + "/" + std::string(record);
      unlink(path.c_str());
      core::SyncFolderOf(path);
    }
    const std::string name = function->context->function.name;
    const bool latest = function->context->version == "$LATEST";
    if (latest) ending.insert(name);
    // Callers that found it a moment before are told it is gone; what runs of it runs to
    // its end, which its time limit bounds.
    function->context->gone = true;
    const auto grace = std::chrono::duration_cast<environment::Clock::duration>(
        std::chrono::duration<double>(function->scheduler->config().timeout_seconds) + std::chrono::seconds(1));
    retiring.emplace_back([this, f = function.get(), name, latest, grace] {
      f->Stop(grace);
      std::error_code ignored;
      std::filesystem::remove_all(f->folder, ignored);
      std::lock_guard lock(functions_mu);
      if (latest) ending.erase(name);
      ended_one.notify_all();
    });
    deleted.push_back(std::move(function));
  }

  bool DeleteVersion(std::string_view name, std::string_view version) override {
    std::lock_guard lock(functions_mu);
    const auto it = versions.find(name);
    if (it == versions.end()) return false;
    auto& list = it->second;
    const auto at =
        std::find_if(list.begin(), list.end(), [&](const auto& v) { return v->context->version == version; });
    if (at == list.end()) return false;
    Retire(std::move(*at), kVersionRecord);
    list.erase(at);
    return true;
  }

  const std::string& arn_prefix() const override { return prefix; }
  int account_concurrency() const override { return options.account_concurrency; }

  std::expected<std::string, core::Error> LocalPackage(std::string_view key) override {
    const auto refuse = [&](const std::string& why) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, why});
    };
    if (!options.packages_dir) {
      return refuse("local-lambda was started without --packages, so S3Key names no package: give ZipFile.");
    }
    // A plain name in the folder: no path, no hidden file, no link, so a caller reads no
    // other file of this machine.
    const bool plain =
        !key.empty() && key.size() <= 255 && key.front() != '.' && std::all_of(key.begin(), key.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                 c == '_';
        });
    if (!plain) {
      return refuse("S3Key " + std::string(key.substr(0, 64)) +
                    " is not the name of a zip in the --packages folder: letters, digits, '.', '-' and '_'.");
    }
    auto bytes = core::ReadFile(*options.packages_dir + "/" + std::string(key), core::kUnzippedMax);
    if (!bytes) return refuse("S3Key " + std::string(key) + " cannot be read: " + bytes.error().message);
    return bytes;
  }

  std::optional<Latest> LatestOf(std::string_view name) {
    if (name == options.function_name) {
      return Latest{context, &first_code, &scheduler, options.data_dir, !private_data()};
    }
    std::lock_guard lock(functions_mu);
    const auto it = created.find(name);
    if (it == created.end()) return std::nullopt;
    Made& m = *it->second;
    return Latest{m.context, &m.code, m.scheduler.get(), m.folder, m.kept};
  }

  // The queue of the function (or version, or alias) `arn` names, for records sent to it.
  async::Queue* QueueFor(const std::string& target) {
    if (!target.starts_with(prefix)) return nullptr;
    const std::string_view rest = std::string_view(target).substr(prefix.size());
    const std::string name(rest.substr(0, rest.find(':')));
    std::string qualifier(rest.find(':') == std::string_view::npos ? "" : rest.substr(rest.find(':') + 1));
    const auto latest = LatestOf(name);
    if (!latest) return nullptr;
    if (!qualifier.empty() && qualifier != "$LATEST" &&
        !std::all_of(qualifier.begin(), qualifier.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto through = api::VersionThrough(*latest->context, qualifier);
      if (!through) return nullptr;
      qualifier = *through;
    }
    if (qualifier.empty() || qualifier == "$LATEST") return &latest->context->queue;
    const std::shared_ptr<api::Context> version = FindVersion(name, qualifier);
    return version ? &version->queue : nullptr;
  }

  std::shared_ptr<api::Context> FindVersion(std::string_view name, std::string_view version) override {
    std::lock_guard lock(functions_mu);
    const auto it = versions.find(name);
    if (it == versions.end()) return nullptr;
    for (const auto& v : it->second) {
      if (v->context->version == version) return v->context;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<api::Context>> Versions(std::string_view name) override {
    std::vector<std::shared_ptr<api::Context>> all;
    std::lock_guard lock(functions_mu);
    if (const auto it = versions.find(name); it != versions.end()) {
      for (const auto& v : it->second) all.push_back(v->context);
    }
    return all;
  }

  // Gives a made function or version (`version`: "$LATEST" or its number) what runs it: a
  // fresh folder for its queue and records (or, `again`, the one it kept at its last run,
  // whose queue resumes), its environments, its queue and its context. $LATEST takes
  // configuration changes; a published version does not change.
  std::expected<void, core::Error> Equip(Made& m, const std::string& name, const std::string& version,
                                         api::FunctionSettings settings, bool again = false) {
    std::error_code ec;
    // A folder left by one of this name in an earlier run holds nothing of this one.
    if (!again) std::filesystem::remove_all(m.folder, ec);
    std::filesystem::create_directories(m.folder, ec);
    if (ec) {
      return std::unexpected(
          core::Error{core::ErrorKind::kSystem, "cannot make " + m.folder + ": " + ec.message(), ec.value()});
    }
    // Every folder made on the way is the service's own alone.
    for (std::filesystem::path dir = std::filesystem::path(m.folder).parent_path();
         dir.string().size() > options.data_dir.size(); dir = dir.parent_path()) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    auto store = async::EventStore::Open(m.folder);
    if (!store) return std::unexpected(store.error());
    auto destinations = async::Destinations::Open(m.folder);
    if (!destinations) return std::unexpected(destinations.error());
    const bool latest = version == "$LATEST";
    auto config = ConfigFor(scheduler.config(), name, options.region, version, m.code, settings);
    if (!config) return std::unexpected(config.error());
    config->function_arn = latest ? prefix + name : prefix + name + ":" + version;
    async::AsyncConfig events;
    if (again) {
      auto loaded = async::LoadAsyncConfig(m.folder + "/config.json");
      if (!loaded) return std::unexpected(loaded.error());
      events = std::move(*loaded);
    }
    // Without reserved concurrency (which the caller sets after), it scales to the account's.
    m.scheduler = std::make_unique<environment::Scheduler>(std::move(*config), options.account_concurrency, log);
    const core::FunctionIdentity identity{name, prefix + name, version};
    m.queue = std::make_unique<async::Queue>(std::move(*store), std::move(*destinations), *m.scheduler, log, identity,
                                             options.retry_delays, std::move(events), m.folder + "/config.json",
                                             EventAttempts(options.account_concurrency));
    api::Context::Apply apply = [](const api::FunctionSettings&) -> std::expected<void, core::Error> {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "a published version does not change"});
    };
    if (latest) {
      apply = [&its_scheduler = *m.scheduler, name, region = options.region, &code = m.code](
                  const api::FunctionSettings& next) { return Reconfigure(its_scheduler, name, region, code, next); };
    }
    m.context.reset(new api::Context{identity,
                                     options.raw_payloads,
                                     *m.scheduler,
                                     log,
                                     *m.queue,
                                     std::move(apply),
                                     {},
                                     std::move(settings),
                                     {},
                                     {},
                                     options.account_concurrency,
                                     version,
                                     {},
                                     {},
                                     {}});
    m.queue->SetLocalTargets([this](const std::string& target) { return QueueFor(target); });
    // The queue starts its workers, and finds what it kept when it runs again.
    resumed += m.queue->Resume();
    return {};
  }

  std::expected<std::shared_ptr<api::Context>, core::Error> Publish(std::string_view name,
                                                                    const std::string& description) override {
    // One at a time: each takes the next number.
    std::lock_guard publishing(publish_mu);
    const auto latest = LatestOf(name);
    if (!latest) return std::unexpected(core::Error{core::ErrorKind::kUsage, "no function " + std::string(name)});
    api::FunctionSettings settings;
    {
      std::lock_guard lock(latest->context->mu);
      settings = latest->context->settings;
    }
    std::vector<std::string> command;
    std::string root;
    std::shared_ptr<const config::UnpackedZip> unpacked;
    {
      std::lock_guard lock(latest->code->mu);
      command = latest->code->command;
      root = latest->code->root;
      unpacked = latest->code->unpacked;
    }
    // The code and every setting a version keeps; the same print publishes nothing new.
    std::string print = settings.code_sha256 + '\n' + root + '\n' + settings.handler + '\n' + settings.runtime + '\n' +
                        std::to_string(settings.timeout_seconds) + '\n' + std::to_string(settings.memory_mb) + '\n' +
                        settings.role + '\n' + settings.tracing_mode + '\n' + std::to_string(settings.ephemeral_mb) +
                        '\n' + settings.log_format;
    for (const auto& [key, value] : settings.variables) print.append("\n").append(key).append("=").append(value);
    std::size_t count = 0;
    {
      std::lock_guard lock(functions_mu);
      auto& list = versions[std::string(name)];
      if (!list.empty() && list.back()->print == print) return list.back()->context;
      // Numbers are never given twice, a deleted version's neither.
      count = static_cast<std::size_t>(numbered[std::string(name)]++);
    }
    const std::string number = std::to_string(count + 1);
    const std::string function_name(name);
    auto version = std::make_unique<Made>(command, root, std::move(unpacked),
                                          options.data_dir + "/versions/" + function_name + "/" + number,
                                          std::move(print));
    // A version that is refused is not there, after a restart neither, and its number is
    // given to the next (publishes are one at a time, under publish_mu).
    const auto refuse = [&](const core::Error& error) -> std::expected<std::shared_ptr<api::Context>, core::Error> {
      log.Line("local-lambda: version " + number + " of " + function_name + " was not published: " + error.message);
      if (version->queue) version->Stop();
      std::error_code ignored;
      std::filesystem::remove_all(version->folder, ignored);
      core::SyncFolderOf(version->folder);
      std::lock_guard lock(functions_mu);
      --numbered[function_name];
      return std::unexpected(error);
    };
    settings.description = description;
    settings.last_modified = api::LastModifiedNow();
    settings.revision_id = core::NewRequestId();
    if (auto equipped = Equip(*version, function_name, number, std::move(settings)); !equipped) {
      return refuse(equipped.error());
    }
    if (auto packaged = PackageVersion(*version, *latest); !packaged) return refuse(packaged.error());
    if (latest->kept) {
      // Its record, then the function's with the number taken, so it is never given again.
      if (auto kept = KeepVersion(*version); !kept) return refuse(kept.error());
      if (auto kept = api::Keep(*latest->context, [](api::Context&) {}); !kept) return refuse(kept.error());
    }
    std::shared_ptr<api::Context> published = version->context;
    std::lock_guard lock(functions_mu);
    versions[function_name].push_back(std::move(version));
    log.Line("local-lambda: published version " + number + " of " + function_name);
    return published;
  }

  // A new function from its zip: unpacked into a task root of its own, with a folder of its
  // own in the data folder for its package, its queue and its record, which is written last:
  // a start after a crash finds it whole, or not at all.
  std::expected<std::unique_ptr<Made>, core::Error> Make(const api::NewFunction& f) {
    const std::string file = "code-" + core::NewRequestId() + ".zip";
    const std::string incoming = options.data_dir + "/incoming-" + file;
    auto unpacked = Receive(f.package, incoming);
    if (!unpacked) return std::unexpected(unpacked.error());
    auto made = MakeFrom(f.name, std::move(*unpacked), f.settings);
    if (!made) {
      unlink(incoming.c_str());
      return made;
    }
    Made& m = **made;
    const auto fail = [&](const core::Error& error) -> std::expected<std::unique_ptr<Made>, core::Error> {
      m.Stop();
      std::error_code ignored;
      std::filesystem::remove_all(m.folder, ignored);
      unlink(incoming.c_str());
      return std::unexpected(error);
    };
    if (rename(incoming.c_str(), (m.folder + "/" + file).c_str()) != 0) {
      return fail({core::ErrorKind::kSystem, "cannot keep the package in " + m.folder + ": " + std::strerror(errno)});
    }
    m.context->package = m.folder + "/" + file;
    m.context->tags = f.tags;
    if (!f.dead_letter.empty()) {
      async::AsyncConfig config = m.queue->config();
      config.dead_letter = f.dead_letter;
      if (auto kept = m.queue->Configure(config); !kept) return fail(kept.error());
    }
    if (!private_data()) {
      m.kept = true;
      m.context->keep = [this, &m](const api::Context& c) { return KeepFunction(m, c); };
      std::lock_guard lock(m.context->mu);
      if (auto kept = m.context->keep(*m.context); !kept) return fail(kept.error());
    }
    return made;
  }

  // The record of a made function (its context's mu held), over the last one; the packages
  // it no longer names go once it is on disk.
  std::expected<void, core::Error> KeepFunction(const Made& m, const api::Context& c) {
    const std::string file = std::filesystem::path(c.package).filename().string();
    if (auto written = WriteRecord(m.folder, kFunctionRecord, c, file, {}); !written) return written;
    SweepPackages(m.folder, file);
    return {};
  }

  // The record of the function given at start: what of it the command line does not say
  // (its tags, reserved concurrency, aliases and versions), in the data folder.
  std::expected<void, core::Error> KeepFirst(const api::Context& c) {
    if (auto written = WriteRecord(options.data_dir, kFunctionRecord, c, {}, {}); !written) return written;
    SweepPackages(options.data_dir, std::filesystem::path(c.package).filename().string());
    return {};
  }

  // A published version's package, in its folder: a link to what $LATEST ran when it was
  // published (a copy when that is on another file system); none for a function run as a
  // command or from a folder.
  std::expected<void, core::Error> PackageVersion(Made& version, const Latest& latest) {
    std::string source;
    {
      std::lock_guard lock(latest.context->mu);
      source = latest.context->package;
    }
    if (source.empty()) return {};
    const std::string to = version.folder + "/code.zip";
    if (link(source.c_str(), to.c_str()) != 0) {
      auto bytes = core::ReadFile(source, core::kUnzippedMax, core::Links::kFollow);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto written = core::WriteDurably(to, *bytes); !written) return written;
    }
    std::lock_guard lock(version.context->mu);
    version.context->package = to;
    return {};
  }

  // A published version's record, in its folder beside its package (or with the command
  // and the folder it runs).
  std::expected<void, core::Error> KeepVersion(Made& version) {
    version.kept = true;
    std::lock_guard lock(version.context->mu);
    const bool packaged = !version.context->package.empty();
    return WriteRecord(version.folder, kVersionRecord, *version.context, packaged ? "code.zip" : "", version.print,
                       packaged ? std::vector<std::string>{} : version.code.command, version.code.root);
  }

  // Writes `record` in `folder`, durably: what WriteKept writes of `c`, with the package it
  // runs, the versions numbered so far and, for a version, its print and its command.
  std::expected<void, core::Error> WriteRecord(const std::string& folder, std::string_view record,
                                               const api::Context& c, const std::string& package,
                                               const std::string& print, const std::vector<std::string>& command = {},
                                               const std::string& root = {}) {
    int count = 0;
    {
      std::lock_guard lock(functions_mu);
      if (const auto it = numbered.find(c.function.name); it != numbered.end()) count = it->second;
    }
    json::Writer w;
    w.BeginObject().Key("Name").String(c.function.name).Key("Version").String(c.version);
    w.Key("Package").String(package).Key("Numbered").Int(count).Key("Print").String(print);
    if (!command.empty()) {
      w.Key("Command").BeginArray();
      for (const std::string& part : command) w.String(part);
      w.EndArray().Key("Root").String(root);
    }
    api::WriteKept(w, c);
    w.EndObject();
    return core::WriteDurably(folder + "/" + std::string(record), w.text());
  }

  // The packages in `folder` other than `current`: replaced ones.
  static void SweepPackages(const std::string& folder, const std::string& current) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("code-") && name.ends_with(".zip") && name != current) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  // The same from a package unpacked already, or from a folder (`code`) that holds the
  // function's bootstrap, run where it is.
  std::expected<std::unique_ptr<Made>, core::Error> MakeFrom(const std::string& name,
                                                             std::optional<config::UnpackedZip> unpacked,
                                                             api::FunctionSettings settings,
                                                             const std::string& code = "") {
    const std::string folder = options.data_dir + "/functions/" + name;
    std::unique_ptr<Made> function;
    if (unpacked) {
      function = std::make_unique<Made>(std::move(*unpacked), folder);
    } else {
      // The bootstrap in the folder, started as the function's architecture has it.
      function = std::make_unique<Made>(std::vector<std::string>{}, code, nullptr, folder, "");
    }
    const std::string root = function->code.root;
    if (auto equipped = Equip(*function, name, "$LATEST", std::move(settings)); !equipped) {
      return std::unexpected(equipped.error());
    }
    log.Line("local-lambda: made the function " + name + " from its package, in " + root);
    return function;
  }

  // The data folder, the queue it keeps and the configuration saved there.
  std::expected<void, core::Error> OpenData() {
    // Task roots that services killed with SIGKILL left behind, whatever they ran.
    core::SweepRunFolders(core::TemporaryFolder(), "local-lambda-task");
    auto folder = data::DataFolder::Open(options.data_dir, options.function_name);
    if (!folder) return std::unexpected(folder.error());
    data = std::move(*folder);
    options.data_dir = data->path();
    if (options.reset) {
      auto aside = data->SetAside();
      if (!aside) return std::unexpected(aside.error());
      log.Line("local-lambda: " + *aside);
    }
    auto store = async::EventStore::Open(options.data_dir);
    if (!store) return std::unexpected(store.error());
    auto destinations = async::Destinations::Open(options.data_dir);
    if (!destinations) return std::unexpected(destinations.error());
    const std::string config_path = options.data_dir + "/config.json";
    auto loaded = async::LoadAsyncConfig(config_path);
    if (!loaded) return std::unexpected(loaded.error());
    async::AsyncConfig config = std::move(*loaded);
    const async::AsyncConfig kept = config;
    const bool flags = options.max_retry_attempts || options.max_event_age || options.on_success || options.on_failure;
    if (flags) {
      // Start-up flags stand for a Put of the configuration.
      const std::string dead_letter = config.dead_letter;
      config = async::AsyncConfig{};
      config.dead_letter = dead_letter;
      config.configured = true;
      config.last_modified = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      config.max_retry_attempts = options.max_retry_attempts.value_or(config.max_retry_attempts);
      config.max_event_age_s = options.max_event_age.value_or(config.max_event_age_s);
      config.on_success = options.on_success.value_or("");
      config.on_failure = options.on_failure.value_or("");
    }
    if (options.dead_letter) config.dead_letter = *options.dead_letter;
    // Flags that ask for what the folder keeps already change nothing, and write nothing: a
    // service restarted with the same flags on a full disk still starts.
    async::AsyncConfig same = config;
    same.last_modified = kept.last_modified;
    const bool changed = (flags || options.dead_letter) && same != kept;
    if (!changed) config = kept;
    async = std::make_unique<async::Queue>(std::move(*store), std::move(*destinations), scheduler, log,
                                           core::FunctionIdentity{options.function_name, arn}, options.retry_delays,
                                           config, config_path,
                                           EventAttempts(options.concurrency.value_or(options.account_concurrency)));
    if (changed) {
      if (auto written = async->Configure(config); !written) return std::unexpected(written.error());
    }
    api::FunctionSettings first;
    first.timeout_seconds = options.timeout_seconds;
    first.memory_mb = options.memory_mb;
    first.variables = options.env;
    first.log_format = options.log_format;
    first.last_modified = api::LastModifiedNow();
    first.revision_id = core::NewRequestId();
    first.architecture = options.architecture;
    if (options.zip) {
      auto digest = core::Sha256OfFile(*options.zip);
      if (!digest) return std::unexpected(digest.error());
      first.code_sha256 = std::move(digest->sha256_base64);
      first.code_size = digest->size;
    }
    context.reset(new api::Context{core::FunctionIdentity{options.function_name, arn},
                                   options.raw_payloads,
                                   scheduler,
                                   log,
                                   *async,
                                   [this](const api::FunctionSettings& settings) { return Apply(settings); },
                                   {},
                                   std::move(first),
                                   {},
                                   options.concurrency,
                                   options.account_concurrency,
                                   "$LATEST",
                                   {},
                                   options.zip.value_or(""),
                                   {}});
    async->SetLocalTargets([this](const std::string& target) { return QueueFor(target); });
    lambda_api = std::make_unique<api::Api>(*this);
    resumed = async->Resume();
    if (!private_data()) {
      if (auto again = Restore(); !again) return again;
      context->keep = [this](const api::Context& c) { return KeepFirst(c); };
    }
    if (options.template_path) {
      if (auto made_all = LoadTemplateFunctions(*options.template_path); !made_all) return made_all;
    }
    if (options.watch) {
      if (options.zip) {
        Watch(*options.zip, options.function_name, true);
      } else {
        Watch(first_code.command.front(), options.function_name, false);
      }
      std::vector<std::string> paths;
      for (const auto& [path, watched] : watched_code) {
        paths.push_back(path);
        log.Line(std::string("local-lambda: watching ").append(path).append(" for changes to ").append(watched.name));
      }
      auto started = config::Watcher::Start(paths, [this](const std::string& path) { Reload(path); });
      if (!started) return std::unexpected(started.error());
      watcher = std::move(*started);
    }
    return {};
  }

  // What a data folder kept of the functions of its last run, served again: the records of
  // the function given at start, of those made through the API and of their versions. A
  // folder without its record is what an unanswered create or a delete left, and goes; a
  // record that cannot be used stops the start, as a damaged configuration does.
  std::expected<void, core::Error> Restore() {
    const auto damaged = [](const std::string& path, const std::string& why) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "the record " + path + " cannot be used (" + why +
                                                                      "): mend it, or start with --reset to set it "
                                                                      "aside"});
    };
    // Reads a record into `kept`; gives its other members.
    struct Other {
      std::string name, version, package, print, root;
      std::vector<std::string> command;
      std::int64_t numbered = 0;
    };
    const auto read = [&](const std::string& path, api::Kept& kept, Other& o) -> std::expected<void, core::Error> {
      const auto text = core::ReadFile(path);
      if (!text) return damaged(path, text.error().message);
      auto d = json::Open(*text, json::Extent::kWholeDocument);
      if (!d) return damaged(path, d.error().message);
      if (!d->Object({}, "record")) return damaged(path, "not a JSON object");
      for (std::string_view key; d->NextKey(key);) {
        if (api::ReadKept(*d, key, kept)) continue;
        if (key == "Numbered") {
          d->Int(o.numbered, key);
        } else if (key == "Command") {
          d->TextList(o.command, key);
        } else if (key == "Name" || key == "Version" || key == "Package" || key == "Print" || key == "Root") {
          d->Text(key == "Name"      ? o.name
                  : key == "Version" ? o.version
                  : key == "Package" ? o.package
                  : key == "Print"   ? o.print
                                     : o.root,
                  key);
        } else {
          d->Skip();
        }
      }
      if (d->mismatch()) return damaged(path, d->mismatch()->message);
      if (o.name.empty()) return damaged(path, "it names no function");
      return {};
    };
    const auto take = [this](const std::string& name, std::int64_t count) {
      std::lock_guard lock(functions_mu);
      int& n = numbered[name];
      n = std::max(n, static_cast<int>(std::clamp<std::int64_t>(count, 0, 1 << 30)));
    };
    std::error_code ec;
    // Packages of requests that were never answered.
    for (const auto& entry : std::filesystem::directory_iterator(options.data_dir, ec)) {
      if (entry.path().filename().string().starts_with("incoming-")) std::filesystem::remove(entry.path(), ec);
    }
    if (const std::string first = options.data_dir + "/" + std::string(kFunctionRecord);
        std::filesystem::exists(first, ec)) {
      api::Kept kept_first;
      Other o;
      if (auto got = read(first, kept_first, o); !got) return got;
      // The command line says its code and settings; a record of another name is another
      // function's, whose versions wait for a start with its name.
      if (o.name == options.function_name) {
        std::lock_guard lock(context->mu);
        api::Adopt(*context, kept_first);
        // The command line's --concurrency, unless the folder keeps a reserved one.
        if (!context->reserved) context->reserved = options.concurrency;
        take(o.name, o.numbered);
      }
      if (context->reserved) scheduler.SetConcurrency(*context->reserved);
    }
    std::size_t functions_again = 0, versions_again = 0;
    const std::filesystem::path made_dir = options.data_dir + "/functions";
    for (const auto& entry : std::filesystem::directory_iterator(made_dir, ec)) {
      const std::string folder = entry.path().string();
      const std::string path = folder + "/" + std::string(kFunctionRecord);
      if (!std::filesystem::exists(path, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
        continue;
      }
      api::Kept record;
      Other o;
      if (auto got = read(path, record, o); !got) return got;
      if (o.name != entry.path().filename().string() || o.name == options.function_name) {
        return damaged(path, "it names " + o.name + ", in the folder of another");
      }
      auto unpacked = UnpackFile(folder + "/" + o.package);
      if (!unpacked) return damaged(path, "its package: " + unpacked.error().message);
      auto m = std::make_unique<Made>(std::move(*unpacked), folder);
      if (auto equipped = Equip(*m, o.name, "$LATEST", record.settings, true); !equipped) return equipped;
      m->context->package = folder + "/" + o.package;
      m->kept = true;
      if (record.reserved) m->scheduler->SetConcurrency(*record.reserved);
      {
        std::lock_guard lock(m->context->mu);
        api::Adopt(*m->context, record);
      }
      m->context->keep = [this, &made = *m](const api::Context& c) { return KeepFunction(made, c); };
      take(o.name, o.numbered);
      std::lock_guard lock(functions_mu);
      created.emplace(o.name, std::move(m));
      several_functions->store(true);
      ++functions_again;
    }
    const std::filesystem::path versions_dir = options.data_dir + "/versions";
    for (const auto& function_entry : std::filesystem::directory_iterator(versions_dir, ec)) {
      std::map<int, std::string> found;  // in the order of their numbers
      std::error_code each;
      for (const auto& entry : std::filesystem::directory_iterator(function_entry.path(), each)) {
        const std::string number = entry.path().filename().string();
        const int n = core::WholeNumber<int>(number).value_or(0);
        if (n <= 0) continue;
        if (!std::filesystem::exists(entry.path() / std::string(kVersionRecord), each)) {
          std::filesystem::remove_all(entry.path(), each);
        } else {
          found.emplace(n, entry.path().string());
        }
      }
      const std::string name = function_entry.path().filename().string();
      const auto latest = LatestOf(name);
      if (!latest) continue;  // kept for a start that serves its function
      for (const auto& [n, folder] : found) {
        const std::string path = folder + "/" + std::string(kVersionRecord);
        api::Kept record;
        Other o;
        if (auto got = read(path, record, o); !got) return got;
        if (o.name != name || o.version != std::to_string(n)) {
          return damaged(path, "it names version " + o.version + " of " + o.name + ", in the folder of another");
        }
        std::unique_ptr<Made> m;
        if (!o.package.empty()) {
          auto unpacked = UnpackFile(folder + "/" + o.package);
          if (!unpacked) return damaged(path, "its package: " + unpacked.error().message);
          m = std::make_unique<Made>(std::move(*unpacked), folder);
          m->print = o.print;
        } else {
          if (o.command.empty()) return damaged(path, "it names neither a package nor a command");
          m = std::make_unique<Made>(o.command, o.root, nullptr, folder, o.print);
        }
        if (auto equipped = Equip(*m, name, o.version, record.settings, true); !equipped) return equipped;
        if (!o.package.empty()) m->context->package = folder + "/" + o.package;
        m->kept = true;
        take(name, n);
        std::lock_guard lock(functions_mu);
        versions[name].push_back(std::move(m));
        ++versions_again;
      }
    }
    if (functions_again + versions_again > 0) {
      log.Line("local-lambda: served again from " + options.data_dir + ": " + std::to_string(functions_again) +
               " function(s) made through the API and " + std::to_string(versions_again) + " published version(s)");
    }
    return {};
  }

  // --watch: `path` changed. A zip is unpacked again, as UpdateFunctionCode would; a folder
  // or a command is read again by the environments started from now on. Busy ones finish
  // on what they run; a package that cannot be used leaves the function as it was.
  void Reload(const std::string& path) {
    const auto watched = watched_code.find(path);
    if (watched == watched_code.end()) return;
    const std::string& name = watched->second.name;
    const auto latest = LatestOf(name);
    if (!latest) return;
    const auto fail = [&](const std::string& why) {
      log.Line("local-lambda: " + name + " not reloaded from " + path + ": " + why);
    };
    if (watched->second.zip) {
      // Read as any file the user names: a regular one, opened without blocking.
      // Unpacked from where it is, held to the bound of a package given in a request.
      auto digest = core::Sha256OfFile(path);
      if (!digest) return fail(digest.error().message);
      if (digest->size > core::kCreateRequestMax) {
        return fail("over " + std::to_string(core::kCreateRequestMax) + " bytes");
      }
      auto unpacked = UnpackFile(path);
      if (!unpacked) return fail(unpacked.error().message);
      if (auto replaced = Install(*latest, name, std::move(*unpacked)); !replaced) {
        return fail(replaced.error().message);
      }
      std::lock_guard lock(latest->context->mu);
      latest->context->settings.code_sha256 = std::move(digest->sha256_base64);
      latest->context->settings.code_size = digest->size;
    } else {
      api::FunctionSettings settings;
      {
        std::lock_guard lock(latest->context->mu);
        settings = latest->context->settings;
      }
      if (auto again = Reconfigure(*latest->scheduler, name, options.region, *latest->code, settings); !again) {
        return fail(again.error().message);
      }
    }
    {
      std::lock_guard lock(latest->context->mu);
      latest->context->settings.last_modified = api::LastModifiedNow();
      latest->context->settings.revision_id = core::NewRequestId();
    }
    log.Line("local-lambda: reloaded " + name + " from " + path);
  }

  // Every function of the template, made as CreateFunction makes one, with what the
  // template says of its events, concurrency and alias.
  std::expected<void, core::Error> LoadTemplateFunctions(const std::string& path) {
    auto functions = config::LoadTemplate(path, {options.region, options.account, options.parameter_overrides});
    if (!functions) return std::unexpected(functions.error());
    for (config::TemplateFunction& f : *functions) {
      const auto refuse = [&](const std::string& why) {
        return std::unexpected(core::Error{core::ErrorKind::kUsage, "the template's function " + f.name + " " + why});
      };
      if (f.name == options.function_name || created.contains(f.name)) {
        return refuse("has the name of another function of this service");
      }
      if (!core::kTimeoutSeconds.Holds(f.timeout_seconds)) return refuse("has a Timeout outside 1 to 900");
      if (!core::kMemoryMb.Holds(f.memory_mb)) return refuse("has a MemorySize outside 128 to 10240");
      api::FunctionSettings settings;
      settings.timeout_seconds = f.timeout_seconds;
      settings.memory_mb = f.memory_mb;
      settings.handler = f.handler;
      settings.runtime = f.runtime;
      settings.variables = f.variables;
      settings.architecture = f.architecture.empty() ? "x86_64" : f.architecture;
      settings.last_modified = api::LastModifiedNow();
      settings.revision_id = core::NewRequestId();
      if (auto checked = config::CheckVariables(settings.variables); !checked) return refuse(checked.error().message);
      std::error_code ec;
      std::expected<std::unique_ptr<Made>, core::Error> made_function = std::unexpected(core::Error{});
      if (!std::filesystem::exists(f.code, ec)) {
        // The project's own template names what the release target builds.
        const bool ours = f.code.find("/build/dist/bootstrap-") != std::string::npos;
        return refuse("has a CodeUri, " + f.code + ", that does not exist" +
                      (ours ? " (the release target builds it: cmake --build build --target release)" : ""));
      }
      if (std::filesystem::is_directory(f.code, ec)) {
        made_function = MakeFrom(f.name, std::nullopt, settings, f.code);
      } else if (std::filesystem::is_regular_file(f.code, ec)) {
        auto digest = core::Sha256OfFile(f.code);
        if (!digest) return std::unexpected(digest.error());
        settings.code_sha256 = digest->sha256_base64;
        settings.code_size = digest->size;
        // Taken as CreateFunction takes a package: one without a bootstrap to run fails at invoke.
        auto unpacked = UnpackFile(f.code);
        if (!unpacked) return refuse("cannot be unpacked from " + f.code + ": " + unpacked.error().message);
        made_function = MakeFrom(f.name, std::move(*unpacked), settings);
        if (made_function) (*made_function)->context->package = f.code;
      } else {
        return refuse("has a CodeUri, " + f.code + ", that is neither a folder nor a zip");
      }
      if (!made_function) return std::unexpected(made_function.error());
      Made& m = **made_function;
      async::AsyncConfig events = m.queue->config();
      if (f.retries || f.max_event_age || !f.on_success.empty() || !f.on_failure.empty()) {
        events.configured = true;
        events.last_modified =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (f.retries) events.max_retry_attempts = *f.retries;
        if (f.max_event_age) events.max_event_age_s = *f.max_event_age;
        events.on_success = f.on_success;
        events.on_failure = f.on_failure;
      }
      events.dead_letter = f.dead_letter;
      if (auto kept = m.queue->Configure(events); !kept) return std::unexpected(kept.error());
      if (f.reserved) {
        m.context->reserved = *f.reserved;
        m.scheduler->SetConcurrency(*f.reserved);
      }
      {
        std::lock_guard lock(functions_mu);
        created.emplace(f.name, std::move(*made_function));
        several_functions->store(true);
      }
      log.Line("local-lambda: the template's function " + f.name + " runs from " + f.code);
      Watch(f.code, f.name, !std::filesystem::is_directory(f.code, ec));
      if (!f.alias.empty()) {
        auto published = Publish(f.name, "");
        if (!published) return std::unexpected(published.error());
        const std::shared_ptr<api::Context> latest = Find(f.name);
        std::lock_guard lock(latest->mu);
        latest->aliases[f.alias] = api::Alias{(*published)->version, "", core::NewRequestId(), {}};
      }
    }
    return {};
  }

  config::Options options;
  // The data folder, held (and, made for this run, removed) after all that uses it has gone.
  std::unique_ptr<data::DataFolder> data;
  std::string task_root;
  Code first_code;  // the function given at start, whose code UpdateFunctionCode may replace
  std::string arn;
  std::expected<environment::MemoryGroups, core::Error> memory;
  std::optional<core::Error> start_error;  // why the first function cannot be started
  // Whether more than the first function is served, so that each line names its function.
  std::shared_ptr<std::atomic<bool>> several_functions = std::make_shared<std::atomic<bool>>(false);
  environment::Log log;
  // Every socket of the service, on a few threads: one per core, and no more than there
  // are environments, since a caller and the runtime that answers it are cheapest on one.
  // Made before the scheduler and gone after it, as the environments it holds are.
  loop::Loops loops{options.concurrency.value_or(0)};
  environment::Scheduler scheduler;
  std::unique_ptr<async::Queue> async;
  std::shared_ptr<api::Context> context;
  // Those made through the API, by name; those deleted, kept until the service stops, with
  // the threads that stop them.
  std::string prefix = "arn:aws:lambda:" + options.region + ":" + options.account + ":function:";
  std::mutex functions_mu;
  std::map<std::string, std::unique_ptr<Made>, std::less<>> created;
  std::set<std::string> creating;
  std::set<std::string, std::less<>> ending;                                        // deleted, and not stopped yet
  std::condition_variable ended_one;                                                // one of them has stopped
  std::map<std::string, std::vector<std::unique_ptr<Made>>, std::less<>> versions;  // by function
  std::map<std::string, int, std::less<>> numbered;  // versions published of each function
  std::mutex publish_mu;
  // --watch: what each absolute path is the code of, and whether it is a zip.
  struct Watched {
    std::string name;
    bool zip;
  };
  std::map<std::string, Watched> watched_code;
  void Watch(const std::string& path, const std::string& name, bool zip) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    watched_code[ec ? path : absolute.string()] = {name, zip};
  }
  std::unique_ptr<config::Watcher> watcher;
  std::vector<std::unique_ptr<Made>> deleted;
  std::vector<std::thread> retiring;
  std::unique_ptr<api::Api> lambda_api;
  std::size_t resumed = 0;
  // The data folder was made for this run, and goes when it stops: nothing in it need
  // outlast a crash.
  [[nodiscard]] bool private_data() const { return data && data->private_to_run(); }
  int listen_fd = -1;
  std::uint16_t port = 0;
  int wake[2] = {-1, -1};  // written by Stop, so the accept loop ends at once
  std::atomic<bool> stopping{false};

  // One whole request from the front: answered at once, or later from whichever thread
  // has the outcome (an invocation).
  void Handle(http::ServerRequest req, api::Send send, const api::Front::Respond& respond) {
    api::Outcome out = lambda_api->Handle(std::move(req), std::move(send), respond);
    if (!out.pending) respond(std::move(out));
  }

  std::unique_ptr<api::Front> front;
};

Service::Service(config::Options options, std::vector<std::string> command, std::string task_root,
                 std::shared_ptr<const config::UnpackedZip> unpacked)
    : state_(std::make_unique<State>(std::move(options), std::move(command), std::move(task_root),
                                     std::move(unpacked))) {
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) state_->wake[0] = state_->wake[1] = -1;
}

Service::~Service() {
  // Functions deleted while the service ran and never stopped (it ended before Run did).
  for (std::thread& t : state_->retiring) {
    if (t.joinable()) t.join();
  }
  if (state_->listen_fd >= 0) close(state_->listen_fd);
  for (const int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
}

std::expected<void, core::Error> Service::Listen() {
  State& s = *state_;
  if (s.start_error) return std::unexpected(*s.start_error);
  const auto addr = http::LiteralAddress(s.options.listen_host, s.options.listen_port);
  if (!addr)
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, "--listen wants an IP address, not \"" + s.options.listen_host + "\""});
  s.listen_fd = socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (s.listen_fd >= 0) setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.listen_fd < 0 || bind(s.listen_fd, addr->get(), addr->length) != 0 || listen(s.listen_fd, 128) != 0) {
    const int err = errno;
    // Mostly another service of the same port: any free one will do.
    const std::string hint = err == EADDRINUSE ? " (another service has it: --listen " + s.options.listen_host + ":0 "
                                                 "takes a free port, and the banner says which)"
                                               : "";
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot listen on " + s.options.listen_host + ":" +
                                                                     std::to_string(s.options.listen_port) + ": " +
                                                                     std::strerror(err) + hint});
  }
  http::SocketAddress bound = *addr;
  getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  s.port = bound.port();
  // Queued events start running once the socket is there.
  return s.OpenData();
}

std::uint16_t Service::port() const { return state_->port; }

const std::string& Service::data_dir() const { return state_->options.data_dir; }

bool Service::data_kept() const { return !state_->private_data(); }

std::size_t Service::resumed() const { return state_->resumed; }

const std::string& Service::function_arn() const { return state_->arn; }

std::expected<void, core::Error> Service::memory_enforced() const {
  if (!state_->memory) return std::unexpected(state_->memory.error());
  return {};
}

void Service::Say(const std::string& line) { state_->log.Line(line); }

void Service::Stop() {
  state_->stopping = true;
  if (state_->wake[1] >= 0) (void)!write(state_->wake[1], "x", 1);
}

void Service::Run() {
  State& s = *state_;
  s.front = std::make_unique<api::Front>(
      s.loops, s.listen_fd,
      [&s](http::ServerRequest req, api::Send send, const api::Front::Respond& respond) {
        s.Handle(std::move(req), std::move(send), respond);
      },
      core::kCreateRequestMax, [](const http::ServerRequest& head) { return api::RuleOf(head).limit; },
      // Room for the environments a reserved concurrency allows; one that scales meets the
      // descriptor limit as callers do, and waits for one.
      api::ConnectionBound(std::min(s.options.concurrency.value_or(1), core::kEnvironmentsRoomFor)),
      [&s] {
        s.log.Line("local-lambda: out of file descriptors: new callers wait in the backlog until one is closed");
      });
  s.front->Start();
  // Serves on the loops until Stop writes to the wake pipe.
  for (pollfd p{s.wake[0], POLLIN, 0}; !s.stopping.load();) {
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  // No reload starts while the functions stop.
  s.watcher.reset();
  // New callers are refused at once; those connected get their answers. The control
  // plane's operation in hand ends, and those waiting are told the service stops.
  s.front->Stop();
  s.lambda_api->Stop();
  close(s.listen_fd);
  s.listen_fd = -1;
  // No event starts any more; attempts running end with the scheduler's stop and wait on
  // disk, with what was queued, for the next start on the same folder.
  if (s.async) s.async->BeginStop();
  s.scheduler.Stop(core::kStopGrace);
  if (s.async) s.async->Stop();
  std::vector<std::thread> retiring;
  {
    std::lock_guard lock(s.functions_mu);
    for (auto& [name, function] : s.created) {
      retiring.emplace_back([f = function.get()] { f->Stop(); });
    }
    for (auto& [name, list] : s.versions) {
      for (auto& version : list) retiring.emplace_back([f = version.get()] { f->Stop(); });
    }
    retiring.insert(retiring.end(), std::make_move_iterator(s.retiring.begin()),
                    std::make_move_iterator(s.retiring.end()));
    s.retiring.clear();
  }
  for (std::thread& t : retiring) t.join();
  // Every answer is on its way; what is still open when its linger is over closes.
  s.front->Drain(std::chrono::milliseconds(core::kLingerMs + 1000));
}

}  // namespace local
