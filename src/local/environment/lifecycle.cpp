/*
 * Holds at most one invocation and moves it from claimed to delivered to ended to released.
 * Delivery happens either in AskNext, when the runtime asks after the claim, or in
 * DeliverToWaiting, when it was already waiting. An ending comes from the runtime through Answer
 * or from the service through End, and Release then frees the place for the next Claim.
 */
#include "local/environment/lifecycle.hpp"

#include <utility>

#include "local/core/words.hpp"

namespace local::environment {

bool Lifecycle::Claim(const std::shared_ptr<Invocation>& inv, Clock::time_point now) {
  if (dead_ || current_) return false;
  inv->claimed_at = now;
  current_ = inv;
  return true;
}

void Lifecycle::MarkDelivered(Invocation& inv, Clock::time_point now,
                              std::chrono::system_clock::time_point wall_now) const {
  inv.delivered = true;
  inv.delivered_at = now;
  // The deadline is in wall time while delivered_at is on the steady clock; a limit of 2.5 puts it
  // 2500 ms after wall_now.
  inv.deadline = wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(timeout_seconds_));
}

bool Lifecycle::DeliverToWaiting(Clock::time_point now, std::chrono::system_clock::time_point wall_now) {
  // End does not require delivery, so an invocation may be over before a runtime got it; it must
  // not be handed out then.
  if (!current_ || current_->delivered || current_->done()) return false;
  MarkDelivered(*current_, now, wall_now);
  return true;
}

bool Lifecycle::End(Ending ending, std::string body) {
  if (!current_ || current_->done()) return false;
  current_->ending = ending;
  current_->body = std::move(body);
  return true;
}

void Lifecycle::Release() {
  if (current_) last_id_ = current_->id;
  current_.reset();
}

Lifecycle::Next Lifecycle::AskNext(Clock::time_point now, std::chrono::system_clock::time_point wall_now,
                                   bool may_deliver) {
  if (!asked_) {
    asked_ = true;
    init_ms_ = std::chrono::duration<double, std::milli>(now - started_).count();
  }
  if (dead_) return Next::kGone;
  if (!may_deliver || !current_ || current_->delivered || current_->done()) return Next::kWait;
  MarkDelivered(*current_, now, wall_now);
  return Next::kDeliver;
}

std::expected<std::shared_ptr<Invocation>, Refusal> Lifecycle::Stream(const std::string& id) {
  // The remembered id counts only while nothing is held; otherwise the held invocation alone
  // decides.
  const bool answered_before = current_ ? current_->id == id && current_->done() : id == last_id_;
  if (answered_before) {
    return std::unexpected(Refusal{403, core::ErrorDocument("Invalid state transition: " + id + " was already answered",
                                                            "InvalidStateTransition")});
  }
  if (!current_ || current_->id != id || !current_->delivered) {
    return std::unexpected(Refusal{400, core::ErrorDocument("Invalid request ID: " + id, "InvalidRequestID")});
  }
  return current_;
}

std::expected<std::shared_ptr<Invocation>, Refusal> Lifecycle::Answer(const std::string& id, bool is_error,
                                                                      std::string body) {
  // Passing Stream means the invocation is held, delivered and not ended, so the writes below
  // cannot replace an earlier ending.
  if (auto refused = Stream(id); !refused) return refused;
  if (is_error && body.empty()) body = core::ErrorDocument("Unknown application error occurred", "Unhandled");
  current_->ending = is_error ? Ending::kFunctionError : Ending::kResponse;
  current_->body = std::move(body);
  return current_;
}

std::optional<double> Lifecycle::TakeInitDuration() {
  if (!asked_) return std::nullopt;
  // The exchange empties the value, so a second call gets none.
  return std::exchange(init_ms_, std::nullopt);
}

}  // namespace local::environment
