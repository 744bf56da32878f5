// What the service writes: the log lines Lambda writes around an invocation (START, END,
// REPORT), and the JSON documents of its errors.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local/invocation.hpp"

namespace local {

// {"errorMessage":...,"errorType":...}, as the Runtime API and function errors have it.
[[nodiscard]] std::string ErrorDocument(std::string_view message, std::string_view type);

// A time, ms since the epoch, in ISO 8601 UTC with milliseconds and `zone` after them:
// "Z" as records have it, "+0000" as LastModified.
[[nodiscard]] std::string UtcTime(std::int64_t ms, std::string_view zone);
[[nodiscard]] std::int64_t NowMs();

// How a process ended, as Lambda words it: "exit status 2", "signal: killed".
[[nodiscard]] std::string ExitText(int wait_status);

struct ReportFacts {
  double duration_ms = 0;
  int memory_mb = 0;
  long peak_mb = 0;
  std::optional<double> init_ms;  // after a cold start
  std::optional<double> timed_out_after_s;
};

// The lines that close an invocation: the timeout line when there was one, END and REPORT.
[[nodiscard]] std::string EndLines(const Invocation& inv, const ReportFacts& facts);

// The service's standard error. Each line is written whole; lines of an invocation are
// also kept with it, for its log tail.
class Log {
 public:
  void Line(std::string_view line, Invocation* inv = nullptr);
  // The last `bytes` of the invocation's lines.
  [[nodiscard]] std::string Tail(const Invocation& inv, std::size_t bytes);

 private:
  std::mutex mu_;
};

}  // namespace local
