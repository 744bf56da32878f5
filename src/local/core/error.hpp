// How the local service's parts report failure: the kind, for callers that act on it, and
// a message for the person running it.
#pragma once

#include <cstdint>
#include <string>

namespace local::core {

enum class ErrorKind : std::uint8_t {
  kUsage,     // a command-line option
  kPackage,   // a deployment package that cannot be unpacked
  kEncoding,  // text that is not what it claims to be (Base64, JSON)
  kSystem,    // a system call failed
  kBusy,      // every environment is taken and the caller would not wait
  kStopping,  // the service is shutting down
  kHost,      // this machine lacks what the function needs (an emulator), and says what
};

struct Error {
  ErrorKind kind;
  std::string message;  // for the person running the service: paths and all
  int code = 0;         // the errno of a kSystem fault, which is all a caller is told of it

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace local::core
