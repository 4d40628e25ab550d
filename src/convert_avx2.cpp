// Pixel conversion with AVX2, for CPUs that have it (chosen once per
// source, see selectTGAconverterFor), 32 pixels per step. vpshufb shuffles
// each 128-bit lane by itself, so each lane converts pixels of its own and
// lane permutes put the results in order for whole 32-byte stores. The
// last 0 to 31 pixels go to the SSSE3 routine, so each routine writes
// exactly the plain routine's bytes and touches nothing outside the input
// pixels and the output.
//
// 16-bit pixels: lane 0 holds pixels 0-15 and lane 1 pixels 16-31: the
// green fields of all 16 in one vector, the blue and red fields as byte
// pairs of pixels 0-7 and 8-15 in two more, all three expanded to 8 bits
// by the two 16-entry tables, then interleaved by seven shuffles (where
// the SSSE3 block packs three planes and needs nine). Lane permutes put
// the six 16-byte results in order for three 32-byte stores (faster than
// six 16-byte stores of the lanes).
//
// 24- and 32-bit pixels: a lane's 16-byte load holds four whole file
// pixels, which one shuffle turns into 12 bytes of red, green, blue;
// dword permutes and blends join four such vectors (32 pixels) into three
// 32-byte stores: the row's stores bound these conversions, not the
// shuffles, so the store width is what a vector routine can still gain
// (bench/RESULTS.md has the figures).
//
// The i386 build's baseline has no SSE at all: every function here carries
// the target attribute itself, and nothing here is called unless cpuid and
// xgetbv have reported AVX2.
#include "simd_ssse3.h"

#include <immintrin.h>

#define TGA_AVX2 __attribute__((target("avx2")))

