// The work buffer: all pixel data reaches the row readers through it, read
// from the host's stream in chunks of up to TGA_READ_CHUNK bytes. When a
// reader needs more than remains, the unread tail moves to the front and
// the rest is filled behind it.
//
// Bytes past the end of the data read as zero: after every fill the part
// of the chunk behind the data is cleared, so a reader that consumes past
// the end of a stream that has run dry sees zeros, never stale bytes (no
// reader looks past the chunk).
#include "tga_source.h"

namespace tga {

// The host's read, held to the contract: a negative result counts as 0
// and a result above `count` as `count`.
int readTGAstream(SrcStream *stream, unsigned char *dst, int count) {
  const int n = stream->read(stream, dst, count);
  if (n < 0) return 0;
  return n > count ? count : n;
}

// Makes workBuf[0, validBytes) the data and clears what lies behind it.
// Every fill asks for the bytes up to TGA_READ_CHUNK; a read that reports
// fewer (or fails) may still have written any of them, so they are
// cleared too, and bytes the read did not count never reach a row.
static void endTGAfill(TGAsrc *src, int validBytes) {
  src->validBytes = validBytes;
  src->cursor = src->workBuf;
  src->dataEnd = src->workBuf + validBytes;
  if (validBytes < TGA_READ_CHUNK)
    __builtin_memset(src->dataEnd, 0,
                     static_cast<unsigned>(TGA_READ_CHUNK - validBytes));
}

void refillTGAbuffer(TGAsrc *src) {
  if (src->cursor > src->dataEnd) src->cursor = src->dataEnd;
  const int keep = static_cast<int>(src->dataEnd - src->cursor);
  src->validBytes = keep;
  if (keep > 0)
    __builtin_memmove(src->workBuf, src->cursor, static_cast<unsigned>(keep));
  const int n = readTGAstream(src->head.stream, src->workBuf + keep,
                              TGA_READ_CHUNK - keep);
  endTGAfill(src, keep + n);
}

TGA_HOST_ENTRY int restartTGAsrc(SrcHeader *head, int mode) {
  if (mode != 1) return 0;
  TGAsrc *src = asTGAsrc(head);
  src->rowsDelivered = -1;
  // Pixels left over from an earlier pass belong to no row of this one.
  src->carryPixels = 0;
  SrcStream *stream = src->head.stream;
  if (!stream->seek(stream, src->dataOffset, SRC_SEEK_SET)) return 0;
  const int n = readTGAstream(stream, src->workBuf, TGA_READ_CHUNK);
  endTGAfill(src, n);
  return 1;
}

} // namespace tga
