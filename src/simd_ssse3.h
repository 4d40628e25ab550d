// Shared pieces of the SSSE3 code (convert_ssse3.cpp, rle_span_ssse3.cpp):
// loads and stores, the shuffle masks, the 5-bit expansion in registers.
// Everything here carries the SSSE3 target attribute itself, since the
// i386 baseline has no SSE; only code that cpuid has cleared calls it.
#ifndef TGASRC_SIMD_SSSE3_H
#define TGASRC_SIMD_SSSE3_H

#include "pixel_convert.h"

#include <tmmintrin.h>

#define TGA_SSSE3 __attribute__((target("ssse3")))

namespace tga {
namespace simd {

// Pixels converted per block.
constexpr int TGA_SIMD_BLOCK = 16;
// pshufb writes 0 for a mask byte with bit 7 set.
constexpr signed char Z = -128;

struct ShuffleMask {
  signed char byte[16];
};

TGA_SSSE3 inline __m128i load(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
TGA_SSSE3 inline __m128i load(const ShuffleMask &m) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.byte));
}
TGA_SSSE3 inline void store(unsigned char *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Four pixels of blue, green, red (and alpha, for 32-bit pixels) to red,
// green, blue in bytes 0-11, zero in bytes 12-15. For 24-bit pixels the
// second mask takes the four pixels from bytes 4-15 of its load.
constexpr ShuffleMask kBgrToRgb = {
    {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, Z, Z, Z, Z}};
constexpr ShuffleMask kBgrToRgbHigh = {
    {6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, Z, Z, Z, Z}};
constexpr ShuffleMask kBgraToRgb = {
    {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, Z, Z, Z, Z}};

// Run packets of 24- or 32-bit pixels: the pixel at bytes 0-2 as red,
// green, blue four times (bytes 0-11), or once (bytes 0-2).
constexpr ShuffleMask kRunOfBgr = {
    {2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, Z, Z, Z, Z}};
constexpr ShuffleMask kPixelOfBgr = {
    {2, 1, 0, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}};
// Run packets of 16-bit pixels: the pixel at bytes 0-1 eight times.
constexpr ShuffleMask kRunOfWord = {
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}};

