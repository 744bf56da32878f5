#include "local/environment/log_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "local/core/limits.hpp"

namespace local::environment {

LogPipe::~LogPipe() {
  if (fd_ >= 0) close(fd_);
}

int LogPipe::Open(std::size_t bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fd_ = fds[0];
  // Room for a long line in a few rounds rather than one per 64 KiB, each a wake-up of the
  // writer and of the reader; best effort, since the system may cap a pipe lower.
  if (bytes > 0) (void)fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(bytes));
  return fds[1];
}

void LogPipe::Run(Side& side) {
  std::string pending;
  std::uint64_t seen = 0;  // bytes read from the pipe, pending's last included
  // A pipe's worth at a time, left unwritten until read into: a quiet function's pages
  // are never touched.
  const std::unique_ptr<char[]> buf(new char[core::kLogPipeBytes]);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready == 0) {
      if (side.closing()) break;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    reading_ = true;
    const Side::Taken taken = side.Take(*this, buf.get(), core::kLogPipeBytes);
    if (taken.n < 0 && taken.error == EINTR) {
      reading_ = false;
      continue;
    }
    if (taken.n <= 0) break;
    const std::uint64_t pending_at = seen - pending.size();  // the pipe offset of pending's first byte
    seen += static_cast<std::uint64_t>(taken.n);
    pending.append(buf.get(), static_cast<std::size_t>(taken.n));
    const auto request = [&](std::size_t at) {
      return taken.inv && pending_at + at >= taken.from ? std::string_view(taken.inv->id) : std::string_view();
    };
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      side.Line(*this, std::string_view(pending).substr(start, nl - start), taken.inv.get(), request(start));
    }
    pending.erase(0, start);
    if (pending.size() >= core::kLogLineMax) {
      side.Line(*this, pending, taken.inv.get(), request(0));
      pending.clear();
    }
    reading_ = false;
    side.Read(*this);
  }
  if (!pending.empty()) side.Line(*this, pending, nullptr, "");
  ended_ = true;
  reading_ = false;
  side.Read(*this);
}

bool LogPipe::Drained() const {
  if (fd_ < 0 || ended_.load()) return true;
  return Unread() == 0 && !reading_.load();
}

std::uint64_t LogPipe::Unread() const {
  int unread = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &unread) != 0) unread = 0;
  return static_cast<std::uint64_t>(unread);
}

}  // namespace local::environment
