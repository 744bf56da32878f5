// The Lambda API for the functions served: every operation is a row of the route table
// in api.cpp (method, path pattern, handler) and a handler in the file of its group, so
// that SDK code meets it as it would meet AWS Lambda.
#pragma once

#include "http/server.hpp"
#include "local/api/answers.hpp"
#include "local/api/context.hpp"
#include "local/api/functions.hpp"
#include "local/api/routes.hpp"

namespace local::api {

// The table's rows, in the order they are matched.
[[nodiscard]] std::span<const Route> Routes();

class Api {
 public:
  explicit Api(Functions& functions) : functions_(functions) {}

  // The answer to `request`; `send`, when given, may answer the caller before it returns
  // (a synchronous invocation, as soon as the function has answered). With `respond`, an
  // operation that waits (Invoke) returns Pending() and answers through it, once, later.
  [[nodiscard]] Outcome Handle(http::ServerRequest request, Send send = {}, std::function<void(Outcome)> respond = {});

 private:
  Functions& functions_;
};

}  // namespace local::api
