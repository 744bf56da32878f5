// CreateFunctionUrlConfig, GetFunctionUrlConfig, UpdateFunctionUrlConfig,
// DeleteFunctionUrlConfig and ListFunctionUrlConfigs: a function's URLs, one for the
// function and one for each alias that has one, served on the --api listener.
#pragma once

#include "local/api/answers.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome CreateFunctionUrlConfig(Functions& functions, Call& call);
[[nodiscard]] Outcome GetFunctionUrlConfig(Functions& functions, Call& call);
[[nodiscard]] Outcome UpdateFunctionUrlConfig(Functions& functions, Call& call);
[[nodiscard]] Outcome DeleteFunctionUrlConfig(Functions& functions, Call& call);
[[nodiscard]] Outcome ListFunctionUrlConfigs(Functions& functions, Call& call);

}  // namespace local::api
