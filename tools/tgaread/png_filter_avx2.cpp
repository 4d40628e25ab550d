// The row filter's vector routine on AVX2, 32 bytes a step. This unit is
// compiled with AVX2 on both ABIs, and png_filter.cpp runs it only where
// the CPU has it.
#include "png_filter_parts.h"

#include <immintrin.h>

namespace tgaread {

namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr std::size_t kBytes = 32;

  static Reg load(const std::uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  static void store(std::uint8_t *p, Reg v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
  }
  static Reg zero() { return _mm256_setzero_si256(); }
  static Reg ones() { return _mm256_set1_epi8(1); }
  static Reg allOnes() { return _mm256_set1_epi8(-1); }
  static Reg sub(Reg x, Reg y) { return _mm256_sub_epi8(x, y); }
  static Reg subSat(Reg x, Reg y) { return _mm256_subs_epu8(x, y); }
  static Reg addSat(Reg x, Reg y) { return _mm256_adds_epu8(x, y); }
  static Reg min(Reg x, Reg y) { return _mm256_min_epu8(x, y); }
  static Reg max(Reg x, Reg y) { return _mm256_max_epu8(x, y); }
  static Reg average(Reg x, Reg y) { return _mm256_avg_epu8(x, y); }
  static Reg equal(Reg x, Reg y) { return _mm256_cmpeq_epi8(x, y); }
  static Reg bitAnd(Reg x, Reg y) { return _mm256_and_si256(x, y); }
  static Reg bitOr(Reg x, Reg y) { return _mm256_or_si256(x, y); }
  static Reg bitXor(Reg x, Reg y) { return _mm256_xor_si256(x, y); }
  // yes where mask is all ones, no where it is zeros.
  static Reg select(Reg mask, Reg yes, Reg no) {
    return _mm256_blendv_epi8(no, yes, mask);
  }
  // acc plus the absolute values of v's bytes read as signed (-128 is
  // 128 read unsigned), added up by vpsadbw against zero in each 64 bits.
  static Reg addWeights(Reg acc, Reg v) {
    return _mm256_add_epi64(
        acc, _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256()));
  }
  // The sum of acc's four 64-bit parts, each within 32 bits.
  static std::uint32_t total(Reg acc) {
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(acc),
                                      _mm256_extracti128_si256(acc, 1));
    return static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(two) +
        _mm_cvtsi128_si32(_mm_unpackhi_epi64(two, two)));
  }
};

} // namespace

void filterRowAvx2(const std::uint8_t *cur, const std::uint8_t *up,
                   std::size_t n, int bpp, std::uint8_t *dst) {
  vectorRowOf<Avx2>(cur, up, n, bpp, dst);
}

} // namespace tgaread
