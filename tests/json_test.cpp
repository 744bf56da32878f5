#include "json/json.hpp"

#include "json/fields.hpp"
#include "json/internal.hpp"
#include "support/cuts.hpp"
#include "support/differential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using json::ErrorKind;
using json::Extent;

std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Every cut of `text` scans to the same answer wherever it lies in memory, both extents.
void CheckScanCuts(std::string_view text) {
  cuts::ForEachCut(text, [](const cuts::Cut& cut) {
    for (const Extent extent : {Extent::kFirstValue, Extent::kWholeDocument}) {
      const auto want = json::Scan(cut.exact(), extent);
      for (const auto& [how, bytes] : cut.followed()) {
        ASSERT_EQ(json::Scan(bytes, extent), want) << "cut at " << cut.size() << ", followed by " << how;
      }
    }
  });
}

TEST(Scan, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string text;
    std::size_t end;
  };
  const Case cases[] = {
      {"null", 4}, {" \t\r\n{} ", 6}, {"{\"a\":1}x", 7}, {"[1,2]]]", 5},          {"123", 3},   {"12abc", 2},
      {"01", 1},   {"-0.5e+10 ", 8},  {"truex", 4},      {"\"a\\\"b\" \"c\"", 6}, {"{} {}", 2}, {"[\"\xff\"]", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::Scan(c.text, Extent::kFirstValue), c.end);
    CheckScanCuts(c.text);
  }
}

TEST(Scan, ReportsTheKindAndMessageOfEachFault) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"", ErrorKind::kEof, "EOF"},
      {" \n\t\r ", ErrorKind::kEof, "EOF"},
      {"{\"Echo\":\"x\"", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"[1,", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"\"abc", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"\"\\u12", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"tr", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"-", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"1.", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"1e+", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"[1", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"x", ErrorKind::kSyntax, "invalid character 'x' looking for beginning of value"},
      {"]", ErrorKind::kSyntax, "invalid character ']' looking for beginning of value"},
      {"[1,]", ErrorKind::kSyntax, "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", ErrorKind::kSyntax, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", ErrorKind::kSyntax, "invalid character '\"' after object key:value pair"},
      {"[1 2]", ErrorKind::kSyntax, "invalid character '2' after array element"},
      {"{1:2}", ErrorKind::kSyntax, "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", ErrorKind::kSyntax, "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":tru}", ErrorKind::kSyntax, "invalid character '}' in literal true (expecting 'e')"},
      {"nul", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"fals3", ErrorKind::kSyntax, "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\x01\"", ErrorKind::kSyntax, "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", ErrorKind::kSyntax, "invalid character '\\n' in string literal"},
      {"\"\\q\"", ErrorKind::kSyntax, "invalid character 'q' in string escape code"},
      {"\"\\u12G4\"", ErrorKind::kSyntax, "invalid character 'G' in \\u hexadecimal character escape"},
      // Within a run of escapes of control characters.
      {"\"\\u0001\\u0001\\u00zz\"", ErrorKind::kSyntax, "invalid character 'z' in \\u hexadecimal character escape"},
      {"\"\\u0001\\u0001\\q\"", ErrorKind::kSyntax, "invalid character 'q' in string escape code"},
      {"\"\\u0001\\u0001\\u00", ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"-x", ErrorKind::kSyntax, "invalid character 'x' in numeric literal"},
      {"1.x", ErrorKind::kSyntax, "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", ErrorKind::kSyntax, "invalid character 'x' in exponent of numeric literal"},
      {"'a'", ErrorKind::kSyntax, "invalid character '\\'' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", ErrorKind::kSyntax, "invalid character '\\xef' looking for beginning of value"},
      {"{\"a\":5, \"b\": tru}", ErrorKind::kSyntax, "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto r = json::Scan(c.text, Extent::kFirstValue);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (json::Error{c.kind, c.message}));
    CheckScanCuts(c.text);
  }
}

