// The one way in for every source of invocations: the Invoke API, the event queue, and each
// source to come. An invocation is made from what it is asked with here and nowhere else,
// and run without waiting; its outcome comes back through one callback.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "local/core/error.hpp"
#include "local/environment/invocation.hpp"

namespace local::environment {

struct InvokeRequest {
  std::string payload;
  std::string id;              // the request id; a new one when empty
  std::string trace_id;        // X-Amzn-Trace-Id as the runtime is given it; a new one when empty
  std::string client_context;  // compact JSON; empty when none came
  std::string function_arn;    // the ARN as the caller named it, qualified; empty: the function's own
  bool keep_log = false;       // the caller wants the log tail
};

class Invoker {
 public:
  // RequestResponse (kSync), whose caller waits, or Event (kAsync), run from the queue.
  enum class Kind : std::uint8_t { kSync, kAsync };
  // How an invocation went: ran to its end (its ending and body set, END and REPORT
  // logged), or kBusy (every environment is taken by synchronous invocations; sync only),
  // kStopping (the service is stopping) or kSystem (no environment could be started).
  using Done = std::function<void(std::expected<void, core::Error>)>;

  [[nodiscard]] static std::shared_ptr<Invocation> Make(InvokeRequest request);

  // Runs `inv`; `done` is called once, from whichever thread has the outcome (this one,
  // when it is known at once). The invocation's `answer_now`, when set, is called as soon as
  // it has ended, before its report, from the thread that ended it.
  virtual void Invoke(const std::shared_ptr<Invocation>& inv, Kind kind, Done done) = 0;

 protected:
  ~Invoker() = default;
};

}  // namespace local::environment
