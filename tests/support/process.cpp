/*
 * Forks and executes a program with its standard error on a pipe, reads that pipe until end of
 * file or the deadline, then reaps the child and reports how it ended.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace proc {

std::vector<std::string> Outcome::Lines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline ends a line instead of separating two: "a\n" gives one line, "a\n\nb" gives three
  // with the middle one empty.
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    lines.push_back(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

Outcome Run(const std::string& program, const std::vector<std::string>& env, const std::string& cwd,
            std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The copy on descriptor 2 survives execve, while O_CLOEXEC closes both original pipe
    // descriptors there.
    dup2(pipe_fds[1], STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  // If the parent kept its write end open, read would never see end of file and the loop would run
  // to the deadline.
  close(pipe_fds[1]);
  Outcome out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // A child ended by the SIGKILL above yields signal 9 and leaves exit_status at -1.
  wait4(pid, &status, 0, &usage);
  out.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace proc