TEST(Scan, WholeDocumentAllowsOnlyTrailingWhitespace) {
  EXPECT_EQ(json::Scan("{} \n", Extent::kWholeDocument), 2u);
  const auto r = json::Scan("{}x", Extent::kWholeDocument);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (json::Error{ErrorKind::kSyntax, "invalid character 'x' after top-level value"}));
  const auto number = json::Scan("1 2", Extent::kWholeDocument);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "invalid character '2' after top-level value");
}

TEST(Scan, DepthLimitIsTenThousandLevels) {
  EXPECT_TRUE(json::Scan(Nested(json::kMaxDepth), Extent::kWholeDocument).has_value());
  std::string objects;
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json::kMaxDepth, '}');
  EXPECT_TRUE(json::Scan(objects, Extent::kWholeDocument).has_value());

  const json::Error too_deep{ErrorKind::kSyntax, "invalid character '[' exceeded max depth"};
  EXPECT_EQ(json::Scan(Nested(json::kMaxDepth + 1), Extent::kFirstValue).error(), too_deep);
  // Raised at the opening bracket, before the rest is looked at.
  EXPECT_EQ(json::Scan(std::string(json::kMaxDepth + 1, '['), Extent::kFirstValue).error(), too_deep);
  EXPECT_EQ(json::Scan("{\"a\":" + objects, Extent::kFirstValue).error().message,
            "invalid character '{' exceeded max depth");
}

TEST(Scan, EveryProperPrefixOfAValueIsShortInput) {
  const std::string docs[] = {
      R"({"ShouldFail":true,"Echo":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
      R"([null,true,false,-12.5e+3,{"a":[]},"x"])",
      "{\"k\xC3\xA9y\" : [ { } ] }",
  };
  for (const std::string& doc : docs) {
    ASSERT_EQ(json::Scan(doc, Extent::kWholeDocument), doc.size()) << doc;
    cuts::ForEachCut(doc, [&](const cuts::Cut& cut) {
      if (cut.size() == doc.size()) return;
      SCOPED_TRACE(std::string(cut.exact()));
      const json::Error want{cut.size() == 0 ? ErrorKind::kEof : ErrorKind::kUnexpectedEof,
                             cut.size() == 0 ? "EOF" : "unexpected EOF"};
      EXPECT_EQ(json::Scan(cut.exact(), Extent::kFirstValue), std::unexpected(want));
      for (const auto& [how, bytes] : cut.followed()) {
        EXPECT_EQ(json::Scan(bytes, Extent::kFirstValue), std::unexpected(want)) << "followed by " << how;
      }
    });
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Scan, PublicTestSuite) {
  const std::filesystem::path dir = std::filesystem::path(JSON_TEST_SUITE_DIR) / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
  int accepted = 0, rejected = 0, trailing = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string doc = ReadFile(entry.path());
    SCOPED_TRACE(name);
    const auto whole = json::Scan(doc, Extent::kWholeDocument);
    const auto first = json::Scan(doc, Extent::kFirstValue);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(whole.has_value()) << whole.error().message;
      EXPECT_EQ(first, whole);
      ++accepted;
    } else if (name.starts_with("n_")) {
      ASSERT_FALSE(whole.has_value());
      if (first.has_value()) {
        // Accepted only because what follows the first value is ignored: the whole-document
        // fault must then lie past that value.
        EXPECT_EQ(whole.error().kind, ErrorKind::kSyntax);
        EXPECT_TRUE(whole.error().message.ends_with("after top-level value")) << whole.error().message;
        ++trailing;
      } else {
        EXPECT_EQ(first.error(), whole.error());
      }
      ++rejected;
    } else if (whole.has_value()) {
      // Either verdict is allowed; an accepted document must also decode without fault.
      EXPECT_EQ(first, whole);
    }
  }
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(rejected, 188);
  EXPECT_GT(trailing, 0);
}

