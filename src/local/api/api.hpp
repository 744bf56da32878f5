// The Lambda API for the functions served: every operation is a row of the route table
// in api.cpp (method, path pattern, handler) and a handler in the file of its group, so
// that SDK code meets it as it would meet AWS Lambda.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
  explicit Api(Functions& functions);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The answer to `request`; `send`, when given, may answer the caller before it returns
  // (a synchronous invocation, as soon as the function has answered). With `respond`, an
  // operation that waits (Invoke) returns Pending() and answers through it, once, later,
  // and one of the control plane is answered from the control thread.
  [[nodiscard]] Outcome Handle(http::ServerRequest request, Send send = {}, std::function<void(Outcome)> respond = {});

  // The service stops: the operation in hand ends, and those still waiting are answered 503.
  void Stop();

 private:
  struct Queued {
    const Route* route = nullptr;
    Call call;
  };
  Outcome Run(const Route& route, Call& call);
  void Control();  // the control thread

  Functions& functions_;
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<Queued> queued_;
  bool stopping_ = false;
  bool running_ = false;  // an operation is in hand
  std::thread control_;  // last: started once the rest is in place
};

}  // namespace local::api
