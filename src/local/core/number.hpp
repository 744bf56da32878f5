// A number that is the whole of a text: "12" is 12; "", " 12", "12s" and "1e999" are none.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace local::core {

template <class T>
[[nodiscard]] std::optional<T> WholeNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace local::core