TEST(KeyMatches, ExactOrFolded) {
  struct Case {
    std::string key;
    std::string_view name;
    bool match;
  };
  const Case cases[] = {
      {"Echo", "Echo", true},
      {"echo", "Echo", true},
      {"ECHO", "Echo", true},
      {"eChO", "Echo", true},
      {"shouldfail", "ShouldFail", true},
      {"\xC5\xBFhouldFail", "ShouldFail", true},  // long s
      {"\xC3\x89"
       "cho",
       "Echo", false},  // E with acute accent
      {"Ech", "Echo", false},
      {"Echoo", "Echo", false},
      {"", "Echo", false},
      {"Echo\xEF\xBF\xBD", "Echo", false},
      {"E\xFF"
       "cho",
       "Echo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(json::KeyMatches(c.key, c.name), c.match);
  }
}

// A record shaped like the metadata headers: a nested object and an object of text values.
struct Inner {
  std::string name;
};
struct Record {
  Inner inner;
  std::map<std::string, std::string> env;
  bool flag = false;
};

std::expected<Record, json::Error> DecodeRecord(std::string_view text) {
  auto d = json::Open(text, Extent::kWholeDocument);
  if (!d) return std::unexpected(d.error());
  Record r;
  if (d->Object({}, "Record")) {
    for (std::string_view key; d->NextKey(key);) {
      if (json::KeyMatches(key, "inner")) {
        if (d->Object("Record.inner", "Inner")) {
          for (std::string_view k; d->NextKey(k);) {
            if (json::KeyMatches(k, "name")) {
              d->Text(r.inner.name, "Record.inner.name");
            } else {
              d->Skip();
            }
          }
        }
      } else if (json::KeyMatches(key, "env")) {
        d->TextMap(r.env, "Record.env");
      } else if (json::KeyMatches(key, "flag")) {
        d->Bool(r.flag, "Record.flag");
      } else {
        d->Skip();
      }
    }
  }
  if (d->mismatch()) return std::unexpected(*d->mismatch());
  return r;
}

// Runs of \u00XX escapes, short and long, across the decoder's batches, mixed with other
// escapes and plain text: decoded as one escape at a time would be.
TEST(Decoder, RunsOfLowEscapes) {
  for (const int count : {1, 63, 64, 65, 129, 800}) {
    std::string raw = "\"", want;
    for (int i = 0; i < count; ++i) {
      const int kind = i % 7;
      if (kind == 3) {
        raw += "\\u00e9", want += "\xC3\xA9";
      } else if (kind == 5 && i % 2 == 1) {
        raw += "\\u0100", want += "\xC4\x80";
      } else if (kind == 6 && i % 3 == 0) {
        raw += "\\n" + std::string("ab"), want += "\nab";
      } else {
        raw += "\\u0001", want += '\x01';
      }
    }
    raw += "\"";
    SCOPED_TRACE(count);
    auto d = json::Open(raw, Extent::kWholeDocument);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    std::string got;
    d->Text(got, "");
    EXPECT_EQ(got, want);
    CheckScanCuts(raw);
  }
}

// Long runs, as the group kernels take them: a code point from U+0080 (two bytes) or a
// fault anywhere in a group leaves that group to the loop after them.
TEST(Decoder, LongRunsOfLowEscapesInGroupsAndAfter) {
  const auto escape = [](unsigned v, bool upper) {
    char e[7];
    std::snprintf(e, sizeof e, upper ? "\\u%04X" : "\\u%04x", v);
    return std::string(e);
  };
  for (const int count : {8, 47, 48, 49, 400}) {
    for (const int wide_at : {-1, 0, 7, 8, 45, 399}) {
      if (wide_at >= count) continue;
      std::string raw = "\"", want;
      for (int i = 0; i < count; ++i) {
        const unsigned v = i == wide_at ? 0xE9 : static_cast<unsigned>(i * 37) % 0x80;
        raw += escape(v, i % 3 == 0);
        want += v < 0x80 ? std::string(1, static_cast<char>(v)) : "\xC3\xA9";
      }
      raw += "x\"";
      want += 'x';
      SCOPED_TRACE(std::to_string(count) + " escapes, U+00E9 at " + std::to_string(wide_at));
      auto d = json::Open(raw, Extent::kWholeDocument);
      ASSERT_TRUE(d.has_value()) << d.error().message;
      std::string got;
      d->Text(got, "");
      EXPECT_EQ(got, want);
      // A bad digit deep in the run is found where it is.
      for (const std::size_t at :
           {6 * static_cast<std::size_t>(count / 2) + 5, 6 * static_cast<std::size_t>(count) - 2}) {
        std::string bad = raw;
        bad[1 + at] = 'g';
        const auto scanned = json::Scan(bad, Extent::kWholeDocument);
        ASSERT_FALSE(scanned.has_value()) << at;
        EXPECT_EQ(scanned.error().message, "invalid character 'g' in \\u hexadecimal character escape");
      }
    }
  }
}

// Every cut of `text` decodes to the same record or fault wherever it lies in memory.
void CheckRecordCuts(std::string_view text) {
  const auto same = [](const std::expected<Record, json::Error>& a, const std::expected<Record, json::Error>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    return a->inner.name == b->inner.name && a->env == b->env && a->flag == b->flag;
  };
  cuts::ForEachCut(text, [&](const cuts::Cut& cut) {
    const auto want = DecodeRecord(cut.exact());
    for (const auto& [how, bytes] : cut.followed()) {
      ASSERT_TRUE(same(DecodeRecord(bytes), want)) << "cut at " << cut.size() << ", followed by " << how;
    }
  });
}

TEST(Decoder, NestedRecordsAndTextMaps) {
  const std::string text =
      R"( {"x":[{"inner":1}],"INNER":{"Name":"a\u00e9","deep":{"name":"no"}},"env":{"A":"1","B":null,"A":"2"},"flag":true} )";
  CheckRecordCuts(text);
  const auto r = DecodeRecord(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->inner.name, "a\xC3\xA9");
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}}));
  EXPECT_TRUE(r->flag);
}

