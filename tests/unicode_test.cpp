/*
 * Checks the unicode helpers: UTF-8 decoding against a table of good and malformed sequences,
 * encoding by a round trip through the decoder, and printability and case folding against chosen
 * code points.
 */
#include "unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(DecodeUtf8, ValidAndInvalidSequences) {
  // Malformed input is expected to give U+FFFD with size 1, however long the bad sequence is, so a
  // caller can resume at the very next byte. In a valid row, C3 A9 carries the bits 0x03 and 0x29,
  // and 0x03 << 6 | 0x29 is 0xE9.
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},              // lone continuation
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const unicode::Decoded d = unicode::DecodeUtf8(c.bytes);
    EXPECT_EQ(static_cast<std::uint32_t>(d.code_point), static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(EncodeUtf8, RoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values, and the decoder rejects their encoded form, as the ED A0
    // 80 row above shows.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char buf[4];
    const std::size_t n = unicode::EncodeUtf8(cp, buf);
    const unicode::Decoded d = unicode::DecodeUtf8(std::string_view(buf, n));
    // ASSERT stops at the first bad code point; EXPECT could report over a million failures.
    ASSERT_TRUE(d.valid) << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(d.code_point, cp) << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(d.size, n);
  }
}

// The ASCII space counts as printable, but the other spaces, U+00A0 and U+3000, do not. The
// combining accent U+0301 and the replacement character do.
TEST(IsPrintable, Categories) {
  const std::pair<char32_t, bool> cases[] = {
      {' ', true},    {'~', true},      {0x1F, false},   {0x7F, false},     {0xA0, false},
      {0xE9, true},   {0x2028, false},  {0xFEFF, false}, {0x1F600, true},   {0xFFFD, true},
      {0x0301, true}, {0xE0001, false}, {0x4E00, true},  {0x10FFFF, false}, {0x3000, false},
  };
  for (const auto& [cp, printable] : cases)
    EXPECT_EQ(unicode::IsPrintable(cp), printable) << static_cast<std::uint32_t>(cp);
}

// The result is the lowest code point among those that fold together, not a lowercase form: U+03C2
// and U+03C3 both give the capital U+03A3, and U+212B gives U+00C5. Characters without a partner
// map to themselves.
TEST(FoldMin, SmallestOfTheCaseClass) {
  const std::pair<char32_t, char32_t> cases[] = {
      {'a', 'A'},         {'Z', 'Z'},       {'_', '_'},     {0x017F, 'S'},  // long s
      {0x212A, 'K'},                                                        // Kelvin sign
      {0xE9, 0xC9},       {0xC9, 0xC9},     {0x212B, 0xC5}, {0x03C3, 0x03A3},
      {0x03C2, 0x03A3},   {0x0130, 0x0130},  // no simple folding
      {0x1F600, 0x1F600},
  };
  for (const auto& [cp, folded] : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(unicode::FoldMin(cp)), static_cast<std::uint32_t>(folded));
}

}  // namespace
