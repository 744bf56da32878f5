// Helpers the parts of the HTTP library share. Not for use outside src/http.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::internal {

inline std::unexpected<Error> Fault(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

inline std::string ErrnoText(int err) { return std::strerror(err); }

// RFC 9110 section 5.6.2.
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace http::internal
