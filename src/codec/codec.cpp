/*
 * Builds compact JSON bodies by joining fixed fragments with encoded strings. Each encoder first
 * adds up the length of what it will write, reserves that much once, then appends the pieces in
 * output order. Measuring and appending must cover the same pieces in the same Html mode, since
 * escaping changes the length.
 */
#include "codec/codec.hpp"

#include <initializer_list>

namespace codec {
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

}  // namespace

std::string EncodeResult(std::string_view text) {
  std::string out;
  out.reserve(json::StringLength(text, Html::kRaw));
  json::AppendString(out, text, Html::kRaw);
  return out;
}

std::string EncodeErrorReport(const lambda::Error& error) {
  std::string out;
  // For message EOF and type errorString the fixed parts take 16 + 13 + 1 bytes and the quoted
  // strings 5 + 13, so 48 are reserved.
  out.reserve(Sum({kReportHead, kReportType, "}"}) + json::StringLength(error.message, Html::kEscaped) +
              json::StringLength(error.type, Html::kEscaped));
  out += kReportHead;
  json::AppendString(out, error.message, Html::kEscaped);
  out += kReportType;
  json::AppendString(out, error.type, Html::kEscaped);
  out += '}';
  return out;
}

// A piece added to EncodeXrayCause must be counted here too, or its reserve falls short and the
// string reallocates as it grows.
std::size_t XrayCauseLength(const lambda::Error& error, std::string_view working_directory) noexcept {
  return Sum({kCauseHead, kCauseType, kCauseMessage, kCauseTail}) +
         json::StringLength(working_directory, Html::kEscaped) +
         json::StringLength(error.type, Html::kEscaped) +
         json::StringLength(error.message, Html::kEscaped);
}

std::string EncodeXrayCause(const lambda::Error& error, std::string_view working_directory) {
  std::string out;
  out.reserve(XrayCauseLength(error, working_directory));
  out += kCauseHead;
  json::AppendString(out, working_directory, Html::kEscaped);
  out += kCauseType;
  json::AppendString(out, error.type, Html::kEscaped);
  out += kCauseMessage;
  json::AppendString(out, error.message, Html::kEscaped);
  out += kCauseTail;
  return out;
}

// Moving the message out leaves the kind intact, so it can still be read for the type name.
lambda::Error ToError(json::Error error) {
  return lambda::Error{std::move(error.message), std::string(json::TypeName(error.kind))};
}

}  // namespace codec
