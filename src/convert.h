// Pixel conversion: TGA file pixels to delivered pixels. 8-bit values pass
// through; every other depth becomes red, green, blue. Pure functions of
// the file bytes.
#ifndef TGASRC_CONVERT_H
#define TGASRC_CONVERT_H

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

// The fastest converter this CPU runs for 1-, 2-, 3- or 4-byte pixels;
// it writes the same bytes as the plain routine.
PixelConverter selectTGAconverter(int fileBytesPerPixel);

// Writes `n` copies of the delivered pixel at `pixel` (1 or 3 bytes).
void fillTGArun(unsigned char *out, const unsigned char *pixel, int pixelBytes,
                int n);

} // namespace tga

#endif