// Doubles: fractions and exponents, null leaving the target, and other kinds or numbers out
// of range as mismatches.
// An object read by a table of its members: nested places, the kinds, null, members no
// row names, and the faults.
TEST(ReadObject, MembersByTheirPlaces) {
  struct Into {
    std::optional<std::string> name;
    std::optional<std::int64_t> items;
    std::optional<bool> on;
    std::optional<std::vector<std::string>> types;
    std::optional<std::map<std::string, double>> weights;
  };
  static constexpr json::Field<Into> kRows[] = {{"name", &Into::name},
                                                {"buffering.maxItems", &Into::items},
                                                {"on", &Into::on},
                                                {"types", &Into::types},
                                                {"buffering.weights", &Into::weights}};
  static constexpr json::Nested kObjects[] = {{"buffering", "Buffering"}};
  Into into;
  EXPECT_FALSE(json::ReadObject<Into>(
                   R"({"name":"a","x":{"y":[1]},"buffering":{"maxItems":5,"z":1,"weights":{"2":0.5}},"on":null,"types":["t"]})",
                   "thing", kRows, kObjects, into)
                   .has_value());
  EXPECT_EQ(into.name, "a");
  EXPECT_EQ(into.items, 5);
  EXPECT_EQ(into.on, false) << "null: there, with the kind's empty value";
  EXPECT_EQ(into.types, std::vector<std::string>{"t"});
  EXPECT_EQ(into.weights->at("2"), 0.5);

  struct Case {
    const char* text;
    const char* fault;
  };
  const Case faults[] = {
      {"", "EOF"},
      {"[]", "cannot decode JSON array into value of type thing"},
      {R"({"buffering":{"maxItems":"5"}})", "cannot decode JSON string into field maxItems of type int64"},
      {R"({"buffering":7})", "cannot decode JSON number into field buffering of type Buffering"},
  };
  for (const Case& c : faults) {
    SCOPED_TRACE(c.text);
    Into again;
    const auto fault = json::ReadObject<Into>(c.text, "thing", kRows, kObjects, again);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->message, c.fault);
  }
}

