// The TGA header as stored, read once for every host-side caller: the 18
// bytes, multi-byte fields little-endian.
//
//   byte  size  field
//   0     1     ID length (ID bytes after the header)
//   1     1     colormap type
//   2     1     image type (9, 10, 11: run-length forms of 1, 2, 3)
//   3     2     first colormap entry
//   5     2     colormap length
//   7     1     colormap entry size (bits)
//   8     4     x and y origin
//   12    2     width
//   14    2     height
//   16    1     pixel depth (bits)
//   17    1     descriptor (bits 0-3 attribute bits, 4 right to left,
//                 5 top row first, 6-7 interleave)
#ifndef TGAHOST_HEADER_H
#define TGAHOST_HEADER_H

#include "tga_explain.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

constexpr int kHeaderBytes = 18;
// Image types 9, 10 and 11 are the run-length forms of 1, 2 and 3.
constexpr int kRunLengthTypeOffset = 8;
// The only colormap entry the plug-in reads: 24 bits, blue, green, red.
constexpr int kColormapEntryBits = 24;
constexpr int kColormapEntryBytes = 3;
// A run-length packet's header byte: bit 7 marks a run (one pixel stored
// for all of them), bits 0-6 hold the pixel count less 1.
constexpr std::uint8_t kRunPacketBit = 0x80;
constexpr std::uint8_t kPacketCountMask = 0x7F;
// 8-bit gray pixels have 256 levels, and the palette the plug-in hands out
// for them as many entries (entry i is gray level i).
constexpr int kGrayLevels = 256;

// The little-endian 16-bit word at `p`.
inline int le16(const std::uint8_t *p) {
  return p[0] | p[1] << 8;
}

struct TgaHeader {
  int idLength = 0;
  int colormapType = 0;
  int imageType = 0;
  int colormapFirst = 0;
  int colormapLength = 0;
  int colormapEntrySize = 0;
  int xOrigin = 0, yOrigin = 0;
  int width = 0, height = 0;
  int pixelDepth = 0;
  int descriptor = 0;
  std::vector<std::uint8_t> id; // the ID field, as much of it as was read

  bool runLength() const { return imageType > kRunLengthTypeOffset; }
  int baseType() const {
    return runLength() ? imageType - kRunLengthTypeOffset : imageType;
  }
  int attributeBits() const { return descriptor & 0x0F; }
  bool rightToLeft() const { return (descriptor & 0x10) != 0; }
  bool topDown() const { return (descriptor & 0x20) != 0; }
  int interleave() const { return descriptor >> 6; }
};

// The fields of the 18 bytes at `h` (the ID left empty).
TgaHeader parseHeader(const std::uint8_t *h);

// Bytes one file pixel takes at a depth the plug-in reads; 0 otherwise.
int filePixelBytes(int pixelDepth);

// What an image type holds: "colour-mapped", "true-colour", "grayscale",
// "no image data" (type 0) or "unknown".
const char *imageKind(int imageType);

// "1 (colour-mapped, uncompressed)", "10 (true-colour, run-length)",
// "5 (unknown)".
std::string describeImageType(int imageType);

struct Explanation {
  TgaVerdict verdict = TGA_ACCEPTED;
  std::string reason; // empty when accepted
};

// The first of the plug-in's rules that a file of `fileSize` bytes with
// this header breaks; `header` is not read when fileSize is 0 to 17. A
// negative size (-1) is not known: the rules that compare the
// file's end with the header (a short file, the ID field or the colormap
// running past the end) are then left out, the others all judged.
Explanation explainHeader(const TgaHeader &header, long long fileSize);

// The same for the header's 18 bytes at `bytes` (tgaExplain's answer):
// they are read only when fileSize is not 0 to 17, and null stands for no
// header at all, which is too short whatever the size.
Explanation explainBytes(const std::uint8_t *bytes, long long fileSize);

} // namespace tgahost

#endif
