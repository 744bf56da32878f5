#include "local/environment/log.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "local/core/files.hpp"

namespace local::environment {

void Log::Line(std::string_view line, Invocation* inv) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  if (out.size() <= PIPE_BUF) {
    std::shared_lock lock(write_mu_);
    (void)core::WriteAll(STDERR_FILENO, out);
  } else {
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
  return std::string(log.substr(log.size() - std::min(log.size(), bytes)));
}

}  // namespace local::environment
