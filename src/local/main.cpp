// local-lambda: the function on this machine, behind the Lambda Invoke API.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "http/address.hpp"
#include "local/config/options.hpp"
#include "local/config/package.hpp"
#include "local/config/variables.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "local/gateway/sample_event.hpp"
#include "local/sources/schedules.hpp"
#include "local/service.hpp"

namespace {

// The bootstrap beside this program, or where an installed one has it
// (PREFIX/libexec/echo_lambda/bootstrap for PREFIX/bin/local-lambda), else the one this build made.
std::string DefaultBootstrap() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& candidate : {self.parent_path() / "bootstrap",
                                  self.parent_path().parent_path() / "libexec" / "echo_lambda" / "bootstrap"}) {
      if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
  }
  return DEFAULT_BOOTSTRAP;
}

std::expected<std::string, local::core::Error> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string dir(dirs.substr(at, colon - at));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
      return std::filesystem::absolute(candidate).string();
    }
    at = colon + 1;
  }
  return std::unexpected(
      local::core::Error{local::core::ErrorKind::kUsage, "cannot run " + name + ": not found on PATH"});
}

// What each environment runs, and where.
struct Function {
  std::vector<std::string> command;
  std::string task_root;
  std::shared_ptr<const local::config::UnpackedZip> unpacked;  // the task root made from --zip
};

std::expected<Function, local::core::Error> Resolve(const local::config::Options& options) {
  Function f;
  if (options.zip) {
    // Taken as CreateFunction takes a package: one without a bootstrap it can run fails at
    // invoke. The service starts its bootstrap as the function's architecture has it.
    auto zip = local::config::UnpackZip(*options.zip, local::config::Bootstrap::kAtInvoke);
    if (!zip) return std::unexpected(zip.error());
    f.unpacked = std::make_shared<const local::config::UnpackedZip>(std::move(*zip));
    f.task_root = f.unpacked->root();
    return f;
  }
  f.command = options.command.empty() ? std::vector<std::string>{DefaultBootstrap()} : options.command;
  std::string& program = f.command[0];
  if (program.find('/') == std::string::npos) {
    // A bare name is looked up on PATH, as every launcher does; the function's files are
    // then where it was started from.
    auto found = FindOnPath(program);
    if (!found) return std::unexpected(found.error());
    program = *found;
    std::error_code ec;
    f.task_root = std::filesystem::current_path(ec).string();
    return f;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(program, ec);
  if (ec || access(absolute.c_str(), X_OK) != 0) {
    return std::unexpected(local::core::Error{local::core::ErrorKind::kUsage, "cannot run " + program});
  }
  program = absolute.string();
  f.task_root = absolute.parent_path().string();
  return f;
}

}  // namespace

// Takes SIGINT, SIGTERM and SIGHUP from the start: one that comes during start-up ends it
// at its next step; once the service runs, it stops the service.
class Stopper {
 public:
  explicit Stopper(sigset_t signals) : thread_([this, signals] { Wait(signals); }) {}
  ~Stopper() {
    // Still waiting when start-up ended early: the process ends with it.
    if (thread_.joinable()) thread_.detach();
  }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  [[nodiscard]] bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // From here a signal stops `service`, which must outlive the wait for it (Join).
  void Serve(local::Service& service) {
    std::lock_guard lock(mu_);
    service_ = &service;
    if (requested_) service.Stop();
  }
  // Once the service has run, which it does until stopped: the thread that stopped it ends,
  // and is waited for before the service (whose descriptors it wrote to) goes.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Wait(sigset_t signals) {
    int sig = 0;
    sigwait(&signals, &sig);
    std::lock_guard lock(mu_);
    requested_ = true;
    if (service_ != nullptr) {
      service_->Say(local::core::StoppingLine(std::chrono::duration<double>(local::core::kStopGrace).count()));
      service_->Stop();
    } else {
      std::fputs("local-lambda: stopping before start-up has ended\n", stderr);
    }
  }

  std::mutex mu_;
  bool requested_ = false;
  local::Service* service_ = nullptr;
  std::thread thread_;
};

