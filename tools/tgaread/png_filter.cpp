#include "png_filter.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

namespace tgaread {

namespace {

// The PNG filter types; a filtered row starts with the byte that names
// its filter. Each filter stores a byte's difference from a predictor made
// of a = the byte one pixel to the left, b = the byte above, c = the byte
// above a (0 where there is none, and the row above the first is zeros).
enum Filter : std::uint8_t {
  kNone = 0,
  kSub = 1,
  kUp = 2,
  kAverage = 3,
  kPaeth = 4
};
constexpr int kFilterCount = 5;

// The Paeth predictor: whichever of a, b, c is nearest a + b - c, in that
// order on ties.
inline int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c),
            pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Byte i's difference from filter f's predictor.
inline std::uint8_t residual(int f, int x, int a, int b, int c) {
  int p = 0;
  switch (f) {
  case kSub:
    p = a;
    break;
  case kUp:
    p = b;
    break;
  case kAverage:
    p = (a + b) >> 1;
    break;
  case kPaeth:
    p = paeth(a, b, c);
    break;
  default:
    break;
  }
  return static_cast<std::uint8_t>(x - p);
}

// A filtered byte's weight in the choice: its absolute value read as a
// signed byte.
inline std::uint32_t weight(std::uint8_t v) {
  const int s = static_cast<std::int8_t>(v);
  return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

// Adds bytes [from, to) of the row to each filter's sums, a byte at a
// time; a and c are zero left of the row.
template <int bpp>
void sumBytes(const std::uint8_t *cur, const std::uint8_t *up, std::size_t from,
              std::size_t to, std::uint32_t sums[]) {
  for (std::size_t i = from; i < to; ++i) {
    const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
    for (int f = kNone; f < kFilterCount; ++f)
      sums[f] += weight(residual(f, cur[i], a, up[i], c));
  }
}

template <int bpp>
void writeBytes(int f, const std::uint8_t *cur, const std::uint8_t *up,
                std::size_t from, std::size_t to, std::uint8_t *out) {
  for (std::size_t i = from; i < to; ++i) {
    const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
    out[i] = residual(f, cur[i], a, up[i], c);
  }
}

// ------------------------------------------------------------- SSE2

// 16 bytes at a time: every filter's differences in one pass over the row,
// summed as they are made, none stored; then only the chosen filter's
// written. SSE2 is part of x86_64; the i386 build checks the CPU for it.
#define TGAREAD_SSE2 __attribute__((target("sse2")))

constexpr std::size_t kVector = 16;

TGAREAD_SSE2 inline __m128i load(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The absolute values of signed bytes, as unsigned bytes: the lesser of v
// and -v read unsigned (-128 stays 128).
TGAREAD_SSE2 inline __m128i absBytes(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

TGAREAD_SSE2 inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// x <= y, and x >= y, of unsigned bytes: all ones where true.
TGAREAD_SSE2 inline __m128i atMost(__m128i x, __m128i y) {
  return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x);
}
TGAREAD_SSE2 inline __m128i atLeast(__m128i x, __m128i y) {
  return _mm_cmpeq_epi8(_mm_max_epu8(x, y), x);
}

// Paeth on 16 bytes without widening: pa = |b - c| and pb = |a - c| fit a
// byte; pc = |(b - c) + (a - c)| is pa + pb where the two differences have
// the same sign, saturated at 255 (then above both, as the true value is,
// so every comparison comes out the same), and |pa - pb| where not.
TGAREAD_SSE2 inline __m128i paethBytes(__m128i a, __m128i b, __m128i c) {
  const __m128i pa = _mm_or_si128(_mm_subs_epu8(b, c), _mm_subs_epu8(c, b));
  const __m128i pb = _mm_or_si128(_mm_subs_epu8(a, c), _mm_subs_epu8(c, a));
  const __m128i sameSign = _mm_cmpeq_epi8(atLeast(b, c), atLeast(a, c));
  const __m128i pc =
      select(sameSign, _mm_adds_epu8(pa, pb),
             _mm_sub_epi8(_mm_max_epu8(pa, pb), _mm_min_epu8(pa, pb)));
  const __m128i useA = _mm_and_si128(atMost(pa, pb), atMost(pa, pc));
  return select(useA, a, select(atMost(pb, pc), b, c));
}

// (a + b) >> 1: pavgb rounds up, so take back the half where a + b is odd.
TGAREAD_SSE2 inline __m128i averageBytes(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b),
                      _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

TGAREAD_SSE2 inline __m128i predictor(int f, __m128i a, __m128i b, __m128i c) {
  switch (f) {
  case kSub:
    return a;
  case kUp:
    return b;
  case kAverage:
    return averageBytes(a, b);
  case kPaeth:
    return paethBytes(a, b, c);
  default:
    return _mm_setzero_si128();
  }
}

// The sums of the bytes' weights under every filter.
template <int bpp>
TGAREAD_SSE2 void sumsSse2(const std::uint8_t *cur, const std::uint8_t *up,
                           std::size_t n, std::uint32_t sums[]) {
  sumBytes<bpp>(cur, up, 0, bpp < n ? bpp : n, sums);
  const __m128i z = _mm_setzero_si128();
  __m128i acc[kFilterCount] = {z, z, z, z, z};
  std::size_t i = bpp;
  for (; i + kVector <= n; i += kVector) {
    const __m128i x = load(cur + i), a = load(cur + i - bpp), b = load(up + i),
                  c = load(up + i - bpp);
    // psadbw against zero adds up each half's 8 bytes.
    acc[kNone] = _mm_add_epi64(acc[kNone], _mm_sad_epu8(absBytes(x), z));
    for (int f = kSub; f < kFilterCount; ++f)
      acc[f] = _mm_add_epi64(
          acc[f],
          _mm_sad_epu8(absBytes(_mm_sub_epi8(x, predictor(f, a, b, c))), z));
  }
  for (int f = kNone; f < kFilterCount; ++f)
    sums[f] += static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(acc[f]) +
        _mm_cvtsi128_si32(_mm_unpackhi_epi64(acc[f], acc[f])));
  if (i < n) sumBytes<bpp>(cur, up, i, n, sums);
}

template <int bpp>
TGAREAD_SSE2 void writeSse2(int f, const std::uint8_t *cur,
                            const std::uint8_t *up, std::size_t n,
                            std::uint8_t *out) {
  writeBytes<bpp>(f, cur, up, 0, bpp < n ? bpp : n, out);
  std::size_t i = bpp;
  for (; i + kVector <= n; i += kVector) {
    const __m128i x = load(cur + i), a = load(cur + i - bpp), b = load(up + i),
                  c = load(up + i - bpp);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_sub_epi8(x, predictor(f, a, b, c)));
  }
  if (i < n) writeBytes<bpp>(f, cur, up, i, n, out);
}

// ---------------------------------------------------------- by the row

// The filter of least sum; the first such on ties, None before the rest.
int leastSum(const std::uint32_t sums[]) {
  int best = kNone;
  for (int f = kSub; f < kFilterCount; ++f)
    if (sums[f] < sums[best]) best = f;
  return best;
}

bool haveSse2() {
#if defined(__SSE2__)
  return true;
#else
  return __builtin_cpu_supports("sse2");
#endif
}

template <int bpp>
void filterRowOf(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
                 std::uint8_t *dst) {
  static const bool sse2 = haveSse2();
  std::uint32_t sums[kFilterCount] = {};
  if (sse2)
    sumsSse2<bpp>(cur, up, n, sums);
  else
    sumBytes<bpp>(cur, up, 0, n, sums);
  const int f = leastSum(sums);
  dst[0] = static_cast<std::uint8_t>(f);
  if (f == kNone)
    std::memcpy(dst + 1, cur, n);
  else if (sse2)
    writeSse2<bpp>(f, cur, up, n, dst + 1);
  else
    writeBytes<bpp>(f, cur, up, 0, n, dst + 1);
}

} // namespace

void filterPngRow(const std::uint8_t *cur, const std::uint8_t *up,
                  std::size_t n, int bpp, bool adaptive, std::uint8_t *,
                  std::uint8_t *dst) {
  using RowFilter = void (*)(const std::uint8_t *, const std::uint8_t *,
                             std::size_t, std::uint8_t *);
  // By bytes a pixel.
  static constexpr RowFilter kFilters[] = {filterRowOf<1>, filterRowOf<2>,
                                           filterRowOf<3>, filterRowOf<4>};
  if (!adaptive || bpp < 1 || bpp > 4) {
    dst[0] = kNone;
    std::memcpy(dst + 1, cur, n);
    return;
  }
  kFilters[bpp - 1](cur, up, n, dst);
}

} // namespace tgaread
