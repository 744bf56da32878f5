// Invoke (POST /2015-03-31/functions/{name}/invocations): RequestResponse, Event and
// DryRun, with Lambda's status codes, headers and error shapes; and its streamed form.
#pragma once

#include "local/api/answers.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome Invoke(Context& context, Call& call);
// InvokeAsync (POST /2014-11-13/functions/{name}/invoke-async/), deprecated: an Event
// invocation, answered 202 {"Status":202}.
[[nodiscard]] Outcome InvokeAsync(Context& context, Call& call);
// InvokeWithResponseStream (POST /2021-11-15/functions/{name}/response-streaming-invocations):
// the function's answer as an event stream of PayloadChunk events, relayed as a streaming
// function writes them (a buffered one's whole answer at its end), and one InvokeComplete.
[[nodiscard]] Outcome InvokeWithResponseStream(Context& context, Call& call);

}  // namespace local::api
