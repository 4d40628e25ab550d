// Pixel conversion with SSSE3 byte shuffles, for CPUs that have them (the
// choice is made once per source, see selectTGAconverter). Each routine
// converts blocks of 16 pixels in registers and hands the last 0 to 15
// pixels to the plain routine, so it writes exactly the plain routine's
// bytes and touches nothing outside the input pixels and the output.
//
// The i386 build's baseline has no SSE at all: every function here carries
// the target attribute itself, and nothing here is called unless cpuid has
// reported SSSE3.
#include "simd_ssse3.h"

namespace tga {

using namespace simd;

TGA_SSSE3 void convertTGA16ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  const Expand5Tables t = {load(expand5to8), load(expand5to8 + 16)};
  const __m128i masks[3][3] = {
      {load(kInterleave[0][0]), load(kInterleave[0][1]),
       load(kInterleave[0][2])},
      {load(kInterleave[1][0]), load(kInterleave[1][1]),
       load(kInterleave[1][2])},
      {load(kInterleave[2][0]), load(kInterleave[2][1]),
       load(kInterleave[2][2])},
  };
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    const __m128i v0 = load(in), v1 = load(in + 16);
    const __m128i rgb[3] = {expand5(t, field5(v0, v1, 10)),
                            expand5(t, field5(v0, v1, 5)),
                            expand5(t, field5(v0, v1, 0))};
    for (int part = 0; part < 3; ++part)
      store(out + 16 * part, interleave(rgb, masks[part]));
    in += 2 * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  convertTGA16(in, out, left);
}

TGA_SSSE3 void convertTGA24ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  const __m128i m = load(kBgrToRgb), high = load(kBgrToRgbHigh);
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    // Loads at bytes 0, 12, 24 and 32 of the block's 48 stay inside it.
    storeFourTwelves(out, _mm_shuffle_epi8(load(in), m),
                     _mm_shuffle_epi8(load(in + 12), m),
                     _mm_shuffle_epi8(load(in + 24), m),
                     _mm_shuffle_epi8(load(in + 32), high));
    in += 3 * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  convertTGA24(in, out, left);
}

TGA_SSSE3 void convertTGA32ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  const __m128i m = load(kBgraToRgb);
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    storeFourTwelves(
        out, _mm_shuffle_epi8(load(in), m), _mm_shuffle_epi8(load(in + 16), m),
        _mm_shuffle_epi8(load(in + 32), m), _mm_shuffle_epi8(load(in + 48), m));
    in += 4 * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  convertTGA32(in, out, left);
}

} // namespace tga
