// The encodings callers use on the Invoke API: Base64 (RFC 4648 section 4) for the client
// context and the log tail, percent-encoding (RFC 3986 section 2.1) in paths and queries.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::core {

[[nodiscard]] std::string Base64(std::string_view in);
// Padding is optional; any byte outside the alphabet is a kEncoding fault.
[[nodiscard]] std::expected<std::string, Error> FromBase64(std::string_view in);

// %XX becomes its byte; a % not followed by two hex digits stays as it is.
[[nodiscard]] std::string PercentDecode(std::string_view in);

// The percent-decoded value of the last `name=` pair of a query string (the part of a
// target after '?'); none, or (QueryParameter) empty, when there is no such pair.
[[nodiscard]] std::optional<std::string> FindQueryParameter(std::string_view query, std::string_view name);
[[nodiscard]] std::string QueryParameter(std::string_view query, std::string_view name);

// JSON text that Scan accepted, without the whitespace between its tokens and with DEL
// escaped inside strings, so it can be carried in a header field (RFC 9110 section 5.5).
[[nodiscard]] std::string CompactJson(std::string_view scanned);

}  // namespace local::core
