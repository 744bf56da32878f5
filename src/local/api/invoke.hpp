// The Lambda Invoke API (POST /2015-03-31/functions/{name}/invocations) for the one
// function served, answering with Lambda's status codes, headers and error shapes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "local/core/identity.hpp"
#include "local/environment/log.hpp"
#include "local/environment/scheduler.hpp"

namespace local::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  int status = 200;
  Headers headers;
  std::string body;
  // The bytes of it already sent to the caller while the invocation ran (see Send).
  std::size_t sent = 0;
};

// An error as the AWS SDKs read it: a request id of its own, the type in x-amzn-ErrorType,
// the message (and a reason, where Lambda gives one) in the body.
[[nodiscard]] Outcome ServiceError(int status, std::string_view type, std::string_view message,
                                   std::string_view reason = {});

inline constexpr std::size_t kSyncPayloadLimit = 6291456;   // RequestResponse
inline constexpr std::size_t kEventPayloadLimit = 1048576;  // Event

// A payload over its limit, with Lambda's code and messages; `size` when it is known.
[[nodiscard]] Outcome TooLarge(bool event, std::optional<std::uint64_t> size);
inline constexpr std::size_t kClientContextLimit = 3583;  // Base64 text, as Lambda takes it
inline constexpr std::size_t kTraceIdLimit = 2048;

// Whether an Invoke path's name (a name, a partial or a full ARN, with an optional
// qualifier) and the Qualifier parameter name this function at $LATEST.
[[nodiscard]] bool NamesFunction(const core::FunctionIdentity& function, std::string name, std::string_view qualifier);
// The same, giving the version it names ("$LATEST", or empty when none is named).
[[nodiscard]] std::optional<std::string> NamedVersion(const core::FunctionIdentity& function, std::string name,
                                                      std::string_view qualifier);

class InvokeApi {
 public:
  // `enqueue` takes an Event invocation onto the asynchronous queue, or says why not.
  using Enqueue = std::function<std::expected<void, core::Error>(const environment::Invocation&)>;
  InvokeApi(core::FunctionIdentity function, bool raw_payloads, environment::Scheduler& scheduler, Enqueue enqueue,
            environment::Log& log)
      : function_(std::move(function)),
        raw_payloads_(raw_payloads),
        scheduler_(scheduler),
        enqueue_(std::move(enqueue)),
        log_(log) {}

  // Sends to the caller at once what of an outcome goes without waiting, from whichever
  // thread has it: the bytes sent (0 when it cannot be written to; the rest then follows
  // from the caller's own thread).
  using Send = std::function<std::size_t(const Outcome&)>;
  // `send`, when given, may answer a synchronous invocation as soon as the function has.
  [[nodiscard]] Outcome Handle(http::ServerRequest request, const Send& send = {});

 private:
  const core::FunctionIdentity function_;
  const bool raw_payloads_;
  environment::Scheduler& scheduler_;
  Enqueue enqueue_;
  environment::Log& log_;
};

}  // namespace local::api
