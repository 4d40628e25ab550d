// Pixel conversion: TGA file pixels to delivered pixels. 8-bit values pass
// through; every other depth becomes red, green, blue. Pure functions of
// the file bytes.
#ifndef TGASRC_PIXEL_CONVERT_H
#define TGASRC_PIXEL_CONVERT_H

namespace tga {

// Converts `pixels` file pixels at `in` to delivered pixels at `out`.
typedef void (*PixelConverter)(const unsigned char *in, unsigned char *out,
                               int pixels);

// 5-bit channel value i to 8 bits: (i * 255 + 15) / 31.
extern const unsigned char expand5to8[32];

// Plain routines, one per file pixel layout.
void convertTGA8(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA16(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA24(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA32(const unsigned char *in, unsigned char *out, int pixels);

// Vector routines for CPUs with SSSE3 (convert_ssse3.cpp): the bytes of
// the plain routine, written without per-pixel work. They write nothing
// past out + 3 x pixels and read nothing past the last input pixel.
void convertTGA16ssse3(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA24ssse3(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA32ssse3(const unsigned char *in, unsigned char *out, int pixels);

// The 16-, 24- and 32-bit conversions with 32-byte AVX2 shuffles and
// stores (convert_avx2.cpp), for CPUs that have them; same bytes, same
// bounds.
void convertTGA16avx2(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA24avx2(const unsigned char *in, unsigned char *out, int pixels);
void convertTGA32avx2(const unsigned char *in, unsigned char *out, int pixels);

// Instruction-set extensions the converters may use, as bits. A CPU that
// offers AVX2 offers SSSE3 too; the AVX2 routines finish with SSSE3 ones.
enum : unsigned {
  TGA_CPU_SSSE3 = 1u,
  TGA_CPU_AVX2 = 2u,
};
constexpr unsigned TGA_CPU_ALL = TGA_CPU_SSSE3 | TGA_CPU_AVX2;

// Which of the features in `wanted` this CPU offers, asked of the CPU
// itself (cpuid, xgetbv), and only about those: on a virtual machine each
// cpuid is a trap to the hypervisor, a cost that counts against a small or
// fast file's whole decode (bench/RESULTS.md gives it for one machine).
unsigned detectTGAcpuFeatures(unsigned wanted = TGA_CPU_ALL);

// The features some routine for pixels of `fileBytesPerPixel` bytes, raw
// or run-length, can use: none for raw 8-bit rows (a copy), SSSE3 alone
// for run-length rows, AVX2 as well for raw 15- to 32-bit ones.
unsigned usefulTGAcpuFeatures(int fileBytesPerPixel, bool runLength);

// The fastest converter for 1-, 2-, 3- or 4-byte pixels on a CPU with
// `cpuFeatures`; every choice writes the bytes of the plain routine.
PixelConverter selectTGAconverterFor(int fileBytesPerPixel,
                                     unsigned cpuFeatures);

// Writes `n` copies of the delivered pixel at `pixel` (1 or 3 bytes).
void fillTGArun(unsigned char *out, const unsigned char *pixel, int pixelBytes,
                int n);

} // namespace tga

#endif
