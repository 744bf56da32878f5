// Invocation payloads: the first JSON value of the payload, applied to an Event.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "handler/handler.hpp"
#include "runtime/function.hpp"

namespace codec {

// null gives no event; an object gives a defaulted Event with its members applied in order
// (keys matched case-insensitively, the last duplicate winning). Errors carry the messages
// and type names the service reports: "EOF", "unexpected EOF", syntax and type mismatches.
[[nodiscard]] std::expected<std::optional<Event>, lambda::Error> DecodePayload(std::string_view payload);

}  // namespace codec
