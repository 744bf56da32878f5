// Who the function is, and the ids the service hands out.
#pragma once

#include <string>
#include <string_view>

namespace local::core {

struct FunctionIdentity {
  std::string name;
  std::string arn;                    // unqualified
  std::string version = "$LATEST";    // or the number of the published version
};

// A request id as Lambda's look: 36 characters of lower-case hex and dashes.
[[nodiscard]] std::string NewRequestId();
// Whether `id` is shaped as NewRequestId makes them (what names the queue's files and
// records; nothing else may).
[[nodiscard]] bool IsRequestId(std::string_view id);
// An X-Ray trace header for an invocation that came without one.
[[nodiscard]] std::string NewTraceId();

}  // namespace local::core
