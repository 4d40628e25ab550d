// Run-length rows (image types 9, 10, 11). Packets need not stop at row
// ends. A row starts with the pixels the previous row's last packet left
// in rleBuf; packets that fit in the row then go straight into it, in
// spans (rle_span.cpp). When fewer bytes than a long packet remain in the
// work buffer, it is refilled, so spans go on across the fills (of a flat
// picture's run packets, one in forty would otherwise come one by one);
// only where a fill came up short, as where the data ends, are the last
// packets decoded singly. A packet that runs past the row's end is
// decoded whole into rleBuf, which gives the row what it needs and keeps
// the rest for the rows to come.
//
// Packet header byte h, then pixels of fileBytesPerPixel bytes:
//   h & 0x80   run packet: one pixel for (h & 0x7F) + 1 identical pixels
//   otherwise  literal packet: (h & 0x7F) + 1 pixels follow
// A packet is at most 1 + 128 x 4 = 513 bytes.
#include "tga_source.h"

namespace tga {

namespace {

inline int bytesLeft(const TGAsrc *src) {
  return static_cast<int>(src->dataEnd - src->cursor);
}

// The pixel count of the next packet, refilling the work buffer first when
// its header is not there; 0 when the stream has run dry before it.
int nextTGApacketPixels(TGAsrc *src) {
  if (bytesLeft(src) <= 0) {
    refillTGAbuffer(src);
    if (src->validBytes == 0) return 0;
  }
  return (*src->cursor & TGA_RLE_COUNT_MASK) + 1;
}

// Decodes the next packet, whose header nextTGApacketPixels has made sure
// of, to `out`, exactly its pixels, refilling the work buffer when the
// packet's pixel bytes are not all there. Returns its pixel count.
int decodeTGApacket(TGAsrc *src, unsigned char *out) {
  const int inBytes = src->fileBytesPerPixel;
  const unsigned char h = *src->cursor++;
  const int n = (h & TGA_RLE_COUNT_MASK) + 1;
  if (h & TGA_RLE_RUN_BIT) {
    if (bytesLeft(src) < inBytes) refillTGAbuffer(src);
    unsigned char pixel[3];
    src->convert(src->cursor, pixel, 1);
    src->cursor += inBytes;
    fillTGArun(out, pixel, src->outPixelBytes, n);
  } else {
    if (bytesLeft(src) < n * inBytes) refillTGAbuffer(src);
    src->convert(src->cursor, out, n);
    src->cursor += n * inBytes;
  }
  return n;
}

// Moves the first `pixels` pixels of rleBuf to `dst` and the rest of the
// carried pixels to the front.
void takeTGAcarry(TGAsrc *src, unsigned char *dst, int pixels) {
  const unsigned bytes = static_cast<unsigned>(pixels * src->outPixelBytes);
  __builtin_memcpy(dst, src->rleBuf, bytes);
  src->carryPixels -= pixels;
  if (src->carryPixels != 0)
    __builtin_memmove(
        src->rleBuf, src->rleBuf + bytes,
        static_cast<unsigned>(src->carryPixels * src->outPixelBytes));
}

} // namespace

TGA_HOST_ENTRY int readTGArleRow(ImageDesc *desc, unsigned char *dst) {
  TGAsrc *src = asTGAsrc(desc->source);
  const int row = takeTGArowNumber(src);
  if (row < 0) return -1;

  const int width = src->width;
  const int outBytes = src->outPixelBytes;
  // Pixels carried over from earlier packets come first; in an image
  // narrower than 128 pixels they may fill the whole row.
  int done = src->carryPixels < width ? src->carryPixels : width;
  if (done != 0) takeTGAcarry(src, dst, done);
  while (done < width) {
    done += src->decodeSpan(src, dst + done * outBytes, width - done);
    if (done == width) break;
    if (bytesLeft(src) < TGA_RLE_SPAN_MARGIN &&
        src->validBytes == TGA_READ_CHUNK) {
      // The span decoder stopped at the buffer's margin, and the last
      // fill was whole, so the stream may hold more. (After a short fill
      // nothing more is asked for here: a refill would add nothing, and
      // the loop would come back to it.)
      refillTGAbuffer(src);
      continue;
    }
    const int next = nextTGApacketPixels(src);
    if (next == 0) {
      // The stream has run dry: the rest of the row decodes from zero
      // bytes, one-pixel literal packets of pixel value 0.
      __builtin_memset(dst + done * outBytes, 0,
                       static_cast<unsigned>((width - done) * outBytes));
      break;
    }
    if (next <= width - done) {
      // A packet the span decoder left (near the end of the buffer, or
      // short near the end of the row) that the row holds: straight in.
      done += decodeTGApacket(src, dst + done * outBytes);
      continue;
    }
    const int n = decodeTGApacket(src, src->rleBuf);
    src->carryPixels = n;
    const int take = n < width - done ? n : width - done;
    takeTGAcarry(src, dst + done * outBytes, take);
    done += take;
  }
  return row;
}

} // namespace tga