TEST(Decoder, Doubles) {
  struct Case {
    std::string text;
    double value;
    std::string mismatch;
  };
  const Case cases[] = {
      {"0.25", 0.25, ""},
      {"-1e-3", -0.001, ""},
      {"7", 7, ""},
      {"null", -1, ""},
      {"1e999", -1, "cannot decode JSON number 1e999 into field w of type float64"},
      {"\"0.5\"", -1, "cannot decode JSON string into field w of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = json::Open(c.text, json::Extent::kWholeDocument);
    ASSERT_TRUE(d.has_value());
    double value = -1;
    d->Double(value, "w");
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(d->mismatch() ? d->mismatch()->message : "", c.mismatch);
  }
}

// Lists of text: items decoded in order, null items empty, and anything else a mismatch
// that leaves the rest of the document readable.
TEST(Decoder, TextLists) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
    std::string mismatch;  // empty: none
  };
  const Case cases[] = {
      {R"({"l":[],"after":"x"})", {}, ""},
      {R"({"l":[ "a" , "b\u00e9",null ],"after":"x"})", {"a", "b\xC3\xA9", ""}, ""},
      {R"({"l":null,"after":"x"})", {}, ""},
      {R"({"l":"a","after":"x"})", {}, "cannot decode JSON string into field l of type list of string"},
      {R"({"l":["a",1,"c"],"after":"x"})", {"a", "", "c"}, "cannot decode JSON number into field l of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = json::Open(c.text, json::Extent::kWholeDocument);
    ASSERT_TRUE(d.has_value());
    std::vector<std::string> list;
    std::string after;
    ASSERT_TRUE(d->Object({}, "request"));
    for (std::string_view key; d->NextKey(key);) {
      if (key == "l") {
        d->TextList(list, "l");
      } else {
        d->Text(after, key);
      }
    }
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(after, "x");
    EXPECT_EQ(d->mismatch() ? d->mismatch()->message : "", c.mismatch);
  }
}

