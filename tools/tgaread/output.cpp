#include "output.h"

#include "outfile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tgaread {

namespace {

bool endsWith(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) !=
        suffix[i])
      return false;
  return true;
}

int paletteEntries(const tgahost::Image &image) {
  return static_cast<int>(image.palette.size() / 3);
}

void grayRow(const tgahost::Image &image, int y, std::uint8_t *dst) {
  std::memcpy(dst,
              image.pixels.data() +
                  static_cast<std::size_t>(y) *
                      static_cast<std::size_t>(image.bytesPerRow),
              static_cast<std::size_t>(image.width));
}

bool writeNetpbm(const tgahost::Image &image, bool gray, std::FILE *out,
                 std::string *error) {
  errno = 0;
  std::fprintf(out, "%s\n%d %d\n255\n", gray ? "P5" : "P6", image.width,
               image.height);
  std::vector<std::uint8_t> row((gray ? 1 : 3) *
                                static_cast<std::size_t>(image.width));
  for (int y = 0; y < image.height && !std::ferror(out); ++y) {
    if (gray)
      grayRow(image, y, row.data());
    else
      rgbRow(image, y, row.data());
    std::fwrite(row.data(), 1, row.size(), out);
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    const int err = errno ? errno : EIO;
    *error = std::strerror(err);
    errno = err; // for the caller, who may be writing to a closed pipe
    return false;
  }
  return true;
}

bool writeFormat(const tgahost::Image &image, Format format,
                 const PngSettings &png, std::FILE *out, std::string *error) {
  switch (format) {
  case Format::Png:
    return writePng(image, png, out, error);
  case Format::Ppm:
    return writeNetpbm(image, false, out, error);
  case Format::Pgm:
    return writeNetpbm(image, true, out, error);
  }
  return false;
}

// Refuses what a format cannot hold before any file is made.
bool checkWritable(const tgahost::Image &image, Format format,
                   std::string *error) {
  if (image.width == 0 || image.height == 0) {
    *error = "the picture is empty (" + std::to_string(image.width) + " x " +
             std::to_string(image.height) +
             " pixels): there is nothing to write";
    return false;
  }
  if (format == Format::Pgm && image.colorModel != CM_GRAY) {
    *error = "a .pgm file holds gray images only, and this one is ";
    *error += image.colorModel == CM_INDEXED ? "colour-mapped" : "RGB";
    *error += " (write .png or .ppm instead)";
    return false;
  }
  return true;
}

} // namespace

void rgbRow(const tgahost::Image &image, int y, std::uint8_t *dst) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::uint8_t *src =
      image.pixels.data() +
      static_cast<std::size_t>(y) * static_cast<std::size_t>(image.bytesPerRow);
  if (image.bitsPerPixel == 24) {
    std::memcpy(dst, src, 3 * w);
    return;
  }
  const int entries = paletteEntries(image);
  for (std::size_t x = 0; x < w; ++x, dst += 3) {
    const int v = src[x];
    if (v < entries)
      std::memcpy(dst, &image.palette[3 * static_cast<std::size_t>(v)], 3);
    else
      dst[0] = dst[1] = dst[2] = 0;
  }
}

bool isStandardOutput(const std::string &name) {
  Format format;
  return name == "-" ||
         (!formatForName(name, &format) && leadsToStandardOutput(name));
}

bool formatForName(const std::string &name, Format *format) {
  if (endsWith(name, ".png"))
    *format = Format::Png;
  else if (endsWith(name, ".ppm"))
    *format = Format::Ppm;
  else if (endsWith(name, ".pgm"))
    *format = Format::Pgm;
  else
    return false;
  return true;
}

WriterPlan planWriter(const TgaHeader &header, Format format,
                      const PngSettings &png, std::uint64_t room) {
  // Colour-mapped pictures of more entries than a PNG palette holds are
  // written as RGB; a palette applied for P6 makes 3 bytes of 1 too.
  const bool eightBit = filePixelBytes(header.pixelDepth) == 1;
  const int pngPixelBytes = eightBit && header.colormapLength <= 256 ? 1 : 3;
  const std::uint64_t width = static_cast<std::uint64_t>(header.width);
  const std::uint64_t height = static_cast<std::uint64_t>(header.height);
  WriterPlan plan;
  switch (format) {
  case Format::Png: {
    PngSettings fitted = png;
    fitted.threads = pngThreadsWithin(width, height, pngPixelBytes, png, room);
    plan.threads = fitted.threads;
    plan.bytes = pngWriterBytes(width, height, pngPixelBytes, fitted);
    break;
  }
  case Format::Ppm:
    plan.bytes = 3 * width;
    break;
  case Format::Pgm:
    plan.bytes = width;
    break;
  }
  return plan;
}

long countOutOfPalette(const tgahost::Image &image, int *highest) {
  if (highest) *highest = -1;
  if (image.bitsPerPixel != 8) return 0;
  const int entries = paletteEntries(image);
  if (entries >= 256) return 0;
  long n = 0;
  int top = -1;
  for (std::uint8_t v : image.pixels) {
    n += v >= entries;
    top = std::max(top, static_cast<int>(v));
  }
  if (highest) *highest = top;
  return n;
}

bool writeImageFile(const tgahost::Image &image, Format format,
                    const PngSettings &png, const std::string &path,
                    std::string *error) {
  if (!checkWritable(image, format, error)) return false;
  return writeOutputFile(
      path,
      [&](std::FILE *out, std::string *why) {
        return writeFormat(image, format, png, out, why);
      },
      error);
}

bool writePpm(const tgahost::Image &image, std::FILE *out, std::string *error) {
  if (!checkWritable(image, Format::Ppm, error)) return false;
  return writeNetpbm(image, false, out, error);
}

} // namespace tgaread
