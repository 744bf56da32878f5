#include "http/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "http/internal.hpp"

namespace http {

using internal::Fault;
using internal::IsTokenChar;

std::expected<Endpoint, Error> ParseAuthority(std::string_view authority) {
  Endpoint e;
  e.authority = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // A colon must follow the bracket: "[::1]:9001" gives host ::1 and port text 9001, while
    // "[::1]" alone is refused.
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") {
      return Fault(ErrorKind::kAddress, "invalid address \"" + e.authority + "\": want [IPv6]:port");
    }
    e.host = std::string(authority.substr(1, close - 1));
    port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      return Fault(ErrorKind::kAddress, "invalid address \"" + e.authority + "\": want host:port");
    }
    e.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so it must have reached the end of the text: "80x"
  // fails here, as do an empty port, 0 and 65536. The range check also keeps the narrowing below
  // lossless.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Fault(ErrorKind::kAddress, "invalid port in \"" + e.authority + "\"");
  }
  e.port = static_cast<std::uint16_t>(value);
  // Whatever reaches a request line or a Host header must not be able to break it.
  const bool host_ok = !e.host.empty() && std::all_of(e.host.begin(), e.host.end(),
                                                      [](char c) { return IsTokenChar(c) || c == ':' || c == '%'; });
  if (!host_ok) return Fault(ErrorKind::kAddress, "invalid host in \"" + e.authority + "\"");
  return e;
}

std::uint16_t SocketAddress::port() const noexcept {
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  // Any family but IPv6 is read as IPv4; an empty address is all zero and so gives port 0.
  return ntohs(family() == AF_INET6 ? v6->sin6_port : v4->sin_port);
}

std::string Authority(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::string SocketAddress::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = family() == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr)
                    : family() == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr)
                        : nullptr;
  if (raw == nullptr || inet_ntop(family(), raw, text, sizeof text) == nullptr) return {};
  return text;
}

SocketAddress SocketAddress::PeerOf(int fd) noexcept {
  SocketAddress peer;
  peer.length = sizeof peer.storage;
  // A fresh value is returned on failure, since peer.length is already set and would not read as
  // empty.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) return {};
  return peer;
}

std::expected<SocketAddress, Error> LiteralAddress(const std::string& host, std::uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  } else {
    return Fault(ErrorKind::kAddress, "\"" + host + "\" is not an IP address");
  }
  return a;
}

std::optional<std::string> HostsAddress(std::string_view hosts, std::string_view name) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!hosts.empty()) {
    // A last line without a newline ends at the size, and the min below then leaves hosts empty,
    // which ends the loop.
    const std::size_t end = std::min(hosts.find('\n'), hosts.size());
    std::string_view line = hosts.substr(0, end);
    hosts.remove_prefix(std::min(end + 1, hosts.size()));
    line = line.substr(0, line.find('#'));
    std::string_view address;
    for (bool first = true;; first = false) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t n = 0;
      while (n < line.size() && !blank(line[n])) ++n;
      const std::string_view field = line.substr(0, n);
      line.remove_prefix(n);
      if (first) {
        address = field;
      } else if (EqualsIgnoreCase(field, name)) {
        return std::string(address);
      }
    }
  }
  return std::nullopt;
}

std::expected<SocketAddress, Error> Resolve(const Endpoint& endpoint) {
  if (auto literal = LiteralAddress(endpoint.host, endpoint.port)) return literal;
  // At most 1 MiB of it: a hosts file is a few lines.
  std::string hosts;
  if (std::FILE* f = std::fopen("/etc/hosts", "re")) {
    char chunk[4096];
    // The size is tested before each read, and 1 MiB is a whole number of chunks, so no append
    // passes the limit.
    for (std::size_t n; hosts.size() < (1u << 20) && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
      hosts.append(chunk, n);
    }
    std::fclose(f);
  }
  if (const auto address = HostsAddress(hosts, endpoint.host)) {
    // An entry whose address is not a literal ends in the error below; later lines are not tried.
    if (auto found = LiteralAddress(*address, endpoint.port)) return found;
  }
  return Fault(ErrorKind::kAddress, "cannot look up \"" + endpoint.host +
                                        "\": give an IP address, localhost or a name in /etc/hosts (there is no DNS "
                                        "lookup in a static executable)");
}

}  // namespace http
