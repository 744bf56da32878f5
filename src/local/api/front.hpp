// The Invoke API's connections: accepted by one loop, which holds every idle connection in
// an epoll set at the cost of a few hundred bytes each and no thread, and hands each one
// that has a request to a worker thread, which serves requests on it while they keep
// coming and gives it back when it falls idle.
//
// Bounds: connections open at once, from the descriptor limit (ConnectionBound); workers at
// once, core::kMaxWorkers; a connection idle for core::kIdleTimeoutMs is closed. A connection past the
// bound, or one with a request that finds no worker within core::kReadyWaitMs, is answered 429
// with Lambda's body and closed, never left unanswered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "http/server.hpp"
#include "local/core/limits.hpp"

namespace local::api {

// Connections the descriptor limit leaves room for, after what `environments` and the
// service's own files need: the soft RLIMIT_NOFILE (raised to the hard one first) less
// 256, less 16 per environment.
[[nodiscard]] int ConnectionBound(int environments);

class Front {
 public:
  // Serves the next request of `conn`; false when the connection is to be closed.
  using Serve = std::function<bool(http::ServerConnection& conn)>;
  // Writes the answer of a connection that cannot be served (past the bound, or no worker
  // in time), which is then closed.
  using Refuse = std::function<void(http::ServerConnection& conn)>;
  // Connections read bodies of at most `max_body` bytes, or what `body_limit` allows a
  // request given its head, with the timeouts above.
  Front(int listen_fd, int wake_fd, Serve serve, Refuse refuse, std::size_t max_body,
        http::ServerConnection::BodyLimit body_limit, int max_connections);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Accepts and dispatches until the wake descriptor is written; then closes the listener
  // and every idle connection, and returns.
  void Run();
  // After Run: wakes busy workers to the end of their callers' streams (an answer being
  // written still goes out) and waits for them all.
  void Drain();

  [[nodiscard]] int open_connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace local::api
