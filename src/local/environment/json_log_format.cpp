// Lambda's JSON log: the platform's records as lines of their own ({"time", "type",
// "record"}) in place of the text lines, and each line of the function's as a record,
// unless it is a JSON object already.
#include "local/environment/log_format.hpp"

namespace local::environment {
namespace {

class JsonFormat final : public LogFormat {
 public:
  std::optional<std::string> InitStart(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> InitReport(double, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> Start(std::string_view, std::string_view) const override { return std::nullopt; }
  std::optional<std::string> End(std::string_view, const core::ReportFacts&) const override { return std::nullopt; }
  bool prints_records() const noexcept override { return true; }
  std::string RecordLine(std::string_view type, std::string_view record) const override {
    return core::JsonLogLine(type, record);
  }
  Shown FunctionLine(std::string_view line, std::string_view request_id, std::string& scratch) const override {
    scratch = core::JsonFunctionLine(line, request_id);
    return {scratch, false};
  }
};

}  // namespace

const LogFormat& JsonLogFormat() {
  static const JsonFormat format;
  return format;
}

}  // namespace local::environment
