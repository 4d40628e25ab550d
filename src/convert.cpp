// Pixel conversion, one routine per TGA pixel layout:
//
//   bytes  file layout                           delivered
//   1      index or gray level                   the byte itself
//   2      v = p[0] | p[1] << 8: blue bits 0-4,  expand5to8 of red, green,
//          green 5-9, red 10-14, bit 15 ignored  blue
//   3      blue, green, red                      red, green, blue
//   4      blue, green, red, alpha               red, green, blue
#include "pixel_convert.h"

#include <cpuid.h>

namespace tga {

const unsigned char expand5to8[32] = {
    0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,
    90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
    181, 189, 197, 206, 214, 222, 230, 239, 247, 255,
};

void convertTGA8(const unsigned char *in, unsigned char *out, int pixels) {
  __builtin_memcpy(out, in, static_cast<unsigned>(pixels));
}

void convertTGA16(const unsigned char *in, unsigned char *out, int pixels) {
  for (int i = 0; i < pixels; ++i) {
    const unsigned v = in[0] | static_cast<unsigned>(in[1]) << 8;
    out[0] = expand5to8[(v >> 10) & 31];
    out[1] = expand5to8[(v >> 5) & 31];
    out[2] = expand5to8[v & 31];
    in += 2;
    out += 3;
  }
}

void convertTGA24(const unsigned char *in, unsigned char *out, int pixels) {
  for (int i = 0; i < pixels; ++i) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    in += 3;
    out += 3;
  }
}

void convertTGA32(const unsigned char *in, unsigned char *out, int pixels) {
  for (int i = 0; i < pixels; ++i) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    in += 4;
    out += 3;
  }
}

// cpuid leaf 1: EDX bit 26 is SSE2, ECX bit 9 is SSSE3 (the vector
// routines use both). On a 32-bit CPU without cpuid at all,
// __get_cpuid_max reports leaf 0 and nothing is offered.
constexpr unsigned TGA_CPUID_EDX_SSE2 = 1u << 26;
constexpr unsigned TGA_CPUID_ECX_SSSE3 = 1u << 9;
// AVX2 needs the CPU's word (cpuid leaf 7 EBX bit 5) and the system's: leaf
// 1 ECX bit 27 (OSXSAVE) says xgetbv may be asked, and register XCR0 bits 1
// and 2 say the system saves the XMM and YMM state across task switches.
constexpr unsigned TGA_CPUID_ECX_OSXSAVE = 1u << 27;
constexpr unsigned TGA_CPUID7_EBX_AVX2 = 1u << 5;
constexpr unsigned TGA_XCR0_XMM_YMM = 6u;
constexpr unsigned TGA_CPUID_LEAF_EXTENDED_FEATURES = 7;

namespace {

// XCR0, read by the instruction itself (the plug-in imports nothing).
unsigned readXcr0() {
  unsigned eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return eax;
}

// Whether cpuid has leaf 1. Every x86_64 CPU has; on i386 the instruction
// itself may be missing, which __get_cpuid_max finds out.
bool hasCpuidLeaf1() {
#ifdef __x86_64__
  return true;
#else
  return __get_cpuid_max(0, nullptr) >= 1;
#endif
}

} // namespace

unsigned detectTGAcpuFeatures(unsigned wanted) {
  if (!(wanted & TGA_CPU_ALL) || !hasCpuidLeaf1()) return 0;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  if (!(edx & TGA_CPUID_EDX_SSE2) || !(ecx & TGA_CPUID_ECX_SSSE3)) return 0;
  unsigned features = TGA_CPU_SSSE3;
  if (!(wanted & TGA_CPU_AVX2) || !(ecx & TGA_CPUID_ECX_OSXSAVE) ||
      (readXcr0() & TGA_XCR0_XMM_YMM) != TGA_XCR0_XMM_YMM ||
      static_cast<unsigned>(__get_cpuid_max(0, nullptr)) <
          TGA_CPUID_LEAF_EXTENDED_FEATURES)
    return features & wanted;
  __cpuid_count(TGA_CPUID_LEAF_EXTENDED_FEATURES, 0, eax, ebx, ecx, edx);
  if (ebx & TGA_CPUID7_EBX_AVX2) features |= TGA_CPU_AVX2;
  return features & wanted;
}

unsigned usefulTGAcpuFeatures(int fileBytesPerPixel, bool runLength) {
  if (runLength) return TGA_CPU_SSSE3;
  if (fileBytesPerPixel == 1) return 0;
  return TGA_CPU_ALL;
}

PixelConverter selectTGAconverterFor(int fileBytesPerPixel,
                                     unsigned cpuFeatures) {
  // By bytes per pixel: the plain routine, the SSSE3 one and the AVX2 one
  // (8-bit pixels are a copy either way).
  static constexpr PixelConverter plain[5] = {
      nullptr, convertTGA8, convertTGA16, convertTGA24, convertTGA32,
  };
  static constexpr PixelConverter ssse3[5] = {
      nullptr,           convertTGA8,       convertTGA16ssse3,
      convertTGA24ssse3, convertTGA32ssse3,
  };
  static constexpr PixelConverter avx2[5] = {
      nullptr,          convertTGA8,      convertTGA16avx2,
      convertTGA24avx2, convertTGA32avx2,
  };
  if (!(cpuFeatures & TGA_CPU_SSSE3)) return plain[fileBytesPerPixel];
  return (cpuFeatures & TGA_CPU_AVX2) ? avx2[fileBytesPerPixel]
                                      : ssse3[fileBytesPerPixel];
}

void fillTGArun(unsigned char *out, const unsigned char *pixel, int pixelBytes,
                int n) {
  if (n <= 0) return;
  if (pixelBytes == 1) {
    __builtin_memset(out, pixel[0], static_cast<unsigned>(n));
    return;
  }
  // Three-byte pixels: one copy, then the filled part doubles itself.
  const unsigned step = static_cast<unsigned>(pixelBytes);
  const unsigned total = step * static_cast<unsigned>(n);
  __builtin_memcpy(out, pixel, step);
  unsigned filled = step;
  while (2 * filled <= total) {
    __builtin_memcpy(out + filled, out, filled);
    filled *= 2;
  }
  __builtin_memcpy(out + filled, out, total - filled);
}

} // namespace tga
