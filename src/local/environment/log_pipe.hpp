// A pipe an environment's processes write their output to, the function's or its
// extensions': read by one thread of the environment, line by line, until its writers
// have gone, or once the environment closes, until it is empty (a stray process that left
// the group may hold its write end). Each line goes to the environment's side with the
// invocation it belongs to, and the side is told after every read, so it learns that the
// pipe has drained instead of polling it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "local/environment/invocation.hpp"

namespace local::environment {

class LogPipe {
 public:
  // What the environment does with a pipe's output.
  class Side {
   public:
    // What a read took: its result and errno, as read(2) gives them, and whose lines they
    // are: the invocation in hand, with the pipe offset its lines begin at (none: past any).
    struct Taken {
      ssize_t n = -1;
      int error = 0;
      std::shared_ptr<Invocation> inv;
      std::uint64_t from = UINT64_MAX;
    };
    // Reads what `pipe` holds into `buf`, at most `size` bytes, under whatever lock makes
    // its count agree with what an invocation is told of the pipe when it is sent.
    [[nodiscard]] virtual Taken Take(LogPipe& pipe, char* buf, std::size_t size) = 0;
    // A whole line (or a piece of core::kLogLineMax bytes) of `pipe`'s; `request_id` is
    // the invocation's whose line it is, empty when it is the init's or a stray one.
    virtual void Line(LogPipe& pipe, std::string_view line, Invocation* inv, std::string_view request_id) = 0;
    // After each read and at the end: Drained may have become true.
    virtual void Read(LogPipe& pipe) = 0;
    // The environment has gone: what is left in the pipe is read, and no more is waited for.
    [[nodiscard]] virtual bool closing() const = 0;

   protected:
    ~Side() = default;
  };

  LogPipe() = default;
  ~LogPipe();
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  // Makes the pipe, holding `bytes` when the system allows (0: its default); the write end
  // for the processes, or -1 when it cannot be made.
  [[nodiscard]] int Open(std::size_t bytes);
  [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Reads until the end (see above), on the calling thread.
  void Run(Side& side);
  // Whether everything written to it so far has gone to the side.
  [[nodiscard]] bool Drained() const;
  // Bytes written and not yet read.
  [[nodiscard]] std::uint64_t Unread() const;

 private:
  int fd_ = -1;
  // Set before a read takes bytes out of the pipe and cleared once its lines have gone, so
  // Drained sees them either in the pipe or on their way.
  std::atomic<bool> reading_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace local::environment
