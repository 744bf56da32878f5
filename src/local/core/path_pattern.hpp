// The path patterns both of the service's route tables (the Invoke API's and the Runtime
// API's) are written in: segments split at every '/', each literal or a placeholder in
// braces ("{name}") that takes one segment that is not empty.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace local::core {

struct PathMatch {
  struct Taken {
    std::string_view placeholder;  // "name" for "{name}"
    std::string_view segment;      // what the path has there, as it has it
  };
  std::array<Taken, 2> taken{};
  std::size_t count = 0;
  // The segment the placeholder `name` took; empty when the pattern has none.
  [[nodiscard]] std::string_view operator[](std::string_view name) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (taken[i].placeholder == name) return taken[i].segment;
    }
    return {};
  }
};

// Whether `path` fits `pattern` ("a/" and "a" differ), with what its placeholders took; a
// pattern holds at most two.
[[nodiscard]] bool FitsPattern(std::string_view pattern, std::string_view path, PathMatch& match) noexcept;

}  // namespace local::core
