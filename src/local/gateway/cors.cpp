/*
 * Works out which Access-Control fields a request is answered with under a Cors configuration.
 * IsPreflight must hold before PreflightFields is called, which checks the origin, the method and
 * the asked headers in turn and gives either the full set of fields or none. An ordinary answer
 * goes through AddAnswerFields, which edits its field list in place. Both settle the origin
 * through AllowedOrigin, so they agree on who is allowed.
 */
#include "local/gateway/cors.hpp"

#include <algorithm>

#include "http/message.hpp"

namespace local::gateway {
namespace {

bool HasStar(const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
}

// A * entry matches any value, and an empty list matches nothing. With `fold` case is ignored, as
// header names need; origins and methods are compared exactly.
bool Listed(const std::vector<std::string>& allowed, std::string_view value, bool fold) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    return a == "*" || (fold ? http::EqualsIgnoreCase(a, value) : a == value);
  });
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out.append(out.empty() ? "" : ",").append(item);
  return out;
}

// The Access-Control-Allow-Origin an allowed origin is answered: itself, or * when every
// origin is allowed and credentials are not (a browser refuses * with credentials).
std::optional<std::string> AllowedOrigin(const Cors& cors, const Fields& request) {
  const auto origin = http::FindField(request, "Origin");
  if (!origin || !Listed(cors.allow_origins, *origin, false)) return std::nullopt;
  return HasStar(cors.allow_origins) && !cors.allow_credentials ? std::string("*") : std::string(*origin);
}

bool IsCorsField(std::string_view name) {
  // Both 13s are the length of the literal and must change with it. A name of exactly 13
  // characters does not match.
  return name.size() > 13 && http::EqualsIgnoreCase(name.substr(0, 13), "Access-Contro");
}

}  // namespace

bool IsPreflight(std::string_view method, const Fields& request) {
  return method == "OPTIONS" && http::FindField(request, "Origin") && http::FindField(request, "Access-Control-Request-Method");
}

Fields PreflightFields(const Cors& cors, const Fields& request) {
  auto origin = AllowedOrigin(cors, request);
  if (!origin) return {};
  // Dereferenced without a test, which holds only for a request that IsPreflight accepted.
  const std::string_view method = *http::FindField(request, "Access-Control-Request-Method");
  if (!Listed(cors.allow_methods, method, false)) return {};
  const std::string_view asked = http::FindField(request, "Access-Control-Request-Headers").value_or("");
  // With "X-A, x-b" the first round checks "X-A" and moves to 4; the second trims and checks "x-b"
  // and moves to 9, past the size of 8, which ends the loop. Empty items are passed over.
  for (std::size_t at = 0; at < asked.size();) {
    const std::size_t comma = std::min(asked.find(',', at), asked.size());
    std::string_view header = asked.substr(at, comma - at);
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    if (!header.empty() && !Listed(cors.allow_headers, header, true)) return {};
    at = comma + 1;
  }
  Fields out;
  out.emplace_back("Access-Control-Allow-Origin", std::move(*origin));
  out.emplace_back("Access-Control-Allow-Methods", Joined(cors.allow_methods));
  if (!cors.allow_headers.empty()) {
    // A * answered with the very headers asked for, which a browser takes with credentials too.
    out.emplace_back("Access-Control-Allow-Headers", HasStar(cors.allow_headers) && !asked.empty() ? std::string(asked) : Joined(cors.allow_headers));
  }
  if (cors.allow_credentials) out.emplace_back("Access-Control-Allow-Credentials", "true");
  // Tests presence and not the number, so a max_age of 0 is still sent.
  if (cors.max_age) out.emplace_back("Access-Control-Max-Age", std::to_string(*cors.max_age));
  return out;
}

void AddAnswerFields(const Cors& cors, const Fields& request, Fields& answer) {
  // Done before the origin is looked at, so that a caller from an origin not allowed does not get
  // the function's own CORS fields either.
  std::erase_if(answer, [](const auto& field) { return IsCorsField(field.first); });
  auto origin = AllowedOrigin(cors, request);
  if (!origin) return;
  answer.emplace_back("Access-Control-Allow-Origin", std::move(*origin));
  if (cors.allow_credentials) answer.emplace_back("Access-Control-Allow-Credentials", "true");
  if (!cors.expose_headers.empty()) answer.emplace_back("Access-Control-Expose-Headers", Joined(cors.expose_headers));
}

}  // namespace local::gateway
