// Opening a TGA stream and tearing a source down.
//
// The TGA header, 18 bytes, multi-byte fields little-endian:
//
//   byte  size  field                  use
//   0     1     ID length              ID bytes after the header; skipped
//   1     1     colormap type          must be 0 or 1; nothing else
//   2     1     image type             1, 2, 3 and run-length 9, 10, 11
//   3     2     first colormap entry   ignored: value v names entry v
//   5     2     colormap length        entries; 0 = no colormap
//   7     1     colormap entry size    must be 24 when the length is not 0
//   8     4     x and y origin         ignored
//   12    2     width
//   14    2     height
//   16    1     pixel depth            8, 15, 16, 24 or 32
//   17    1     descriptor             bit 5: top row first; others ignored
//
// Then the ID field, the colormap (length x 3 bytes: blue, green, red) and
// the pixel data.
#include "tga_source.h"

namespace tga {

namespace {

enum : int {
  HDR_ID_LENGTH = 0,
  HDR_COLORMAP_TYPE = 1,
  HDR_IMAGE_TYPE = 2,
  HDR_COLORMAP_LENGTH = 5,
  HDR_COLORMAP_ENTRY_SIZE = 7,
  HDR_WIDTH = 12,
  HDR_HEIGHT = 14,
  HDR_PIXEL_DEPTH = 16,
  HDR_DESCRIPTOR = 17,
};

// Colormap types 0 (none) and 1 (present) are defined; the colormap
// itself is present whenever its length is not 0.
constexpr unsigned char TGA_MAX_COLORMAP_TYPE = 1;

inline int le16(const unsigned char *p) {
  return p[0] | p[1] << 8;
}

// The accepted pixel depths and what each delivers.
struct DepthRule {
  unsigned char pixelDepth;
  unsigned char fileBytesPerPixel;
  unsigned char outBitsPerPixel;
};
constexpr DepthRule kDepths[] = {
    {8, 1, 8}, {15, 2, 24}, {16, 2, 24}, {24, 3, 24}, {32, 4, 24},
};

const DepthRule *findDepth(unsigned char pixelDepth) {
  for (const DepthRule &rule : kDepths)
    if (rule.pixelDepth == pixelDepth) return &rule;
  return nullptr;
}

// What each base image type (after the run-length offset) demands.
enum class TypeNeeds : unsigned char {
  Never,        // undefined types
  IndexWithMap, // 1, colour-mapped: 1-byte pixels and a colormap
  NotIndex,     // 2, true-colour: pixels of 2 to 4 bytes
  Index,        // 3, grayscale: 1-byte pixels
};
constexpr TypeNeeds kTypeRules[] = {
    TypeNeeds::Never,
    TypeNeeds::IndexWithMap,
    TypeNeeds::NotIndex,
    TypeNeeds::Index,
};
constexpr int kTypeRuleCount = sizeof kTypeRules / sizeof kTypeRules[0];

bool typeAccepts(int type, int fileBytesPerPixel, int colormapLength) {
  if (type < 0 || type >= kTypeRuleCount) return false;
  switch (kTypeRules[type]) {
  case TypeNeeds::IndexWithMap:
    return fileBytesPerPixel == 1 && colormapLength != 0;
  case TypeNeeds::NotIndex:
    return fileBytesPerPixel != 1;
  case TypeNeeds::Index:
    return fileBytesPerPixel == 1;
  case TypeNeeds::Never:
    break;
  }
  return false;
}

// Reads the colormap into the source palette: file entry i (blue, green,
// red) becomes palette entry i (red, green, blue). Long colormaps are read
// through the work buffer in pieces; any short read fails.
bool readTGAcolormap(TGAsrc *src, SrcStream *stream) {
  unsigned char *entry = TGA_PALETTE_ENTRIES(src->palette);
  int left = src->colormapLength;
  while (left > 0) {
    const int entries =
        left < TGA_COLORMAP_CHUNK_ENTRIES ? left : TGA_COLORMAP_CHUNK_ENTRIES;
    const int bytes = entries * TGA_COLORMAP_ENTRY_BYTES;
    if (readTGAstream(stream, src->workBuf, bytes) != bytes) return false;
    convertTGA24(src->workBuf, entry, entries);
    entry += bytes;
    left -= entries;
  }
  return true;
}

void fillGrayRamp(Palette *palette) {
  unsigned char *entry = TGA_PALETTE_ENTRIES(palette);
  for (int i = 0; i < TGA_GRAY_LEVELS; ++i, entry += 3)
    entry[0] = entry[1] = entry[2] = static_cast<unsigned char>(i);
}

// Bytes of the run-length row buffer: room for the longest row a decode
// can produce (width + 127 pixels), at least 2 x outRowBytes.
int rleBufBytes(const TGAsrc *src) {
  if (src->width >= 1 && src->width < TGA_RLE_NARROW_WIDTH)
    return (src->width + TGA_RLE_NARROW_WIDTH) * src->outPixelBytes;
  return 2 * src->outRowBytes;
}

// Releases what a failed start obtained, in the order the host expects.
SrcHeader *failTGAstart(TGAsrc *src, SrcStream *stream) {
  SrcServices *services = src->head.services;
  if (src->streamOpened && stream->close) stream->close(stream);
  src->head.tag = 0;
  if (src->workBuf) services->free(services, src->workBuf);
  if (src->palette) services->freePalette(services, src->palette);
  if (src->rleBuf) services->free(services, src->rleBuf);
  services->free(services, src);
  return nullptr;
}

} // namespace

SrcHeader *startSrcTGAwithFeatures(SrcStream *stream, SrcInfo *info,
                                   unsigned cpuFeatures) {
  SrcServices *services = info->services;
  if (!services) return nullptr;

  TGAsrc *src = static_cast<TGAsrc *>(
      services->allocZeroed(services, 1, static_cast<int>(sizeof(TGAsrc))));
  if (!src) return nullptr;
  src->head.services = services;
  src->head.hostContext = info->hostContext;

  src->workBuf =
      static_cast<unsigned char *>(services->alloc(services, TGA_WORKBUF_SIZE));
  if (!src->workBuf) return failTGAstart(src, stream);

  if (stream->open) {
    if (!stream->open(stream)) return failTGAstart(src, stream);
    src->streamOpened = 1;
  }

  const unsigned char *hdr = src->workBuf;
  if (readTGAstream(stream, src->workBuf, TGA_HEADER_SIZE) != TGA_HEADER_SIZE)
    return failTGAstart(src, stream);

  if (hdr[HDR_ID_LENGTH] != 0 &&
      !stream->seek(stream, hdr[HDR_ID_LENGTH], SRC_SEEK_CUR))
    return failTGAstart(src, stream);

  if (hdr[HDR_COLORMAP_TYPE] > TGA_MAX_COLORMAP_TYPE)
    return failTGAstart(src, stream);

  int type = hdr[HDR_IMAGE_TYPE];
  if (type > TGA_TYPE_RLE_OFFSET) {
    src->runLength = 1;
    type -= TGA_TYPE_RLE_OFFSET;
  }

  src->colormapLength = le16(hdr + HDR_COLORMAP_LENGTH);
  if (src->colormapLength != 0 &&
      hdr[HDR_COLORMAP_ENTRY_SIZE] != TGA_COLORMAP_ENTRY_BITS)
    return failTGAstart(src, stream);

  src->width = le16(hdr + HDR_WIDTH);
  src->height = le16(hdr + HDR_HEIGHT);

  const DepthRule *depth = findDepth(hdr[HDR_PIXEL_DEPTH]);
  if (!depth) return failTGAstart(src, stream);
  src->fileBytesPerPixel = depth->fileBytesPerPixel;
  src->outBitsPerPixel = depth->outBitsPerPixel;
  src->outPixelBytes = depth->outBitsPerPixel / 8;
  src->outRowBytes = src->width * src->outPixelBytes;
  src->fileRowBytes = src->width * src->fileBytesPerPixel;
  const unsigned features = detectTGAcpuFeatures(
      cpuFeatures &
      usefulTGAcpuFeatures(src->fileBytesPerPixel, src->runLength != 0));
  src->convert = selectTGAconverterFor(src->fileBytesPerPixel, features);
  src->decodeSpan = selectTGArleSpan(src->fileBytesPerPixel, features);
  if (src->fileBytesPerPixel == 1)
    info->colorModel = src->colormapLength != 0 ? CM_INDEXED : CM_GRAY;
  else
    info->colorModel = CM_RGB;

  src->topDown = (hdr[HDR_DESCRIPTOR] & TGA_DESC_TOP_DOWN) ? 1 : 0;

  if (!typeAccepts(type, src->fileBytesPerPixel, src->colormapLength))
    return failTGAstart(src, stream);

  const bool gray = info->colorModel == CM_GRAY;
  if (gray) src->colormapLength = TGA_GRAY_LEVELS;

  if (src->colormapLength != 0) {
    src->palette = services->createPalette(services, src->colormapLength);
    if (!src->palette) return failTGAstart(src, stream);
    if (gray)
      fillGrayRamp(src->palette);
    else if (!readTGAcolormap(src, stream))
      return failTGAstart(src, stream);
  }

  if (src->runLength) {
    src->rleBuf = static_cast<unsigned char *>(
        services->alloc(services, rleBufBytes(src)));
    if (!src->rleBuf) return failTGAstart(src, stream);
  }

  src->head.tag = SRC_TAG_LIVE;
  src->head.stream = stream;
  src->head.info = info;
  info->formatCode = SRC_FORMAT_TGA;
  info->sourceKind = SRC_KIND_FILE;
  info->imageCount = 1;

  src->dataOffset = stream->tell(stream);
  if (!restartTGAsrc(&src->head, 1)) return failTGAstart(src, stream);

  info->x = 0;
  info->y = 0;
  info->width = src->width;
  info->height = src->height;
  info->widthInches = static_cast<double>(src->width) / SRC_PIXELS_PER_INCH;
  info->heightInches = static_cast<double>(src->height) / SRC_PIXELS_PER_INCH;

  src->head.shutDown = shutDownTGAsrc;
  src->head.restart = restartTGAsrc;
  src->head.getObject = getTGAobject;
  return &src->head;
}

} // namespace tga

using namespace tga;

TGA_EXPORT SrcHeader *startSrcTGA(SrcStream *stream, SrcInfo *info) {
  return startSrcTGAwithFeatures(stream, info, TGA_CPU_ALL);
}

TGA_EXPORT void shutDownTGAsrc(SrcHeader *head) {
  TGAsrc *src = asTGAsrc(head);
  SrcServices *services = src->head.services;
  SrcStream *stream = src->head.stream;
  src->head.tag = 0;
  if (stream->close) stream->close(stream);
  if (src->workBuf) services->free(services, src->workBuf);
  if (src->palette) services->freePalette(services, src->palette);
  if (src->rleBuf) services->free(services, src->rleBuf);
  services->free(services, src);
}
