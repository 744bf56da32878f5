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
// The Echo views the payload where it stands there as it is, and `scratch` (which must
// outlive the event) where it had to be decoded.
[[nodiscard]] std::expected<std::optional<Event>, lambda::Error> DecodePayload(std::string_view payload,
                                                                               std::string& scratch);

// The result text as one JSON string; <, > and & stay as they are. When `text` lies inside
// `buffer` between two quotes and needs no escaping, the body is that part of `buffer`,
// which is kept rather than copied; otherwise it is written anew.
[[nodiscard]] lambda::Body EncodeResult(std::string_view text, std::string&& buffer = {});

}  // namespace function
