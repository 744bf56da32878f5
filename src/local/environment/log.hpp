// The service's log: the lines Lambda writes around an invocation (START, END, REPORT) and
// the function's own, each kept with its invocation for the log tail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local/environment/invocation.hpp"

namespace local::environment {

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

}  // namespace local::environment
