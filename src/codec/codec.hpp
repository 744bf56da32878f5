// The bodies an invocation's answer is sent in: the response body for a result, and the
// error report and X-Ray error cause for an error. Compact JSON, byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "runtime/function.hpp"

namespace codec {

inline constexpr std::string_view kContentType = "application/json";

// The result text as one JSON string; <, > and & stay as they are.
[[nodiscard]] std::string EncodeResult(std::string_view text);

// {"errorMessage":...,"errorType":...}
[[nodiscard]] std::string EncodeErrorReport(const lambda::Error& error);

// {"working_directory":...,"exceptions":[{"type":...,"message":...,"stack":[]}],"paths":[]}
[[nodiscard]] std::string EncodeXrayCause(const lambda::Error& error,
                                          std::string_view working_directory);
// The exact length of the error's cause, from the length of its error report, so a cause
// too long to send need not be built.
[[nodiscard]] std::size_t XrayCauseLength(std::size_t report_length,
                                          std::string_view working_directory) noexcept;

// A reader error as the invocation's error, with its type name.
[[nodiscard]] lambda::Error ToError(json::Error error);

}  // namespace codec
