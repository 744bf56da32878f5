// The invocation state machine of one environment, as the service and the Runtime API
// drive it: which invocation the environment holds, whether its runtime has been given it,
// and what each request of the runtime gets. No process, socket, thread or lock: the
// environment keeps one under its own lock and does what the answers say.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "local/environment/invocation.hpp"

namespace local::environment {

// A runtime's request refused: the status and the error document it gets.
struct Refusal {
  int status;
  std::string body;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

class Lifecycle {
 public:
  // Started at `started`; each invocation may run `timeout_seconds` once delivered.
  Lifecycle(Clock::time_point started, double timeout_seconds) : started_(started), timeout_seconds_(timeout_seconds) {}

  // ---- The service's side

  // Takes `inv` when alive and holding none; notes when.
  [[nodiscard]] bool Claim(const std::shared_ptr<Invocation>& inv, Clock::time_point now);
  [[nodiscard]] bool idle() const noexcept { return !dead_ && !current_; }
  [[nodiscard]] bool dead() const noexcept { return dead_; }
  // Takes no more invocations: killed, timed out, its init failed or its process gone.
  void Die() noexcept { dead_ = true; }
  [[nodiscard]] const std::shared_ptr<Invocation>& current() const noexcept { return current_; }
  // Gives the held invocation to a runtime that waits for one: false when there is none,
  // or the runtime has it already.
  [[nodiscard]] bool DeliverToWaiting(Clock::time_point now, std::chrono::system_clock::time_point wall_now);
  // Ends the held invocation with `ending` and `body`: false when there is none or it had
  // ended (a first ending is never replaced).
  bool End(Ending ending, std::string body);
  // After the invocation's report: holds none, and remembers its id, whose answers are late.
  void Release();

  // ---- The runtime's side

  enum class Next : std::uint8_t { kDeliver, kWait, kGone };
  // A next-invocation request. The first one ends the init. kDeliver: the held invocation
  // is the answer, and is now delivered; kWait: the request waits for one, as it does while
  // the environment may not deliver yet (its extensions' init is not over).
  [[nodiscard]] Next AskNext(Clock::time_point now, std::chrono::system_clock::time_point wall_now,
                             bool may_deliver = true);
  // A response (or, `is_error`, an error report) for request `id`: the invocation it ends,
  // or why it is refused (Lambda's codes and error types).
  [[nodiscard]] std::expected<std::shared_ptr<Invocation>, Refusal> Answer(const std::string& id, bool is_error,
                                                                           std::string body);
  // A response that comes as a stream, for request `id`: the invocation it is for, which it
  // ends once its last piece has come (Answer), or why it is refused, as Answer refuses.
  [[nodiscard]] std::expected<std::shared_ptr<Invocation>, Refusal> Stream(const std::string& id);
  [[nodiscard]] bool asked() const noexcept { return asked_; }
  // The init's duration, once, after the first next-invocation request.
  [[nodiscard]] std::optional<double> TakeInitDuration();

 private:
  void MarkDelivered(Invocation& inv, Clock::time_point now, std::chrono::system_clock::time_point wall_now) const;

  const Clock::time_point started_;
  const double timeout_seconds_;
  bool dead_ = false;
  bool asked_ = false;
  std::optional<double> init_ms_;
  std::shared_ptr<Invocation> current_;
  std::string last_id_;  // of the invocation before, whose answers have been taken
};

}  // namespace local::environment
