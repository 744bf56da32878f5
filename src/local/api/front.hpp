// The Invoke API's connections, on the event loops: each connection is non-blocking and
// watched by one loop of the shared set, which reads its requests as they come (with the
// limits and deadlines below), hands each whole one to the API, and writes the answer
// whenever it is ready, from whichever thread has it. No thread waits on a connection.
//
// Bounds: connections open at once, from the descriptor limit (ConnectionBound); at it the
// connection that has waited longest for a request is closed for a new caller, and only
// when every connection is busy is the new caller answered 429 with Lambda's body and
// closed, never left in the backlog. Out of descriptors, accepting waits for one to free.
// A connection idle for core::kIdleTimeoutMs is closed; a request's head has
// core::kHeadTimeoutMs, its body core::kRequestTimeoutMs plus one second for each
// core::kBodyBytesPerSecond it announces, and no wait inside either may pass
// core::kRequestTimeoutMs (408 after). An idle connection holds its socket and a few
// hundred bytes, and no buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "http/server.hpp"
#include "local/api/answers.hpp"
#include "local/api/routes.hpp"
#include "local/loop/loop.hpp"

namespace local::api {

// The body rule of a request by its head.
[[nodiscard]] BodyRule RuleOf(const http::ServerRequest& head);

// Connections the descriptor limit leaves room for, after what `environments` and the
// service's own files need: the soft RLIMIT_NOFILE (raised to the hard one first) less
// 256, less 16 per environment.
[[nodiscard]] int ConnectionBound(int environments);

// How a front words what it answers itself, before a request reaches its handler.
struct Refusals {
  Outcome (*malformed)(std::string_view why);             // 400: framing that cannot be read, no one Host
  Outcome (*late)(std::string_view why);                  // 408: a head or body that did not come in time
  Outcome (*too_large)(const http::ServerRequest& head);  // 413: a body over what its request may carry
  Outcome (*busy)();                                      // 429: every connection is busy
};

// The Lambda API's: its error types and messages.
[[nodiscard]] const Refusals& LambdaRefusals();

class Front {
 public:
  // Answers a request, once, from any thread, at once or later.
  using Respond = std::function<void(Outcome)>;
  // Serves one whole request; `send` may send the start of its answer before `respond`.
  using Handle = std::function<void(http::ServerRequest request, Send send, Respond respond)>;
  // `exhausted` says that the process is out of descriptors, and accepting waits for one.
  Front(loop::Loops& loops, int listen_fd, Handle handle, std::size_t max_body,
        http::RequestReader::BodyLimit body_limit, int max_connections, const Refusals& refusals,
        std::function<void()> exhausted = nullptr);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Accepts from now on.
  void Start();
  // Accepts no more (the listening socket is the caller's to close once this returns);
  // idle connections close, busy ones once answered, with "Connection: close".
  void Stop();
  // After Stop: waits up to `limit` for the busy ones, then closes what is left.
  void Drain(std::chrono::milliseconds limit);

  [[nodiscard]] int open_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace local::api
