#include "local/environment/log.hpp"

#include <unistd.h>

#include <algorithm>

#include "local/core/files.hpp"

namespace local::environment {

void Log::Line(std::string_view line, Invocation* inv) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  std::lock_guard lock(mu_);
  (void)core::WriteAll(STDERR_FILENO, out);
  if (inv != nullptr) inv->log += out;
}

std::string Log::Tail(const Invocation& inv, std::size_t bytes) {
  std::lock_guard lock(mu_);
  const std::string_view log = inv.log;
  return std::string(log.substr(log.size() - std::min(log.size(), bytes)));
}

}  // namespace local::environment
