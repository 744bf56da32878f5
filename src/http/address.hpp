// Where a peer is, from "host:port", and its socket address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "echo_lambda/http/message.hpp"

namespace http {

// Where the peer is: from "host:port", with the host an IPv4 address, a bracketed IPv6
// address, "localhost", or a name that /etc/hosts gives an address.
struct Endpoint {
  std::string authority;  // as given, for the Host header and messages
  std::string host;       // without brackets
  std::uint16_t port = 0;
};

[[nodiscard]] std::expected<Endpoint, Error> ParseAuthority(std::string_view authority);
// "host:port", an IPv6 host in brackets (RFC 3986 section 3.2.2): what ParseAuthority reads.
[[nodiscard]] std::string Authority(std::string_view host, std::uint16_t port);

// A socket address for a literal IPv4 or IPv6 host (or "localhost"), without the resolver:
// a static executable cannot count on the system's name-service libraries.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  [[nodiscard]] const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  [[nodiscard]] int family() const noexcept { return storage.ss_family; }
  [[nodiscard]] std::uint16_t port() const noexcept;
  // The address as text, "127.0.0.1" or "::1"; empty when it is of neither family.
  [[nodiscard]] std::string host() const;
  // The peer of a connected socket; an empty address when there is none.
  [[nodiscard]] static SocketAddress PeerOf(int fd) noexcept;
};
[[nodiscard]] std::expected<SocketAddress, Error> LiteralAddress(const std::string& host, std::uint16_t port);
// The address a hosts file (hosts(5): an address, then its names, '#' to the end of a line
// a comment) gives `name`, compared case-insensitively; the first line that names it wins.
[[nodiscard]] std::optional<std::string> HostsAddress(std::string_view hosts, std::string_view name);
// Literal addresses as above, other names from /etc/hosts. There is no DNS: a static
// executable cannot count on the system's name-service libraries, and a Runtime API is
// always named by an address. Any other name is a kAddress error saying so.
[[nodiscard]] std::expected<SocketAddress, Error> Resolve(const Endpoint& endpoint);

}  // namespace http
