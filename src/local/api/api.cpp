#include "local/api/api.hpp"

#include <array>

#include "local/api/event_invoke_config.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/functions.hpp"
#include "local/api/invoke.hpp"
#include "local/api/tags.hpp"
#include "local/core/encoding.hpp"

namespace local::api {
namespace {

// Paths and methods as botocore's service model for Lambda has them.
constexpr std::array kRoutes = {
    Route{"POST", "/2015-03-31/functions/{name}/invocations", Invoke},
    Route{"GET", "/2015-03-31/functions", nullptr, ListFunctions},
    Route{"GET", "/2015-03-31/functions/", nullptr, ListFunctions},
    Route{"POST", "/2015-03-31/functions", nullptr, CreateFunction},
    Route{"POST", "/2015-03-31/functions/", nullptr, CreateFunction},
    Route{"GET", "/2015-03-31/functions/{name}", GetFunction},
    Route{"DELETE", "/2015-03-31/functions/{name}", nullptr, DeleteFunction},
    Route{"PUT", "/2015-03-31/functions/{name}/code", nullptr, UpdateFunctionCode},
    Route{"POST", "/2015-03-31/functions/{name}/versions", nullptr, PublishVersion},
    Route{"GET", "/2015-03-31/functions/{name}/versions", nullptr, ListVersionsByFunction},
    Route{"GET", "/2015-03-31/functions/{name}/configuration", GetFunctionConfiguration},
    Route{"PUT", "/2015-03-31/functions/{name}/configuration", UpdateFunctionConfiguration},
    Route{"GET", "/2019-09-25/functions/{name}/event-invoke-config", GetFunctionEventInvokeConfig},
    Route{"PUT", "/2019-09-25/functions/{name}/event-invoke-config", PutFunctionEventInvokeConfig},
    Route{"POST", "/2019-09-25/functions/{name}/event-invoke-config", UpdateFunctionEventInvokeConfig},
    Route{"DELETE", "/2019-09-25/functions/{name}/event-invoke-config", DeleteFunctionEventInvokeConfig},
    Route{"GET", "/2019-09-25/functions/{name}/event-invoke-config/list", ListFunctionEventInvokeConfigs},
    Route{"POST", "/2017-03-31/tags/{name}", TagResource},
    Route{"DELETE", "/2017-03-31/tags/{name}", UntagResource},
    Route{"GET", "/2017-03-31/tags/{name}", ListTags},
    Route{"PUT", "/2017-10-31/functions/{name}/concurrency", PutFunctionConcurrency},
    Route{"GET", "/2019-09-30/functions/{name}/concurrency", GetFunctionConcurrency},
    Route{"DELETE", "/2017-10-31/functions/{name}/concurrency", DeleteFunctionConcurrency},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

Outcome Api::Handle(http::ServerRequest request, Send send, std::function<void(Outcome)> respond) {
  auto match = FindRoute(kRoutes, request.method, request.target);
  if (!match) {
    return ServiceError(match.error(), "UnknownOperationException",
                        "Unknown operation " + request.method + " " + request.target);
  }
  const std::size_t q = request.target.find('?');
  std::string qualifier =
      q == std::string::npos ? "" : core::QueryParameter(std::string_view(request.target).substr(q + 1), "Qualifier");
  std::string name = core::PercentDecode(match->name);
  Call call{std::move(request), std::move(name), std::move(qualifier), std::move(send), std::move(respond)};
  if (match->route->on_service != nullptr) return match->route->on_service(functions_, call);
  // $LATEST, or a published version by its number.
  const std::string_view version = QualifierIn(call.name, call.qualifier);
  const std::shared_ptr<Context> context = version.empty() || version == "$LATEST"
                                               ? functions_.Find(FunctionNameIn(call.name))
                                               : functions_.FindVersion(FunctionNameIn(call.name), version);
  if (!context) {
    // Named as Invoke names it: the ARN the caller meant, qualified as it asked.
    return match->route->handler == Invoke ? InvokeNotFound(functions_.arn_prefix(), call.name, call.qualifier)
                                           : FunctionNotFound(call.name);
  }
  return match->route->handler(*context, call);
}

}  // namespace local::api
