// local-lambda: the function on this machine, behind the Lambda Invoke API.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

  std::vector<std::string> command = options->command;
  std::string task_root;
  std::optional<local::UnpackedZip> unpacked;
  if (options->zip) {
    auto zip = local::UnpackZip(*options->zip);
    if (!zip) {
      std::fprintf(stderr, "local-lambda: %s\n", zip.error().message.c_str());
      return 2;
    }
    unpacked.emplace(std::move(*zip));
    task_root = unpacked->root();
    command = {task_root + "/bootstrap"};
  } else {
    if (command.empty()) command = {DefaultBootstrap()};
    std::error_code ec;
    const auto program = std::filesystem::absolute(command[0], ec);
    if (ec || access(program.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "local-lambda: cannot run %s\n", command[0].c_str());
      return 2;
    }
    command[0] = program.string();
    task_root = program.parent_path().string();
  }

  local::Service service(*options, command, task_root);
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
    service.Stop();
  });
  service.Run();
  // Run only returns after Stop, which only the waiter calls.
  waiter.join();
  return 0;
}
