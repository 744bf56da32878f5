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

// What escaping adds to ASCII bytes: 1 before a quote, a backslash and the five controls
// with a letter of their own, 5 for the rest written \u00XX. A byte's classes are the bits
// its high half and its low half both have in two 16-entry tables (each bit stands for one
// high half and some low halves), so two shuffles classify 32 bytes.
struct ExtraTables {
  alignas(32) std::array<std::uint8_t, 32> high{}, low{};
};
constexpr std::uint8_t kNamed = 1, kControl0 = 2, kControl1 = 4, kQuote = 8, kAmpersand = 16, kAngle = 32,
                       kBackslash = 64;
constexpr std::uint8_t kTwo = kNamed | kQuote | kBackslash;
template <bool kHtml>
constexpr ExtraTables kExtra = [] {
  ExtraTables t{};
  for (std::size_t lane = 0; lane < 32; lane += 16) {
    std::uint8_t* high = t.high.data() + lane;
    std::uint8_t* low = t.low.data() + lane;
    high[0] = kNamed | kControl0, high[1] = kControl1, high[2] = kQuote | kAmpersand, high[3] = kAngle;
    high[5] = kBackslash;
    for (unsigned l = 0; l < 16; ++l) {
      const bool named = l == '\b' || l == '\t' || l == '\n' || l == '\f' || l == '\r';
      low[l] = static_cast<std::uint8_t>((named ? kNamed : kControl0) | kControl1);
    }
    low['"' & 15] |= kQuote;
    low['\\' & 15] |= kBackslash;
    if (kHtml) {
      low['&' & 15] |= kAmpersand;
      low['<' & 15] |= kAngle;
      low['>' & 15] |= kAngle;
    }
  }
  return t;
}();

// Counted in byte lanes, twos and sixes apart, for at most 255 blocks, then summed.
template <bool kHtml>
__attribute__((target("avx2"))) std::size_t Avx2EscapedExtra(const char* p, std::size_t n,
                                                             std::size_t& extra) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i two_bits = _mm256_set1_epi8(static_cast<char>(kTwo));
  const __m256i high_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kExtra<kHtml>.high.data()));
  const __m256i low_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kExtra<kHtml>.low.data()));
  std::size_t i = 0;
  std::uint64_t total = 0;
  bool high = false;
  while (!high && i + 32 <= n) {
    __m256i twos = zero, sixes = zero;
    for (int blocks = 0; blocks < 255 && i + 32 <= n; ++blocks, i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      if (_mm256_movemask_epi8(v) != 0) {
        high = true;
        break;
      }
      // Below 0x80 the low half indexes the shuffle as it is.
      const __m256i classes =
          _mm256_and_si256(_mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)),
                           _mm256_shuffle_epi8(low_table, v));
      twos = _mm256_add_epi8(twos, _mm256_min_epu8(_mm256_and_si256(classes, two_bits), one));
      sixes = _mm256_add_epi8(sixes, _mm256_min_epu8(_mm256_andnot_si256(two_bits, classes), one));
    }
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(twos, zero),
                                          _mm256_mullo_epi32(_mm256_sad_epu8(sixes, zero), _mm256_set1_epi64x(5)));
    total += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  extra = static_cast<std::size_t>(total);
  return i;
}

// Eight escapes \u00XX fill 48 bytes, three vectors: byte j is fixed ("\u00") where j % 6
// is below 4 and a hexadecimal digit otherwise. `gather` moves the digits of escape e, from
// whichever vector holds them, to lanes 2e and 2e + 1 (0x80: none from this vector).
struct LowEscapeTables {
  alignas(16) std::array<std::uint8_t, 48> fixed{};
  alignas(16) std::array<std::uint8_t, 48> is_fixed{};
  alignas(16) std::array<std::uint8_t, 48> gather{};
};
constexpr LowEscapeTables kLowEscape = [] {
  LowEscapeTables t{};
  for (std::size_t j = 0; j < 48; ++j) {
    const std::size_t at = j % 6;
    t.fixed[j] = at < 4 ? static_cast<std::uint8_t>("\\u00"[at]) : 0;
    t.is_fixed[j] = at < 4 ? 0xFF : 0;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t lane = 0; lane < 16; ++lane) {
      const std::size_t from = 6 * (lane / 2) + 4 + lane % 2;
      t.gather[16 * k + lane] = from / 16 == k ? static_cast<std::uint8_t>(from % 16) : 0x80;
    }
  }
  return t;
}();

__attribute__((target("ssse3"))) inline __m128i Load48(const std::array<std::uint8_t, 48>& table, std::size_t k) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table.data() + 16 * k));
}

// Whether the 48 bytes `v` are eight escapes \u00XX, every X a hexadecimal digit.
__attribute__((target("ssse3"))) bool EightLowEscapes(const __m128i (&v)[3]) noexcept {
  __m128i good = _mm_set1_epi8(-1);
  for (std::size_t k = 0; k < 3; ++k) {
    // Signed comparisons: bytes from 0x80 are negative, so never digits.
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v[k], _mm_set1_epi8('0' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), v[k]));
    const __m128i lower = _mm_or_si128(v[k], _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('f' + 1), lower));
    const __m128i is_fixed = Load48(kLowEscape.is_fixed, k);
    const __m128i ok = _mm_or_si128(_mm_and_si128(is_fixed, _mm_cmpeq_epi8(v[k], Load48(kLowEscape.fixed, k))),
                                    _mm_andnot_si128(is_fixed, _mm_or_si128(digit, letter)));
    good = _mm_and_si128(good, ok);
  }
  return _mm_movemask_epi8(good) == 0xFFFF;
}

