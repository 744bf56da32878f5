// Arbitrary bytes through every wide kernel against its plain loop, and through decoding
// placed two ways: at the very end of an allocation of exactly their size, and followed by
// bytes that are not theirs. Both must agree byte for byte on the result and the error;
// a cut inside the first value must answer "unexpected EOF" (or "EOF" before it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "function/payload.hpp"
#include "json/json.hpp"
#include "support/cuts.hpp"
#include "support/differential.hpp"

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
  }
}

// The decoded event or fault, copied out while the text it views is alive.
std::string Decode(std::string_view payload) {
  std::string scratch;
  const auto event = function::DecodePayload(payload, scratch);
  if (!event) return "error " + event.error().type + ": " + event.error().message;
  if (!event->has_value()) return "no event";
  return std::string((*event)->ShouldFail ? "fail " : "echo ") + std::string((*event)->Echo);
}

void CheckPlacements(std::string_view text, std::size_t at) {
  const cuts::Cut cut(text, at);
  const std::string want = Decode(cut.exact());
  for (const auto& [how, bytes] : cut.followed()) {
    Check(Decode(bytes) == want, "a cut at " + std::to_string(at) + " followed by " + std::string(how) + " decodes alike");
  }
  const auto end = json::Scan(text, json::Extent::kFirstValue);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool number = first != std::string_view::npos && (text[first] == '-' || (text[first] >= '0' && text[first] <= '9'));
  if (end && !number && at < *end) {
    Check(want == (at <= first ? "error errorString: EOF" : "error errorString: unexpected EOF"),
          "a cut at " + std::to_string(at) + " inside the first value is short input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto fault = differential::CheckKernels(input)) Check(false, *fault);
  // The whole input, and three cuts of it: one short of the end, half, and one the input picks.
  CheckPlacements(input, size);
  if (size > 0) {
    CheckPlacements(input, size - 1);
    CheckPlacements(input, size / 2);
    CheckPlacements(input, data[0] % size);
  }
  return 0;
}
