// Writing JSON strings: the exact length first, then the bytes, block by block.
#include <cstdio>
#include <string>

#include "json/internal.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace json {
namespace {

using namespace internal;

struct EscapeTable {
  std::array<std::array<char, 8>, 128> bytes{};
  std::array<std::uint8_t, 128> size{};
};

constexpr EscapeTable MakeEscapes(Html html) {
  EscapeTable t{};
  for (unsigned c = 0; c < 128; ++c) {
    t.bytes[c] = {static_cast<char>(c)};
    t.size[c] = 1;
    const bool html_char = c == '<' || c == '>' || c == '&';
    if (c < 0x20 || (html == Html::kEscaped && html_char)) {
      t.bytes[c] = {'\\', 'u', '0', '0', unicode::kHexLower[c >> 4], unicode::kHexLower[c & 15]};
      t.size[c] = 6;
    }
  }
  for (const auto& [c, e] :
       {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}) {
    t.bytes[static_cast<unsigned char>(c)] = {'\\', e};
    t.size[static_cast<unsigned char>(c)] = 2;
  }
  return t;
}

constexpr EscapeTable kRawEscapes = MakeEscapes(Html::kRaw);
constexpr EscapeTable kHtmlEscapes = MakeEscapes(Html::kEscaped);

// The piece a non-ASCII sequence is written as.
std::string_view NonAsciiPiece(std::string_view rest, std::size_t& consumed) {
  const unicode::Decoded d = unicode::DecodeUtf8(rest);
  consumed = d.size;
  if (!d.valid) return "\\ufffd";
  if (d.code_point == 0x2028) return "\\u2028";
  if (d.code_point == 0x2029) return "\\u2029";
  return rest.substr(0, d.size);
}

// Walks `text` as it is written: whole 16-byte blocks that need nothing, ASCII bytes through
// the table, other bytes as UTF-8 sequences. With kWrite it writes to `w`, which has room
// for the length plus kWriteSlack; either way it returns the length.
// The sum of the sixteen byte lanes.
std::size_t LaneSum(Bytes16 v) noexcept {
  std::uint64_t lanes[2];
  std::memcpy(lanes, &v, 16);
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FF;
  std::uint64_t sum = 0;
  for (const std::uint64_t x : lanes) {
    const std::uint64_t pairs = (x & kEven) + ((x >> 8) & kEven);  // four 16-bit sums
    sum += (pairs * 0x0001000100010001) >> 48;
  }
  return static_cast<std::size_t>(sum);
}

template <bool kHtml, bool kWrite>
std::size_t Escaped(std::string_view text, char* w) {
  const EscapeTable& table = kHtml ? kHtmlEscapes : kRawEscapes;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t length = 0;
  std::size_t i = 0;
  constexpr std::uint8_t kStop = kControl | kHigh | (kHtml ? kHtmlChar : 0);
  // Whole 64-byte spans are tried only after a block that needed nothing: in text dense
  // with escapes they would fail every time.
  bool clean = true;
  while (i < n) {
    if (clean && i + 64 <= n && Plain64<kStop>(p + i)) {
      // A long plain span goes out in one copy.
      const std::size_t span = n - i >= kWideRun ? WideRun<kStop>(p + i, n - i) : 64;
      if constexpr (kWrite) std::memcpy(w + length, p + i, span);
      length += span;
      i += span;
      continue;
    }
    if constexpr (kWrite) {
      if (i + 16 <= n) {
        Bytes16 v;
        std::memcpy(&v, p + i, 16);
        clean = !Any(Hits<kStop>(p + i));
        if (clean) {
          std::memcpy(w + length, p + i, 16);
          length += 16;
          i += 16;
          continue;
        }
        // Only quotes and backslashes to escape, in this block and maybe those after it.
        std::size_t written;
        if (const std::size_t read = EscapeRun<kHtml>(p + i, n - i, w + length, written); read != 0) {
          i += read;
          length += written;
          continue;
        }
        if (!Any(reinterpret_cast<Bytes16>(v >= 0x80))) {
          // Escapes, and nothing outside ASCII: every byte through the table.
          for (const std::size_t stop = i + 16; i < stop; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            std::memcpy(w + length, table.bytes[c].data(), 8);
            length += table.size[c];
          }
          continue;
        }
      }
    } else if (i + 16 <= n) {
      // ASCII blocks are measured without looking at single bytes: per lane, the count of
      // two-byte and of six-byte escapes, summed every 255 blocks before a lane can overflow.
      if (n - i >= 64) {
        std::size_t extra;
        const std::size_t read = EscapedExtra<kHtml>(p + i, n - i, extra);
        length += read + extra;
        i += read;
      }
      Bytes16 twos{}, sixes{};
      int blocks = 0;
      const auto flush = [&] {
        length += 5 * LaneSum(sixes) + LaneSum(twos);
        twos = sixes = Bytes16{};
        blocks = 0;
      };
      while (i + 16 <= n) {
        Bytes16 v;
        std::memcpy(&v, p + i, 16);
        if (Any(reinterpret_cast<Bytes16>(v >= 0x80))) break;
        const auto named = (v == '\b') | (v == '\f') | (v == '\n') | (v == '\r') | (v == '\t');
        auto six = (v < 0x20) & ~named;
        if constexpr (kHtml) six |= (v == '<') | (v == '>') | (v == '&');
        twos += reinterpret_cast<Bytes16>(named | (v == '"') | (v == '\\')) & 1;
        sixes += reinterpret_cast<Bytes16>(six) & 1;
        length += 16;
        i += 16;
        if (++blocks == 255) flush();
      }
      flush();
      // Stopped by the end, or by a block with a byte outside ASCII, or short of a block:
      // the rest of this block goes byte by byte below.
      if (i == n) continue;
    }
    for (const std::size_t stop = std::min(n, i + 16); i < stop;) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x80) {
        if constexpr (kWrite) std::memcpy(w + length, table.bytes[c].data(), 8);
        length += table.size[c];
        ++i;
        continue;
      }
      std::size_t consumed;
      const std::string_view piece = NonAsciiPiece(text.substr(i), consumed);
      if constexpr (kWrite) std::memcpy(w + length, piece.data(), piece.size());
      length += piece.size();
      i += consumed;
    }
  }
  return length;
}

std::size_t EscapedLength(std::string_view text, Html html) {
  return html == Html::kEscaped ? Escaped<true, false>(text, nullptr) : Escaped<false, false>(text, nullptr);
}

}  // namespace

char* WriteString(char* out, std::string_view text, Html html) {
  *out++ = '"';
  out += html == Html::kEscaped ? Escaped<true, true>(text, out) : Escaped<false, true>(text, out);
  *out++ = '"';
  return out;
}

void AppendString(std::string& out, std::string_view text, Html html) {
  const std::size_t old = out.size();
  const std::size_t length = StringLength(text, html);
  out.resize_and_overwrite(old + length + kWriteSlack, [&](char* buf, std::size_t) {
    WriteString(buf + old, text, html);
    return old + length;
  });
}

std::size_t StringLength(std::string_view text, Html html) noexcept { return 2 + EscapedLength(text, html); }

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    out_ += ',';
  }
  first_ = false;
}

Writer& Writer::Open(char c) {
  Separate();
  out_ += c;
  first_ = true;
  return *this;
}

Writer& Writer::Close(char c) {
  out_ += c;
  first_ = false;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key, Html::kRaw);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  Separate();
  AppendString(out_, text, Html::kRaw);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Fixed(double value, int decimals) {
  Separate();
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  out_.append(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  return *this;
}

Writer& Writer::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

}  // namespace json
