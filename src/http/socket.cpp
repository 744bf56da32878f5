/*
 * Makes socket calls through the table at g_socket_ops and turns failures into SystemError values.
 * Both senders share one loop, which uses Advance to step past what each call wrote. Receive with
 * a timeout tries a read that does not wait, then WaitReadable, then a plain read.
 */
#include "http/socket.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace http {

// Filled by position, so the order must match the fields of SocketOps.
const SocketOps kSystemSocketOps{::socket, ::connect, ::setsockopt, ::sendmsg, ::recv, ::close, ::poll};
const SocketOps* g_socket_ops = &kSystemSocketOps;

namespace {

// Writes the buffers with `flags` added to MSG_NOSIGNAL, retrying EINTR and short writes,
// until all is written or, with MSG_DONTWAIT, the socket would block: the bytes written.
std::expected<std::size_t, SystemError> Send(int fd, iovec* iov, int count, int flags) {
  std::size_t sent = 0;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    const ssize_t n = g_socket_ops->sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without MSG_DONTWAIT, would-block is returned as an error like the others.
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return std::unexpected(SystemError{errno});
    }
    sent += static_cast<std::size_t>(n);
    // This moves the local iov and count but edits the caller's array: an entry sent in part is
    // already shortened when Send returns.
    Advance(iov, count, static_cast<std::size_t>(n));
  }
  return sent;
}

}  // namespace

std::expected<void, SystemError> SendAll(int fd, iovec* iov, int count) {
  if (auto sent = Send(fd, iov, count, 0); !sent) return std::unexpected(sent.error());
  return {};
}

std::expected<std::size_t, SystemError> SendNow(int fd, iovec* iov, int count) {
  return Send(fd, iov, count, MSG_DONTWAIT);
}

void Advance(iovec*& iov, int& count, std::size_t written) noexcept {
  // Entries used up exactly, and empty ones, are skipped too. With buffers of 10 and 20 bytes and
  // 15 written, the second then starts 5 bytes in with 15 left.
  while (count > 0 && written >= iov->iov_len) {
    written -= iov->iov_len;
    ++iov, --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + written;
    iov->iov_len -= written;
  }
}

namespace {

std::expected<std::size_t, SystemError> ReceiveOnce(int fd, void* buf, std::size_t len, int flags) {
  for (;;) {
    const ssize_t n = g_socket_ops->recv(fd, buf, len, flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

}  // namespace

std::expected<std::size_t, SystemError> Receive(int fd, void* buf, std::size_t len, int timeout_ms) {
  if (timeout_ms >= 0) {
    const auto now = ReceiveOnce(fd, buf, len, MSG_DONTWAIT);
    if (now || (now.error().code != EAGAIN && now.error().code != EWOULDBLOCK)) return now;
    // A failed poll is also reported as ETIMEDOUT, since WaitReadable gives false for both.
    if (!WaitReadable(fd, timeout_ms)) return std::unexpected(SystemError{ETIMEDOUT});
  }
  return ReceiveOnce(fd, buf, len, 0);
}

// Not retried on EINTR: the descriptor is gone either way, and a retry could close one
// that another open has since been given.
void Close(int fd) { g_socket_ops->close(fd); }

bool WaitReadable(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so signals cannot stretch the wait: interrupted 30 ms into 100, it polls again for
  // about 70.
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // Clamped at zero because poll takes a negative timeout as no limit.
    const int n = g_socket_ops->poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace http
