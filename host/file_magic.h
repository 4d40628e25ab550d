// Files that are not TGA at all: a PNG, JPEG, GIF, BMP, … renamed. A TGA
// file has no signature of its own at its start (its first bytes are the
// ID length, the colormap type and the image type), but most other formats
// do, so a file the plug-in refuses can be named by the signature it
// carries: "this is a PNG file, not a TGA" says more than "colormap type
// 80". Every signature known here puts a byte above 1 where a TGA header
// holds its colormap type, or a 0 where it holds its image type, so no
// file the plug-in accepts carries one.
#ifndef TGAHOST_FILE_MAGIC_H
#define TGAHOST_FILE_MAGIC_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tgahost {

// The most bytes from the start of a file that otherFormat looks at.
constexpr std::size_t kMagicProbeBytes = 16;

struct FileMagic {
  const char *name; // what users call the format: "PNG", "JPEG", "gzip"
};

// The format whose signature the first `size` bytes at `data` carry, or
// null when they carry none known here. Reads at most kMagicProbeBytes.
const FileMagic *otherFormat(const std::uint8_t *data, std::size_t size);

// "this is a PNG file, not a TGA".
std::string notTgaSentence(const FileMagic &magic);

} // namespace tgahost

#endif
