// Event loops: a thread with an epoll set each, running the callbacks of the descriptors it
// watches, its timers and the tasks posted to it, one at a time. A small fixed set of them
// (Loops) serves every runtime's connection, however many environments there are.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace local::loop {

class Loop {
 public:
  using Task = std::function<void()>;
  // Called with the epoll events of the descriptor (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  using Ready = std::function<void(std::uint32_t events)>;

  Loop();   // starts its thread
  ~Loop();  // runs nothing more, and joins it
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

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

// A fixed set of loops, handed out in turn.
class Loops {
 public:
  // One loop per core, at most kMaxLoops, and at most `most` (0: no more bound).
  explicit Loops(int most = 0);
  [[nodiscard]] Loop& Pick();
  [[nodiscard]] std::size_t size() const noexcept { return loops_.size(); }

  static constexpr int kMaxLoops = 4;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace local::loop
