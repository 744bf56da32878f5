/*
 * Chooses the route of one API that a request's method and path go to, and tells which paths a
 * route may have. A pattern and a path are both cut into segments and compared in step, each
 * matched segment leaving a rank and each parameter its decoded text. Find goes through the whole
 * table, keeps the best ranks so far, and turns to $default when nothing else fits. A search
 * leaves the table as it is.
 */
#include "local/gateway/route_table.hpp"

#include <algorithm>

#include "local/core/encoding.hpp"

namespace local::gateway {
namespace {

// How a route's segment took a request's: the lower the more specific.
enum Rank : unsigned char { kLiteral = 0, kParameter = 1, kGreedy = 2 };

// The views point into `path`, which must outlive them. One leading '/' is dropped and empty
// segments are kept: "/a//b" gives "a", "", "b", "/a/" gives "a", "", and "/" gives none.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

bool IsParameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether `pattern` takes `path`, with the ranks of its segments and what its parameters took.
bool Fits(std::string_view pattern, std::string_view path, std::vector<Rank>& ranks, Match& match) {
  const auto want = Segments(pattern);
  const auto have = Segments(path);
  ranks.clear();
  match.parameters.clear();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view w = want[i];
    if (IsParameter(w) && w[w.size() - 2] == '+') {
      if (i >= have.size()) return false;
      // The rest of the path, every segment of it.
      const std::size_t from = static_cast<std::size_t>(have[i].data() - path.data());
      // The segments share `path`'s storage, so the distance between the pointers is where the
      // rest begins: "/{proxy+}" on "/a/b" has `from` 1 and takes "a/b".
      match.parameters.emplace_back(std::string(w.substr(1, w.size() - 3)), core::PercentDecode(path.substr(from)));
      ranks.push_back(kGreedy);
      return true;
    }
    if (i >= have.size()) return false;
    if (IsParameter(w)) {
      if (have[i].empty()) return false;
      match.parameters.emplace_back(std::string(w.substr(1, w.size() - 2)), core::PercentDecode(have[i]));
      ranks.push_back(kParameter);
      continue;
    }
    // The path is split before it is decoded, so a "%2F" inside a segment does not start another
    // one.
    if (core::PercentDecode(have[i]) != w) return false;
    ranks.push_back(kLiteral);
  }
  return want.size() == have.size();
}

}  // namespace

bool IsRoutePath(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  const auto segments = Segments(path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view s = segments[i];
    if (s.empty()) return false;
    const bool braced = IsParameter(s);
    if (!braced && (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos)) return false;
    if (braced && s.substr(1, s.size() - 2).find_first_of("{}") != std::string_view::npos) return false;
    // Size 3 is "{+}", a greedy parameter with no name.
    if (braced && s[s.size() - 2] == '+' && (i + 1 != segments.size() || s.size() == 3)) return false;
  }
  return true;
}

std::optional<Match> RouteTable::Find(std::string_view method, std::string_view path) const {
  std::optional<Match> best;
  std::vector<Rank> best_ranks;
  bool best_exact = false;
  std::optional<std::size_t> fallback;  // $default
  std::vector<Rank> ranks;
  Match match;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.path == "$default") {
      if (!fallback) fallback = i;
      continue;
    }
    const bool exact = r.method == method;
    if (!exact && r.method != "ANY") continue;
    if (!Fits(r.path, path, ranks, match)) continue;
    // More specific: literal before parameter before greedy, segment by segment from the
    // left; then its own method before ANY.
    const bool better = !best || ranks < best_ranks || (ranks == best_ranks && exact && !best_exact);
    // Ranks compare from the left: for "/a/b", "/a/{x}" has {0, 1} and beats "/{x}/b" with {1, 0}.
    // Of routes equal in ranks and method, the earlier one stays.
    if (!better) continue;
    match.route = i;
    best = match;
    best_ranks = ranks;
    best_exact = exact;
  }
  if (!best && fallback) {
    Match m;
    m.route = *fallback;
    return m;
  }
  return best;
}

}  // namespace local::gateway
