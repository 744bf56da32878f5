/*
 * Makes the ids that tell function URLs apart, and finds them again in a host name. UrlIdOf
 * derives an id from the ARN alone, with nothing stored, UrlOf builds the address around it, and
 * UrlIdInHost takes it back out of a Host field.
 */
#include "local/gateway/function_url.hpp"

#include <cstdint>

#include "local/core/sha256.hpp"

namespace local::gateway {

std::string UrlIdOf(std::string_view arn) {
  core::Sha256 digest;
  digest.Update(arn);
  const auto sum = digest.Final();
  // Base 36 would be Lambda's alphabet too; base 32 of the digest's first 20 bytes is as good.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id;
  std::uint64_t bits = 0;
  int have = 0;
  // 32 characters of 5 bits take 160 bits, so i stops after 20 of the digest's 32 bytes. A first
  // byte of 0xFF gives index 31, the character '7', and leaves 3 bits for the next one.
  for (std::size_t i = 0; id.size() < 32; ++i) {
    bits = (bits << 8) | sum[i];
    have += 8;
    while (have >= 5 && id.size() < 32) {
      have -= 5;
      id.push_back(kAlphabet[(bits >> have) & 31]);
    }
  }
  return id;
}

std::string UrlOf(std::string_view id, std::string_view region, std::uint16_t port) {
  return "http://" + std::string(id) + ".lambda-url." + std::string(region) + ".localhost:" + std::to_string(port) + "/";
}

// The result is a view into `host` and must not outlive it. Upper-case letters are refused, not
// folded, and the length is left unchecked.
std::string_view UrlIdInHost(std::string_view host) {
  const std::size_t dot = host.find(".lambda-url.");
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view id = host.substr(0, dot);
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return id;
}

}  // namespace local::gateway
