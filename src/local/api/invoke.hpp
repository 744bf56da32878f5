// Invoke (POST /2015-03-31/functions/{name}/invocations): RequestResponse, Event and
// DryRun, with Lambda's status codes, headers and error shapes.
#pragma once

#include "local/api/answers.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome Invoke(Context& context, Call& call);

}  // namespace local::api
