/*
 * Checks the function's handler and the text it renders an event as. The handler answers an absent
 * event, and one that asks to fail, with an error, and otherwise returns the echo; the message of
 * a requested failure is the rendered event behind a fixed prefix. The rendering is then checked
 * by itself, character by character, across 16-byte blocks and on a megabyte of input.
 */
#include "function/handler.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace {

using function::Event;
using function::HandleRequest;
using function::RenderEvent;

const lambda::InvocationContext kContext{};

// The type is the same for every failure expected here, so the cases differ by message alone.
lambda::Error Failure(std::string message) { return {std::move(message), "errorString"}; }

TEST(HandleRequest, ThreeRulesInOrder) {
  struct Case {
    std::optional<Event> event;
    std::expected<std::string, lambda::Error> outcome;
  };
  const Case cases[] = {
      {std::nullopt, std::unexpected(Failure("received nil event"))},
      {Event{}, ""},
      {Event{false, "hi"}, "hi"},
      {Event{true, ""}, std::unexpected(Failure(R"(Failed to handle &main.Event{ShouldFail:true, Echo:""})"))},
      {Event{true, "hi"}, std::unexpected(Failure(R"(Failed to handle &main.Event{ShouldFail:true, Echo:"hi"})"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event ? c.event->Echo : "no event");
    // An absent event reaches the handler as a null pointer, not as an empty event: `Event{}`
    // succeeds with an empty string.
    const auto outcome = HandleRequest(kContext, c.event ? &*c.event : nullptr);
    EXPECT_EQ(outcome, c.outcome);
    // Pure: a second call answers the same.
    EXPECT_EQ(HandleRequest(kContext, c.event ? &*c.event : nullptr), outcome);
  }
}

TEST(RenderEvent, QuotedEchoCharacterByCharacter) {
  struct Case {
    std::string echo;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xC2\xA0", R"("\u00a0")"},                                   // no-break space
      {"\xE2\x80\xA8", R"("\u2028")"},                               // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                               // byte order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // accented letter, emoji
      {"<&>'", R"("<&>'")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD is a symbol
      {"a\xFF"
       "b",
       R"("a\xffb")"},  // a byte that is not UTF-8
  };
  // Repeats a whole escape such as `\x01`, four characters long, where the string constructor
  // repeats a single character.
  const auto times = [](int n, std::string_view piece) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Whole 16-byte blocks of one kind go at once; a block of mixed kinds, or a sequence
  // across a block's end, byte by byte.
  const Case blocks[] = {
      {std::string(20, 'a') + "\x01", "\"" + std::string(20, 'a') + "\\x01\""},
      {std::string(16, '\x01') + std::string(16, '\x7f') + "\x1f",
       "\"" + times(16, "\\x01") + times(16, "\\x7f") + "\\x1f\""},
      {std::string(15, '\x02') + "\a", "\"" + times(15, "\\x02") + "\\a\""},
      {std::string(15, 'b') + "\xC3\xA9" + std::string(16, 'c'),
       "\"" + std::string(15, 'b') + "\xC3\xA9" + std::string(16, 'c') + "\""},
      {std::string(16, '"') + "\xFF", "\"" + times(16, "\\\"") + "\\xff\""},
  };
  // In the fourth block case the 15 letters put C3 at index 15 and A9 at index 16, on either side
  // of a block's end.
  for (const auto& table : {std::span<const Case>(cases), std::span<const Case>(blocks)}) {
    for (const Case& c : table) {
      SCOPED_TRACE(testing::PrintToString(c.echo));
      EXPECT_EQ(RenderEvent(Event{true, c.echo}), "&main.Event{ShouldFail:true, Echo:" + c.quoted + "}");
    }
  }
  EXPECT_EQ(RenderEvent(Event{false, "x"}), R"(&main.Event{ShouldFail:false, Echo:"x"})");
}

TEST(RenderEvent, WholeEchoHoweverLong) {
  const std::string echo(1 << 20, '\x01');
  const std::string rendered = RenderEvent(Event{true, echo});
  // Each byte 01 becomes the four characters `\x01`, so 1,048,576 bytes give 4,194,304 characters
  // plus the fixed text around them.
  EXPECT_EQ(rendered.size(), std::string_view("&main.Event{ShouldFail:true, Echo:\"\"}").size() + 4 * echo.size());
  EXPECT_TRUE(rendered.ends_with("\\x01\\x01\"}"));
}

}  // namespace
