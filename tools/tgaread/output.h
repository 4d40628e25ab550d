// Writing a decoded picture as PNG, binary PPM (P6) or binary PGM (P5).
#ifndef TGAREAD_OUTPUT_H
#define TGAREAD_OUTPUT_H

#include "decode.h"
#include "header.h"
#include "png_writer.h"

#include <cstdio>
#include <string>

namespace tgaread {

enum class Format { Png, Ppm, Pgm };

// Whether an output name is standard output, written as P6: "-", or a
// name without a format's extension that leads to it (/dev/stdout).
bool isStandardOutput(const std::string &name);

// The format an output name asks for, by its extension (any case); false
// for any other name.
bool formatForName(const std::string &name, Format *format);

// How a picture with this header is written as `format` within `room`
// bytes beside the decoded picture: the bytes it takes, for the memory
// budget, and the threads a PNG is compressed on (png.threads, or fewer
// when their share does not fit; when even one does not, its bytes are
// more than `room`).
struct WriterPlan {
  std::uint64_t bytes = 0;
  int threads = 1;
};
WriterPlan planWriter(const TgaHeader &header, Format format,
                      const PngSettings &png, std::uint64_t room);

// Row y of the picture as red, green, blue; indices beyond the palette
// become black.
void rgbRow(const tgahost::Image &image, int y, std::uint8_t *dst);

// Pixels of an indexed picture whose index lies beyond its palette; they
// are drawn black. *highest (when given) is the highest index used, -1
// for a picture that is not indexed.
long countOutOfPalette(const tgahost::Image &image, int *highest = nullptr);

// Writes the picture to `path` (as outfile.h says: through a temporary
// file renamed into place once complete); on failure nothing is left
// behind and *error says why. `png` says how a PNG is encoded.
bool writeImageFile(const tgahost::Image &image, Format format,
                    const PngSettings &png, const std::string &path,
                    std::string *error);

// Writes the picture as P6 to an open stream (standard output); on failure
// errno holds the write's error.
bool writePpm(const tgahost::Image &image, std::FILE *out, std::string *error);

} // namespace tgaread

#endif