namespace tga {

using namespace simd;

namespace {

// Pixels converted per step: one SSSE3 block in each lane.
constexpr int TGA_AVX2_BLOCK = 2 * TGA_SIMD_BLOCK;

TGA_AVX2 inline __m256i loadLanes(const unsigned char *low,
                                  const unsigned char *high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
}
TGA_AVX2 inline __m256i bothLanes(const unsigned char *p) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
TGA_AVX2 inline __m256i bothLanes(const ShuffleMask &m) {
  return bothLanes(reinterpret_cast<const unsigned char *>(m.byte));
}

// The fields of eight file words (one 16-bit lane each) as two bytes:
// blue in the low byte, red in the high one. Both lanes at once.
TGA_AVX2 inline __m256i blueRed(__m256i v) {
  return _mm256_or_si256(
      _mm256_and_si256(v, _mm256_set1_epi16(0x001F)),
      _mm256_and_si256(_mm256_srli_epi16(v, 2), _mm256_set1_epi16(0x1F00)));
}

// Green of 16 pixels per lane, as bytes, from their words in `a` (pixels
// 0-7 of the lane) and `b` (pixels 8-15).
TGA_AVX2 inline __m256i green(__m256i a, __m256i b) {
  const __m256i mask = _mm256_set1_epi16(31);
  return _mm256_packus_epi16(_mm256_and_si256(_mm256_srli_epi16(a, 5), mask),
                             _mm256_and_si256(_mm256_srli_epi16(b, 5), mask));
}

// Output byte k of 16 pixels is pixel k / 3, channel k % 3 (0 red, 1
// green, 2 blue). Mask `part` picks output bytes 16 x part to 16 x part +
// 15 that come from one source: the 16 greens (source 0), or the blue-red
// pairs of pixels 0-7 (source 1) or 8-15 (source 2), blue of pixel i at
// byte 2i and red at 2i + 1 of its vector.
constexpr ShuffleMask pairMask(int part, int source) {
  ShuffleMask m = {};
  for (int k = 0; k < 16; ++k) {
    const int pos = 16 * part + k, pixel = pos / 3, channel = pos % 3;
    signed char v = Z;
    if (channel == 1 && source == 0)
      v = static_cast<signed char>(pixel);
    else if (channel != 1 && source == 1 + pixel / 8)
      v = static_cast<signed char>(2 * (pixel % 8) + (channel == 0));
    m.byte[k] = v;
  }
  return m;
}
// Part 0 (pixels 0-5) needs no pair of pixels 8-15, part 2 (pixels 10-15)
// none of pixels 0-7.
constexpr ShuffleMask kGreen[3] = {pairMask(0, 0), pairMask(1, 0),
                                   pairMask(2, 0)};
constexpr ShuffleMask kPairsLow[2] = {pairMask(0, 1), pairMask(1, 1)};
constexpr ShuffleMask kPairsHigh[2] = {pairMask(1, 2), pairMask(2, 2)};

// expand5 of simd_ssse3.h in both lanes.
TGA_AVX2 inline __m256i expand5x2(__m256i low, __m256i high, __m256i i) {
  return _mm256_or_si256(
      _mm256_shuffle_epi8(low, _mm256_add_epi8(i, _mm256_set1_epi8(0x70))),
      _mm256_shuffle_epi8(high, _mm256_sub_epi8(i, _mm256_set1_epi8(16))));
}

TGA_AVX2 inline void store32(unsigned char *p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// Dwords a0..a7 of v (a dword permute across the lanes).
TGA_AVX2 inline __m256i dwords(__m256i v, int a0, int a1, int a2, int a3,
                               int a4, int a5, int a6, int a7) {
  return _mm256_permutevar8x32_epi32(
      v, _mm256_setr_epi32(a0, a1, a2, a3, a4, a5, a6, a7));
}

// 24- or 32-bit pixels, 32 per step (see the top of the file).
template <int kInBytes>
TGA_AVX2 inline void convertRgbAvx2(const unsigned char *in, unsigned char *out,
                                    int pixels) {
  const __m256i shuffle = bothLanes(kInBytes == 3 ? kBgrToRgb : kBgraToRgb);
  auto eight = [&](const unsigned char *p) TGA_AVX2 {
    const __m256i v =
        kInBytes == 3
            ? loadLanes(p, p + 12)
            : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return _mm256_shuffle_epi8(v, shuffle);
  };
  // Pixels that must follow a step: a 24-bit step's last load reads its
  // bytes 84-99, four past its 96.
  constexpr int kPixelsBehind = kInBytes == 3 ? 2 : 0;
  int left = pixels;
  for (; left >= TGA_AVX2_BLOCK + kPixelsBehind; left -= TGA_AVX2_BLOCK) {
    // Output dword k of pixels 8j..8j+7 is dword k of vector j's lanes
    // packed: lane 0's dwords 0-2, then lane 1's (4-6).
    const __m256i a = eight(in), b = eight(in + 8 * kInBytes),
                  c = eight(in + 16 * kInBytes), d = eight(in + 24 * kInBytes);
    store32(out, _mm256_blend_epi32(dwords(a, 0, 1, 2, 4, 5, 6, 0, 0),
                                    dwords(b, 0, 0, 0, 0, 0, 0, 0, 1), 0xC0));
    store32(out + 32,
            _mm256_blend_epi32(dwords(b, 2, 4, 5, 6, 0, 0, 0, 0),
                               dwords(c, 0, 0, 0, 0, 0, 1, 2, 4), 0xF0));
    store32(out + 64,
            _mm256_blend_epi32(dwords(c, 5, 6, 0, 0, 0, 0, 0, 0),
                               dwords(d, 0, 0, 0, 1, 2, 4, 5, 6), 0xFC));
    in += TGA_AVX2_BLOCK * kInBytes;
    out += 3 * TGA_AVX2_BLOCK;
  }
  if (kInBytes == 3)
    convertTGA24ssse3(in, out, left);
  else
    convertTGA32ssse3(in, out, left);
}

} // namespace

TGA_AVX2 void convertTGA16avx2(const unsigned char *in, unsigned char *out,
                               int pixels) {
  const __m256i low = bothLanes(expand5to8), high = bothLanes(expand5to8 + 16);
  const __m256i g0 = bothLanes(kGreen[0]), g1 = bothLanes(kGreen[1]),
                g2 = bothLanes(kGreen[2]);
  const __m256i l0 = bothLanes(kPairsLow[0]), l1 = bothLanes(kPairsLow[1]);
  const __m256i h1 = bothLanes(kPairsHigh[0]), h2 = bothLanes(kPairsHigh[1]);
  int left = pixels;
  for (; left >= TGA_AVX2_BLOCK; left -= TGA_AVX2_BLOCK) {
    const __m256i a = loadLanes(in, in + 32), b = loadLanes(in + 16, in + 48);
    const __m256i g = expand5x2(low, high, green(a, b));
    const __m256i pl = expand5x2(low, high, blueRed(a));
    const __m256i ph = expand5x2(low, high, blueRed(b));
    // Lane 0 of v[part] is output bytes 16 x part to 16 x part + 15, lane
    // 1 the same 48 bytes on.
    const __m256i v[3] = {
        _mm256_or_si256(_mm256_shuffle_epi8(g, g0),
                        _mm256_shuffle_epi8(pl, l0)),
        _mm256_or_si256(_mm256_shuffle_epi8(g, g1),
                        _mm256_or_si256(_mm256_shuffle_epi8(pl, l1),
                                        _mm256_shuffle_epi8(ph, h1))),
        _mm256_or_si256(_mm256_shuffle_epi8(g, g2),
                        _mm256_shuffle_epi8(ph, h2))};
    store32(out, _mm256_permute2x128_si256(v[0], v[1], 0x20));
    store32(out + 32, _mm256_permute2x128_si256(v[2], v[0], 0x30));
    store32(out + 64, _mm256_permute2x128_si256(v[1], v[2], 0x31));
    in += 2 * TGA_AVX2_BLOCK;
    out += 3 * TGA_AVX2_BLOCK;
  }
  convertTGA16ssse3(in, out, left);
}

TGA_AVX2 void convertTGA24avx2(const unsigned char *in, unsigned char *out,
                               int pixels) {
  convertRgbAvx2<3>(in, out, pixels);
}
TGA_AVX2 void convertTGA32avx2(const unsigned char *in, unsigned char *out,
                               int pixels) {
  convertRgbAvx2<4>(in, out, pixels);
}

} // namespace tga
