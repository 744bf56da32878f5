/*
 * Writes one log line to standard error: a local-time prefix, the message, and a newline when the
 * message lacks one, gathered into a single writev.
 */
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "http/socket.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  char newline = '\n';
  iovec iov[3] = {{prefix, n}, {const_cast<char*>(message.data()), message.size()}, {&newline, 1}};
  int count = message.ends_with('\n') ? 2 : 3;
  iovec* next = iov;
  // One write for the line where the system allows, so lines never interleave.
  while (count > 0) {
    const ssize_t w = writev(STDERR_FILENO, next, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write the loop goes round with only the bytes past the first w.
    http::Advance(next, count, static_cast<std::size_t>(w));
  }
}

}  // namespace runtime
