#include "local/environment/log_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using local::environment::LogFormat;

// The text log has Lambda's lines and no records; the JSON log has records in their place,
// and rewrites the function's lines, which the text log shows as they came (uncopied) and
// lets the stream mark go before.
TEST(LogFormat, EachFormatPrintsItsOwnLines) {
  EXPECT_EQ(&LogFormat::Named("Text"), &local::environment::TextLogFormat());
  EXPECT_EQ(&LogFormat::Named("JSON"), &local::environment::JsonLogFormat());
  EXPECT_EQ(&LogFormat::Named("json"), &local::environment::TextLogFormat());

  local::core::ReportFacts facts;
  facts.duration_ms = 1.5;
  facts.memory_mb = 128;
  facts.peak_mb = 3;
  const std::string line = "a line of the function's";
  std::string scratch;

  const LogFormat& text = LogFormat::Named("Text");
  EXPECT_EQ(text.InitStart("eu-west-1"), local::core::InitStartLine("eu-west-1"));
  EXPECT_EQ(text.InitReport(2.5, "error", "Runtime.ExitError"),
            local::core::InitReportLine(2.5, "error", "Runtime.ExitError"));
  EXPECT_EQ(text.Start("r", "1"), local::core::StartLine("r", "1"));
  EXPECT_EQ(text.End("r", facts), local::core::EndLines("r", facts));
  EXPECT_FALSE(text.prints_records());
  const LogFormat::Shown as_written = text.FunctionLine(line, "r", scratch);
  EXPECT_EQ(as_written.text.data(), line.data());
  EXPECT_EQ(as_written.text.size(), line.size());
  EXPECT_TRUE(as_written.marked);

  const LogFormat& json = LogFormat::Named("JSON");
  EXPECT_EQ(json.InitStart("eu-west-1"), std::nullopt);
  EXPECT_EQ(json.InitReport(2.5, "timeout", ""), std::nullopt);
  EXPECT_EQ(json.Start("r", "1"), std::nullopt);
  EXPECT_EQ(json.End("r", facts), std::nullopt);
  EXPECT_TRUE(json.prints_records());
  // Each record carries the time it is made, so the lines are read for what they hold.
  const std::string record = json.RecordLine("platform.start", R"({"requestId":"r"})");
  EXPECT_TRUE(record.starts_with(R"({"time":")")) << record;
  EXPECT_TRUE(record.ends_with(R"("type":"platform.start","record":{"requestId":"r"}})")) << record;
  const LogFormat::Shown as_record = json.FunctionLine(line, "r", scratch);
  EXPECT_NE(as_record.text.find(R"("requestId":"r","message":"a line of the function's")"), std::string_view::npos)
      << as_record.text;
  EXPECT_EQ(as_record.text.data(), scratch.data());
  EXPECT_FALSE(as_record.marked);
}

}  // namespace