int main(int argc, char** argv) {
  // Payloads and answers of megabytes come and go on many threads: each is mapped for itself
  // and given back when it goes, rather than left in the arena of a thread that may never
  // need as much again (the allocator would raise its threshold after the first).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (argc > 1 && std::string_view(argv[1]) == "event") {
    // The event a front would send, printed and done: no service is started.
    const auto options = local::config::ParseOptions({});
    auto event = local::gateway::SampleEvent(std::vector<std::string>(argv + 2, argv + argc), options->region,
                                             options->account);
    if (!event) {
      std::fprintf(stderr, "local-lambda: %s", event.error().message.c_str());
      return 2;
    }
    std::printf("%s\n", event->c_str());
    return 0;
  }
  if (argc > 2 && std::string_view(argv[1]) == "schedule") {
    // local-lambda schedule NAME --now [--template FILE] [--listen HOST:PORT] [--parameter-overrides ...]
    std::vector<std::string> rest(argv + 3, argv + argc);
    const auto now = std::find(rest.begin(), rest.end(), "--now");
    if (now == rest.end()) {
      std::fputs("local-lambda: schedule: wants --now (usage: local-lambda schedule NAME --now --template FILE "
                 "[--listen HOST:PORT])\n",
                 stderr);
      return 2;
    }
    rest.erase(now);
    auto parsed = local::config::ParseOptions(rest);
    if (!parsed) {
      std::fprintf(stderr, "local-lambda: schedule: %s\n", parsed.error().message.c_str());
      return 2;
    }
    auto fired = local::sources::FireNow(argv[2], *parsed, http::Authority(parsed->listen_host, parsed->listen_port));
    if (!fired) {
      std::fprintf(stderr, "local-lambda: %s\n", fired.error().message.c_str());
      return 2;
    }
    std::printf("%s\n", fired->c_str());
    return 0;
  }
  auto options = local::config::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "local-lambda: %s\n", options.error().message.c_str());
    return 2;
  }
  if (options->version) {
    std::printf("local-lambda %s\n", LOCAL_LAMBDA_VERSION);
    return 0;
  }
  if (options->help) {
    std::fputs(local::config::Usage().c_str(), stdout);
    return 0;
  }
  // Signals are taken by one thread with sigwait, so no handler runs inside the service.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A closed terminal stops it as Ctrl-C would, its environments and memory groups with it.
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Stopper stopper(signals);

  auto function = Resolve(*options);
  if (!function) {
    std::fprintf(stderr, "local-lambda: %s\n", function.error().message.c_str());
    return 2;
  }
  if (stopper.requested()) return 0;
  const std::vector<std::string>& command = function->command;
  auto user = local::config::UserVariables(options->env_files, options->env, options->function_name);
  if (!user) {
    std::fprintf(stderr, "local-lambda: %s\n", user.error().message.c_str());
    return 2;
  }
  options->env = std::move(*user);
  options->env_files.clear();
  if (stopper.requested()) return 0;
  local::Service service(*options, command, function->task_root, std::move(function->unpacked));
  if (auto listening = service.Listen(); !listening) {
    std::fprintf(stderr, "local-lambda: %s\n", listening.error().message.c_str());
    return 2;
  }
  const std::string url = "http://" + http::Authority(options->listen_host, service.port());
  // A package by its file and architecture; a command by its program.
  const std::string runs = options->zip ? *options->zip + ", " + options->architecture : command[0];
  const std::string concurrency = options->concurrency
                                      ? "reserved concurrency " + std::to_string(*options->concurrency)
                                      : "scales to " + std::to_string(options->account_concurrency) + " at once";
  std::printf("local-lambda: function %s (%s), timeout %g s, memory %d MB, %s\n", options->function_name.c_str(),
              runs.c_str(), options->timeout_seconds, options->memory_mb, concurrency.c_str());
  std::printf("local-lambda: function ARN %s\n", service.function_arn().c_str());
  if (service.data_kept()) {
    std::printf("local-lambda: data in %s: the asynchronous queue (%zu event%s found there) and destination records\n",
                service.data_dir().c_str(), service.resumed(), service.resumed() == 1 ? "" : "s");
  } else {
    std::printf(
        "local-lambda: data in %s: this run's own asynchronous queue and destination records, removed at "
        "stop (--data DIR keeps them across runs)\n",
        service.data_dir().c_str());
  }
  std::printf("local-lambda: Invoke API on %s (no request signatures are checked)\n", url.c_str());
  if (const auto enforced = service.memory_enforced(); enforced) {
    std::printf("local-lambda: memory enforced: each environment is held to %d MB, as on Lambda\n", options->memory_mb);
  } else {
    std::printf("local-lambda: memory not enforced (%s): --memory is only reported\n",
                enforced.error().message.c_str());
  }
  for (const std::string& line : service.Banner()) std::printf("local-lambda: %s\n", line.c_str());
  std::printf("local-lambda: try: curl -sS %s/2015-03-31/functions/%s/invocations -d '{\"Echo\":\"hello\"}'\n",
              url.c_str(), options->function_name.c_str());
  std::fflush(stdout);

  // Run only returns after Stop, which only the stopper calls (at once, when a signal came
  // during start-up).
  stopper.Serve(service);
  service.Run();
  stopper.Join();
  return 0;
}