__attribute__((target("ssse3"))) void Load3(const char* p, __m128i (&v)[3]) noexcept {
  for (std::size_t k = 0; k < 3; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
}

__attribute__((target("ssse3"))) std::size_t Ssse3SkipLowEscapes(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (__m128i v[3]; i + 48 < n && p[i + 48] == '\\'; i += 48) {
    Load3(p + i, v);
    if (!EightLowEscapes(v)) break;
  }
  return i;
}

__attribute__((target("ssse3"))) std::size_t Ssse3DecodeLowEscapes(const char* p, std::size_t n, char* w) noexcept {
  std::size_t i = 0;
  for (__m128i v[3]; i + 48 <= n; i += 48, w += 8) {
    Load3(p + i, v);
    // The text has been scanned, so after each \u00 come two hexadecimal digits.
    __m128i fixed = _mm_set1_epi8(-1);
    for (std::size_t k = 0; k < 3; ++k) {
      const __m128i is_fixed = Load48(kLowEscape.is_fixed, k);
      fixed = _mm_and_si128(fixed, _mm_cmpeq_epi8(_mm_and_si128(v[k], is_fixed), Load48(kLowEscape.fixed, k)));
    }
    if (_mm_movemask_epi8(fixed) != 0xFFFF) break;
    __m128i digits = _mm_setzero_si128();
    for (std::size_t k = 0; k < 3; ++k) {
      // A digit's value: its low four bits, plus 9 for a letter.
      const __m128i value = _mm_add_epi8(_mm_and_si128(v[k], _mm_set1_epi8(0x0F)),
                                         _mm_and_si128(_mm_cmpgt_epi8(v[k], _mm_set1_epi8('9')), _mm_set1_epi8(9)));
      digits = _mm_or_si128(digits, _mm_shuffle_epi8(value, Load48(kLowEscape.gather, k)));
    }
    // 16 * high digit + low digit, then packed to the eight bytes.
    const __m128i bytes = _mm_packus_epi16(_mm_maddubs_epi16(digits, _mm_set1_epi16(0x0110)), _mm_setzero_si128());
    // From U+0080 a code point takes two bytes: left to the caller.
    if (_mm_movemask_epi8(bytes) != 0) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), bytes);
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

#if defined(__x86_64__)
bool HasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

std::size_t NoExtra(const char*, std::size_t, std::size_t& extra) noexcept {
  extra = 0;
  return 0;
}
std::size_t NoSkip(const char*, std::size_t) noexcept { return 0; }
std::size_t NoDecode(const char*, std::size_t, char*) noexcept { return 0; }

// The kernel this processor runs, or the one that leaves everything to the caller.
template <typename Pointer>
Pointer OrNone(Pointer kernel, Pointer none) noexcept {
  return kernel != nullptr ? kernel : none;
}

}  // namespace

template <bool kHtml>
std::size_t EscapedExtra(const char* p, std::size_t n, std::size_t& extra) noexcept {
  static const ExtraKernel kernel = OrNone(EscapedExtraOf<kHtml>(true), NoExtra);
  return kernel(p, n, extra);
}

template <bool kHtml>
ExtraKernel EscapedExtraOf(bool wide) noexcept {
#if defined(__x86_64__)
  if (wide && HasAvx2()) return Avx2EscapedExtra<kHtml>;
#else
  (void)wide;
#endif
  return nullptr;
}

template std::size_t EscapedExtra<false>(const char*, std::size_t, std::size_t&) noexcept;
template std::size_t EscapedExtra<true>(const char*, std::size_t, std::size_t&) noexcept;
template ExtraKernel EscapedExtraOf<false>(bool) noexcept;
template ExtraKernel EscapedExtraOf<true>(bool) noexcept;

SkipKernel SkipLowEscapesOf(bool shuffle) noexcept {
#if defined(__x86_64__)
  if (shuffle && HasShuffle()) return Ssse3SkipLowEscapes;
#else
  (void)shuffle;
#endif
  return nullptr;
}

DecodeKernel DecodeLowEscapesOf(bool shuffle) noexcept {
#if defined(__x86_64__)
  if (shuffle && HasShuffle()) return Ssse3DecodeLowEscapes;
#else
  (void)shuffle;
#endif
  return nullptr;
}

std::size_t SkipLowEscapes(const char* p, std::size_t n) noexcept {
  static const SkipKernel kernel = OrNone(SkipLowEscapesOf(true), NoSkip);
  return kernel(p, n);
}

std::size_t DecodeLowEscapes(const char* p, std::size_t n, char* w) noexcept {
  static const DecodeKernel kernel = OrNone(DecodeLowEscapesOf(true), NoDecode);
  return kernel(p, n, w);
}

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
