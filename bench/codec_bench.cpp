// Payload decoding and body encoding on 6 MiB texts, next to memcpy of the same bytes.
//   build/bench/codec_bench
// peak_MiB is the most heap the failure path held at once, counted by the operator new
// below; the payload itself is the caller's and not counted.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "function/handler.hpp"
#include "function/payload.hpp"
#include "runtime/error_body.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

constexpr std::size_t kEchoSize = 6u << 20;

const std::string& PlainText() {
  static const std::string text(kEchoSize, 'a');
  return text;
}

std::string PayloadWithEcho(std::string_view escaped_echo, bool should_fail) {
  return std::string(should_fail ? R"({"ShouldFail":true,"Echo":")" : R"({"Echo":")") + std::string(escaped_echo) +
         "\"}";
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& src = PlainText();
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_DecodePlainPayload(benchmark::State& state) {
  const std::string payload = PayloadWithEcho(PlainText(), false);
  for (auto _ : state) {
    std::string scratch;
    auto event = function::DecodePayload(payload, scratch);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodePlainPayload)->Unit(benchmark::kMicrosecond);

void BM_EncodePlainResult(benchmark::State& state) {
  const std::string& text = PlainText();
  for (auto _ : state) {
    lambda::Body body = function::EncodeResult(text);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EncodePlainResult)->Unit(benchmark::kMicrosecond);

// The worst expansion: every Echo character a control character, \u0001 in the payload,
// \x01 in the rendered event, \\x01 in the report. The argument is the Echo's length: 6 MiB,
// and the 1 MiB that fits a payload at the service's 6 MiB request limit.
void BM_FailurePathControlCharacters(benchmark::State& state) {
  const auto echo_size = static_cast<std::size_t>(state.range(0));
  std::string escaped;
  escaped.reserve(6 * echo_size);
  for (std::size_t i = 0; i < echo_size; ++i) escaped += "\\u0001";
  const std::string payload = PayloadWithEcho(escaped, true);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak = base;
    {
      std::string scratch;
      auto decoded = function::DecodePayload(payload, scratch);
      auto outcome = function::HandleRequest({}, &**decoded);
      std::string().swap(scratch);  // the event has served its purpose once the message holds it
      const lambda::Error& error = outcome.error();
      std::string report = runtime::EncodeErrorReport(error);
      std::string cause;
      if (runtime::XrayCauseLength(report.size(), "/var/task") < (1u << 20))
        cause = runtime::EncodeXrayCause(error, "/var/task");
      benchmark::DoNotOptimize(report);
      benchmark::DoNotOptimize(cause);
    }
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["payload_MiB"] = static_cast<double>(payload.size()) / (1 << 20);
}
BENCHMARK(BM_FailurePathControlCharacters)->Arg(6 << 20)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

// Sanitizer runtimes bring their own operator new, so a sanitized build counts nothing.
#if !BENCH_SANITIZED
void* operator new(std::size_t size) {
  void* p = std::malloc(size + sizeof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t live = g_live += size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}

// The block came from malloc in the operator new above; GCC cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - sizeof(std::max_align_t);
  g_live -= *static_cast<std::size_t*>(block);
  std::free(block);
}
#pragma GCC diagnostic pop

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

int main(int argc, char** argv) {
  // The runtime keeps freed memory for reuse at start (runtime::Start); so does this, or
  // every iteration would measure fresh page faults instead of the code.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
