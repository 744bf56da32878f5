/*
 * Walks the pattern and the path side by side, a segment at a time, copying nothing: what a match
 * holds are views into both texts, which must outlive it.
 */
#include "local/core/path_pattern.hpp"

namespace local::core {

bool FitsPattern(std::string_view pattern, std::string_view path, PathMatch& match) noexcept {
  match.count = 0;
  for (;;) {
    const std::size_t want_end = pattern.find('/'), got_end = path.find('/');
    const std::string_view want = pattern.substr(0, want_end), got = path.substr(0, got_end);
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      // A third placeholder finds `taken` full and fails the match.
      if (got.empty() || match.count == match.taken.size()) return false;
      match.taken[match.count++] = {want.substr(1, want.size() - 2), got};
    } else if (want != got) {
      return false;
    }
    if (want_end == std::string_view::npos || got_end == std::string_view::npos) {
      return want_end == std::string_view::npos && got_end == std::string_view::npos;
    }
    pattern.remove_prefix(want_end + 1);
    path.remove_prefix(got_end + 1);
  }
}

}  // namespace local::core
