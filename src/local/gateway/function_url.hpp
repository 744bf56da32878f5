// A function URL: an HTTPS endpoint of its own for a function or one of its aliases, as
// CreateFunctionUrlConfig or a template's FunctionUrlConfig makes it. Served locally at
// http://ID.lambda-url.REGION.localhost:PORT/ (names under localhost resolve to loopback,
// RFC 6761 section 6.3) and, for a client that cannot name a host, under
// http://HOST:PORT/lambda-url/ID/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/gateway/cors.hpp"

namespace local::gateway {

struct FunctionUrl {
  std::string id;  // 32 lower-case letters and digits, as Lambda's are
  std::string auth_type = "NONE";  // or AWS_IAM
  std::string invoke_mode = "BUFFERED";  // or RESPONSE_STREAM
  std::optional<Cors> cors;
  std::string creation_time, last_modified;  // ISO 8601
};

// The id of the URL of `arn` (the function's, or an alias's): the same on every start, so a
// URL a test or a browser holds stays good.
[[nodiscard]] std::string UrlIdOf(std::string_view arn);

// The URL as a caller is given it.
[[nodiscard]] std::string UrlOf(std::string_view id, std::string_view region, std::uint16_t port);

// The id a Host field names ("ID.lambda-url.REGION.localhost[:PORT]"); empty when it names none.
[[nodiscard]] std::string_view UrlIdInHost(std::string_view host);

inline constexpr std::string_view kUrlPathPrefix = "/lambda-url/";

}  // namespace local::gateway
