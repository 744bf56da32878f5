#include "local/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "http/address.hpp"
#include "http/server.hpp"
#include "local/api/api.hpp"
#include "local/api/front.hpp"
#include "local/api/function_configuration.hpp"
#include "local/async/queue.hpp"
#include "local/config/variables.hpp"
#include "local/core/files.hpp"
#include "local/core/limits.hpp"
#include "local/environment/log.hpp"
#include "local/environment/memory_groups.hpp"
#include "local/environment/scheduler.hpp"
#include "local/loop/loop.hpp"

namespace local {
namespace {

// A data folder holds what runs in the function with the caller's credentials and where its
// records go: made 0700 when it is missing, and one that another user owns, or that others
// may write to, is refused (an event planted there would run as ours).
std::expected<void, core::Error> UsableDataFolder(const std::string& dir) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, "the data folder " + dir + " cannot be used: " + why});
  };
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return refuse(std::strerror(errno));
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
    if (stat(dir.c_str(), &st) != 0) return refuse(std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
  if (st.st_uid != geteuid()) {
    return refuse("it belongs to user " + std::to_string(st.st_uid) + ", not to this service's user " +
                  std::to_string(geteuid()));
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("others may write to it (mode ") + mode + "); chmod go-w it, or give another");
  }
  return {};
}

// --reset: the folder's configuration and queue move, whole, to DIR/reset-TIME/, so the
// service starts with none and nothing accepted is deleted. Says what moved.
std::expected<std::string, core::Error> SetAside(const std::string& dir) {
  const auto fault = [&](const std::string& why) {
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, "--reset: cannot set aside what " + dir + " keeps: " + why});
  };
  std::vector<std::string> kept;
  for (const char* name : {"config.json", "queue"}) {
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0) kept.emplace_back(name);
  }
  if (kept.empty()) return std::string("--reset: the data folder keeps nothing to set aside");
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = dir + "/reset-" + stamp;
  for (int n = 2; mkdir(aside.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > 100) return fault(std::strerror(errno));
    aside = dir + "/reset-" + stamp + "-" + std::to_string(n);
  }
  std::string moved;
  for (const std::string& name : kept) {
    const std::string from = std::string(dir).append("/").append(name);
    const std::string to = std::string(aside).append("/").append(name);
    if (rename(from.c_str(), to.c_str()) != 0) return fault(std::strerror(errno));
    moved.append(moved.empty() ? "" : " and ").append(name == "queue" ? "the queue" : "the configuration");
  }
  core::SyncFolderOf(aside + "/" + kept.front());
  core::SyncFolderOf(dir + "/" + kept.front());
  return "--reset: " + moved + " set aside in " + aside;
}

}  // namespace

struct Service::State {
  State(config::Options o, std::vector<std::string> command, std::string root)
      : options(std::move(o)),
        task_root(std::move(root)),
        arn("arn:aws:lambda:" + options.region + ":" + options.account + ":function:" + options.function_name),
        memory(environment::MemoryGroups::Find()),
        scheduler(Configuration(options, std::move(command)), options.concurrency, log) {}

  // What every environment is started with, from the options (whose env files have been
  // read into their --env list already).
  environment::EnvironmentConfig Configuration(const config::Options& o, std::vector<std::string> command) {
    return environment::EnvironmentConfig{
        std::move(command),
        task_root,
        config::FunctionVariables({o.function_name, o.memory_mb, o.region}, o.env, task_root)
            .value_or(std::vector<std::string>{}),
        o.timeout_seconds,
        arn,
        o.region,
        o.concurrency > 1,
        memory ? std::optional<environment::MemoryGroups>(*memory) : std::nullopt,
        o.memory_mb,
        &loops};
  }

  // UpdateFunctionConfiguration: environments started after it use the new settings.
  std::expected<void, core::Error> Apply(const api::FunctionSettings& settings) {
    config::Options next = options;
    next.timeout_seconds = settings.timeout_seconds;
    next.memory_mb = settings.memory_mb;
    next.env = settings.variables;
    next.env_files.clear();
    auto variables = config::FunctionVariables({next.function_name, next.memory_mb, next.region, settings.handler},
                                               next.env, task_root);
    if (!variables) return std::unexpected(variables.error());
    environment::EnvironmentConfig config = scheduler.config();
    config.variables = std::move(*variables);
    config.timeout_seconds = settings.timeout_seconds;
    config.memory_mb = settings.memory_mb;
    scheduler.Reconfigure(std::move(config));
    return {};
  }

