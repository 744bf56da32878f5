// The error report and the X-Ray cause, byte for byte.
#include "runtime/error_body.hpp"

#include <gtest/gtest.h>

#include "function/handler.hpp"
#include "function/payload.hpp"

namespace {

TEST(EncodeErrorReport, CompactWithHtmlEscaped) {
  EXPECT_EQ(runtime::EncodeErrorReport({"received nil event", "errorString"}),
            R"({"errorMessage":"received nil event","errorType":"errorString"})");
  std::string scratch;
  const auto event = function::DecodePayload(R"({"ShouldFail":true,"Echo":"hi"})", scratch);
  // The result has two layers, a decoding outcome and an optional event, and both must be present
  // before `&**event` below.
  ASSERT_TRUE(event.has_value() && event->has_value());
  const auto failure = function::HandleRequest({}, &**event);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(
      runtime::EncodeErrorReport(failure.error()),
      R"({"errorMessage":"Failed to handle \u0026main.Event{ShouldFail:true, Echo:\"hi\"}","errorType":"errorString"})");
  EXPECT_EQ(runtime::EncodeErrorReport({"<\n\xE2\x80\xA9\xFF", "x&y"}),
            R"({"errorMessage":"\u003c\n\u2029\ufffd","errorType":"x\u0026y"})");
}

TEST(EncodeXrayCause, MembersInOrder) {
  const lambda::Error error{"bad <thing>", "SyntaxError"};
  const std::string cause = runtime::EncodeXrayCause(error, "/var/task");
  EXPECT_EQ(
      cause,
      R"({"working_directory":"/var/task","exceptions":[{"type":"SyntaxError","message":"bad \u003cthing\u003e","stack":[]}],"paths":[]})");
  // The length is worked out from the report's size and the directory alone, so it has to agree
  // with what the encoder really writes.
  EXPECT_EQ(runtime::XrayCauseLength(runtime::EncodeErrorReport(error).size(), "/var/task"), cause.size());
  EXPECT_EQ(runtime::EncodeXrayCause({"m", "t"}, ""),
            R"({"working_directory":"","exceptions":[{"type":"t","message":"m","stack":[]}],"paths":[]})");
  // The message is taken from the report as it stands escaped there.
  const lambda::Error escapes{"\"a\"\\\n\x01 <&>", "x<\"y"};
  // The report is passed in already escaped, and its escapes must not be escaped again; the quote
  // in the directory is escaped separately.
  EXPECT_EQ(
      runtime::EncodeXrayCause(escapes, runtime::EncodeErrorReport(escapes), "/var/\"task"),
      R"({"working_directory":"/var/\"task","exceptions":[{"type":"x\u003c\"y","message":"\"a\"\\\n\u0001 \u003c\u0026\u003e","stack":[]}],"paths":[]})");
}

}  // namespace
