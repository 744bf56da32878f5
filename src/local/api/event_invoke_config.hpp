// The event invoke configuration of asynchronous invocation: Put, Update, Get, Delete and
// List, kept on disk before they are answered. $LATEST and each published version have
// their own (an alias's is that of the version it routes to).
#pragma once

#include "local/api/answers.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome GetFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome PutFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome UpdateFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome DeleteFunctionEventInvokeConfig(Context& context, Call& call);
// Every configuration of the function: $LATEST's and its versions'.
[[nodiscard]] Outcome ListFunctionEventInvokeConfigs(Functions& functions, Call& call);

}  // namespace local::api
