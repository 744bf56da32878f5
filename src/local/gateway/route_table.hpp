// The routes of one API and the choice among them, as API Gateway makes it: a route is a
// method (or ANY) and a path of segments, each literal, a parameter in braces ("{id}",
// one segment that is not empty) or, last, a greedy one ("{proxy+}", one segment or
// more); of the routes a request fits, the one whose segments are most literal from the
// left wins, then the one naming its method over ANY, and an HTTP API's $default route
// takes what no other fits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local::gateway {

struct Route {
  std::string method;  // upper case, or ANY; empty for $default
  std::string path;    // "/items/{id}"; "$default" for that route
};

struct Match {
  std::size_t route = 0;  // its place in the table
  // Each parameter's name and what the path has there, percent-decoded.
  std::vector<std::pair<std::string, std::string>> parameters;
};

class RouteTable {
 public:
  RouteTable() = default;
  explicit RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

  // The route `method` and `path` (the request's, before any query; its stage taken off)
  // go to; none when no route is fit.
  [[nodiscard]] std::optional<Match> Find(std::string_view method, std::string_view path) const;
  [[nodiscard]] const std::vector<Route>& routes() const noexcept { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Whether `path` is one a route may have: "/", or segments that are each not empty, with
// braces only around a whole segment and a greedy one only last.
[[nodiscard]] bool IsRoutePath(std::string_view path);

}  // namespace local::gateway
