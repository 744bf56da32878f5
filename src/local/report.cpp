/*
 * Builds the text the service reports, and serializes its log output. The free functions turn
 * their arguments, or the system clock, into strings and numbers and share no state. Log sends
 * lines to standard error and, when given an invocation, appends them to its log, which Tail later
 * reads under the same mutex.
 */
#include "local/report.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "json/json.hpp"
#include "local/files.hpp"

namespace local {

std::string ErrorDocument(std::string_view message, std::string_view type) {
  std::string out = "{\"errorMessage\":";
  json::AppendString(out, message, json::Html::kRaw);
  out += ",\"errorType\":";
  json::AppendString(out, type, json::Html::kRaw);
  out += '}';
  return out;
}

// Formats the whole seconds first, then appends the rest: 1500 with "Z" gives
// "1970-01-01T00:00:01.500Z". `zone` is printed with an explicit length because a string_view need
// not end in a null.
std::string UtcTime(std::int64_t ms, std::string_view zone) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03d%.*s", static_cast<int>(ms % 1000), static_cast<int>(zone.size()),
                zone.data());
  return text;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the raw status from wait, not an exit code: on Linux 512 reads as "exit status 2" and 9 as
// "signal: killed". Signals without a name here are given by number.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL   ? "killed"
                       : sig == SIGTERM ? "terminated"
                       : sig == SIGSEGV ? "segmentation fault"
                       : sig == SIGABRT ? "aborted"
                                        : nullptr;
    return name != nullptr ? std::string("signal: ") + name : "signal: " + std::to_string(sig);
  }
  return "unknown exit";
}

std::string EndLines(const Invocation& inv, const ReportFacts& facts) {
  char text[640];
  int n = 0;
  if (facts.timed_out_after_s) {
    n = std::snprintf(text, sizeof text, "RequestId: %s Error: Task timed out after %.2f seconds\n", inv.id.c_str(),
                      *facts.timed_out_after_s);
  }
  // Billing rounds up the sum, not each part: 120.3 ms plus 80.5 ms of init is 200.8, billed as
  // 201. The minimum is 1 ms.
  n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                     "END RequestId: %s\nREPORT RequestId: %s\tDuration: %.2f ms\tBilled Duration: %.0f ms\t"
                     "Memory Size: %d MB\tMax Memory Used: %ld MB",
                     inv.id.c_str(), inv.id.c_str(), facts.duration_ms,
                     // A custom runtime's init is billed with its first invocation.
                     std::max(1.0, std::ceil(facts.duration_ms + facts.init_ms.value_or(0))),
                     facts.memory_mb, facts.peak_mb);
  if (facts.init_ms)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "\tInit Duration: %.2f ms", *facts.init_ms);
  // The text has no final newline, because Log::Line adds one.
  return text;
}

void Log::Line(std::string_view line, Invocation* inv) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  // One lock covers both the write and the append, so concurrent lines do not mix and both places
  // keep the same order.
  std::lock_guard lock(mu_);
  (void)WriteAll(STDERR_FILENO, out);
  if (inv != nullptr) inv->log += out;
}

std::string Log::Tail(const Invocation& inv, std::size_t bytes) {
  std::lock_guard lock(mu_);
  const std::string_view log = inv.log;
  // Taking the smaller size keeps the subtraction from wrapping: a 10-byte log asked for 4096
  // starts at 0, a 5000-byte one at 904. The cut may fall inside a line.
  return std::string(log.substr(log.size() - std::min(log.size(), bytes)));
}

}  // namespace local
