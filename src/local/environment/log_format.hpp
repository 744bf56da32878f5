// How an environment's log reads (LoggingConfig.LogFormat): the lines the platform writes
// around an init and an invocation, and how a line of the function's is shown. Each format
// is one implementation in a file of its own, named in the table in log_format.cpp and
// chosen once per environment; the environment asks its format and never which one it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/core/words.hpp"

namespace local::environment {

class LogFormat {
 public:
  virtual ~LogFormat() = default;

  // The format LoggingConfig.LogFormat calls `name` ("Text", "JSON"); Text for any other,
  // as the API has refused other names before they get here.
  [[nodiscard]] static const LogFormat& Named(std::string_view name);

  // Each line of the platform's, or none when this format does not print it.
  [[nodiscard]] virtual std::optional<std::string> InitStart(std::string_view region) const = 0;
  // An init that failed or timed out: `status` "error" or "timeout".
  [[nodiscard]] virtual std::optional<std::string> InitReport(double init_ms, std::string_view status,
                                                              std::string_view error_type) const = 0;
  [[nodiscard]] virtual std::optional<std::string> Start(std::string_view request_id,
                                                         std::string_view version) const = 0;
  // What closes an invocation: the timeout line when there was one, END and REPORT.
  [[nodiscard]] virtual std::optional<std::string> End(std::string_view request_id,
                                                       const core::ReportFacts& facts) const = 0;

  // Whether the platform's records (platform.initStart, platform.start, platform.report,
  // ...) are lines of this log; they are made only when the format or a telemetry
  // subscriber takes them.
  [[nodiscard]] virtual bool prints_records() const noexcept = 0;
  // A record of type `type` (its JSON `record`) as this log prints it.
  [[nodiscard]] virtual std::string RecordLine(std::string_view type, std::string_view record) const = 0;

  struct Shown {
    std::string_view text;
    bool marked;  // whether the environment's stream mark may go before it
  };
  // A line the function or an extension wrote, as this log shows it: `line` itself, or its
  // rewriting, kept in `scratch`.
  [[nodiscard]] virtual Shown FunctionLine(std::string_view line, std::string_view request_id,
                                           std::string& scratch) const = 0;
};

// The two formats Lambda has, each defined in its own file.
[[nodiscard]] const LogFormat& TextLogFormat();
[[nodiscard]] const LogFormat& JsonLogFormat();

}  // namespace local::environment
