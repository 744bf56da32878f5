/*
 * Decodes UTF-8 one sequence at a time and classifies or folds single code points by binary
 * search. The ranges and pairs come from the included tables, which must stay sorted for the
 * searches to work. ASCII is answered first, without a table, and no function keeps state between
 * calls.
 */
#include "unicode/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace unicode {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct FoldPair {
  char32_t code_point;
  char32_t min;
};

#include "unicode/unicode_tables.inc"

// Without the cast a byte above 0x7F would be negative where char is signed.
unsigned Byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

Decoded DecodeUtf8(std::string_view s) noexcept {
  constexpr Decoded kInvalid{kReplacement, 1, false};
  const unsigned b0 = Byte(s, 0);
  if (b0 < 0x80) return {b0, 1, true};
  // Table 3-7 of the Unicode standard: the lead byte fixes the length and the range of the
  // second byte; the remaining bytes are plain continuation bytes.
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would make a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < len) return kInvalid;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned b = Byte(s, i);
    if (b < lo || b > hi) return kInvalid;
    // The narrowed range holds for the second byte alone.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

bool IsPrintable(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Only the last range starting at or before `cp` can hold it.
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->last;
}

char32_t FoldMin(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  const auto it = std::lower_bound(std::begin(kFoldMin), std::end(kFoldMin), cp,
                                   [](const FoldPair& p, char32_t c) { return p.code_point < c; });
  return (it != std::end(kFoldMin) && it->code_point == cp) ? it->min : cp;
}

}  // namespace unicode
