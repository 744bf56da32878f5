/*
 * Finds the row of the route table that fits a request, decides whether the name in its path means
 * a given function and version, and words the 404 when it does not. FindRoute hands back names
 * still percent-encoded while NamedVersion compares plain text, so they must be decoded in
 * between. The not-found helpers that take a call go through InvokeNotFound, which rebuilds the
 * ARN that was asked for.
 */
#include "local/api/routes.hpp"

#include "local/api/functions.hpp"
#include "local/core/path_pattern.hpp"

namespace local::api {

// Rows are tried in order, and the first that fits both path and method wins. The Match points
// into `routes`, so the table must outlive it.
std::expected<Match, int> FindRoute(std::span<const Route> routes, std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  bool path_known = false;
  for (const Route& route : routes) {
    core::PathMatch fit;
    if (!core::FitsPattern(route.pattern, path, fit)) continue;
    if (route.method == method) return Match{&route, std::string(fit["name"]), std::string(fit["alias"])};
    // Not an answer yet: a later row may have the same path with the wanted method.
    path_known = true;
  }
  return std::unexpected(path_known ? 405 : 404);
}

std::optional<std::string> NamedVersion(const core::FunctionIdentity& function, std::string name,
                                        std::string_view qualifier, std::string_view serves) {
  // The function's ARN without its name, and that without "arn:aws:lambda:REGION:".
  const std::string_view full_prefix =
      std::string_view(function.arn).substr(0, function.arn.size() - function.name.size());
  // The search starts past ":lambda:", at the region, and cuts after the region's colon:
  // "arn:aws:lambda:us-east-1:123456789012:function:f" gives "123456789012:function:". Both
  // prefixes rely on the ARN ending in the function's name.
  const std::string_view partial_prefix =
      full_prefix.substr(full_prefix.find(':', full_prefix.find(":lambda:") + 8) + 1);
  if (name.starts_with(full_prefix)) {
    name.erase(0, full_prefix.size());
  } else if (name.starts_with(partial_prefix)) {
    name.erase(0, partial_prefix.size());
  }
  std::string version(qualifier);
  if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
    // A qualifier in the name must not be empty, and must agree with the parameter.
    if (colon + 1 == name.size()) return std::nullopt;
    if (!version.empty() && version != name.substr(colon + 1)) return std::nullopt;
    version = name.substr(colon + 1);
    name.erase(colon);
  }
  if (name != function.name) return std::nullopt;
  // With `serves` "3", an unqualified name is refused. With "$LATEST" it passes, and the empty
  // string returned still counts as a match.
  if (serves == "$LATEST" ? !(version.empty() || version == "$LATEST") : version != serves) return std::nullopt;
  return version;
}

bool NamesFunction(const core::FunctionIdentity& function, std::string name, std::string_view qualifier,
                   std::string_view serves) {
  return NamedVersion(function, std::move(name), qualifier, serves).has_value();
}

Outcome InvokeNotFound(std::string_view prefix, std::string_view name, std::string_view qualifier) {
  // Named as it was asked for: a full ARN as it came, a name within this account.
  std::string asked(name);
  if (!name.starts_with("arn:")) {
    // "arn:aws:lambda:REGION:" before a partial ARN, the whole prefix before a name.
    const std::string_view region_prefix =
        prefix.substr(0, prefix.find(':', std::string_view("arn:aws:lambda:").size()) + 1);
    asked = (name.find(":function:") != std::string_view::npos ? std::string(region_prefix) : std::string(prefix)) +
            std::string(name);
  }
  if (!qualifier.empty()) asked.append(":").append(qualifier);
  return FunctionNotFound(asked);
}

Outcome FunctionNotFound(std::string_view name) {
  return ServiceError(404, "ResourceNotFoundException", "Function not found: " + std::string(name));
}

Outcome FunctionNotFound(const core::FunctionIdentity& function, const Call& call) {
  return InvokeNotFound(std::string_view(function.arn).substr(0, function.arn.size() - function.name.size()), call.name,
                        call.qualifier);
}

Outcome FunctionNotFound(const Functions& functions, const Call& call) {
  return InvokeNotFound(functions.arn_prefix(), call.name, call.qualifier);
}

}  // namespace local::api
