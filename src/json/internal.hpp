// What the scanner, the decoder and the writer share: byte classes and the block kernels
// that find the next byte needing attention. Not for use outside src/json.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace json::internal {

// Byte classes, one bit each, for the runs that need no attention.
enum : std::uint8_t {
  kQuoteOrBackslash = 1,
  kControl = 2,   // below U+0020
  kHigh = 4,      // 0x80 and above: part of a multi-byte sequence or invalid
  kHtmlChar = 8,  // < > &
};

inline constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = kControl;
  for (unsigned c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = t['\\'] = kQuoteOrBackslash;
  t['<'] = t['>'] = t['&'] = kHtmlChar;
  return t;
}();

inline constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t[static_cast<std::size_t>('a' + i)] = t[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}();

inline constexpr int HexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Whether the 4 bytes at `p` are \u00, which begins the escape of a control character and
// of the rest below U+0100: one comparison of a word.
inline bool LowEscape(const char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  constexpr std::uint32_t kLittle = '\\' | 'u' << 8 | '0' << 16 | static_cast<std::uint32_t>('0') << 24;
  constexpr std::uint32_t kBig = static_cast<std::uint32_t>('\\') << 24 | 'u' << 16 | '0' << 8 | '0';
  return word == (std::endian::native == std::endian::little ? kLittle : kBig);
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Bytes of the classes in kStop (a quote or backslash always) among 16 bytes at `p`, as a
// vector that is non-zero where they are. The compiler's portable vector types give x86-64
// and arm64 the same code.
template <std::uint8_t kStop>
Bytes16 Hits(const char* p) noexcept {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  auto hit = (v == '"') | (v == '\\');
  if constexpr ((kStop & kControl) != 0) hit |= (v < 0x20);
  if constexpr ((kStop & kHigh) != 0) hit |= (v >= 0x80);
  if constexpr ((kStop & kHtmlChar) != 0) hit |= (v == '<') | (v == '>') | (v == '&');
  return reinterpret_cast<Bytes16>(hit);  // NOLINT: same size, lane-wise
}

inline bool Any(Bytes16 hit) noexcept {
  std::uint64_t lanes[2];
  std::memcpy(lanes, &hit, 16);
  return (lanes[0] | lanes[1]) != 0;
}

// Whether none of 64 bytes at `p` is of the classes in kStop.
template <std::uint8_t kStop>
bool Plain64(const char* p) noexcept {
  return !Any(Hits<kStop>(p) | Hits<kStop>(p + 16) | Hits<kStop>(p + 32) | Hits<kStop>(p + 48));
}

// The kernels for long runs, widest last (wide.cpp).
enum class Kernel : std::uint8_t { kPortable, kAvx2, kAvx512 };
using RunKernel = std::size_t (*)(const char* p, std::size_t n) noexcept;

// The widest kernel this processor runs.
[[nodiscard]] Kernel BestKernel() noexcept;

// How many whole 64-byte blocks at the start of `p[0, n)` hold none of the classes in kStop,
// times 64, by the best kernel here.
template <std::uint8_t kStop>
[[nodiscard]] std::size_t WideRun(const char* p, std::size_t n) noexcept;

// The same by a given kernel, or null where this processor lacks it.
template <std::uint8_t kStop>
[[nodiscard]] RunKernel WideRunOf(Kernel which) noexcept;

// Escapes whole 16-byte blocks of `p[0, n)` holding only bytes from 0x20 to 0x7F (and none
// of < > & with kHtml), a backslash put before each quote and backslash, up to the first
// other block: the bytes read, with `written` the bytes written to `w`, which needs 16
// bytes of room past them.
using EscapeKernel = std::size_t (*)(const char* p, std::size_t n, char* w, std::size_t& written) noexcept;
template <bool kHtml>
[[nodiscard]] std::size_t EscapeRun(const char* p, std::size_t n, char* w, std::size_t& written) noexcept;
// The shuffling kernel (or null where this processor lacks it), or the portable one.
template <bool kHtml>
[[nodiscard]] EscapeKernel EscapeRunOf(bool shuffle) noexcept;

// For the length of escaped text: whole 32-byte blocks of `p[0, n)` with no byte from
// 0x80, up to the first block with one: the bytes read, with `extra` what escaping adds
// to them (1 for a two-byte escape, 5 for a \u00XX). Without a wide kernel here, nothing
// is read and the caller's blocks measure it all.
using ExtraKernel = std::size_t (*)(const char* p, std::size_t n, std::size_t& extra) noexcept;
template <bool kHtml>
[[nodiscard]] std::size_t EscapedExtra(const char* p, std::size_t n, std::size_t& extra) noexcept;
template <bool kHtml>
[[nodiscard]] ExtraKernel EscapedExtraOf(bool wide) noexcept;  // null where it is missing

// Runs of \u00XX escapes in groups of eight, 48 bytes (SSSE3; elsewhere none, and the
// callers' own loops take every escape). `p` is at the first backslash.
//   SkipLowEscapes: the bytes of whole valid groups, each followed by another backslash.
//   DecodeLowEscapes: in scanned text, the bytes of whole groups whose escapes are all
//   below U+0080, each written to `w` as its one byte (a sixth of what was read).
using SkipKernel = std::size_t (*)(const char* p, std::size_t n) noexcept;
using DecodeKernel = std::size_t (*)(const char* p, std::size_t n, char* w) noexcept;
[[nodiscard]] std::size_t SkipLowEscapes(const char* p, std::size_t n) noexcept;
[[nodiscard]] std::size_t DecodeLowEscapes(const char* p, std::size_t n, char* w) noexcept;
[[nodiscard]] SkipKernel SkipLowEscapesOf(bool shuffle) noexcept;      // null where it is missing
[[nodiscard]] DecodeKernel DecodeLowEscapesOf(bool shuffle) noexcept;  // null where it is missing

// Runs this long go to the wide kernel, whose call costs more than a short run.
inline constexpr std::size_t kWideRun = 256;

// Length of the leading run of `p[0, n)` with none of the classes in `kStop`.
template <std::uint8_t kStop>
std::size_t PlainRun(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  if (n >= kWideRun && Plain64<kStop>(p)) i = WideRun<kStop>(p, n);
  while (i + 64 <= n && Plain64<kStop>(p + i)) i += 64;
  while (i + 16 <= n && !Any(Hits<kStop>(p + i))) i += 16;
  for (; i < n; ++i) {
    if ((kClass[static_cast<unsigned char>(p[i])] & (kStop | kQuoteOrBackslash)) != 0) break;
  }
  return i;
}

// Scan, noting the first long strings, for Open.
[[nodiscard]] std::expected<std::size_t, Error> ScanNotingLongStrings(std::string_view text, Extent extent,
                                                                      std::vector<StringNote>& notes);

}  // namespace json::internal
