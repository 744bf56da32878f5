// The service's log: the lines Lambda writes around an invocation (START, END, REPORT) and
// the function's own, each kept with its invocation for the log tail.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "local/environment/invocation.hpp"

namespace local::environment {

// The service's standard error. Each line is written whole; the lines of an invocation
// whose caller wants its log tail are also kept with it. The service's own lines, those
// that begin "local-lambda: ", carry the time they were written, in UTC, before it:
// "2027-01-02T14:28:14.123Z local-lambda: ...". Lambda's and the function's stand as they are.
class Log {
 public:
  void Line(std::string_view line, Invocation* inv = nullptr);
  // The last `bytes` of the invocation's lines.
  [[nodiscard]] std::string Tail(const Invocation& inv, std::size_t bytes);

 private:
  void Write(std::string_view line, Invocation* inv);
  // Lines that one write() takes whole (PIPE_BUF) go side by side; a longer one, written in
  // parts, goes alone, so no line lands in the middle of another.
  std::shared_mutex write_mu_;
  std::mutex tail_mu_;  // over Invocation::log
};

}  // namespace local::environment
