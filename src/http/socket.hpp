// The one place socket calls are made. Tests swap the table to make calls fail, write
// short or reset; read and write retry EINTR, close never does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <expected>

namespace http {

struct SocketOps {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const sockaddr* addr, socklen_t len);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags);
  ssize_t (*recv)(int fd, void* buf, std::size_t len, int flags);
  int (*close)(int fd);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
};

// The system's calls.
extern const SocketOps kSystemSocketOps;

// The table in use; a test may point it elsewhere and back.
extern const SocketOps* g_socket_ops;

// A system call that failed, with its errno.
struct SystemError {
  int code;

  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// Writes every byte of the buffers, retrying EINTR and short writes; never raises SIGPIPE.
[[nodiscard]] std::expected<void, SystemError> SendAll(int fd, iovec* iov, int count);

// Writes what goes without waiting, retrying EINTR and short writes: the bytes written.
[[nodiscard]] std::expected<std::size_t, SystemError> SendNow(int fd, iovec* iov, int count);

// One read of at most `len` bytes, retrying EINTR: the bytes read, 0 at the end of the stream.
// With `timeout_ms` from 0, what has arrived is read at once, and only an empty socket is
// waited on, that long at most (ETIMEDOUT after), so a read that finds bytes costs no poll.
[[nodiscard]] std::expected<std::size_t, SystemError> Receive(int fd, void* buf, std::size_t len, int timeout_ms = -1);

void Close(int fd);

// Waits up to `timeout_ms` for `fd` to have bytes to read (or its end), retrying EINTR with
// the time left. True when it does, false when the time ran out or poll failed.
[[nodiscard]] bool WaitReadable(int fd, int timeout_ms);

// Moves past the first `written` bytes of the buffers, after a short gathered write.
void Advance(iovec*& iov, int& count, std::size_t written) noexcept;

}  // namespace http
