// The row filter's vector routine on SSE2, 16 bytes a step. SSE2 is part
// of x86_64; this unit is compiled with it on i386 too, whose baseline
// lacks it, and png_filter.cpp runs it only where the CPU has it.
#include "png_filter_parts.h"

#include <emmintrin.h>

namespace tgaread {

namespace {

struct Sse2 {
  using Reg = __m128i;
  static constexpr std::size_t kBytes = 16;

  static Reg load(const std::uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void store(std::uint8_t *p, Reg v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  }
  static Reg zero() { return _mm_setzero_si128(); }
  static Reg ones() { return _mm_set1_epi8(1); }
  static Reg allOnes() { return _mm_set1_epi8(-1); }
  static Reg sub(Reg x, Reg y) { return _mm_sub_epi8(x, y); }
  static Reg subSat(Reg x, Reg y) { return _mm_subs_epu8(x, y); }
  static Reg addSat(Reg x, Reg y) { return _mm_adds_epu8(x, y); }
  static Reg min(Reg x, Reg y) { return _mm_min_epu8(x, y); }
  static Reg max(Reg x, Reg y) { return _mm_max_epu8(x, y); }
  static Reg average(Reg x, Reg y) { return _mm_avg_epu8(x, y); }
  static Reg equal(Reg x, Reg y) { return _mm_cmpeq_epi8(x, y); }
  static Reg bitAnd(Reg x, Reg y) { return _mm_and_si128(x, y); }
  static Reg bitOr(Reg x, Reg y) { return _mm_or_si128(x, y); }
  static Reg bitXor(Reg x, Reg y) { return _mm_xor_si128(x, y); }
  // yes where mask is all ones, no where it is zeros.
  static Reg select(Reg mask, Reg yes, Reg no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  }
  // acc plus the absolute values of v's bytes read as signed: the lesser
  // of v and -v read unsigned (-128 stays 128), added up by psadbw against
  // zero in each half's 64 bits.
  static Reg addWeights(Reg acc, Reg v) {
    const Reg abs = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
    return _mm_add_epi64(acc, _mm_sad_epu8(abs, _mm_setzero_si128()));
  }
  // The sum of acc's 64-bit halves, each within 32 bits.
  static std::uint32_t total(Reg acc) {
    return static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(acc) +
        _mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
  }
};

} // namespace

void filterRowSse2(const std::uint8_t *cur, const std::uint8_t *up,
                   std::size_t n, int bpp, std::uint8_t *dst) {
  vectorRowOf<Sse2>(cur, up, n, bpp, dst);
}

} // namespace tgaread
