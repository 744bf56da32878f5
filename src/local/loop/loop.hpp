// Event loops: a thread with an epoll set each, running the callbacks of the descriptors it
// watches, its timers and the tasks posted to it, one at a time. A small fixed set of them
// (Loops) serves every runtime's connection, however many environments there are.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace local::loop {

class Loop {
 public:
  using Task = std::function<void()>;
  // Called with the epoll events of the descriptor (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  using Ready = std::function<void(std::uint32_t events)>;

  Loop();   // starts its thread
  ~Loop();  // End, then Release
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs nothing more, and joins its thread. Once.
  void End();
  // After End, on the thread that ends it: lets go of every callback, timer and task, and
  // of what they hold, which may end more (an environment and its connections).
  void Release();

  // On the loop's own thread only. Watches are level-triggered; after Forget, `ready` is
  // not called again for that descriptor, even for events gathered with it.
  [[nodiscard]] bool Watch(int fd, std::uint32_t events, Ready ready);
  void Change(int fd, std::uint32_t events);
  void Forget(int fd);
  // Runs `task` once `delay` has passed; the id cancels it.
  std::uint64_t After(std::chrono::milliseconds delay, Task task);
  void Cancel(std::uint64_t id);

  // From any thread: runs `task` on the loop's thread, soon; from the loop's own, once the
  // callback that posts it has returned.
  void Post(Task task);
  [[nodiscard]] bool here() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a non-blocking socket has yet to send. Any thread may send: what the socket takes at
// once goes at once, and the rest waits here for the socket's loop, which writes it when
// the socket has room (Flush). Owns the descriptor.
class Outbox {
 public:
  explicit Outbox(int fd) noexcept : fd_(fd) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  enum class Sent : std::uint8_t {
    kWhole,       // all of it went
    kWaits,       // some of it waits, behind what waited already
    kFirstWaits,  // some of it waits, and nothing did before: the loop is to watch for room
    kGone,        // shut, or the peer has gone
  };
  [[nodiscard]] Sent Send(std::string bytes);
  // Sends `size` bytes of the regular file `fd` from its current offset, after what waits
  // to go; the outbox owns `fd` from here. The file is read as the socket takes it, a piece
  // at a time, and never held in memory; what is sent after it waits for it.
  [[nodiscard]] Sent SendFile(int fd, std::uint64_t size);
  // As much of `bytes` as goes at once, when nothing waits before it: the bytes sent.
  [[nodiscard]] std::size_t SendNow(std::string_view bytes);
  [[nodiscard]] bool waiting() const;

  enum class Flushed : std::uint8_t { kEmpty, kMore, kGone };
  // On the loop, when the socket has room: kEmpty once nothing waits any more.
  [[nodiscard]] Flushed Flush();
  // Closes the descriptor, `before` being called with it first, under the outbox's lock,
  // so no send can meet a number the system has given to another. Later sends are kGone.
  void Shut(const std::function<void(int fd)>& before);
  // The descriptor, for its loop to read; -1 once shut.
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  // A file being sent, and what was sent after it.
  struct Spool {
    int fd;
    std::uint64_t left;
    std::string after;
  };
  // Writes what waits, files included, until the socket takes no more; under mu_.
  Flushed FlushLocked();

  mutable std::mutex mu_;
  int fd_;
  std::string out_;
  std::deque<Spool> spools_;  // after out_, in order
  bool shut_ = false;
};

// What a non-blocking socket has received and its reader has not yet used; on the
// socket's loop only.
class Inbox {
 public:
  enum class Read : std::uint8_t {
    kDrained,  // the socket has nothing more for now
    kFull,     // `most` bytes wait unused; the rest stays in the socket
    kEnd,      // the peer ended the stream, or reset it
  };
  // Reads what has come, while fewer than `most` bytes wait unused.
  [[nodiscard]] Read ReadFrom(int fd, std::size_t most);
  [[nodiscard]] std::string_view pending() const noexcept { return std::string_view(in_).substr(start_); }
  // `n` bytes of pending() used.
  void Consume(std::size_t n);
  // Gives the storage back when nothing is pending and it holds more than `keep` bytes: an
  // idle connection holds no buffer, or no more than one of its usual requests takes.
  void Release(std::size_t keep = 0);

 private:
  std::string in_;
  std::size_t start_ = 0;
};

// A listening socket watched by a loop: each connection it accepts (non-blocking, closed on
// exec) goes to `take`, on the loop. When the process is out of descriptors it stops
// watching rather than be woken again and again by what it cannot take, says so through
// `exhausted` once for a spell of shortage (one that a quiet minute ends), and looks again
// at Resume or after a second.
class Acceptor {
 public:
  using Take = std::function<void(int fd)>;
  using Exhausted = std::function<void()>;
  Acceptor(Loop& loop, int listen_fd, Take take, Exhausted exhausted = nullptr);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // On the loop: accepts from now on, until Stop.
  [[nodiscard]] bool Start();
  void Stop();
  // From any thread: a descriptor has been closed, so a paused acceptor tries again.
  void Resume();

  static constexpr auto kRetry = std::chrono::seconds(1);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A fixed set of loops, handed out in turn.
class Loops {
 public:
  // One loop per core, at most kMaxLoops, and at most `most` (0: no more bound).
  explicit Loops(int most = 0);
  // Ends every loop, then lets go of what they hold, while the set is whole: what goes
  // last may leave its loop here.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  [[nodiscard]] Loop& Pick();
  // A loop for what lives on one until Leave (an environment's Runtime API): one of those
  // that hold fewest, the calling thread's own among them. Spread evenly, each loop serves
  // as many runtimes as callers, and a caller mostly finds an idle runtime on its own loop.
  [[nodiscard]] Loop& Settle();
  void Leave(Loop& loop);
  [[nodiscard]] std::size_t size() const noexcept { return loops_.size(); }
  [[nodiscard]] Loop& at(std::size_t i) const { return *loops_.at(i); }

  static constexpr int kMaxLoops = 8;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::mutex settled_mu_;
  std::vector<int> settled_;  // by loop: what Settle placed there and has not left
};

}  // namespace local::loop
