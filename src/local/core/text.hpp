// The texts the service writes in Lambda's own shapes: error documents, times, how a
// process ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace local::core {

// {"errorMessage":...,"errorType":...}, as the Runtime API and function errors have it.
[[nodiscard]] std::string ErrorDocument(std::string_view message, std::string_view type);

// A time, ms since the epoch, in ISO 8601 UTC with milliseconds and `zone` after them:
// "Z" as records have it, "+0000" as LastModified.
[[nodiscard]] std::string UtcTime(std::int64_t ms, std::string_view zone);
[[nodiscard]] std::int64_t NowMs();

// How a process ended, as Lambda words it: "exit status 2", "signal: killed".
[[nodiscard]] std::string ExitText(int wait_status);

}  // namespace local::core
