// Invocation payloads and result bodies: the first JSON value of the payload applied to an
// Event, and the result text sent back as one JSON string.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "function/handler.hpp"
#include "lambda/function.hpp"

namespace function {

// null gives no event; an object gives a defaulted Event with its members applied in order
// (keys matched case-insensitively, the last duplicate winning). Errors carry the messages
// and type names the service reports: "EOF", "unexpected EOF", syntax and type mismatches.
[[nodiscard]] std::expected<std::optional<Event>, lambda::Error> DecodePayload(std::string_view payload);

// The result text as one JSON string; <, > and & stay as they are.
[[nodiscard]] std::string EncodeResult(std::string_view text);

}  // namespace function
