// Base64 (RFC 4648 section 4), as HTTP's fields and the bodies of Lambda's HTTP fronts
// carry bytes in text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

[[nodiscard]] std::string Base64(std::string_view in);
// Padding is optional; none when a byte is outside the alphabet or the length cannot be.
[[nodiscard]] std::optional<std::string> FromBase64(std::string_view in);

}  // namespace http
