// The wide run kernels: 64 bytes a step with AVX-512BW or AVX2 where the processor has
// them, chosen once at run time, so one static binary runs on any x86-64 and uses what it
// finds. Elsewhere (arm64 included) the portable 16-byte vectors, which become NEON there.
#include <cstddef>
#include <cstdint>

#include "json/internal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace json::internal {
namespace {

template <std::uint8_t kStop>
std::size_t PortableRun(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 64 <= n && Plain64<kStop>(p + i)) i += 64;
  return i;
}

#if defined(__x86_64__)

// Signed, the bytes 0x80 and above are negative: below 0x20 then means control or high.
template <std::uint8_t kStop>
__attribute__((target("avx2"))) __m256i Hits32(__m256i v) noexcept {
  __m256i hit =
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  if constexpr ((kStop & (kControl | kHigh)) == (kControl | kHigh)) {
    hit = _mm256_or_si256(hit, _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
  } else if constexpr ((kStop & kControl) != 0) {
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
  } else if constexpr ((kStop & kHigh) != 0) {
    hit = _mm256_or_si256(hit, _mm256_cmpgt_epi8(_mm256_setzero_si256(), v));
  }
  if constexpr ((kStop & kHtmlChar) != 0) {
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
  }
  return hit;
}

template <std::uint8_t kStop>
__attribute__((target("avx2"))) std::size_t Avx2Run(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i hit = _mm256_or_si256(Hits32<kStop>(a), Hits32<kStop>(b));
    if (!_mm256_testz_si256(hit, hit)) break;
  }
  return i;
}

template <std::uint8_t kStop>
__attribute__((target("avx512f,avx512bw"))) std::size_t Avx512Run(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(p + i);
    __mmask64 hit =
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    if constexpr ((kStop & (kControl | kHigh)) == (kControl | kHigh)) {
      hit |= _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x20));
    } else if constexpr ((kStop & kControl) != 0) {
      hit |= _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
    } else if constexpr ((kStop & kHigh) != 0) {
      hit |= _mm512_movepi8_mask(v);
    }
    if constexpr ((kStop & kHtmlChar) != 0) {
      hit |= _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('<')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('>')) |
             _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('&'));
    }
    if (hit != 0) break;
  }
  return i;
}

#endif

template <std::uint8_t kStop>
RunKernel KernelFor(Kernel which) noexcept {
#if defined(__x86_64__)
  if (which == Kernel::kAvx512) return Avx512Run<kStop>;
  if (which == Kernel::kAvx2) return Avx2Run<kStop>;
#else
  (void)which;
#endif
  return PortableRun<kStop>;
}

}  // namespace

Kernel BestKernel() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return Kernel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Kernel::kAvx2;
#endif
  return Kernel::kPortable;
}

template <std::uint8_t kStop>
std::size_t WideRun(const char* p, std::size_t n) noexcept {
  static const RunKernel kernel = KernelFor<kStop>(BestKernel());
  return kernel(p, n);
}

template <std::uint8_t kStop>
RunKernel WideRunOf(Kernel which) noexcept {
  return which <= BestKernel() ? KernelFor<kStop>(which) : nullptr;
}

// The classes the scanner, the decoder and the writer stop at.
#define JSON_WIDE_RUN(kStop)                                              \
  template std::size_t WideRun<kStop>(const char*, std::size_t) noexcept; \
  template RunKernel WideRunOf<kStop>(Kernel) noexcept;
JSON_WIDE_RUN(0)
JSON_WIDE_RUN(kHigh)
JSON_WIDE_RUN(kControl)
JSON_WIDE_RUN(kControl | kHigh)
JSON_WIDE_RUN(kControl | kHigh | kHtmlChar)
#undef JSON_WIDE_RUN

}  // namespace json::internal
