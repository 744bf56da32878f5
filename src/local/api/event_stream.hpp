// The event-stream encoding (application/vnd.amazon.eventstream) of InvokeWithResponseStream's
// answer: each message is a prelude (total length, headers length, both big-endian 32-bit,
// and the CRC32 of those eight bytes), its headers (name length in one byte, name, value
// type 7 for a string, value length in two bytes, value), its payload, and the CRC32 of all
// that came before it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local::api {

// One message with string headers, in order.
[[nodiscard]] std::string EventMessage(const std::vector<std::pair<std::string_view, std::string_view>>& headers,
                                       std::string_view payload);

// A PayloadChunk event: `bytes` of the function's response.
[[nodiscard]] std::string PayloadChunkEvent(std::string_view bytes);
// The InvokeComplete event that ends the stream: ErrorCode and ErrorDetails when the
// invocation failed (empty when it did not), LogResult when the caller asked for the tail.
[[nodiscard]] std::string InvokeCompleteEvent(std::string_view error_code, std::string_view error_details,
                                              std::string_view log_result);

}  // namespace local::api
