// The function as a resource: ListFunctions, GetFunction, GetFunctionConfiguration and
// UpdateFunctionConfiguration (timeout, memory, environment, dead-letter target).
#pragma once

#include <string>

#include "local/api/answers.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome ListFunctions(Context& context, Call& call);
[[nodiscard]] Outcome GetFunction(Context& context, Call& call);
[[nodiscard]] Outcome GetFunctionConfiguration(Context& context, Call& call);
[[nodiscard]] Outcome UpdateFunctionConfiguration(Context& context, Call& call);

// An ISO 8601 time as Lambda writes LastModified: 2026-12-21T12:00:00.000+0000.
[[nodiscard]] std::string LastModifiedNow();

}  // namespace local::api
