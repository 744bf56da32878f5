// Unicode helpers shared by the JSON reader and writer and the event renderer.
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Hexadecimal digits, for escapes of every kind: \xNN, \u00NN and %NN.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  std::size_t size;     // bytes consumed: the sequence, or 1 for an invalid lead byte
  bool valid;
};

// Decodes the UTF-8 sequence at the start of a non-empty `s` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF). A byte that does not begin a valid sequence decodes
// as {kReplacement, 1, false}, so callers replace invalid input byte by byte.
[[nodiscard]] Decoded DecodeUtf8(std::string_view s) noexcept;

// Writes `cp` (at most U+10FFFF, not a surrogate) in UTF-8 to `out`, which has room for 4
// bytes; returns the bytes written. Inline: the JSON reader calls it once per escape.
inline std::size_t EncodeUtf8(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  const std::size_t n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (std::size_t i = n - 1; i > 0; --i, cp >>= 6) out[i] = static_cast<char>(0x80 | (cp & 0x3F));
  out[0] = static_cast<char>(kLead[n] | cp);
  return n;
}

// Categories L, M, N, P, S, and U+0020.
[[nodiscard]] bool IsPrintable(char32_t cp) noexcept;

// ASCII a-z to A-Z; any other ASCII unchanged; a non-ASCII code point to the smallest member
// of its simple case-folding class. Two strings match case-insensitively when their folds agree.
[[nodiscard]] char32_t FoldMin(char32_t cp) noexcept;

}  // namespace unicode
