// The bodies that describe a failed invocation to the service: the error report and the
// X-Ray error cause. Compact JSON, byte for byte, with <, > and & escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "echo_lambda/lambda/function.hpp"

namespace runtime {

// {"errorMessage":...,"errorType":...}
[[nodiscard]] std::string EncodeErrorReport(const lambda::Error& error);

// {"working_directory":...,"exceptions":[{"type":...,"message":...,"stack":[]}],"paths":[]}
[[nodiscard]] std::string EncodeXrayCause(const lambda::Error& error, std::string_view working_directory);
// The same from the error's report, `report`, whose message is copied as it stands there,
// escaped, rather than escaped again.
[[nodiscard]] std::string EncodeXrayCause(const lambda::Error& error, std::string_view report,
                                          std::string_view working_directory);
// The exact length of the error's cause, from the length of its error report, so a cause
// too long to send need not be built.
[[nodiscard]] std::size_t XrayCauseLength(std::size_t report_length, std::string_view working_directory) noexcept;

}  // namespace runtime