TEST(Decoder, MismatchesAndTrailingText) {
  struct Case {
    std::string text;
    json::Error error;
  };
  const Case cases[] = {
      {R"({"inner":"x"})", {ErrorKind::kType, "cannot decode JSON string into field Record.inner of type Inner"}},
      {R"({"env":{"A":5}})", {ErrorKind::kType, "cannot decode JSON number into field Record.env.A of type string"}},
      {R"({"env":[]})", {ErrorKind::kType, "cannot decode JSON array into field Record.env of type map of string"}},
      {R"({"flag":"true","inner":{"name":false}})",
       {ErrorKind::kType, "cannot decode JSON string into field Record.flag of type bool"}},
      {R"(true)", {ErrorKind::kType, "cannot decode JSON bool into value of type Record"}},
      {R"({"flag":1} {})", {ErrorKind::kSyntax, "invalid character '{' after top-level value"}},
      {R"({"flag":1}x)", {ErrorKind::kSyntax, "invalid character 'x' after top-level value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = DecodeRecord(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    CheckRecordCuts(c.text);
  }
  EXPECT_TRUE(DecodeRecord("null").has_value());
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AppendString, EscapesAndLength) {
  struct Case {
    std::string text;
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b\xE2\x82",
       R"("a\ufffdb\ufffd\ufffd")", R"("a\ufffdb\ufffd\ufffd")"},
      // Whole blocks of escapes, then a block that holds a byte outside ASCII, then a short tail.
      {std::string(16, '\x01') + "\xC3\xA9" + std::string(17, '\t'),
       "\"" + Repeat("\\u0001", 16) + "\xC3\xA9" + Repeat("\\t", 17) + "\"",
       "\"" + Repeat("\\u0001", 16) + "\xC3\xA9" + Repeat("\\t", 17) + "\""},
      {std::string(40, '<') + "\xFF", "\"" + std::string(40, '<') + "\\ufffd\"",
       "\"" + Repeat("\\u003c", 40) + "\\ufffd\""},
      // Long enough that the special bytes fall inside and across the 16-byte blocks.
      {std::string(20, 'x') + "<" + std::string(15, 'y') + "\"",
       "\"" + std::string(20, 'x') + "<" + std::string(15, 'y') + "\\\"\"",
       "\"" + std::string(20, 'x') + "\\u003c" + std::string(15, 'y') + "\\\"\""},
      // Blocks whose only escapes are quotes and backslashes, one ending the text: each
      // escape may grow the block by one, up to double.
      {Repeat("\\x01", 8), "\"" + Repeat("\\\\x01", 8) + "\"", "\"" + Repeat("\\\\x01", 8) + "\""},
      {std::string(32, '"'), "\"" + Repeat("\\\"", 32) + "\"", "\"" + Repeat("\\\"", 32) + "\""},
      {std::string(31, 'a') + "\\", "\"" + std::string(31, 'a') + "\\\\\"", "\"" + std::string(31, 'a') + "\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    for (const auto& [html, want] : {std::pair{json::Html::kRaw, c.raw}, std::pair{json::Html::kEscaped, c.escaped}}) {
      std::string out = "prefix";
      json::AppendString(out, c.text, html);
      EXPECT_EQ(out, "prefix" + want);
      EXPECT_EQ(json::StringLength(c.text, html), want.size());
    }
  }
}

}  // namespace

// Every kernel this processor has stops at the first 64-byte block holding a byte of its
// classes, wherever in the block and whichever byte it is, and never reads past the end.
TEST(WideRun, EveryKernelStopsWhereTheFirstHitIs) {
  using namespace json::internal;
  struct Stop {
    const char* name;
    RunKernel (*of)(Kernel);
    std::string hits;  // bytes of its classes; every other byte below 0x80 is plain
    bool high;         // whether bytes from 0x80 stop it
  };
  const std::string quote_backslash = "\"\\";
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  const Stop stops[] = {
      {"quote and backslash", WideRunOf<0>, quote_backslash, false},
      {"high", WideRunOf<kHigh>, quote_backslash, true},
      {"control", WideRunOf<kControl>, quote_backslash + controls, false},
      {"control and high", WideRunOf<kControl | kHigh>, quote_backslash + controls, true},
      {"control, high, html", WideRunOf<kControl | kHigh | kHtmlChar>, quote_backslash + controls + "<>&", true},
  };
  int kernels = 0;
  for (const Kernel kernel : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    for (const Stop& stop : stops) {
      const RunKernel run = stop.of(kernel);
      if (run == nullptr) continue;  // not on this processor
      ++kernels;
      SCOPED_TRACE(std::string(stop.name) + ", kernel " + std::to_string(static_cast<int>(kernel)));
      std::string hits = stop.hits;
      if (stop.high) hits += "\x80\xC3\xFF";
      // A plain byte of each kind the other kernels stop at.
      for (const char plain : std::string("a~\x7F<")) {
        if (hits.find(plain) != std::string::npos) continue;
        const std::string text(256, plain);
        EXPECT_EQ(run(text.data(), text.size()), 256u);
        // Exactly as long as it is, for the address sanitizer to see a read past it.
        const auto short_text = std::make_unique<char[]>(255);
        std::fill_n(short_text.get(), 255, plain);
        EXPECT_EQ(run(short_text.get(), 255), 192u) << "a part block is left to the caller";
      }
      for (const char hit : hits) {
        for (std::size_t at = 0; at < 256; at += 7) {
          std::string text(256, 'a');
          text[at] = hit;
          ASSERT_EQ(run(text.data(), text.size()), at / 64 * 64) << "byte " << int(hit) << " at " << at;
        }
      }
    }
  }
  EXPECT_GE(kernels, 5);
}

