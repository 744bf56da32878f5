// Signature Version 4 (AWS's request signing, "AWS4-HMAC-SHA256" in an Authorization
// field), checked as Lambda checks a request to a function URL whose AuthType is AWS_IAM:
// the canonical request made again from what came, the string to sign, the key derived
// from the secret for the request's day, region and service, and the signature compared.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "local/gateway/cors.hpp"

namespace local::gateway {

struct Credentials {
  std::string access_key, secret_key;
  std::string session_token;  // when given, a request must carry the same
};

struct Signed {
  std::string_view method;
  std::string_view path;   // as the request line has it
  std::string_view query;  // after '?', as it came
  const Fields& headers;
  std::string_view body;
};

// Empty when the signature is good for `credentials`, `region` and `service` at `now`
// (within 15 minutes of its X-Amz-Date); otherwise why not, for the service's log.
[[nodiscard]] std::string CheckSignature(const Signed& request, const Credentials& credentials,
                                         std::string_view region, std::string_view service,
                                         std::chrono::system_clock::time_point now);

// The Authorization field for a request, as a client signs it: for the tests, and for
// checking that both sides make the same canonical request.
[[nodiscard]] std::string Sign(const Signed& request, const Credentials& credentials, std::string_view region,
                               std::string_view service, std::string_view amz_date);

}  // namespace local::gateway
