// Each wide kernel of src/json against a plain byte loop that states what it must answer,
// on one input that ends an allocation of exactly its size. Shared by the JSON tests, which
// run it at every length, and by the differential fuzz target, which runs it on whatever
// the fuzzer makes. Returns what disagreed, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/internal.hpp"
#include "json/json.hpp"
#include "support/cuts.hpp"

namespace differential {

using namespace json::internal;

// The first byte of `s` of the classes in kStop, or its size.
template <std::uint8_t kStop>
std::size_t FirstHit(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((kClass[static_cast<unsigned char>(s[i])] & (kStop | kQuoteOrBackslash)) != 0) return i;
  }
  return s.size();
}

template <std::uint8_t kStop>
std::optional<std::string> CheckRuns(std::string_view s, const char* name) {
  const std::size_t want = FirstHit<kStop>(s) / 64 * 64;
  for (const Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    const RunKernel run = WideRunOf<kStop>(k);
    if (run != nullptr && run(s.data(), s.size()) != want) {
      return std::string(name) + ": kernel " + std::to_string(static_cast<int>(k)) + " disagrees";
    }
  }
  if (PlainRun<kStop>(s.data(), s.size()) != FirstHit<kStop>(s)) return std::string(name) + ": PlainRun disagrees";
  return std::nullopt;
}

inline bool Simple(char c, bool html) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && !(html && (c == '<' || c == '>' || c == '&'));
}

// A \u00XX escape at `p`, with both X hexadecimal digits.
inline bool LowEscapeAt(std::string_view s, std::size_t at) {
  return at + 6 <= s.size() && s.substr(at, 4) == "\\u00" && HexValue(s[at + 4]) >= 0 && HexValue(s[at + 5]) >= 0;
}

inline std::optional<std::string> CheckEscapes(std::string_view s) {
  for (const bool html : {false, true}) {
    const json::Html mode = html ? json::Html::kEscaped : json::Html::kRaw;
    // Whole 16-byte blocks of simple bytes, escaped as the writer escapes them.
    std::size_t blocks = 0;
    while (blocks + 16 <= s.size()) {
      bool simple = true;
      for (std::size_t i = blocks; i < blocks + 16; ++i) simple = simple && Simple(s[i], html);
      if (!simple) break;
      blocks += 16;
    }
    std::string escaped;
    json::AppendString(escaped, s.substr(0, blocks), mode);
    escaped = escaped.substr(1, escaped.size() - 2);
    for (const bool shuffle : {false, true}) {
      const EscapeKernel run = html ? EscapeRunOf<true>(shuffle) : EscapeRunOf<false>(shuffle);
      if (run == nullptr) continue;
      std::string out(2 * s.size() + 32, '\0');
      std::size_t written = 0;
      if (run(s.data(), s.size(), out.data(), written) != blocks || out.substr(0, written) != escaped) {
        return std::string("EscapeRun disagrees, shuffle ") + (shuffle ? "on" : "off");
      }
    }
    // Whole 32-byte blocks below 0x80, and what escaping adds to them.
    if (const ExtraKernel extra = html ? EscapedExtraOf<true>(true) : EscapedExtraOf<false>(true)) {
      std::size_t ascii = 0;
      for (bool high = false; !high && ascii + 32 <= s.size();) {
        for (std::size_t i = ascii; i < ascii + 32; ++i) high = high || static_cast<unsigned char>(s[i]) >= 0x80;
        if (!high) ascii += 32;
      }
      std::string written;
      json::AppendString(written, s.substr(0, ascii), mode);
      std::size_t added = 0;
      if (extra(s.data(), s.size(), added) != ascii || ascii + added != written.size() - 2) {
        return std::string("EscapedExtra disagrees");
      }
    }
  }
  // Groups of eight \u00XX escapes: skipped while another backslash follows the group, and
  // decoded (in text that a scan accepted: every \u00 with two digits) while all are below
  // U+0080.
  if (const SkipKernel skip = SkipLowEscapesOf(true)) {
    std::size_t want = 0;
    for (;;) {
      bool group = want + 48 < s.size() && s[want + 48] == '\\';
      for (std::size_t e = 0; group && e < 8; ++e) group = LowEscapeAt(s, want + 6 * e);
      if (!group) break;
      want += 48;
    }
    if (skip(s.data(), s.size()) != want) return std::string("SkipLowEscapes disagrees");
  }
  if (const DecodeKernel decode = DecodeLowEscapesOf(true)) {
    bool scanned = true;
    for (std::size_t at = s.find("\\u00"); scanned && at != std::string_view::npos; at = s.find("\\u00", at + 1)) {
      scanned = LowEscapeAt(s, at);
    }
    if (scanned) {
      std::size_t want = 0;
      std::string bytes;
      for (;;) {
        bool group = want + 48 <= s.size();
        std::string group_bytes;
        for (std::size_t e = 0; group && e < 8; ++e) {
          group = LowEscapeAt(s, want + 6 * e);
          if (group) {
            const int v = HexValue(s[want + 6 * e + 4]) << 4 | HexValue(s[want + 6 * e + 5]);
            group = v < 0x80;
            group_bytes += static_cast<char>(v);
          }
        }
        if (!group) break;
        bytes += group_bytes;
        want += 48;
      }
      std::string out(s.size() / 6 + 16, '\0');
      if (decode(s.data(), s.size(), out.data()) != want || out.substr(0, want / 6) != bytes) {
        return std::string("DecodeLowEscapes disagrees");
      }
    }
  }
  return std::nullopt;
}

// Every kernel on `s`, placed at the very end of an allocation of exactly its size.
inline std::optional<std::string> CheckKernels(std::string_view input) {
  const cuts::Exact exact(input);
  const std::string_view s = exact.view();
  for (auto fault : {CheckRuns<0>(s, "quote and backslash"), CheckRuns<kHigh>(s, "high"),
                     CheckRuns<kControl>(s, "control"), CheckRuns<kControl | kHigh>(s, "control and high"),
                     CheckRuns<kControl | kHigh | kHtmlChar>(s, "control, high, html"), CheckEscapes(s)}) {
    if (fault) return fault;
  }
  return std::nullopt;
}

}  // namespace differential
