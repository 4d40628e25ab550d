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
// are drawn black.
long countOutOfPalette(const tgahost::Image &image);

// Writes the picture to `path` through a temporary file in the same folder
// that is renamed into place only once it is complete; on failure nothing
// is left behind and *error says why. `png` says how a PNG is encoded.
bool writeImageFile(const tgahost::Image &image, Format format,
                    const PngSettings &png, const std::string &path,
                    std::string *error);

// Writes the picture as P6 to an open stream (standard output).
bool writePpm(const tgahost::Image &image, std::FILE *out, std::string *error);

// Writers that may run at once, each with one temporary file.
constexpr int kMaxWriters = 1024;

// Called once at start-up, before any thread: notes the mode new files get
// (0666 less the umask), makes the ending signals remove the temporary
// files being written, and turns a closed output pipe into a write error.
void prepareOutput();

} // namespace tgaread

#endif
