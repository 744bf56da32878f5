// One non-blocking socket's connection on its loop, as both of the service's HTTP servers
// (the Invoke API's front and each environment's Runtime API) have it: what has come
// (Inbox) and what is to go (Outbox), sends from any thread, the events its loop watches
// for, one deadline, and the close. What the bytes mean is the protocol's, a subclass that
// says when it wants to read and what to do when the socket is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/loop/loop.hpp"

namespace local::loop {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kReading = EPOLLIN | EPOLLRDHUP;

  Connection(Loop& loop, int fd) : loop_(loop), out_(fd) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 protected:
  // On the loop, once: the loop watches the socket, for reading, from here on; false when
  // it cannot.
  [[nodiscard]] bool Watch();
  // Whether the protocol wants to read what comes next, now.
  [[nodiscard]] virtual bool Reading() const = 0;
  // On the loop: the socket is ready for `events`.
  virtual void Ready(std::uint32_t events) = 0;
  // On the loop: the deadline Arm set has passed.
  virtual void Expired() {}

  // From any thread: `bytes`, or `size` bytes of the file `fd` (which the outbox owns from
  // here), after what waits to go. False once the connection is shut or the peer gone.
  bool Send(std::string bytes);
  bool SendFile(int fd, std::uint64_t size);
  // From any thread: as much of `bytes` as goes at once, when nothing waits before it.
  std::size_t SendNow(std::string_view bytes) { return out_.SendNow(bytes); }
  [[nodiscard]] bool sending() const { return out_.waiting(); }

  // On the loop: the loop watches for what is wanted now: reading when Reading() says so,
  // and room while something waits to go.
  void Interest();
  // On the loop, when there is room: writes what waits, then watches as wanted; a peer
  // found gone sets eof_.
  Outbox::Flushed Flush();

  // On the loop: the wait under way ends at `at`, when Expired is called. A timer already
  // due before then stays, and sets the rest when it comes, so a kept-alive connection arms
  // one timer per limit rather than one per request. Disarm: nothing is waited for.
  void Arm(Clock::time_point at);
  void Disarm() { deadline_.reset(); }

  // On the loop: stops watching and closes the socket, with its timer; false when it was
  // closed already.
  bool Shut();
  [[nodiscard]] bool shut() const noexcept { return shut_; }

  Loop& loop_;
  Outbox out_;        // owns the descriptor
  Inbox in_;          // the loop's own
  bool eof_ = false;  // the loop's: the peer has ended its stream, or gone

 private:
  // What a send did: false once gone; when the first of what it sends waits, the loop is
  // to watch for room.
  bool Went(Outbox::Sent sent);
  void Due();  // the timer came

  std::uint32_t interest_ = kReading;  // the events its loop watches for
  bool shut_ = false;
  std::optional<std::uint64_t> timer_;
  Clock::time_point timer_at_{};               // when timer_ comes
  std::optional<Clock::time_point> deadline_;  // when the wait under way ends
};

}  // namespace local::loop
