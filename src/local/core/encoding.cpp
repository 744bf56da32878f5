#include "local/core/encoding.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace local::core {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

std::expected<std::string, Error> FromBase64(std::string_view in) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const auto fault = [] { return std::unexpected(Error{ErrorKind::kEncoding, "not Base64"}); };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return fault();
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    const int v = value(c);
    if (v < 0) return fault();
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // What lies between escapes is copied a run at a time; a '%' not followed by two hex
  // digits stands for itself.
  for (std::size_t i = 0;;) {
    const std::size_t percent = std::min(in.find('%', i), in.size());
    out.append(in.substr(i, percent - i));
    if (percent == in.size()) return out;
    unsigned v = 0;
    if (percent + 2 < in.size()) {
      const auto [end, ec] = std::from_chars(in.data() + percent + 1, in.data() + percent + 3, v, 16);
      if (ec == std::errc() && end == in.data() + percent + 3) {
        out.push_back(static_cast<char>(v));
        i = percent + 3;
        continue;
      }
    }
    out.push_back('%');
    i = percent + 1;
  }
}

std::optional<std::string> FindQueryParameter(std::string_view query, std::string_view name) {
  std::optional<std::string> value;
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      value = PercentDecode(pair.substr(name.size() + 1));
    }
    at = amp + 1;
  }
  return value;
}

std::string QueryParameter(std::string_view query, std::string_view name) {
  return FindQueryParameter(query, name).value_or("");
}

std::string CompactJson(std::string_view scanned) {
  std::string out;
  out.reserve(scanned.size());
  bool in_string = false;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const char c = scanned[i];
    if (in_string) {
      if (c == '\x7f') {
        out += "\\u007f";
        continue;
      }
      out.push_back(c);
      if (c == '\\' && i + 1 < scanned.size()) {
        out.push_back(scanned[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Outside strings only the four whitespace bytes can be control characters.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
    in_string = c == '"';
  }
  return out;
}

}  // namespace local::core
