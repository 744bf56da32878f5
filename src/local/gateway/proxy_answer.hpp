// A function's answer to a proxy event, made into the HTTP answer a front sends, as API
// Gateway and function URLs map it: statusCode, headers, multiValueHeaders (format 1.0),
// cookies (2.0), body and isBase64Encoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "local/gateway/cors.hpp"

namespace local::gateway {

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
};

enum class Format : unsigned char {
  kV1,  // an object with statusCode, or the answer is malformed
  kV2,  // also: JSON without statusCode is a 200 application/json body of the answer itself
};

// The answer, or why it is malformed (for the service's log).
[[nodiscard]] std::expected<Response, std::string> ResponseOf(std::string_view answer, Format format);

}  // namespace local::gateway
