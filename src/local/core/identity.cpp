#include "local/core/identity.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <string_view>

#include "unicode/unicode.hpp"

namespace local::core {
namespace {

// `digits` lowercase hexadecimal digits of `v`, written at `at`; returns past them.
char* Hex(char* at, std::uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = unicode::kHexLower[v & 0xF];
    v >>= 4;
  }
  return at + digits;
}

char* Text(char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); }

// Each thread draws from a generator of its own: no lock, and no state shared between the
// loops that name invocation after invocation.
class Ids {
 public:
  // A version 4 UUID (RFC 9562 section 5.4): 8-4-4-4-12 digits.
  std::string RequestId() {
    const std::uint64_t a = random_(), b = random_();
    char buf[36];
    char* p = Hex(buf, a >> 32, 8);
    *p++ = '-';
    p = Hex(p, (a >> 16) & 0xFFFF, 4);
    *p++ = '-';
    *p++ = '4';
    p = Hex(p, a & 0xFFF, 3);
    *p++ = '-';
    p = Hex(p, 0x8000 | ((b >> 48) & 0x3FFF), 4);
    *p++ = '-';
    p = Hex(p, b & 0xFFFFFFFFFFFFull, 12);
    return std::string(buf, p);
  }

  // An X-Ray trace header: the root's time in seconds and 96 random bits, and a parent.
  std::string TraceId() {
    const std::uint64_t a = random_(), b = random_(), c = random_();
    char buf[96];
    char* p = Text(buf, "Root=1-");
    p = Hex(p, static_cast<std::uint64_t>(std::time(nullptr)) & 0xFFFFFFFF, 8);
    *p++ = '-';
    p = Hex(p, a >> 32, 8);
    p = Hex(p, b, 16);
    p = Text(p, ";Parent=");
    p = Hex(p, c, 16);
    p = Text(p, ";Sampled=0");
    return std::string(buf, p);
  }

 private:
  std::mt19937_64 random_{std::random_device{}()};
};

Ids& TheIds() {
  thread_local Ids ids;
  return ids;
}

}  // namespace

std::string NewRequestId() { return TheIds().RequestId(); }

std::string NewTraceId() { return TheIds().TraceId(); }

bool IsRequestId(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

}  // namespace local::core