// Packs four 12-byte groups (bytes 12-15 zero) into 48 contiguous bytes.
TGA_SSSE3 inline void storeFourTwelves(unsigned char *out, __m128i a, __m128i b,
                                       __m128i c, __m128i d) {
  store(out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
  store(out + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
  store(out + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
}

// Output byte k of a block of 16 pixels belongs to pixel k / 3, channel
// k % 3 (0 red, 1 green, 2 blue). The mask for output vector `part` (bytes
// 16 x part to 16 x part + 15) and one channel picks that channel's bytes
// from a vector holding the channel of all 16 pixels.
constexpr ShuffleMask interleaveMask(int part, int channel) {
  ShuffleMask m = {};
  for (int k = 0; k < 16; ++k) {
    const int pos = 16 * part + k;
    m.byte[k] = pos % 3 == channel ? static_cast<signed char>(pos / 3) : Z;
  }
  return m;
}
constexpr ShuffleMask kInterleave[3][3] = {
    {interleaveMask(0, 0), interleaveMask(0, 1), interleaveMask(0, 2)},
    {interleaveMask(1, 0), interleaveMask(1, 1), interleaveMask(1, 2)},
    {interleaveMask(2, 0), interleaveMask(2, 1), interleaveMask(2, 2)},
};

// expand5to8 as two 16-entry shuffle tables (entries 0-15 and 16-31).
struct Expand5Tables {
  __m128i low, high;
};

// Looks up 16 values 0..31 in expand5to8. pshufb uses the low four bits
// of each index and gives 0 where bit 7 is set: i + 0x70 keeps bit 7
// clear only for i < 16, i - 16 only for i >= 16.
TGA_SSSE3 inline __m128i expand5(const Expand5Tables &t, __m128i i) {
  const __m128i low =
      _mm_shuffle_epi8(t.low, _mm_add_epi8(i, _mm_set1_epi8(0x70)));
  const __m128i high =
      _mm_shuffle_epi8(t.high, _mm_sub_epi8(i, _mm_set1_epi8(16)));
  return _mm_or_si128(low, high);
}

// One 5-bit field (at bit `shift`) of 16 pixels, as 16 bytes.
TGA_SSSE3 inline __m128i field5(__m128i v0, __m128i v1, int shift) {
  const __m128i mask = _mm_set1_epi16(31);
  const __m128i a = _mm_and_si128(_mm_srli_epi16(v0, shift), mask);
  const __m128i b = _mm_and_si128(_mm_srli_epi16(v1, shift), mask);
  return _mm_packus_epi16(a, b);
}

// Output vector `part` (bytes 16 x part to 16 x part + 15) of 16 pixels
// whose red, green and blue bytes are in `rgb`, with the masks of
// kInterleave[part].
TGA_SSSE3 inline __m128i interleave(const __m128i rgb[3],
                                    const __m128i masks[3]) {
  __m128i v = _mm_shuffle_epi8(rgb[0], masks[0]);
  v = _mm_or_si128(v, _mm_shuffle_epi8(rgb[1], masks[1]));
  return _mm_or_si128(v, _mm_shuffle_epi8(rgb[2], masks[2]));
}

// The 48-byte pattern of 16 copies of one pixel whose red, green, blue are
// bytes 0, 1, 2: mask `part` picks byte (16 x part + k) % 3 for byte k.
constexpr ShuffleMask patternMask(int part) {
  ShuffleMask m = {};
  for (int k = 0; k < 16; ++k)
    m.byte[k] = static_cast<signed char>((16 * part + k) % 3);
  return m;
}
constexpr ShuffleMask kPattern[3] = {patternMask(0), patternMask(1),
                                     patternMask(2)};

// One block of 16 pixels, 2, 3 or 4 bytes each, to 48 bytes of red,
// green, blue. Inline, so that the loops using them keep the masks in
// registers.
TGA_SSSE3 inline void convertBlock16(const unsigned char *in,
                                     unsigned char *out) {
  const Expand5Tables t = {load(expand5to8), load(expand5to8 + 16)};
  const __m128i v0 = load(in), v1 = load(in + 16);
  const __m128i rgb[3] = {expand5(t, field5(v0, v1, 10)),
                          expand5(t, field5(v0, v1, 5)),
                          expand5(t, field5(v0, v1, 0))};
  for (int part = 0; part < 3; ++part) {
    const __m128i masks[3] = {load(kInterleave[part][0]),
                              load(kInterleave[part][1]),
                              load(kInterleave[part][2])};
    store(out + 16 * part, interleave(rgb, masks));
  }
}

TGA_SSSE3 inline void convertBlock24(const unsigned char *in,
                                     unsigned char *out) {
  // Loads at bytes 0, 12, 24 and 32 of the block's 48 stay inside it.
  const __m128i m = load(kBgrToRgb);
  storeFourTwelves(out, _mm_shuffle_epi8(load(in), m),
                   _mm_shuffle_epi8(load(in + 12), m),
                   _mm_shuffle_epi8(load(in + 24), m),
                   _mm_shuffle_epi8(load(in + 32), load(kBgrToRgbHigh)));
}

TGA_SSSE3 inline void convertBlock32(const unsigned char *in,
                                     unsigned char *out) {
  const __m128i m = load(kBgraToRgb);
  storeFourTwelves(
      out, _mm_shuffle_epi8(load(in), m), _mm_shuffle_epi8(load(in + 16), m),
      _mm_shuffle_epi8(load(in + 32), m), _mm_shuffle_epi8(load(in + 48), m));
}

} // namespace simd
} // namespace tga

#endif
