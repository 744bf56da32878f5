#include "local/environment/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace local::environment::process {
namespace {

// Writes the calling process's pid to a group's procs file: async-signal-safe, for the
// child between fork and exec. 0 or an errno value.
int JoinGroup(const char* procs) {
  char digits[24];
  int n = 0;
  for (long pid = getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  const int fd = open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = write(fd, text, static_cast<std::size_t>(n)) == n ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace

Launched Start(const std::vector<std::string>& command, const std::vector<std::string>& variables,
               const std::string& dir, int output, const std::string& group_procs,
               const std::function<void(pid_t)>& forked) {
  std::vector<char*> argv, envp;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  // Tells the parent why exec failed; closed by a successful exec.
  int exec_report[2] = {-1, -1};
  if (pipe2(exec_report, O_CLOEXEC) != 0) exec_report[0] = exec_report[1] = -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A group of its own, so that whatever it starts goes with it.
    setpgid(0, 0);
    // As Lambda starts a function: default dispositions and nothing blocked.
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    int err = group_procs.empty() ? 0 : JoinGroup(group_procs.c_str());
    if (err == 0 && chdir(dir.c_str()) != 0) err = errno;
    if (err == 0) {
      execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    (void)!write(exec_report[1], &err, sizeof err);
    _exit(127);
  }
  const int fork_error = errno;
  close(output);
  if (exec_report[1] >= 0) close(exec_report[1]);
  Launched launched{pid, pid > 0 ? 0 : fork_error};
  if (pid > 0) {
    // Set here too, so no kill can race the child's own setpgid.
    setpgid(pid, pid);
    forked(pid);
    if (exec_report[0] >= 0) {
      ssize_t n;
      while ((n = read(exec_report[0], &launched.exec_error, sizeof launched.exec_error)) < 0 && errno == EINTR) {
      }
      if (n != sizeof launched.exec_error) launched.exec_error = 0;
    }
  }
  if (exec_report[0] >= 0) close(exec_report[0]);
  return launched;
}

void AwaitExit(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  kill(-pid, SIGKILL);
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int OpenStatus(pid_t pid) { return open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC); }

long PeakMegabytes(int status_fd) {
  char buf[4096];
  const ssize_t n = status_fd < 0 ? -1 : pread(status_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "VmHWM:");
  return at == nullptr ? 0 : (std::atol(at + 6) + 1023) / 1024;
}

}  // namespace local::environment::process
