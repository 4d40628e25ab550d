// The TGA header as stored in a file, read by the host itself: for showing
// it, and for naming the field that the plug-in's rules refuse.
#ifndef TGAREAD_HEADER_H
#define TGAREAD_HEADER_H

#include <cstdint>
#include <string>
#include <vector>

namespace tgaread {

constexpr int kHeaderBytes = 18;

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
  std::vector<std::uint8_t> id; // the ID field, as much of it as the file has

  bool runLength() const { return imageType > 8; }
  int baseType() const { return imageType > 8 ? imageType - 8 : imageType; }
  int attributeBits() const { return descriptor & 0x0F; }
  bool rightToLeft() const { return (descriptor & 0x10) != 0; }
  bool topDown() const { return (descriptor & 0x20) != 0; }
  int interleave() const { return descriptor >> 6; }
};

// What the host knows of a file before the plug-in sees it.
struct FileFacts {
  std::uint64_t size = 0; // bytes in the file
  bool hasHeader = false; // the file holds all 18 header bytes
  TgaHeader header;       // meaningful when hasHeader
};

// Reads the header and ID field of `path`; false with the reason (the
// system's words, "is a directory" or "is not a regular file") when the
// file cannot be read.
bool readFacts(const std::string &path, FileFacts *facts, std::string *error);

// "1 (colour-mapped)", "10 (true-colour, run-length)", "5 (unknown)".
std::string describeImageType(int imageType);

// What an image type holds: "colour-mapped", "true-colour", "grayscale",
// "no image data" (type 0) or "unknown".
const char *imageKind(int imageType);

// The ID text when every byte is printable ASCII (trailing NULs aside),
// else empty; *printable tells the two apart for an empty ID.
std::string idText(const TgaHeader &header, bool *printable);

// The first rule the plug-in applies that this file fails, as a phrase
// naming the field: "colormap entry size 16: only 24-bit colormap entries
// are read". Empty when every rule passes.
std::string rejectionReason(const FileFacts &facts);

// Bytes one file pixel takes at a depth the plug-in reads; 0 otherwise.
int filePixelBytes(int pixelDepth);

// For an uncompressed image, how many bytes short of its last row the file
// ends (0 when complete or run-length).
std::uint64_t missingPixelBytes(const FileFacts &facts);

} // namespace tgaread

#endif
