/*
 * Writes log lines to standard error and keeps a copy for invocations that want their tail. Line
 * stamps the service's own lines, then Write sends each out under one lock and appends it under
 * another, which Tail also takes.
 */
#include "local/environment/log.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "local/core/files.hpp"
#include "local/core/words.hpp"

namespace local::environment {

void Log::Line(std::string_view line, Invocation* inv) {
  if (line.starts_with("local-lambda: ")) {
    const std::string stamped = core::UtcTime(core::NowMs(), "Z") + " " + std::string(line);
    return Write(stamped, inv);
  }
  Write(line, inv);
}

void Log::Write(std::string_view line, Invocation* inv) {
  // A line that one write takes whole is made on the stack; a longer one, rare, on the heap.
  char near[PIPE_BUF];
  std::string far;
  std::string_view out;
  // Strictly less, to leave room for the newline: PIPE_BUF - 1 bytes still fit, PIPE_BUF go to the
  // heap.
  if (line.size() < sizeof near) {
    std::copy(line.begin(), line.end(), near);
    near[line.size()] = '\n';
    out = std::string_view(near, line.size() + 1);
    std::shared_lock lock(write_mu_);
    (void)core::WriteAll(STDERR_FILENO, out);
  } else {
    far.reserve(line.size() + 1);
    far.append(line).push_back('\n');
    out = far;
    std::unique_lock lock(write_mu_);
    (void)core::WriteAll(STDERR_FILENO, out);
  }
  if (inv != nullptr && inv->keep_log) {
    std::lock_guard lock(tail_mu_);
    inv->log += out;
  }
}

std::string Log::Tail(const Invocation& inv, std::size_t bytes) {
  std::lock_guard lock(tail_mu_);
  const std::string_view log = inv.log;
  // The min keeps the start from wrapping below zero: 10 bytes kept and 4096 asked gives all 10.
  return std::string(log.substr(log.size() - std::min(log.size(), bytes)));
}

}  // namespace local::environment
