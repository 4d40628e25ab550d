// Run-length rows (image types 9, 10, 11). Packets need not stop at row
// ends, so whole packets are decoded into rleBuf; the first `width` pixels
// are the row and any beyond it wait there as the start of the next row.
//
// Packet header byte h, then pixels of fileBytesPerPixel bytes:
//   h & 0x80   run packet: one pixel for (h & 0x7F) + 1 identical pixels
//   otherwise  literal packet: (h & 0x7F) + 1 pixels follow
// A packet is at most 1 + 128 x 4 = 513 bytes.
#include "tga_source.h"

namespace tga {

namespace {

constexpr unsigned char TGA_RLE_RUN_BIT = 0x80;
constexpr unsigned char TGA_RLE_COUNT_MASK = 0x7F;

inline int bytesLeft(const TGAsrc *src) {
  return static_cast<int>(src->dataEnd - src->cursor);
}

} // namespace

int readTGArleRow(ImageDesc *desc, unsigned char *dst) {
  TGAsrc *src = asTGAsrc(desc->source);
  const int row = takeTGArowNumber(src);
  if (row < 0) return -1;

  const int inBytes = src->fileBytesPerPixel;
  const int outBytes = src->outPixelBytes;
  unsigned char *out = src->rleBuf + src->carryPixels * outBytes;
  while (src->carryPixels < src->width) {
    if (bytesLeft(src) <= 0) {
      refillTGAbuffer(src);
      if (src->validBytes == 0) {
        // The stream has run dry: the rest of the row decodes from zero
        // bytes, one-pixel literal packets of pixel value 0.
        const int rest = src->width - src->carryPixels;
        __builtin_memset(out, 0, static_cast<unsigned>(rest * outBytes));
        src->carryPixels = src->width;
        break;
      }
    }
    const unsigned char h = *src->cursor++;
    const int n = (h & TGA_RLE_COUNT_MASK) + 1;
    if (h & TGA_RLE_RUN_BIT) {
      if (bytesLeft(src) < inBytes) refillTGAbuffer(src);
      unsigned char pixel[3];
      src->convert(src->cursor, pixel, 1);
      src->cursor += inBytes;
      fillTGArun(out, pixel, outBytes, n);
    } else {
      if (bytesLeft(src) < n * inBytes) refillTGAbuffer(src);
      src->convert(src->cursor, out, n);
      src->cursor += n * inBytes;
    }
    out += n * outBytes;
    src->carryPixels += n;
  }

  src->carryPixels -= src->width;
  __builtin_memcpy(dst, src->rleBuf, static_cast<unsigned>(src->outRowBytes));
  if (src->carryPixels != 0)
    __builtin_memmove(src->rleBuf, src->rleBuf + src->outRowBytes,
                      static_cast<unsigned>(src->carryPixels * outBytes));
  return row;
}

} // namespace tga
