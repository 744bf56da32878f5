#include <gtest/gtest.h>

#include "function/payload.hpp"

namespace {

using function::Event;

using Decoded = std::expected<std::optional<Event>, lambda::Error>;

Decoded Ok(bool should_fail, std::string echo) { return std::optional<Event>(Event{should_fail, std::move(echo)}); }
Decoded Fails(std::string message, std::string type) {
  return std::unexpected(lambda::Error{std::move(message), std::move(type)});
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodePayload, Payloads) {
  struct Case {
    std::string payload;
    Decoded want;
  };
  const Case cases[] = {
      {R"({"ShouldFail":false,"Echo":"hello"})", Ok(false, "hello")},
      {R"({})", Ok(false, "")},
      {"null", std::optional<Event>()},
      {" \n null garbage", std::optional<Event>()},
      {R"({"ShouldFail":true,"Echo":"hi"})", Ok(true, "hi")},
      {R"({"shouldfail":true})", Ok(true, "")},
      {R"({"SHOULDFAIL":true,"eCHO":"a"})", Ok(true, "a")},
      {"{\"\xC5\xBFhouldFail\":true}", Ok(true, "")},  // long s
      {"{\"\xC3\x89"
       "cho\":\"a\"}",
       Ok(false, "")},  // accented E is another key
      {R"({"\u0045cho":"escaped key"})", Ok(false, "escaped key")},
      {R"({"Echo":null})", Ok(false, "")},
      {R"({"Echo":"x","Echo":"y"})", Ok(false, "y")},
      {R"({"Echo":"x","echo":null})", Ok(false, "x")},
      {R"({"ShouldFail":true,"ShouldFail":false})", Ok(false, "")},
      {R"({"ShouldFail":null})", Ok(false, "")},
      {R"({"Echo":"x"} trailing {{{ "text)", Ok(false, "x")},
      {R"({"Echo":"x"}{"Echo":"y"})", Ok(false, "x")},
      {R"({"Echo":"<a&b>"})", Ok(false, "<a&b>")},
      {R"({"Echo":"\"\\\/\b\f\n\r\t"})", Ok(false, "\"\\/\b\f\n\r\t")},
      {R"({"Echo":"\u00e9\ud83d\ude00"})", Ok(false, "\xC3\xA9\xF0\x9F\x98\x80")},
      {R"({"Echo":"\ud83d"})", Ok(false, "\xEF\xBF\xBD")},
      {R"({"Echo":"\ude00\ud83d x"})", Ok(false, "\xEF\xBF\xBD\xEF\xBF\xBD x")},
      {R"({"Echo":"\ud83d\u0041"})", Ok(false,
                                        "\xEF\xBF\xBD"
                                        "A")},
      {R"({"Echo":"\ud83d\n"})", Ok(false, "\xEF\xBF\xBD\n")},
      {"{\"Echo\":\"a\xFF"
       "b\xE2\x82\"}",
       Ok(false,
          "a\xEF\xBF\xBD"
          "b\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"Echo\":\"\xED\xA0\x80\"}", Ok(false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {R"({"x":{"y":[1,-2.5e3,{"z":null}],"Echo":5},"Echo":"ok","n":[true,false]})", Ok(false, "ok")},
      {"{\"x\":" + Nested(9999) + ",\"Echo\":\"deep\"}", Ok(false, "deep")},
      // Errors, with the type names the service reports.
      {"", Fails("EOF", "errorString")},
      {" \t\r\n", Fails("EOF", "errorString")},
      {R"({"Echo":"x")", Fails("unexpected EOF", "errorString")},
      {R"({"Echo":)", Fails("unexpected EOF", "errorString")},
      {"x", Fails("invalid character 'x' looking for beginning of value", "SyntaxError")},
      {"{\"Echo\":\"a\tb\"}", Fails("invalid character '\\t' in string literal", "SyntaxError")},
      {R"({"ShouldFail":"true"})",
       Fails("cannot decode JSON string into field Event.ShouldFail of type bool", "UnmarshalTypeError")},
      {R"({"Echo":5})", Fails("cannot decode JSON number into field Event.Echo of type string", "UnmarshalTypeError")},
      {R"({"Echo":{}})", Fails("cannot decode JSON object into field Event.Echo of type string", "UnmarshalTypeError")},
      {R"({"ShouldFail":[true]})",
       Fails("cannot decode JSON array into field Event.ShouldFail of type bool", "UnmarshalTypeError")},
      {"[]", Fails("cannot decode JSON array into value of type main.Event", "UnmarshalTypeError")},
      {R"("text")", Fails("cannot decode JSON string into value of type main.Event", "UnmarshalTypeError")},
      {"5", Fails("cannot decode JSON number into value of type main.Event", "UnmarshalTypeError")},
      {"true", Fails("cannot decode JSON bool into value of type main.Event", "UnmarshalTypeError")},
      // The first mismatch wins, and a later syntax fault wins over both.
      {R"({"Echo":5,"ShouldFail":"x"})",
       Fails("cannot decode JSON number into field Event.Echo of type string", "UnmarshalTypeError")},
      {R"({"Echo":true,"Echo":"ok"})",
       Fails("cannot decode JSON bool into field Event.Echo of type string", "UnmarshalTypeError")},
      {R"({"Echo":5,"x":tru})", Fails("invalid character '}' in literal true (expecting 'e')", "SyntaxError")},
      {"{\"x\":" + Nested(10000) + "}", Fails("invalid character '[' exceeded max depth", "SyntaxError")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload.substr(0, 80)));
    EXPECT_EQ(function::DecodePayload(c.payload), c.want);
  }
}

TEST(EncodeResult, StringRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello", R"("hello")"},
      {"", R"("")"},
      {"<a&b>", R"("<a&b>")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\t\x01\x7f", "\"\\t\\u0001\x7f\""},
      {"\"\\", R"("\"\\")"},
      {"\xFF", R"("\ufffd")"},
  };
  for (const auto& [text, body] : cases) EXPECT_EQ(function::EncodeResult(text), body) << text;
}

}  // namespace