namespace {

// `n` bytes picked from `alphabet` by a fixed sequence.
std::string Pseudorandom(std::size_t n, std::uint32_t seed, std::string_view alphabet) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    text += alphabet[(seed >> 16) % alphabet.size()];
  }
  return text;
}

}  // namespace

// Both block escapers write what the byte-by-byte writer does, and stop at the first block
// with anything but printable ASCII (or < > & when those are escaped).
TEST(EscapeRun, EveryKernelEscapesQuotesAndBackslashesAlone) {
  using namespace json::internal;
  const std::string text = Pseudorandom(4096, 7, "\"\\a~ \x7fx}");
  for (const bool html : {false, true}) {
    for (const bool shuffle : {false, true}) {
      const EscapeKernel run = html ? EscapeRunOf<true>(shuffle) : EscapeRunOf<false>(shuffle);
      if (run == nullptr) continue;
      SCOPED_TRACE(std::string(html ? "html" : "raw") + (shuffle ? ", shuffle" : ", portable"));
      std::string out(2 * text.size() + 16, '\0');
      std::size_t written = 0;
      ASSERT_EQ(run(text.data(), text.size(), out.data(), written), text.size());
      out.resize(written);
      std::string want;
      json::AppendString(want, text, html ? json::Html::kEscaped : json::Html::kRaw);
      EXPECT_EQ("\"" + out + "\"", want);
      // A block with a byte of another class stops it, wherever the byte is in the block.
      for (const char other : std::string(html ? "\x01\x80<>&" : "\x01\x80\x1f\xff")) {
        for (std::size_t at = 0; at < 48; at += 5) {
          std::string stop(64, 'a');
          stop[at] = other;
          std::string stop_out(2 * stop.size() + 16, '\0');
          std::size_t stop_written = 0;
          ASSERT_EQ(run(stop.data(), stop.size(), stop_out.data(), stop_written), at / 16 * 16)
              << int(other) << " at " << at;
          EXPECT_EQ(stop_written, at / 16 * 16);
        }
      }
    }
  }
}

// The group kernels take whole groups of eight \u00XX escapes and nothing else: a group
// with a fault anywhere is left to the caller, and so is the last group before anything but
// another escape when skipping.
TEST(LowEscapes, KernelsTakeWholeGroupsOnly) {
  using namespace json::internal;
  const SkipKernel skip = SkipLowEscapesOf(true);
  const DecodeKernel decode = DecodeLowEscapesOf(true);
  if (skip == nullptr || decode == nullptr) GTEST_SKIP() << "no group kernels on this processor";
  std::string text, want;
  for (unsigned i = 0; i < 40; ++i) {
    char e[7];
    const unsigned v = (i * 29) % 0x80;
    std::snprintf(e, sizeof e, i % 2 == 0 ? "\\u%04x" : "\\u%04X", v);
    text += e;
    want += static_cast<char>(v);
  }
  text += "\"";
  std::string out(64, '\0');
  EXPECT_EQ(skip(text.data(), text.size()), 4 * 48u) << "the fifth group ends the run";
  EXPECT_EQ(decode(text.data(), text.size(), out.data()), 5 * 48u);
  EXPECT_EQ(out.substr(0, 40), want);
  for (std::size_t j = 0; j < 48; ++j) {
    const bool digit = j % 6 >= 4;
    std::string bad = text;
    bad[96 + j] = digit ? 'g' : 'x';
    SCOPED_TRACE("byte " + std::to_string(j) + " of the third group");
    // Without its backslash, the group before it is the last of the run.
    EXPECT_EQ(skip(bad.data(), bad.size()), j == 0 ? 48u : 96u);
    // Decoding follows a scan, which has seen every digit.
    if (!digit) {
      EXPECT_EQ(decode(bad.data(), bad.size(), out.data()), 96u);
    }
  }
  for (std::size_t e = 0; e < 8; ++e) {
    std::string wide = text;
    wide.replace(96 + 6 * e, 6, "\\u0080");
    EXPECT_EQ(decode(wide.data(), wide.size(), out.data()), 96u) << "U+0080 as escape " << e;
    EXPECT_EQ(skip(wide.data(), wide.size()), 4 * 48u);
  }
  // Exactly one group, for the address sanitizer to see a read past it.
  const auto one = std::make_unique<char[]>(48);
  std::memcpy(one.get(), text.data(), 48);
  EXPECT_EQ(decode(one.get(), 48, out.data()), 48u);
  EXPECT_EQ(skip(one.get(), 48), 0u);
  EXPECT_EQ(decode(one.get(), 47, out.data()), 0u);
}

