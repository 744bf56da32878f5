// A streaming function on echo-lambda's runtime layer: {"count": N, "gap_ms": M} streams
// N lines "tick 1" to "tick N", each sent as it is written, M ms apart; with "fail_at": K
// it fails with errorType "TickerStopped" once K lines have gone, after the stream began.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <echo_lambda/json/json.hpp>
#include <echo_lambda/lambda/function.hpp>
#include <echo_lambda/runtime/runtime.hpp>

namespace {

std::expected<void, lambda::Error> Tick(const lambda::InvocationContext&, std::string payload,
                                        lambda::ResponseStream& stream) {
  auto decoder = json::Open(payload, json::Extent::kWholeDocument);
  if (!decoder) return std::unexpected(lambda::Error{decoder.error().message, "InvalidEvent"});
  std::int64_t count = 3, gap_ms = 0, fail_at = -1;
  if (decoder->Object({}, "event")) {
    for (std::string_view key; decoder->NextKey(key);) {
      if (key == "count" || key == "gap_ms" || key == "fail_at") {
        decoder->Int(key == "count" ? count : key == "gap_ms" ? gap_ms : fail_at, key);
      } else {
        decoder->Skip();
      }
    }
  }
  if (decoder->mismatch()) return std::unexpected(lambda::Error{decoder->mismatch()->message, "InvalidEvent"});
  if (count < 0 || count > 10000 || gap_ms < 0 || gap_ms > 60000) {
    return std::unexpected(lambda::Error{"count takes 0 to 10000 and gap_ms 0 to 60000", "InvalidEvent"});
  }
  for (std::int64_t i = 1; i <= count; ++i) {
    if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    if (!stream.Write("tick " + std::to_string(i) + "\n") || !stream.Flush()) break;
    if (i == fail_at) return std::unexpected(lambda::Error{"stopped at tick " + std::to_string(i), "TickerStopped"});
  }
  return {};
}

}  // namespace

int main() { runtime::StartStreaming(Tick); }
