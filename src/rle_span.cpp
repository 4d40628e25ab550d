// Run-length packets in spans, the plain way: each packet straight to the
// row, a run as a pattern fill, a literal converted in one pass; nothing
// is written beyond the packets' pixels. The packet format is described in
// row_rle.cpp.
#include "tga_source.h"

namespace tga {

int decodeTGArleSpan(TGAsrc *src, unsigned char *out, int room) {
  const int inBytes = src->fileBytesPerPixel;
  const int outBytes = src->outPixelBytes;
  const PixelConverter convert = src->convert;
  const unsigned char *p = src->cursor;
  int done = 0;
  while (src->dataEnd - p >= TGA_RLE_SPAN_MARGIN) {
    const unsigned char h = p[0];
    const int n = (h & TGA_RLE_COUNT_MASK) + 1;
    if (n > room - done) break;
    if (h & TGA_RLE_RUN_BIT) {
      unsigned char pixel[3];
      convert(p + 1, pixel, 1);
      fillTGArun(out, pixel, outBytes, n);
      p += 1 + inBytes;
    } else {
      convert(p + 1, out, n);
      p += 1 + n * inBytes;
    }
    out += n * outBytes;
    done += n;
  }
  src->cursor = const_cast<unsigned char *>(p);
  return done;
}

RleSpanDecoder selectTGArleSpan(int fileBytesPerPixel, unsigned cpuFeatures) {
  static constexpr RleSpanDecoder ssse3[5] = {
      nullptr,
      decodeTGArleSpan8ssse3,
      decodeTGArleSpan16ssse3,
      decodeTGArleSpan24ssse3,
      decodeTGArleSpan32ssse3,
  };
  return (cpuFeatures & TGA_CPU_SSSE3) ? ssse3[fileBytesPerPixel]
                                       : decodeTGArleSpan;
}

} // namespace tga
