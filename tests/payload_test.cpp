#include <gtest/gtest.h>

#include "function/payload.hpp"
#include "json/json.hpp"
#include "support/cuts.hpp"

namespace {

// A decoded event copied out while the payload and the scratch text it views are alive, so
// tables compare text that is still there.
struct Owned {
  bool should_fail = false;
  std::string echo;

  friend bool operator==(const Owned&, const Owned&) = default;
};
using Decoded = std::expected<std::optional<Owned>, lambda::Error>;

Decoded Decode(std::string_view payload) {
  std::string scratch;
  const auto event = function::DecodePayload(payload, scratch);
  if (!event) return std::unexpected(event.error());
  if (!event->has_value()) return std::optional<Owned>();
  return Owned{(*event)->ShouldFail, std::string((*event)->Echo)};
}

Decoded Ok(bool should_fail, std::string echo) { return Owned{should_fail, std::move(echo)}; }
Decoded Fails(std::string message, std::string type) {
  return std::unexpected(lambda::Error{std::move(message), std::move(type)});
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Where a long payload is cut: every byte near both ends, and every 61st in between.
bool Cuts(std::size_t size, std::size_t at) { return size <= 4096 || at < 2048 || size - at < 2048 || at % 61 == 0; }

// Each cut answers the same wherever it lies in memory; a cut inside the first value (not a
// bare number, which may end anywhere) answers "unexpected EOF", or "EOF" before it.
void CheckCuts(const std::string& payload) {
  const auto end = json::Scan(payload, json::Extent::kFirstValue);
  const std::size_t first = payload.find_first_not_of(" \t\r\n");
  const bool number = first != std::string::npos && (payload[first] == '-' || (payload[first] >= '0' && payload[first] <= '9'));
  cuts::ForEachCut(payload, [&](const cuts::Cut& cut) {
    if (!Cuts(payload.size(), cut.size())) return;
    SCOPED_TRACE("cut at " + std::to_string(cut.size()));
    const Decoded want = Decode(cut.exact());
    for (const auto& [how, bytes] : cut.followed()) ASSERT_EQ(Decode(bytes), want) << "followed by " << how;
    if (end && !number && cut.size() < *end) {
      ASSERT_EQ(want, cut.size() <= first ? Fails("EOF", "errorString") : Fails("unexpected EOF", "errorString"));
    }
  });
}

TEST(DecodePayload, Payloads) {
  struct Case {
    std::string payload;
    Decoded want;
  };
  const Case cases[] = {
      {R"({"ShouldFail":false,"Echo":"hello"})", Ok(false, "hello")},
      {R"({})", Ok(false, "")},
      {"null", std::optional<Owned>()},
      {" \n null garbage", std::optional<Owned>()},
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
    EXPECT_EQ(Decode(c.payload), c.want);
    CheckCuts(c.payload);
  }
}

// Strings long enough for the wide kernels and the decoder's notes, with escapes, runs of
// \u00XX, text outside ASCII and unknown members before and after, cut everywhere.
TEST(DecodePayload, LongPayloadsCutAnywhere) {
  std::string low_escapes;
  for (int i = 0; i < 70; ++i) low_escapes += "\\u00" + std::string(i % 2 ? "1f" : "0a");
  const std::string cases[] = {
      R"({"Echo":")" + std::string(300, 'a') + R"("})",
      R"({"x":")" + std::string(300, 'b') + R"(","Echo":"y"})",
      R"({"Echo":")" + low_escapes + R"(\"\\\n\u00e9\ud83d\ude00"})",
      R"({"ShouldFail":true,"Echo":")" + std::string(200, 'c') + "\xC3\xA9\xF0\x9F\x98\x80" + std::string(100, 'd') + R"("})",
      R"({"skip":[1,-2.5e+3,true,false,null,{"k":")" + std::string(100, 'e') + R"(\u0041"}],"Echo":5,"x":"a"})",
      R"({"Echo":")" + std::string(5000, 'f') + R"("})",
  };
  for (const std::string& payload : cases) {
    SCOPED_TRACE(payload.substr(0, 40));
    ASSERT_TRUE(json::Scan(payload, json::Extent::kWholeDocument).has_value());
    CheckCuts(payload);
  }
}

// A plain Echo is a view of the payload, a decoded one of the scratch text; the last of
// duplicate keys decides which.
TEST(DecodePayload, EchoViewsThePayloadOrTheScratchText) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"Echo":"hi"})", true},
      {R"({"Echo":"a\nb"})", false},
      {R"({"Echo":"\u00e9"})", false},
      {R"({"Echo":"a\nb","Echo":"plain"})", true},
      {R"({"Echo":"plain","Echo":"a\nb"})", false},
      {R"({"Echo":"a\nb","Echo":null})", false},
  };
  for (const auto& [payload, in_payload] : cases) {
    SCOPED_TRACE(payload);
    std::string scratch;
    const auto event = function::DecodePayload(payload, scratch);
    ASSERT_TRUE(event.has_value() && event->has_value());
    const std::string_view echo = (*event)->Echo;
    EXPECT_EQ(echo.data() >= payload.data() && echo.data() < payload.data() + payload.size(), in_payload);
    EXPECT_EQ(echo.data() == scratch.data(), !in_payload);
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
  for (const auto& [text, body] : cases) EXPECT_EQ(function::EncodeResult(text).view(), body) << text;
}

// The body is kept in the payload only where the payload already holds it, quotes and all.
TEST(EncodeResult, KeptInThePayloadOnlyWhenExact) {
  const std::string long_plain(100, 'a');
  struct Case {
    std::string buffer;
    std::size_t at, size;  // the text's place in the buffer
    bool kept;
  };
  const Case cases[] = {
      {R"({"Echo":")" + long_plain + R"("})", 9, 100, true},
      {R"({"Echo":"hi"})", 9, 2, true},  // short enough to be stored inside the string itself
      {R"({"Echo":""})", 9, 0, true},
      {R"({"Echo":"hi"})", 9, 1, false},                      // no quote after it
      {R"({"Echo":"hi"})", 10, 1, false},                     // no quote before it
      {"\"" + long_plain + "\xE2\x80\xA8\"", 1, 103, false},  // U+2028 is written escaped
      {"\"" + long_plain + "<&>\"", 1, 103, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer.substr(0, 40));
    std::string buffer = c.buffer;
    const std::string_view text = std::string_view(buffer).substr(c.at, c.size);
    const std::string written(function::EncodeResult(text).view());
    const char* const storage = buffer.data();
    const lambda::Body body = function::EncodeResult(text, std::move(buffer));
    EXPECT_EQ(body.view(), written);
    EXPECT_EQ(body.size != std::string::npos, c.kept);
    if (c.kept && c.buffer.size() > 15) {
      EXPECT_EQ(body.buffer.data(), storage) << "moved, not copied";
    }
  }
  // A text from elsewhere is written anew, whatever the buffer holds.
  EXPECT_EQ(function::EncodeResult("hi", R"("hi")").view(), R"("hi")");
}

}  // namespace