// The measuring kernel adds what the writer writes, up to the first block with a byte
// from 0x80.
TEST(EscapedExtra, KernelMeasuresWhatIsWritten) {
  using namespace json::internal;
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  const std::string text = Pseudorandom(20000, 11, ascii);
  for (const bool html : {false, true}) {
    const ExtraKernel kernel = html ? EscapedExtraOf<true>(true) : EscapedExtraOf<false>(true);
    if (kernel == nullptr) GTEST_SKIP() << "no measuring kernel on this processor";
    for (const std::size_t high_at :
         {std::string::npos, std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{8191}, std::size_t{19999}}) {
      std::string t = text;
      if (high_at != std::string::npos) t[high_at] = '\xC3';
      SCOPED_TRACE(std::string(html ? "html" : "raw") + ", high byte at " + std::to_string(high_at));
      std::size_t extra = 0;
      const std::size_t read = kernel(t.data(), t.size(), extra);
      EXPECT_EQ(read, std::min(t.size(), high_at) / 32 * 32);
      std::string written;
      json::AppendString(written, std::string_view(t).substr(0, read), html ? json::Html::kEscaped : json::Html::kRaw);
      EXPECT_EQ(read + extra, written.size() - 2);
    }
  }
}

// Every kernel agrees with its plain loop at every length up to 400 bytes, each input
// ending an allocation of exactly its size, on text mixing each kernel's stop bytes, and on
// runs of \u00XX escapes broken at every place.
TEST(Kernels, AgreeWithTheirPlainLoopsAtEveryLength) {
  std::string escapes;
  for (int i = 0; i < 70; ++i) escapes += i % 5 == 0 ? "\\u00e9" : "\\u001f";
  const std::string inputs[] = {
      Pseudorandom(400, 3, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\\<\x01\x80"),
      Pseudorandom(400, 5, "abcdefghijklmnopqrstuvwxyz0123456789 ~\x7f"),
      escapes,
      std::string(400, 'a'),
  };
  for (const std::string& input : inputs) {
    for (std::size_t n = 0; n <= input.size(); ++n) {
      const auto fault = differential::CheckKernels(std::string_view(input).substr(0, n));
      ASSERT_FALSE(fault) << *fault << " at length " << n << " of " << testing::PrintToString(input.substr(0, 40));
      // The same with one byte changed at each place a block may hold it.
      if (n % 16 == 0 && n > 0) {
        for (const char c : std::string("\"\\\x01\x80<u")) {
          std::string changed = input.substr(0, n);
          changed[n - 1 - (n / 16) % 16] = c;
          const auto changed_fault = differential::CheckKernels(changed);
          ASSERT_FALSE(changed_fault) << *changed_fault << " at length " << n;
        }
      }
    }
  }
}
