/*
 * Builds the shared Invocation from a request, moving its strings across and making the ids it
 * lacks.
 */
#include "local/environment/invoker.hpp"

#include "local/core/identity.hpp"

namespace local::environment {

std::shared_ptr<Invocation> Invoker::Make(InvokeRequest request) {
  // Fields not set below keep their defaults, so it starts out kPending and undelivered.
  auto inv = std::make_shared<Invocation>();
  inv->id = request.id.empty() ? core::NewRequestId() : std::move(request.id);
  inv->trace_id = request.trace_id.empty() ? core::NewTraceId() : std::move(request.trace_id);
  inv->payload = std::move(request.payload);
  inv->client_context = std::move(request.client_context);
  inv->function_arn = std::move(request.function_arn);
  inv->keep_log = request.keep_log;
  return inv;
}

}  // namespace local::environment
