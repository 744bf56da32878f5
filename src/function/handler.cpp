#include "function/handler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "unicode/unicode.hpp"

namespace function {
namespace {

using unicode::kHexLower;

// How each ASCII byte appears in the quoted form, padded to 4 bytes.
struct AsciiQuoting {
  std::array<std::array<char, 4>, 128> bytes{};
  std::array<std::uint8_t, 128> size{};
};

constexpr AsciiQuoting kAscii = [] {
  AsciiQuoting t{};
  for (unsigned c = 0; c < 128; ++c) {
    if (c >= 0x20 && c < 0x7F) {
      t.bytes[c] = {static_cast<char>(c)};
      t.size[c] = 1;
    } else {
      t.bytes[c] = {'\\', 'x', kHexLower[c >> 4], kHexLower[c & 15]};
      t.size[c] = 4;
    }
  }
  constexpr std::string_view kShort = "abtnvfr";  // U+0007 to U+000D
  for (unsigned c = 7; c <= 13; ++c) {
    t.bytes[c] = {'\\', kShort[c - 7]};
    t.size[c] = 2;
  }
  t.bytes['"'] = {'\\', '"'};
  t.bytes['\\'] = {'\\', '\\'};
  t.size['"'] = t.size['\\'] = 2;
  return t;
}();

// The quoted form of a non-ASCII sequence, or of a byte that does not begin one (as \x
// and the byte in hexadecimal).
std::string_view NonAsciiPiece(std::string_view rest, std::size_t& consumed, std::array<char, 10>& buf) {
  const unicode::Decoded d = unicode::DecodeUtf8(rest);
  consumed = d.size;
  if (d.valid && unicode::IsPrintable(d.code_point)) return rest.substr(0, d.size);
  char32_t value = d.code_point;
  int digits = 4;
  buf[1] = 'u';
  if (!d.valid) {
    value = static_cast<unsigned char>(rest[0]), digits = 2, buf[1] = 'x';
  } else if (value > 0xFFFF) {
    digits = 8, buf[1] = 'U';
  }
  buf[0] = '\\';
  for (int i = 0; i < digits; ++i)
    buf[static_cast<std::size_t>(2 + i)] = kHexLower[(value >> (4 * (digits - 1 - i))) & 15];
  return {buf.data(), static_cast<std::size_t>(2 + digits)};
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

bool Any(Bytes16 hit) noexcept {
  std::uint64_t lanes[2];
  std::memcpy(lanes, &hit, 16);
  return (lanes[0] | lanes[1]) != 0;
}

// Writes the quoted form of `text` without its quotes to `w`, which has room for 4 bytes
// per byte of `text` and 4 more; returns its length. Blocks of 16 bytes that are all
// written as they are, or all as \x and two digits, go without a look at each byte's size.
std::size_t Quoted(std::string_view text, char* w) {
  std::size_t length = 0;
  std::array<char, 10> buf;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 16 <= text.size()) {
      Bytes16 v;
      std::memcpy(&v, text.data() + i, 16);
      if (!Any(reinterpret_cast<Bytes16>((v < 0x20) | (v >= 0x7F) | (v == '"') | (v == '\\')))) {
        std::memcpy(w + length, text.data() + i, 16);
        length += 16;
        i += 16;
        continue;
      }
      if (!Any(reinterpret_cast<Bytes16>(((v >= 7) & (v <= 13)) | ((v >= 0x20) & (v != 0x7F))))) {
        for (std::size_t j = 0; j < 16; ++j) {
          std::memcpy(w + length + 4 * j, kAscii.bytes[static_cast<unsigned char>(text[i + j])].data(), 4);
        }
        length += 64;
        i += 16;
        continue;
      }
    }
    for (const std::size_t stop = std::min(text.size(), i + 16); i < stop;) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        std::memcpy(w + length, kAscii.bytes[c].data(), 4);
        length += kAscii.size[c];
        ++i;
        continue;
      }
      std::size_t consumed;
      const std::string_view piece = NonAsciiPiece(text.substr(i), consumed, buf);
      std::memcpy(w + length, piece.data(), piece.size());
      length += piece.size();
      i += consumed;
    }
  }
  return length;
}

// `prefix`, then the rendered event.
std::string Render(std::string_view prefix, const Event& event) {
  constexpr std::string_view kHead = "&main.Event{ShouldFail:";
  constexpr std::string_view kEcho = ", Echo:\"";
  constexpr std::string_view kTail = "\"}";
  const std::string_view flag = event.ShouldFail ? "true" : "false";
  // Written in one pass into room for the most the Echo can become: no byte is written as
  // more than 4 (a control character or a byte outside UTF-8 as \x and two digits, a 2-byte
  // sequence as \u and four). Nothing grows, and the room left over is never touched.
  const std::size_t head = prefix.size() + kHead.size() + flag.size() + kEcho.size();
  std::string out;
  out.resize_and_overwrite(head + 4 * event.Echo.size() + kTail.size() + 4, [&](char* buf, std::size_t) {
    char* w = buf;
    // An empty prefix may have no storage at all, which memcpy must not be given.
    for (const std::string_view part : {prefix, kHead, flag, kEcho}) w = std::copy(part.begin(), part.end(), w);
    w += Quoted(event.Echo, w);
    std::memcpy(w, kTail.data(), kTail.size());
    return static_cast<std::size_t>(w - buf) + kTail.size();
  });
  return out;
}

}  // namespace

std::string RenderEvent(const Event& event) { return Render({}, event); }

std::expected<std::string_view, lambda::Error> HandleRequest(const lambda::InvocationContext&, const Event* event) {
  if (event == nullptr) {
    return std::unexpected(lambda::Error{"received nil event", std::string(lambda::kErrorString)});
  }
  if (event->ShouldFail) {
    return std::unexpected(lambda::Error{Render("Failed to handle ", *event), std::string(lambda::kErrorString)});
  }
  return event->Echo;
}

}  // namespace function
