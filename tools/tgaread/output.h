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

// Bytes that writing a picture with this header as `format` takes beside
// the decoded picture, for the memory budget.
std::uint64_t writerBytes(const TgaHeader &header, Format format,
                          const PngSettings &png);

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
