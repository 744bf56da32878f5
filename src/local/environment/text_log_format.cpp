// Lambda's text log: INIT_START, START, END and REPORT lines, and the function's lines as
// they were written.
#include "local/environment/log_format.hpp"

namespace local::environment {
namespace {

class TextFormat final : public LogFormat {
 public:
  std::optional<std::string> InitStart(std::string_view region) const override { return core::InitStartLine(region); }
  std::optional<std::string> InitReport(double init_ms, std::string_view status,
                                        std::string_view error_type) const override {
    return core::InitReportLine(init_ms, status, error_type);
  }
  std::optional<std::string> Start(std::string_view request_id, std::string_view version) const override {
    return core::StartLine(request_id, version);
  }
  std::optional<std::string> End(std::string_view request_id, const core::ReportFacts& facts) const override {
    return core::EndLines(request_id, facts);
  }
  bool prints_records() const noexcept override { return false; }
  std::string RecordLine(std::string_view, std::string_view) const override { return {}; }
  Shown FunctionLine(std::string_view line, std::string_view, std::string&) const override { return {line, true}; }
};

}  // namespace

const LogFormat& TextLogFormat() {
  static const TextFormat format;
  return format;
}

}  // namespace local::environment
