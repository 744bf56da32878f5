// A listening socket on an address the options give, for every source that listens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::sources {

struct Listening {
  int fd = -1;
  std::uint16_t port = 0;  // the one bound: a free one for port 0
};

// kUsage for a host that is no IP address, kSystem (with a hint for an address in use)
// when the socket cannot be had; `option` names where the address came from.
[[nodiscard]] std::expected<Listening, core::Error> ListenOn(const std::string& host, std::uint16_t port,
                                                             std::string_view option);

}  // namespace local::sources
