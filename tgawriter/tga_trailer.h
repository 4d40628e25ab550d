// The TGA 2.0 parts that follow the pixel data, for TgaFile::trailer: the
// extension area, the developer directory, the footer, and a layout that
// places blocks one after another and says where each went. Like the rest
// of the writer, any values, valid or not; what a reader must make of them
// is the reader's business.
//
// Footer (the file's last 26 bytes): extension area offset (4), developer
// directory offset (4), "TRUEVISION-XFILE", ".", NUL. The extension area's
// 495 bytes are laid out in host/tga_metadata.h.
#ifndef TGAWRITER_TGA_TRAILER_H
#define TGAWRITER_TGA_TRAILER_H

#include "tga_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgawriter {

constexpr std::size_t kFooterBytes = 26;
constexpr std::size_t kExtensionBytes = 495;

// Every field of the extension area as stored. A text is written into its
// fixed field and the rest of the field filled with NULs (cut to the
// field's size when longer, so no NUL ends it).
struct Extension {
  std::uint16_t size = kExtensionBytes; // the size field
  std::string authorName;               // 41 bytes
  std::string authorComments[4];        // 81 bytes each
  std::uint16_t date[6] = {};        // month, day, year, hour, minute, second
  std::string jobName;               // 41 bytes
  std::uint16_t jobTime[3] = {};     // hours, minutes, seconds
  std::string softwareId;            // 41 bytes
  std::uint16_t softwareVersion = 0; // version x 100
  std::uint8_t softwareLetter = ' ';
  std::uint32_t keyColor = 0;        // A:R:G:B
  std::uint16_t pixelAspect[2] = {}; // numerator, denominator
  std::uint16_t gamma[2] = {};       // numerator, denominator
  std::uint32_t colorCorrectionOffset = 0;
  std::uint32_t stampOffset = 0;
  std::uint32_t scanLineOffset = 0;
  std::uint8_t attributesType = 0;
};

// The 495 bytes of the extension area (whatever its size field says).
Bytes extensionArea(const Extension &extension);

struct DeveloperEntry {
  std::uint16_t tag = 0;
  std::uint32_t offset = 0, size = 0;
};

// The developer directory: the entry count (2 bytes), then 10 bytes an
// entry.
Bytes developerDirectory(const std::vector<DeveloperEntry> &entries);

// The 26-byte footer.
Bytes footer(std::uint32_t extensionOffset, std::uint32_t developerOffset);

// Little-endian words written over the bytes at `at`.
void patch16(Bytes &bytes, std::size_t at, std::uint16_t value);
void patch32(Bytes &bytes, std::size_t at, std::uint32_t value);

// Lays blocks out one after another behind a file's pixel data.
class TrailerLayout {
public:
  // For `file` as it stands (its trailer so far included).
  explicit TrailerLayout(const TgaFile &file);
  // Appends `block` and returns the file offset of its first byte.
  std::uint32_t place(const Bytes &block);
  // Everything placed, for TgaFile::trailer (appended to what it held).
  const Bytes &trailer() const { return trailer_; }

private:
  std::size_t base_;
  Bytes trailer_;
};

} // namespace tgawriter

#endif
