#include "local/environment/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "local/core/files.hpp"

namespace local::environment {

std::string EndLines(const Invocation& inv, const ReportFacts& facts) {
  char text[640];
  int n = 0;
  if (facts.timed_out_after_s) {
    n = std::snprintf(text, sizeof text, "RequestId: %s Error: Task timed out after %.2f seconds\n", inv.id.c_str(),
                      *facts.timed_out_after_s);
  }
  n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                     "END RequestId: %s\nREPORT RequestId: %s\tDuration: %.2f ms\tBilled Duration: %.0f ms\t"
                     "Memory Size: %d MB\tMax Memory Used: %ld MB",
                     inv.id.c_str(), inv.id.c_str(), facts.duration_ms,
                     // A custom runtime's init is billed with its first invocation.
                     std::max(1.0, std::ceil(facts.duration_ms + facts.init_ms.value_or(0))), facts.memory_mb,
                     facts.peak_mb);
  if (facts.init_ms)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "\tInit Duration: %.2f ms", *facts.init_ms);
  return text;
}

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
