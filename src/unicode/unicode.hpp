// Unicode helpers shared by the JSON reader and writer and the event renderer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  std::size_t size;     // bytes consumed: the sequence, or 1 for an invalid lead byte
  bool valid;
};

// Decodes the UTF-8 sequence at the start of a non-empty `s` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF). A byte that does not begin a valid sequence decodes
// as {kReplacement, 1, false}, so callers replace invalid input byte by byte.
[[nodiscard]] Decoded DecodeUtf8(std::string_view s) noexcept;

// Appends `cp` (at most U+10FFFF, not a surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Categories L, M, N, P, S, and U+0020.
[[nodiscard]] bool IsPrintable(char32_t cp) noexcept;

// ASCII a-z to A-Z; any other ASCII unchanged; a non-ASCII code point to the smallest member
// of its simple case-folding class. Two strings match case-insensitively when their folds agree.
[[nodiscard]] char32_t FoldMin(char32_t cp) noexcept;

}  // namespace unicode
