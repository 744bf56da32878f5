/*
 * Builds two JSON bodies from a failed invocation's error, each by working out the exact length
 * first and then writing into a string of that size. The length and the writing callback must
 * cover the same pieces with the same escaping, so a change to one needs the same change to the
 * other. The finished report also feeds the cause, which takes its escaped message from there.
 */
#include "runtime/error_body.hpp"

#include <cstring>
#include <initializer_list>

#include "json/json.hpp"

namespace runtime {
namespace {

using json::Html;

constexpr std::string_view kReportHead = "{\"errorMessage\":";
constexpr std::string_view kReportType = ",\"errorType\":";
constexpr std::string_view kCauseHead = "{\"working_directory\":";
constexpr std::string_view kCauseType = ",\"exceptions\":[{\"type\":";
constexpr std::string_view kCauseMessage = ",\"message\":";
constexpr std::string_view kCauseTail = ",\"stack\":[]}],\"paths\":[]}";

std::size_t Sum(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (const std::string_view part : parts) n += part.size();
  return n;
}

char* Put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

}  // namespace

std::string EncodeErrorReport(const lambda::Error& error) {
  const std::size_t length = Sum({kReportHead, kReportType, "}"}) + json::StringLength(error.message, Html::kEscaped) +
                             json::StringLength(error.type, Html::kEscaped);
  return json::WriteExact(length, [&](char* w) {
    w = Put(w, kReportHead);
    w = json::WriteString(w, error.message, Html::kEscaped);
    w = Put(w, kReportType);
    w = json::WriteString(w, error.type, Html::kEscaped);
    Put(w, "}");
  });
}

// The length must be that of a whole report, or the subtraction can wrap. The report's frame is 30
// bytes and the cause's 80, so a 100-byte report and a directory that encodes to 6 bytes give 100
// - 30 + 80 + 6 = 156.
std::size_t XrayCauseLength(std::size_t report_length, std::string_view working_directory) noexcept {
  // Both bodies hold the message and the type escaped alike; only the frame differs.
  return report_length - Sum({kReportHead, kReportType, "}"}) +
         Sum({kCauseHead, kCauseType, kCauseMessage, kCauseTail}) +
         json::StringLength(working_directory, Html::kEscaped);
}

std::string EncodeXrayCause(const lambda::Error& error, std::string_view report, std::string_view working_directory) {
  // The report is its head, the message, the type's member and "}".
  const std::size_t type_length = json::StringLength(error.type, Html::kEscaped);
  // Cut out by lengths alone, without parsing, so the report must come from this same error. A
  // 100-byte report whose type encodes to 10 bytes leaves 100 - 16 - 13 - 10 - 1 = 60 bytes of
  // message from offset 16.
  const std::string_view message =
      report.substr(kReportHead.size(), report.size() - kReportHead.size() - kReportType.size() - type_length - 1);
  const std::size_t length = Sum({kCauseHead, kCauseType, kCauseMessage, kCauseTail, message}) +
                             json::StringLength(working_directory, Html::kEscaped) + type_length;
  return json::WriteExact(length, [&](char* w) {
    w = Put(w, kCauseHead);
    w = json::WriteString(w, working_directory, Html::kEscaped);
    w = Put(w, kCauseType);
    w = json::WriteString(w, error.type, Html::kEscaped);
    w = Put(w, kCauseMessage);
    w = Put(w, message);
    Put(w, kCauseTail);
  });
}

std::string EncodeXrayCause(const lambda::Error& error, std::string_view working_directory) {
  return EncodeXrayCause(error, EncodeErrorReport(error), working_directory);
}

}  // namespace runtime
