// The row filter's vector routine on AVX-512 (AVX-512BW: bytes in 512-bit
// registers), 64 bytes a step; compares give mask registers, which the
// blends take, so a byte compare is one instruction rather than two. This
// unit is compiled with AVX-512BW on both ABIs, and png_filter.cpp runs it
// only where the CPU has it.
#include "png_filter_parts.h"

#include <immintrin.h>

namespace tgaread {

namespace {

struct Avx512 {
  using Reg = __m512i;
  using Mask = __mmask64;
  static constexpr std::size_t kBytes = 64;

  static Reg load(const std::uint8_t *p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t *p, Reg v) { _mm512_storeu_si512(p, v); }
  static Reg zero() { return _mm512_setzero_si512(); }
  static Reg ones() { return _mm512_set1_epi8(1); }
  static Reg allOnes() { return _mm512_set1_epi8(-1); }
  static Reg sub(Reg x, Reg y) { return _mm512_sub_epi8(x, y); }
  static Reg subSat(Reg x, Reg y) { return _mm512_subs_epu8(x, y); }
  static Reg addSat(Reg x, Reg y) { return _mm512_adds_epu8(x, y); }
  static Reg min(Reg x, Reg y) { return _mm512_min_epu8(x, y); }
  static Reg max(Reg x, Reg y) { return _mm512_max_epu8(x, y); }
  static Reg average(Reg x, Reg y) { return _mm512_avg_epu8(x, y); }
  static Reg bitAnd(Reg x, Reg y) { return _mm512_and_si512(x, y); }
  static Reg bitOr(Reg x, Reg y) { return _mm512_or_si512(x, y); }
  static Reg bitXor(Reg x, Reg y) { return _mm512_xor_si512(x, y); }
  // x <= y, and x >= y, of unsigned bytes.
  static Mask atMost(Reg x, Reg y) { return _mm512_cmple_epu8_mask(x, y); }
  static Mask atLeast(Reg x, Reg y) { return _mm512_cmpge_epu8_mask(x, y); }
  // Where both masks are true or both false; where both are true.
  static Mask same(Mask x, Mask y) { return _kxnor_mask64(x, y); }
  static Mask both(Mask x, Mask y) { return _kand_mask64(x, y); }
  // yes where mask is true, no where not.
  static Reg select(Mask mask, Reg yes, Reg no) {
    return _mm512_mask_blend_epi8(mask, no, yes);
  }
  // acc plus the absolute values of v's bytes read as signed (-128 is
  // 128 read unsigned), added up by vpsadbw against zero in each 64 bits.
  static Reg addWeights(Reg acc, Reg v) {
    return _mm512_add_epi64(
        acc, _mm512_sad_epu8(_mm512_abs_epi8(v), _mm512_setzero_si512()));
  }
  // The sum of acc's eight 64-bit parts, each within 32 bits, read as the
  // vector's elements (gcc 12's own 512-bit extracts trip its
  // -Wuninitialized).
  static std::uint32_t total(Reg acc) {
    std::uint64_t sum = 0;
    for (int i = 0; i < 8; ++i)
      sum += static_cast<std::uint64_t>(acc[i]);
    return static_cast<std::uint32_t>(sum);
  }
};

} // namespace

void filterRowAvx512(const std::uint8_t *cur, const std::uint8_t *up,
                     std::size_t n, int bpp, std::uint8_t *dst) {
  vectorRowOf<Avx512>(cur, up, n, bpp, dst);
}

} // namespace tgaread