  // The data folder, the queue it keeps and the configuration saved there.
  std::expected<void, core::Error> OpenData() {
    if (options.data_dir.empty()) {
      // A folder of this run's own, made with a name no one else has and mode 0700, so two
      // services never share a queue or a configuration and one never resumes another's.
      // Those left by services killed before they could remove them go first.
      auto made = core::MakeRunFolder(core::TemporaryFolder(), "local-lambda-data", options.function_name);
      if (!made) return std::unexpected(made.error());
      options.data_dir = std::move(*made);
      private_data = true;
    }
    if (auto usable = UsableDataFolder(options.data_dir); !usable) return usable;
    // One service per folder: two would run the same queued events.
    data_lock = open((options.data_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (data_lock < 0) {
      return std::unexpected(core::Error{
          core::ErrorKind::kSystem,
          "cannot use the data folder " + options.data_dir + ": cannot open its lock: " + std::strerror(errno)});
    }
    if (flock(data_lock, LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(core::Error{
          core::ErrorKind::kUsage,
          "the data folder " + options.data_dir + " is in use by another local-lambda; give this one --data"});
    }
    if (options.reset) {
      auto aside = SetAside(options.data_dir);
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
                                           config, config_path, options.concurrency);
    if (changed) {
      if (auto written = async->Configure(config); !written) return std::unexpected(written.error());
    }
    api::FunctionSettings first;
    first.timeout_seconds = options.timeout_seconds;
    first.memory_mb = options.memory_mb;
    first.variables = options.env;
    first.last_modified = api::LastModifiedNow();
    first.revision_id = core::NewRequestId();
    context.reset(new api::Context{core::FunctionIdentity{options.function_name, arn},
                                   options.raw_payloads,
                                   scheduler,
                                   log,
                                   *async,
                                   [this](const api::FunctionSettings& settings) { return Apply(settings); },
                                   {},
                                   std::move(first)});
    lambda_api = std::make_unique<api::Api>(*context);
    resumed = async->Resume();
    return {};
  }

  config::Options options;
  std::string task_root;
  std::string arn;
  std::expected<environment::MemoryGroups, core::Error> memory;
  environment::Log log;
  // Every socket of the service, on a few threads: one per core, and no more than there
  // are environments, since a caller and the runtime that answers it are cheapest on one.
  // Made before the scheduler and gone after it, as the environments it holds are.
  loop::Loops loops{options.concurrency};
  environment::Scheduler scheduler;
  std::unique_ptr<async::Queue> async;
  std::unique_ptr<api::Context> context;
  std::unique_ptr<api::Api> lambda_api;
  std::size_t resumed = 0;
  int data_lock = -1;         // held for the life of the service
  bool private_data = false;  // made for this run, and removed when it stops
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

Service::Service(config::Options options, std::vector<std::string> command, std::string task_root)
    : state_(std::make_unique<State>(std::move(options), std::move(command), std::move(task_root))) {
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) state_->wake[0] = state_->wake[1] = -1;
}

Service::~Service() {
  if (state_->listen_fd >= 0) close(state_->listen_fd);
  if (state_->data_lock >= 0) close(state_->data_lock);
  if (state_->private_data) {
    std::error_code ignored;
    std::filesystem::remove_all(state_->options.data_dir, ignored);
  }
  for (const int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
}

std::expected<void, core::Error> Service::Listen() {
  State& s = *state_;
  const auto addr = http::LiteralAddress(s.options.listen_host, s.options.listen_port);
  if (!addr)
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, "--listen wants an IP address, not \"" + s.options.listen_host + "\""});
  s.listen_fd = socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (s.listen_fd >= 0) setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.listen_fd < 0 || bind(s.listen_fd, addr->get(), addr->length) != 0 || listen(s.listen_fd, 128) != 0) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot listen on " + s.options.listen_host + ":" +
                                                                     std::to_string(s.options.listen_port) + ": " +
                                                                     std::strerror(errno)});
  }
  http::SocketAddress bound = *addr;
  getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  s.port = bound.port();
  // Queued events start running once the socket is there.
  return s.OpenData();
}

std::uint16_t Service::port() const { return state_->port; }

const std::string& Service::data_dir() const { return state_->options.data_dir; }

bool Service::data_kept() const { return !state_->private_data; }

std::size_t Service::resumed() const { return state_->resumed; }

const std::string& Service::function_arn() const { return state_->arn; }

std::expected<void, core::Error> Service::memory_enforced() const {
  if (!state_->memory) return std::unexpected(state_->memory.error());
  return {};
}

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
      core::kSyncPayloadLimit,
      // An Event invocation's smaller limit is known from its head: a body over it is
      // answered 413 before it is read (and before a 100-continue would ask for it).
      [](const http::ServerRequest& head) {
        return head.Find("X-Amz-Invocation-Type").value_or("") == "Event" ? core::kEventPayloadLimit
                                                                          : core::kSyncPayloadLimit;
      },
      api::ConnectionBound(s.options.concurrency));
  s.front->Start();
  // Serves on the loops until Stop writes to the wake pipe.
  for (pollfd p{s.wake[0], POLLIN, 0}; !s.stopping.load();) {
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  // New callers are refused at once; those connected get their answers.
  s.front->Stop();
  close(s.listen_fd);
  s.listen_fd = -1;
  // No event starts any more; attempts running end with the scheduler's stop and wait on
  // disk, with what was queued, for the next start on the same folder.
  if (s.async) s.async->BeginStop();
  s.scheduler.Stop(core::kStopGrace);
  if (s.async) s.async->Stop();
  // Every answer is on its way; what is still open when its linger is over closes.
  s.front->Drain(std::chrono::milliseconds(core::kLingerMs + 1000));
}

}  // namespace local
