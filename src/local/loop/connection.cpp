/*
 * Joins one socket's outbox to its loop: the events watched for, the one deadline and the close. A
 * send may come from any thread and touches only the outbox; off the loop's thread, the change of
 * interest it needs is posted to the loop. The callback that Watch hands over holds the
 * connection, which must therefore be owned by a shared_ptr, until Shut has the loop forget it.
 */
#include "local/loop/connection.hpp"

#include <algorithm>

namespace local::loop {

bool Connection::Watch() {
  return loop_.Watch(out_.fd(), kReading, [self = shared_from_this()](std::uint32_t events) { self->Ready(events); });
}

bool Connection::Send(std::string bytes) { return Went(out_.Send(std::move(bytes))); }

bool Connection::SendFile(int fd, std::uint64_t size) { return Went(out_.SendFile(fd, size)); }

bool Connection::Went(Outbox::Sent sent) {
  switch (sent) {
    case Outbox::Sent::kWhole:
    case Outbox::Sent::kWaits:
      return true;
    case Outbox::Sent::kFirstWaits:
      // The loop is to watch for room, from its own thread.
      if (loop_.here()) {
        Interest();
      } else {
        loop_.Post([self = shared_from_this()] { self->Interest(); });
      }
      return true;
    case Outbox::Sent::kGone:
      return false;
  }
  return false;
}

void Connection::Interest() {
  if (shut_) return;
  std::uint32_t events = Reading() ? kReading : 0;
  if (out_.waiting()) events |= EPOLLOUT;
  if (events == interest_) return;
  interest_ = events;
  loop_.Change(out_.fd(), events);
}

Outbox::Flushed Connection::Flush() {
  const Outbox::Flushed flushed = out_.Flush();
  if (flushed == Outbox::Flushed::kGone) eof_ = true;
  if (flushed != Outbox::Flushed::kMore) Interest();
  return flushed;
}

void Connection::Arm(Clock::time_point at) {
  deadline_ = at;
  // A timer that comes sooner is kept: armed for 5 s and then for 9 s, it comes at 5, and Due sets
  // the other 4.
  if (timer_ && timer_at_ <= at) return;
  if (timer_) loop_.Cancel(*timer_);
  const auto delay =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()), std::chrono::milliseconds(0));
  timer_at_ = Clock::now() + delay;
  timer_ = loop_.After(delay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->Due();
  });
}

void Connection::Due() {
  timer_.reset();
  if (!deadline_ || shut_) return;
  if (Clock::now() < *deadline_) return Arm(*deadline_);
  deadline_.reset();
  Expired();
}

bool Connection::Shut() {
  if (shut_) return false;
  shut_ = true;
  if (timer_) loop_.Cancel(*timer_);
  timer_.reset();
  // The loop forgets the descriptor before it is closed, since its number may be reused at once
  // for another socket.
  out_.Shut([this](int fd) { loop_.Forget(fd); });
  return true;
}

}  // namespace local::loop
