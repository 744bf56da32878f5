// The event invoke configuration of asynchronous invocation: Put, Update, Get, Delete and
// List, kept on disk before they are answered.
#pragma once

#include "local/api/answers.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome GetFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome PutFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome UpdateFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome DeleteFunctionEventInvokeConfig(Context& context, Call& call);
[[nodiscard]] Outcome ListFunctionEventInvokeConfigs(Context& context, Call& call);

}  // namespace local::api
