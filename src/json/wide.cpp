// The wide kernels: runs found 64 bytes a step with AVX-512BW or AVX2, and blocks escaped
// by a byte shuffle (SSSE3), where the processor has them, chosen once at run time, so one
// static binary runs on any x86-64 and uses what it finds. Elsewhere (arm64 included) the
// portable 16-byte vectors, which become NEON there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Bit i set where lane i of `hit` is set.
inline unsigned Mask(Bytes16 hit) noexcept {
  std::uint64_t lanes[2];
  std::memcpy(lanes, &hit, 16);
  // Each lane's top bit moved to bit 56 + i by one multiplication, with no carries between.
  const auto bits = [](std::uint64_t x) {
    return static_cast<unsigned>((((x & 0x8080808080808080) >> 7) * 0x0102040810204080) >> 56);
  };
  return bits(lanes[0]) | bits(lanes[1]) << 8;
}

// Whether a block holds only bytes written as they are or after a backslash: 0x20 to 0x7F,
// and none of < > & when those are escaped.
template <bool kHtml>
bool SimpleBlock(Bytes16 v) noexcept {
  auto other = (v < 0x20) | (v >= 0x80);
  if constexpr (kHtml) other |= (v == '<') | (v == '>') | (v == '&');
  return !Any(reinterpret_cast<Bytes16>(other));
}

template <bool kHtml>
std::size_t PortableEscapeRun(const char* p, std::size_t n, char* w, std::size_t& written) noexcept {
  std::size_t i = 0, o = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 v;
    std::memcpy(&v, p + i, 16);
    if (!SimpleBlock<kHtml>(v)) break;
    // Runs are stored 16 bytes at a time from a copy of the block with room after it, so
    // nothing past the text is read.
    char block[32] = {};
    std::memcpy(block, p + i, 16);
    const char* from = block;
    for (unsigned mask = Mask(reinterpret_cast<Bytes16>((v == '"') | (v == '\\'))); mask != 0; mask &= mask - 1) {
      const char* const hit = block + __builtin_ctz(mask);
      std::memcpy(w + o, from, 16);
      o += static_cast<std::size_t>(hit - from);
      w[o++] = '\\';
      from = hit;
    }
    std::memcpy(w + o, from, 16);
    o += static_cast<std::size_t>(block + 16 - from);
  }
  written = o;
  return i;
}

#if defined(__x86_64__)

// For each 8-bit mask of quotes and backslashes among 8 bytes, the shuffle that spreads the
// bytes out with a backslash (lane 8) before each marked one; unused lanes give 0.
struct Expansions {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> control{};
};
constexpr Expansions kExpand = [] {
  Expansions t{};
  for (unsigned m = 0; m < 256; ++m) {
    t.control[m].fill(0x80);
    std::size_t at = 0;
    for (std::uint8_t j = 0; j < 8; ++j) {
      if ((m >> j & 1) != 0) t.control[m][at++] = 8;
      t.control[m][at++] = j;
    }
  }
  return t;
}();

template <bool kHtml>
__attribute__((target("ssse3,popcnt"))) std::size_t Ssse3EscapeRun(const char* p, std::size_t n, char* w,
                                                                   std::size_t& written) noexcept {
  const __m128i backslash = _mm_set1_epi8('\\');
  std::size_t i = 0, o = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed, bytes from 0x80 are negative: below 0x20 is control or high.
    __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    if constexpr (kHtml) {
      other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (_mm_movemask_epi8(other) != 0) break;
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, backslash))));
    // Each half with eight backslashes after it, spread out by its mask's shuffle.
    const unsigned low = mask & 0xFF, high = mask >> 8;
    const __m128i spread_low =
        _mm_shuffle_epi8(_mm_unpacklo_epi64(v, backslash),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.control[low].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + o), spread_low);
    o += 8 + static_cast<std::size_t>(__builtin_popcount(low));
    const __m128i spread_high =
        _mm_shuffle_epi8(_mm_unpackhi_epi64(v, backslash),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.control[high].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + o), spread_high);
    o += 8 + static_cast<std::size_t>(__builtin_popcount(high));
  }
  written = o;
  return i;
}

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

template <bool kHtml>
EscapeKernel EscapeKernelFor(bool shuffle) noexcept {
#if defined(__x86_64__)
  if (shuffle) return Ssse3EscapeRun<kHtml>;
#else
  (void)shuffle;
#endif
  return PortableEscapeRun<kHtml>;
}

bool HasShuffle() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace

template <bool kHtml>
std::size_t EscapeRun(const char* p, std::size_t n, char* w, std::size_t& written) noexcept {
  static const EscapeKernel kernel = EscapeKernelFor<kHtml>(HasShuffle());
  return kernel(p, n, w, written);
}

template <bool kHtml>
EscapeKernel EscapeRunOf(bool shuffle) noexcept {
  return shuffle && !HasShuffle() ? nullptr : EscapeKernelFor<kHtml>(shuffle);
}

template std::size_t EscapeRun<false>(const char*, std::size_t, char*, std::size_t&) noexcept;
template std::size_t EscapeRun<true>(const char*, std::size_t, char*, std::size_t&) noexcept;
template EscapeKernel EscapeRunOf<false>(bool) noexcept;
template EscapeKernel EscapeRunOf<true>(bool) noexcept;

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
