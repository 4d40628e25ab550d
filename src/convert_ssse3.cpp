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
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    convertBlock16(in, out);
    in += 2 * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  convertTGA16(in, out, left);
}

TGA_SSSE3 void convertTGA24ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    convertBlock24(in, out);
    in += 3 * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  convertTGA24(in, out, left);
}

TGA_SSSE3 void convertTGA32ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    convertBlock32(in, out);
    in += 4 * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  convertTGA32(in, out, left);
}

} // namespace tga
