/*
 * Opens a TCP listening socket on a literal IP address and reports the port it really has. A
 * failure at any step leaves no descriptor open; on success the descriptor is the caller's to
 * close.
 */
#include "local/sources/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/address.hpp"

namespace local::sources {

std::expected<Listening, core::Error> ListenOn(const std::string& host, std::uint16_t port, std::string_view option) {
  const std::string name(option);
  const auto addr = http::LiteralAddress(host, port);
  if (!addr) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, name + " wants an IP address, not \"" + host + "\""});
  }
  Listening out;
  out.fd = socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (out.fd >= 0) setsockopt(out.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (out.fd < 0 || bind(out.fd, addr->get(), addr->length) != 0 || listen(out.fd, 128) != 0) {
    // The || chain stops at the first call that fails, so errno is still that call's. It is copied
    // before close() can overwrite it.
    const int err = errno;
    if (out.fd >= 0) close(out.fd);
    // Mostly another service of the same port: any free one will do.
    const std::string hint = err == EADDRINUSE ? " (another service has it: " + name + " " + host +
                                                     ":0 takes a free port, and the banner says which)"
                                               : "";
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot listen on " + host + ":" +
                                                                     std::to_string(port) + ": " +
                                                                     std::strerror(err) + hint});
  }
  // For port 0 the kernel chooses at bind, so the port is read back. Starting from a copy of addr
  // gives getsockname a valid buffer length.
  http::SocketAddress bound = *addr;
  getsockname(out.fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  out.port = bound.port();
  return out;
}

}  // namespace local::sources
