// local-lambda: the function on this machine, behind the Lambda Invoke API.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <iostream>
#include <thread>

#include "local/options.hpp"
#include "local/package.hpp"
#include "local/service.hpp"

namespace {

// The bootstrap beside this program, else the one this build made.
std::string DefaultBootstrap() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "bootstrap";
    if (std::filesystem::exists(beside)) return beside.string();
  }
  return DEFAULT_BOOTSTRAP;
}

// What each environment runs, and where.
struct Function {
  std::vector<std::string> command;
  std::string task_root;
  std::optional<local::UnpackedZip> unpacked;  // the task root made from --zip
};

std::expected<Function, local::Error> Resolve(const local::Options& options) {
  Function f;
  if (options.zip) {
    auto zip = local::UnpackZip(*options.zip);
    if (!zip) return std::unexpected(zip.error());
    f.unpacked.emplace(std::move(*zip));
    f.task_root = f.unpacked->root();
    f.command = {f.task_root + "/bootstrap"};
    return f;
  }
  f.command = options.command.empty() ? std::vector<std::string>{DefaultBootstrap()} : options.command;
  std::error_code ec;
  const auto program = std::filesystem::absolute(f.command[0], ec);
  if (ec || access(program.c_str(), X_OK) != 0) {
    return std::unexpected(local::Error{local::ErrorKind::kUsage, "cannot run " + f.command[0]});
  }
  f.command[0] = program.string();
  f.task_root = program.parent_path().string();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = local::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "local-lambda: %s\n", options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(local::Usage().c_str(), stdout);
    return 0;
  }
  // Signals are taken by one thread with sigwait, so no handler runs inside the service.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto function = Resolve(*options);
  if (!function) {
    std::fprintf(stderr, "local-lambda: %s\n", function.error().message.c_str());
    return 2;
  }
  const std::vector<std::string>& command = function->command;
  local::Service service(*options, command, function->task_root);
  if (auto listening = service.Listen(); !listening) {
    std::fprintf(stderr, "local-lambda: %s\n", listening.error().message.c_str());
    return 2;
  }
  const std::string host =
      options->listen_host.find(':') != std::string::npos ? "[" + options->listen_host + "]" : options->listen_host;
  const std::string url = "http://" + host + ":" + std::to_string(service.port());
  std::printf("local-lambda: function %s (%s), timeout %g s, memory %d MB, concurrency %d\n",
              options->function_name.c_str(), command[0].c_str(), options->timeout_seconds, options->memory_mb,
              options->concurrency);
  std::printf("local-lambda: Invoke API on %s (no request signatures are checked)\n", url.c_str());
  std::printf("local-lambda: try: curl -sS %s/2015-03-31/functions/%s/invocations -d '{\"Echo\":\"hello\"}'\n",
              url.c_str(), options->function_name.c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    std::fputs("local-lambda: stopping; running invocations get up to 5 s\n", stderr);
    service.Stop();
  });
  service.Run();
  // Run only returns after Stop, which only the waiter calls.
  waiter.join();
  return 0;
}
