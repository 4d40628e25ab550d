// Pixel conversion with SSSE3 byte shuffles, for CPUs that have them (the
// choice is made once per source, see selectTGAconverterFor). Each routine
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

namespace {

// Blocks of 16 pixels of kInBytes bytes each through Block, then the last
// 0 to 15 pixels through the plain routine.
template <int kInBytes, void (*Block)(const unsigned char *, unsigned char *)>
TGA_SSSE3 inline void convertInBlocks(const unsigned char *in,
                                      unsigned char *out, int pixels,
                                      PixelConverter plain) {
  int left = pixels;
  for (; left >= TGA_SIMD_BLOCK; left -= TGA_SIMD_BLOCK) {
    Block(in, out);
    in += kInBytes * TGA_SIMD_BLOCK;
    out += 3 * TGA_SIMD_BLOCK;
  }
  plain(in, out, left);
}

} // namespace

TGA_SSSE3 void convertTGA16ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  convertInBlocks<2, convertBlock16>(in, out, pixels, convertTGA16);
}

TGA_SSSE3 void convertTGA24ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  convertInBlocks<3, convertBlock24>(in, out, pixels, convertTGA24);
}

TGA_SSSE3 void convertTGA32ssse3(const unsigned char *in, unsigned char *out,
                                 int pixels) {
  convertInBlocks<4, convertBlock32>(in, out, pixels, convertTGA32);
}

} // namespace tga
