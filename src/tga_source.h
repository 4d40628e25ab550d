// The source record and the constants and routines shared by the files of
// the plug-in. Private to src/: the host sees only the SrcHeader at the
// head of the record.
#ifndef TGASRC_SOURCE_H
#define TGASRC_SOURCE_H

#include "pixel_convert.h"
#include "tgasrc.h"

#include <stddef.h>

// Every function the host calls (the three exports, and restart, getObject,
// shutDown and readRow, which a source hands out) aligns the stack to 16
// bytes on entry. An i386 host may call with 4-byte alignment only, as the
// original System V ABI promises; from the entry on, the code keeps 16, as
// today's compilers assume: the vector routines' 16-byte spill slots need
// it, and so may the host's own stream and services that the plug-in calls.
// x86_64 callers always keep 16.
#if defined(__i386__)
#define TGA_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define TGA_HOST_ENTRY
#endif
#define TGA_EXPORT                                                             \
  extern "C" __attribute__((visibility("default"))) TGA_HOST_ENTRY

namespace tga {

// The work buffer. The colormap is read through all of it (whole entries,
// see TGA_COLORMAP_CHUNK_ENTRIES); one fill of pixel data never exceeds
// TGA_READ_CHUNK bytes, and no pixel reader looks past the chunk: a row or
// packet that does not fit behind the cursor is read after a refill, from
// the front of the buffer. The 512 bytes behind the chunk are never read
// once the colormap is in.
constexpr int TGA_WORKBUF_SIZE = 20992;
constexpr int TGA_READ_CHUNK = 20480;

// The TGA file header is 18 bytes; multi-byte fields are little-endian.
constexpr int TGA_HEADER_SIZE = 18;

// Colormap entries are stored as blue, green, red (24-bit entries only).
constexpr int TGA_COLORMAP_ENTRY_BYTES = 3;
constexpr int TGA_COLORMAP_ENTRY_BITS = 24;
// Entries read per stream read: as many whole entries as the work buffer
// holds (6,997 entries, 20,991 bytes); a longer colormap takes several.
constexpr int TGA_COLORMAP_CHUNK_ENTRIES =
    TGA_WORKBUF_SIZE / TGA_COLORMAP_ENTRY_BYTES;

// Gray images without a colormap get an identity ramp of 256 levels.
constexpr int TGA_GRAY_LEVELS = 256;

// A run-length packet stands for 1 to 128 pixels.
constexpr int TGA_RLE_MAX_PIXELS = 128;
// Rows narrower than this may end with a packet that runs on for up to
// 127 pixels past the row: their run-length buffer holds width + 127
// pixels; wider rows keep 2 x width, which already covers that.
constexpr int TGA_RLE_NARROW_WIDTH = TGA_RLE_MAX_PIXELS - 1;

// Descriptor bit 5: the file stores its top row first.
constexpr unsigned char TGA_DESC_TOP_DOWN = 0x20;
// Image types above this are the run-length forms of type - 8.
constexpr int TGA_TYPE_RLE_OFFSET = 8;

// Run-length packet header: bit 7 set for a run packet, the low 7 bits
// the pixel count less one.
constexpr unsigned char TGA_RLE_RUN_BIT = 0x80;
constexpr unsigned char TGA_RLE_COUNT_MASK = 0x7F;

// Run-length packets decoded in spans: a span decoder takes packets only
// while the work buffer holds a whole packet of the longest kind (1 + 128 x
// 4 bytes) plus TGA_RLE_SPAN_OVERREAD bytes behind it, which vector loads
// may read, and only while the packet fits in the room left, less
// TGA_RLE_SPAN_SLACK pixels, which vector stores may write beyond it.
constexpr int TGA_RLE_SPAN_OVERREAD = 16;
constexpr int TGA_RLE_SPAN_MARGIN =
    1 + TGA_RLE_MAX_PIXELS * 4 + TGA_RLE_SPAN_OVERREAD;
constexpr int TGA_RLE_SPAN_SLACK = 16;

struct TGAsrc;

// Decodes whole packets from src->cursor straight to `out` while the next
// one fits in `room` pixels (and the buffer holds TGA_RLE_SPAN_MARGIN
// bytes); advances the cursor past them and returns the pixels written.
// It never refills: packets near the end of the buffer or of the room are
// left to the caller.
typedef int (*RleSpanDecoder)(TGAsrc *src, unsigned char *out, int room);

// The decoder's state: one per open file, from SrcServices.allocZeroed.
// Fields after `head` belong to the plug-in alone.
struct TGAsrc {
  SrcHeader head;

