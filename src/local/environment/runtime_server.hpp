// The Runtime API as an environment's runtime meets it (next invocation, response, error
// and init error), served on an event loop: the environment's listening socket on
// 127.0.0.1 and the runtime's connections are non-blocking and watched by one loop of a
// shared set, with no thread of their own. A connection is served only when one of the
// environment's own processes holds its other end (RuntimeSide::PeerOf), each process with
// at most core::kMaxRuntimeConnections of them; any other is closed at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "local/core/error.hpp"
#include "local/environment/invocation.hpp"
#include "local/environment/lifecycle.hpp"
#include "local/loop/loop.hpp"

namespace local::environment {

// A runtime's connection, as the environment sees it: where an invocation goes.
class RuntimePeer {
 public:
  // Sends `inv` as the answer to the next-invocation request the connection waits with,
  // from whichever thread has it, without waiting: false when the runtime is gone.
  [[nodiscard]] virtual bool SendInvocation(const Invocation& inv, const std::string& function_arn) = 0;
  // Sends `event` (JSON) as the answer to the event/next request of an extension the
  // connection waits with, in the same way.
  [[nodiscard]] virtual bool SendEvent(const std::string& event) = 0;

 protected:
  ~RuntimePeer() = default;
};

// What the Runtime API asks of the environment it serves.
class RuntimeSide {
 public:
  // kDeliver: `inv` is to be sent now. kParked: the connection waits and is sent the next
  // invocation when one comes. kGone: the environment is ending.
  enum class Next : std::uint8_t { kDeliver, kParked, kGone };
  [[nodiscard]] virtual Next TakeNext(const std::shared_ptr<RuntimePeer>& peer, std::shared_ptr<Invocation>& inv) = 0;
  // The next-invocation answer for `inv`, which logs its START line.
  [[nodiscard]] virtual bool Deliver(RuntimePeer& peer, Invocation& inv) = 0;
  // The connection is gone: it no longer waits for an invocation.
  virtual void Unpark(const std::shared_ptr<RuntimePeer>& peer) = 0;
  [[nodiscard]] virtual std::expected<void, Refusal> Answer(const std::string& id, bool is_error, std::string body) = 0;
  // The runtime's init error, `type` its error type: the waiting invocation is answered
  // with `body` and the environment takes no other. The process is left to exit by itself
  // until KillAfterGrace ends it.
  virtual void InitError(std::string body, std::string_view type) = 0;
  virtual void KillAfterGrace() = 0;
  // A response or error whose body was over core::kMaxRuntimeBody, for the request `target`.
  virtual void ResponseTooLarge(std::string_view target) = 0;
  // A response to request `id` that comes as a stream (Lambda-Runtime-Function-Response-Mode:
  // streaming): the invocation its pieces are for; it ends with Answer once the last has
  // come. Refused as Answer would refuse it.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Invocation>, Refusal> StreamStart(const std::string& id) = 0;
  // The stream for `id` cannot go on (past its limit, or its framing broke): its invocation
  // ends with the error `type` and `message`.
  virtual void StreamFailed(const std::string& id, std::string_view type, std::string message) = 0;

  // ---- The Extensions API (/2020-01-01/extension/)
  struct Registered {
    std::string id;    // Lambda-Extension-Identifier
    std::string body;  // functionName, functionVersion, handler (and accountId when asked)
  };
  [[nodiscard]] virtual std::expected<Registered, Refusal> RegisterExtension(std::string_view name,
                                                                             const std::vector<std::string>& events,
                                                                             bool account_id) = 0;
  // event/next of extension `id`: the event to answer with now, or none (the connection
  // waits and is sent it by SendEvent), or the refusal.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, Refusal> ExtensionNext(
      const std::shared_ptr<RuntimePeer>& peer, std::string_view id) = 0;
  // init/error (`init`) or exit/error of extension `id`, with its error type: the init, or
  // the invocation in hand, fails with it, and the environment goes.
  [[nodiscard]] virtual std::expected<void, Refusal> ExtensionError(std::string_view id, std::string_view type,
                                                                    bool init) = 0;
  // PUT /2022-07-01/telemetry (or, `logs`, PUT /2020-08-15/logs) of extension `id`, with its body.
  [[nodiscard]] virtual std::expected<void, Refusal> Subscribe(std::string_view id, std::string_view body,
                                                               bool logs) = 0;

  // ---- Who may connect
  // The process that holds the other end of a connection from 127.0.0.1:`peer_port`: one of
  // the environment's own (kOwned, and which); a stranger's, or none at all (kStranger); or
  // not yet known, while one of the environment's processes is being started (kNotYet).
  struct Peer {
    enum class Kind : std::uint8_t { kOwned, kStranger, kNotYet };
    Kind kind;
    pid_t pid = -1;
  };
  [[nodiscard]] virtual Peer PeerOf(std::uint16_t peer_port, std::uint16_t api_port) = 0;
  // A connection from 127.0.0.1:`peer_port` was refused, for the log.
  virtual void Refused(std::uint16_t peer_port) = 0;

 protected:
  ~RuntimeSide() = default;
};

// Heads as large as a runtime may send: an error's X-Ray cause header may be close to 1 MB.
[[nodiscard]] http::Limits RuntimeApiLimits();

// One environment's Runtime API.
class RuntimeServer {
 public:
  // Listens on 127.0.0.1, at a port of the system's choice, and serves `side` on `loop`
  // while it lives, until Close.
  [[nodiscard]] static std::expected<std::shared_ptr<RuntimeServer>, core::Error> Start(
      loop::Loop& loop, std::weak_ptr<RuntimeSide> side);
  ~RuntimeServer();
  RuntimeServer(const RuntimeServer&) = delete;
  RuntimeServer& operator=(const RuntimeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // From any thread: stops listening and closes every connection, on the loop (soon, not
  // at once).
  void Close();

  struct State;

 private:
  explicit RuntimeServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace local::environment
