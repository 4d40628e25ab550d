// Uncompressed rows (image types 1, 2, 3): each call converts the next
// fileRowBytes bytes of pixel data into one delivered row.
#include "tga_source.h"

namespace tga {

int takeTGArowNumber(TGAsrc *src) {
  // Before the image has been handed out (an object from an earlier pass)
  // and after the last row there is nothing to deliver.
  if (src->rowsDelivered < 0 || src->rowsDelivered >= src->height) return -1;
  const int row =
      src->topDown ? src->rowsDelivered : src->height - 1 - src->rowsDelivered;
  ++src->rowsDelivered;
  return row;
}

// A row longer than one fill is converted in pieces of whole pixels,
// refilling between them. Once the stream has run dry the rest of the row
// is zero (a last partial pixel keeps its bytes, zeros after them).
static void readTGAwideRow(TGAsrc *src, unsigned char *dst) {
  const int inBytes = src->fileBytesPerPixel;
  const int outBytes = src->outPixelBytes;
  int left = src->width;
  while (left > 0) {
    int avail = static_cast<int>(src->dataEnd - src->cursor);
    if (avail < inBytes) {
      refillTGAbuffer(src);
      avail = src->validBytes;
      if (avail < inBytes) {
        if (avail > 0) {
          src->convert(src->cursor, dst, 1);
          dst += outBytes;
          --left;
        }
        __builtin_memset(dst, 0, static_cast<unsigned>(left * outBytes));
        src->cursor = src->dataEnd;
        return;
      }
    }
    int n = avail / inBytes;
    if (n > left) n = left;
    src->convert(src->cursor, dst, n);
    src->cursor += n * inBytes;
    dst += n * outBytes;
    left -= n;
  }
}

TGA_HOST_ENTRY int readTGArow(ImageDesc *desc, unsigned char *dst) {
  TGAsrc *src = asTGAsrc(desc->source);
  const int row = takeTGArowNumber(src);
  if (row < 0) return -1;

  if (src->fileRowBytes > TGA_READ_CHUNK) {
    readTGAwideRow(src, dst);
    return row;
  }
  if (src->dataEnd - src->cursor < src->fileRowBytes) refillTGAbuffer(src);
  // After a refill the row lies within the buffer; what the stream did not
  // fill reads as zero.
  src->convert(src->cursor, dst, src->width);
  src->cursor += src->fileRowBytes;
  return row;
}

} // namespace tga
