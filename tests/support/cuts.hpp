// Inputs cut at every byte and placed where a reader that looks past the end is caught:
// at the very end of an allocation of exactly their size, where AddressSanitizer reports
// the first byte read past it, and followed by bytes that are not theirs. A reader that
// stops at the end answers the same for every placement of a cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cuts {

// `text` as the whole of an allocation of exactly its size.
class Exact {
 public:
  explicit Exact(std::string_view text) : bytes_(std::make_unique_for_overwrite<char[]>(text.size())), size_(text.size()) {
    if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// What may lie past a cut in memory: the rest of the uncut input (which would complete
// it, as the tail of an earlier and longer payload in a reused buffer does), the bytes
// that end strings, values and escapes, NUL bytes, and pseudorandom bytes.
inline std::vector<std::pair<std::string, std::string>> ForeignBytes(std::string_view rest, std::uint32_t seed) {
  std::string random(96, '\0');
  for (char& c : random) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return {
      {"the rest of the input", std::string(rest) + "\"}]} "},
      {"closing bytes", std::string(96, '"') + "}]0\\u0041\"}"},
      {"digits and escapes", "0123456789abcdefABCDEF\\u00e9\\ud83d\\ude00\"" + std::string(64, '0')},
      {"NUL bytes", std::string(96, '\0')},
      {"pseudorandom bytes", random},
  };
}

// One cut of an input, placed each way.
class Cut {
 public:
  Cut(std::string_view text, std::size_t at) : exact_(text.substr(0, at)) {
    for (auto& [how, after] : ForeignBytes(text.substr(at), static_cast<std::uint32_t>(at))) {
      followed_.push_back({std::move(how), std::string(text.substr(0, at)) + after});
    }
  }
  [[nodiscard]] std::size_t size() const noexcept { return exact_.view().size(); }
  [[nodiscard]] std::string_view exact() const noexcept { return exact_.view(); }
  // Each view has the cut's size; the bytes after it in its string are not its own.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> followed() const {
    std::vector<std::pair<std::string_view, std::string_view>> views;
    for (const auto& [how, bytes] : followed_) views.emplace_back(how, std::string_view(bytes).substr(0, size()));
    return views;
  }

 private:
  Exact exact_;
  std::vector<std::pair<std::string, std::string>> followed_;
};

// Calls check(cut) for every cut of `text`, from empty to whole.
template <class Check>
void ForEachCut(std::string_view text, Check&& check) {
  for (std::size_t at = 0; at <= text.size(); ++at) check(Cut(text, at));
}

}  // namespace cuts
