// One invocation on its way through the service, shared by the caller's thread, the
// environment that runs it and the runtime's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace local::environment {

using Clock = std::chrono::steady_clock;

enum class Ending : std::uint8_t {
  kPending,
  kResponse,       // the function answered
  kFunctionError,  // an error report, a runtime exit, an init error, a response too large
  kTimeout,        // the environment was killed at the time limit
  kAborted,        // the service stopped before it ended
};

struct Invocation {
  std::string id;
  std::string payload;
  std::string client_context;  // compact JSON; empty when none came
  std::string trace_id;
  std::string function_arn;  // as the caller invoked it; empty: the function's own

  // Under the running environment's lock.
  Clock::time_point claimed_at;  // when an environment took it
  bool delivered = false;
  Clock::time_point delivered_at;
  // Where its lines begin in the function's log pipe, counted in bytes from the pipe's
  // start: what came before was written before it was sent. Under its environment's lock.
  std::uint64_t log_from = UINT64_MAX;
  std::chrono::system_clock::time_point deadline;
  Ending ending = Ending::kPending;
  double timed_out_after_s = 0;  // with kTimeout: the limit that passed, as the answer says it
  std::string body;              // the response, or the error document
  // Set by a synchronous caller that can take its answer at once: called (ending and body
  // set) by the thread that ends the invocation, before its report, so the caller is
  // answered from there.
  std::function<void(Invocation&)> answer_now;

  // Set before it runs by a caller that takes a streamed response as it comes: called with
  // each piece, in order, from the runtime's connection, before the invocation ends. When
  // it is not set, a streamed response is gathered and answered whole.
  std::function<void(std::string_view piece)> on_piece;
  // A streamed response's Content-Type, as its runtime sent it: set before its first piece,
  // on the thread that then calls on_piece.
  std::string response_type;

  // Set before it runs, when the caller wants the log tail: then its lines are kept in
  // `log`, under the log's lock.
  bool keep_log = false;
  std::string log;

  [[nodiscard]] bool done() const noexcept { return ending != Ending::kPending; }
};

}  // namespace local::environment
