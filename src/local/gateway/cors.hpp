// Cross-origin calls as API Gateway and function URLs answer them (the Fetch standard's
// CORS protocol): a preflight OPTIONS answered by the front itself, and the allowing
// headers added to every answer to a caller from an allowed origin. With a configuration,
// what the function says of CORS is replaced by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local::gateway {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Cors {
  std::vector<std::string> allow_origins, allow_methods, allow_headers, expose_headers;
  bool allow_credentials = false;
  std::optional<int> max_age;
};

// Whether a request is a preflight: OPTIONS with Origin and Access-Control-Request-Method.
[[nodiscard]] bool IsPreflight(std::string_view method, const Fields& request);

// The fields of a preflight's answer (204); none when the origin, the method or a header
// it asks for is not allowed, and the answer then carries no CORS fields at all, so the
// caller's browser refuses the call.
[[nodiscard]] Fields PreflightFields(const Cors& cors, const Fields& request);

// To an answer for a caller from an allowed origin: Access-Control-Allow-Origin (and
// -Credentials, -Expose-Headers), in place of those the function set.
void AddAnswerFields(const Cors& cors, const Fields& request, Fields& answer);

}  // namespace local::gateway
