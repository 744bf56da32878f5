/*
 * Builds short texts as fresh strings: a JSON error document, a UTC timestamp and the wording of a
 * wait status. The functions keep no state and don't call each other. NowMs reads the system clock
 * and gives the millisecond count that UtcTime takes.
 */
#include "local/core/text.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "json/json.hpp"

namespace local::core {

std::string ErrorDocument(std::string_view message, std::string_view type) {
  std::string out = "{\"errorMessage\":";
  json::AppendString(out, message, json::Html::kRaw);
  out += ",\"errorType\":";
  json::AppendString(out, type, json::Html::kRaw);
  out += '}';
  return out;
}

std::string UtcTime(std::int64_t ms, std::string_view zone) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime has no field for milliseconds, so they are printed after its text, at text + n: 1500
  // with zone "Z" gives 1970-01-01T00:00:01.500Z. The precision in %.*s is needed because a
  // string_view need not end in a NUL.
  std::snprintf(text + n, sizeof text - n, ".%03d%.*s", static_cast<int>(ms % 1000), static_cast<int>(zone.size()),
                zone.data());
  return text;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

}  // namespace local::core
