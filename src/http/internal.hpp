// Helpers the parts of the HTTP library share. Not for use outside src/http.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::internal {

inline std::unexpected<Error> Fault(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

inline std::string ErrnoText(int err) { return std::strerror(err); }

// RFC 9110 section 5.6.2: tchar, as a table, since every header name is checked with it.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();

inline bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// memcpy, except where the destination begins 1 to 63 bytes past the source modulo the
// 4 KiB page: there a forward copy's loads keep waiting on the stores just before them,
// whose addresses they alias in the low 12 bits, and the processor's fast string copy slows
// many times over. Run backward, each load is 4 KiB away from any recent store.
inline void CopyBytes(char* dst, const char* src, std::size_t n) noexcept {
  const std::uintptr_t distance =
      (reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src)) & 4095;
  if (n < 4096 || distance == 0 || distance >= 64) {
    if (n != 0) std::memcpy(dst, src, n);
    return;
  }
  std::size_t i = n;
  for (; i >= 64; i -= 64) {
    char block[64];
    std::memcpy(block, src + i - 64, 64);
    std::memcpy(dst + i - 64, block, 64);
    // Keeps the compiler from turning the loop back into one forward copy.
    __asm__ volatile("" : : "r"(dst + i) : "memory");
  }
  std::memcpy(dst, src, i);
}

}  // namespace http::internal
