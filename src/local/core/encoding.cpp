/*
 * Stateless text conversions: Base64 is handed to http::, with a failed decode turned into a
 * kEncoding error, while percent-decoding, query lookup and JSON compaction each walk their input
 * once. The query lookup splits at '&' before it decodes, so an escaped %26 stays part of its
 * value.
 */
#include "local/core/encoding.hpp"

#include "http/base64.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace local::core {

std::string Base64(std::string_view in) { return http::Base64(in); }

std::expected<std::string, Error> FromBase64(std::string_view in) {
  auto out = http::FromBase64(in);
  if (!out) return std::unexpected(Error{ErrorKind::kEncoding, "not Base64"});
  return std::move(*out);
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
    // Both digits must be there: in "a%4" percent is 1 and 3 < 3 fails, so the '%' stays.
    if (percent + 2 < in.size()) {
      const auto [end, ec] = std::from_chars(in.data() + percent + 1, in.data() + percent + 3, v, 16);
      // from_chars stops at the first byte that is no hex digit, so "%4g" converts but ends one
      // byte early and is refused here.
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
    // The size test keeps pair[name.size()] in range. The name is compared undecoded, and a later
    // match overwrites: "a=1&a=2" gives 2 for a.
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
      // The byte after a backslash goes out with it, so an escaped quote does not end the string.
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
