// The Runtime API as an environment's runtime meets it: next invocation, response, error
// and init error, on connections of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "local/core/limits.hpp"
#include "local/environment/invocation.hpp"
#include "runtime/runtime_api.hpp"

namespace local::environment {

// What the Runtime API asks of the environment it serves.
class RuntimeSide {
 public:
  // kDeliver: `inv` is to be sent now. kParked: the connection waits and is written to when
  // an invocation comes. kGone: the environment is ending.
  enum class Next : std::uint8_t { kDeliver, kParked, kGone };
  [[nodiscard]] virtual Next TakeNext(const std::shared_ptr<http::ServerConnection>& conn,
                                      std::shared_ptr<Invocation>& inv) = 0;
  // The next-invocation reply for `inv`, which logs its START line.
  [[nodiscard]] virtual bool Deliver(http::ServerConnection& conn, Invocation& inv) = 0;
  // The connection is gone: it no longer waits for an invocation.
  virtual void Unpark(const std::shared_ptr<http::ServerConnection>& conn) = 0;
  struct Refusal {
    int status;
    std::string body;
  };
  [[nodiscard]] virtual std::expected<void, Refusal> Answer(const std::string& id, bool is_error, std::string body) = 0;
  // The runtime's init error, `type` its error type: the waiting invocation is answered
  // with `body` and the environment takes no other. The process is left to exit by itself
  // until KillAfterGrace ends it.
  virtual void InitError(std::string body, std::string_view type) = 0;
  virtual void KillAfterGrace() = 0;
  // A response or error whose body was over core::kMaxRuntimeBody, for the request `target`.
  virtual void ResponseTooLarge(std::string_view target) = 0;

 protected:
  ~RuntimeSide() = default;
};

// Heads as large as a runtime may send: an error's X-Ray cause header may be close to 1 MB.
[[nodiscard]] http::Limits RuntimeApiLimits();

// Serves the runtime's requests on `conn` until it closes or the environment ends.
void ServeRuntimeConnection(RuntimeSide& env, const std::shared_ptr<http::ServerConnection>& conn);

// The next-invocation reply for `inv`; false when the runtime is gone.
[[nodiscard]] bool WriteInvocation(http::ServerConnection& conn, const Invocation& inv,
                                   const std::string& function_arn);

}  // namespace local::environment
