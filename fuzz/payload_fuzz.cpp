// Arbitrary bytes as an invocation payload, through decoding, the handler and all three
// writers. Every body must be well-formed JSON of its shape and carry its text unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "function/handler.hpp"
#include "function/payload.hpp"
#include "json/json.hpp"
#include "runtime/error_body.hpp"

namespace {

// Aborting makes the fuzzer stop and keep the input that failed, and unlike assert it still works
// when NDEBUG is defined.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Reads a body back and returns its members' text values, in order.
std::string ReadString(std::string_view body) {
  auto d = json::Open(body, json::Extent::kWholeDocument);
  Check(d.has_value(), "response body is one JSON value");
  Check(d->Peek() == json::Kind::kString, "response body is a string");
  std::string text;
  d->Text(text, "body");
  return text;
}

// Compares the members after decoding them, so escaping in the report must undo to exactly the
// error's own text. Member order is part of the check.
void CheckReport(std::string_view report, const lambda::Error& error) {
  auto d = json::Open(report, json::Extent::kWholeDocument);
  Check(d.has_value(), "error report is one JSON value");
  Check(d->Object({}, "report"), "error report is an object");
  std::string_view key;
  std::string message, type;
  Check(d->NextKey(key) && key == "errorMessage", "errorMessage first");
  d->Text(message, "errorMessage");
  Check(d->NextKey(key) && key == "errorType", "errorType second");
  d->Text(type, "errorType");
  // The results of both Text calls are ignored above; a member that was not text shows up here as
  // a mismatch.
  Check(!d->NextKey(key) && !d->mismatch(), "exactly two text members");
  Check(message == error.message && type == error.type, "report carries the error unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  const auto first = json::Scan(payload, json::Extent::kFirstValue);
  const auto whole = json::Scan(payload, json::Extent::kWholeDocument);
  // The implication runs one way: {} {} has a first value but is no whole document. When both
  // scans succeed they must end at the same offset.
  Check(!whole || (first && *first == *whole), "a whole document is also its own first value");

  lambda::Error error;
  // Owned, as the runtime hands it over, so a body can be kept in it.
  std::string owned(payload);
  std::string scratch;
  const auto decoded = function::DecodePayload(owned, scratch);
  if (decoded) {
    // Decoding has three outcomes: an error, success without an event, and an event. The middle
    // one reaches the handler as a null pointer.
    const function::Event* event = decoded->has_value() ? &**decoded : nullptr;
    const auto outcome = function::HandleRequest({}, event);
    if (outcome) {
      // Copied into a string because the encoded result is a temporary that is gone after this
      // statement.
      const std::string written(function::EncodeResult(*outcome).view());
      Check(ReadString(written) == *outcome, "response body round-trips");
      // Moving owned away comes last, since the decoded event may view its bytes. The temporary
      // result lives until the comparison is done.
      Check(function::EncodeResult(*outcome, std::move(owned)).view() == written,
            "a body kept in the payload equals one written anew");
      return 0;
    }
    // Handler errors join decoding errors for the report checks below, but only decoding errors
    // are held to the three known types.
    error = outcome.error();
  } else {
    error = decoded.error();
    const std::string_view type = error.type;
    Check(type == "errorString" || type == "SyntaxError" || type == "UnmarshalTypeError", "known type");
  }
  CheckReport(runtime::EncodeErrorReport(error), error);
  const std::string cause = runtime::EncodeXrayCause(error, "/var/task");
  Check(json::Scan(cause, json::Extent::kWholeDocument).has_value(), "cause is one JSON value");
  // The length is computed from the report's size and the directory alone, so it must match the
  // built cause to the byte, whatever the error text holds.
  Check(cause.size() == runtime::XrayCauseLength(runtime::EncodeErrorReport(error).size(), "/var/task"),
        "cause length is exact");
  return 0;
}