  unsigned char *workBuf; // TGA_WORKBUF_SIZE bytes
  int validBytes;         // 0..TGA_READ_CHUNK after a fill
  unsigned char *cursor;  // next byte to decode; may pass dataEnd once dry
  unsigned char *dataEnd; // workBuf + validBytes
  int dataOffset;         // stream position of the first pixel byte
  int rowsDelivered;      // -1 until handed out; then 0..height

  int width, height;     // 0..65535, from the header
  int outBitsPerPixel;   // 8 or 24
  int outRowBytes;       // width x outPixelBytes: 0..196605
  int fileRowBytes;      // width x fileBytesPerPixel: 0..262140
  int runLength;         // 0 or 1
  int fileBytesPerPixel; // 1, 2, 3 or 4
  int topDown;           // 0 or 1
  Palette *palette;      // the source palette, or null
  int colormapLength;    // 0..65535 entries in palette (256 for gray)
  unsigned char *rleBuf; // run-length row buffer, or null
  int carryPixels;       // 0..127 pixels in rleBuf for rows to come

  int outPixelBytes;         // 1 or 3: bytes of one delivered pixel
  int streamOpened;          // 1 when startSrcTGA called stream.open
  PixelConverter convert;    // file pixels to delivered pixels, by depth
  RleSpanDecoder decodeSpan; // run-length packets, by depth and CPU
};

inline TGAsrc *asTGAsrc(SrcHeader *head) {
  return reinterpret_cast<TGAsrc *>(head);
}

// Work buffer (workbuf.cpp).
int readTGAstream(SrcStream *stream, unsigned char *dst, int count);
void refillTGAbuffer(TGAsrc *src);
TGA_HOST_ENTRY int restartTGAsrc(SrcHeader *head, int mode);

// Row numbering shared by both row readers (row_raw.cpp): the number of
// the next row, or -1 when there is none; counts the row.
int takeTGArowNumber(TGAsrc *src);

// Span decoders (rle_span.cpp, rle_span_ssse3.cpp): the plain one, which
// writes exactly the packets' pixels, and SSSE3 ones by bytes per pixel,
// which may write up to TGA_RLE_SPAN_SLACK pixels past the last packet.
int decodeTGArleSpan(TGAsrc *src, unsigned char *out, int room);
int decodeTGArleSpan8ssse3(TGAsrc *src, unsigned char *out, int room);
int decodeTGArleSpan16ssse3(TGAsrc *src, unsigned char *out, int room);
int decodeTGArleSpan24ssse3(TGAsrc *src, unsigned char *out, int room);
int decodeTGArleSpan32ssse3(TGAsrc *src, unsigned char *out, int room);

// The span decoder for 1- to 4-byte pixels on a CPU with `cpuFeatures`.
RleSpanDecoder selectTGArleSpan(int fileBytesPerPixel, unsigned cpuFeatures);

// startSrcTGA with the CPU features the source may use given (open.cpp):
// once the header has told the pixel layout, the CPU is asked about those
// of them that a routine for the layout can use, and only about those. The
// exported start passes TGA_CPU_ALL; a fuzzer or benchmark linking the
// plug-in's objects passes 0 to reach the plain routines on any machine,
// or one feature to time its routines. Not exported.
SrcHeader *startSrcTGAwithFeatures(SrcStream *stream, SrcInfo *info,
                                   unsigned cpuFeatures);

// Row readers (row_raw.cpp, row_rle.cpp).
TGA_HOST_ENTRY int readTGArow(ImageDesc *desc, unsigned char *dst);
TGA_HOST_ENTRY int readTGArleRow(ImageDesc *desc, unsigned char *dst);

} // namespace tga

#endif
