// The Runtime API as an environment's runtime meets it: next invocation, response, error
// and init error, on connections of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "local/invocation.hpp"
#include "runtime/runtime_api.hpp"

namespace local {

class Environment;

// A function's response, as Lambda's Runtime API takes it.
inline constexpr std::size_t kMaxRuntimeBody = runtime::kMaxResponse;
// Lambda's own words for a response over it, with the limit in them.
[[nodiscard]] std::string TooLargeText(std::string_view start);

// Heads as large as a runtime may send: an error's X-Ray cause header may be close to 1 MB.
[[nodiscard]] http::Limits RuntimeApiLimits();

// Serves the runtime's requests on `conn` until it closes or the environment ends.
void ServeRuntimeConnection(Environment& env, const std::shared_ptr<http::ServerConnection>& conn);

// The next-invocation reply for `inv`; false when the runtime is gone.
[[nodiscard]] bool WriteInvocation(http::ServerConnection& conn, const Invocation& inv,
                                   const std::string& function_arn);

}  // namespace local
