#include "output.h"

#include "outfile.h"
#include "source.h"

#include "alpha.h"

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

void grayRow(const Picture &picture, int y, std::uint8_t *dst) {
  const tgahost::Image &image = picture.image;
  std::memcpy(dst,
              image.pixels.data() +
                  static_cast<std::size_t>(y) *
                      static_cast<std::size_t>(image.bytesPerRow),
              static_cast<std::size_t>(image.width));
}

// Row y as a Netpbm file holds it.
using RowWriter = void (*)(const Picture &picture, int y, std::uint8_t *dst);

void colourRow(const Picture &picture, int y, std::uint8_t *dst) {
  rgbRow(picture.image, y, dst);
}

// The rows of a Netpbm file after `header`, `channels` bytes a pixel.
bool writeNetpbm(const Picture &picture, const std::string &header,
                 int channels, RowWriter rowOf, std::FILE *out,
                 std::string *error) {
  const tgahost::Image &image = picture.image;
  errno = 0;
  std::fputs(header.c_str(), out);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(channels) *
                                static_cast<std::size_t>(image.width));
  for (int y = 0; y < image.height && !std::ferror(out); ++y) {
    rowOf(picture, y, row.data());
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

// "P6\n19 7\n255\n": the header of P5 and P6.
std::string netpbmHeader(const char *magic, const tgahost::Image &image) {
  return std::string(magic) + "\n" + std::to_string(image.width) + " " +
         std::to_string(image.height) + "\n255\n";
}

bool writePpm(const Picture &picture, const PngSettings &, std::FILE *out,
              std::string *error) {
  return writeNetpbm(picture, netpbmHeader("P6", picture.image), 3, colourRow,
                     out, error);
}

bool writePgm(const Picture &picture, const PngSettings &, std::FILE *out,
              std::string *error) {
  return writeNetpbm(picture, netpbmHeader("P5", picture.image), 1, grayRow,
                     out, error);
}

// How PAM holds a picture of each colour model, with or without alpha:
// its tuple type, the bytes of a tuple and how a row is made. The first
// row that fits is taken.
struct PamTuple {
  ColorModels models;
  bool alpha;
  const char *tupleType;
  int depth;
  RowWriter row;
};
constexpr PamTuple kPamTuples[] = {
    {CM_GRAY, false, "GRAYSCALE", 1, grayRow},
    {CM_RGB, true, "RGB_ALPHA", 4, rgbaRow},
    {CM_INDEXED | CM_RGB, false, "RGB", 3, colourRow}, // a palette applied
};
constexpr ColorModels kPamModels = CM_INDEXED | CM_GRAY | CM_RGB;

bool writePam(const Picture &picture, const PngSettings &, std::FILE *out,
              std::string *error) {
  const tgahost::Image &image = picture.image;
  for (const PamTuple &t : kPamTuples)
    if ((t.models & static_cast<ColorModels>(image.colorModel)) &&
        (!t.alpha || picture.alpha))
      return writeNetpbm(picture,
                         "P7\nWIDTH " + std::to_string(image.width) +
                             "\nHEIGHT " + std::to_string(image.height) +
                             "\nDEPTH " + std::to_string(t.depth) +
                             "\nMAXVAL 255\nTUPLTYPE " + t.tupleType +
                             "\nENDHDR\n",
                         t.depth, t.row, out, error);
  *error = "no PAM tuple type holds this picture";
  return false;
}

bool writePngFile(const Picture &picture, const PngSettings &png,
                  std::FILE *out, std::string *error) {
  return writePng(picture.image, picture.alpha, png, out, error);
}

// What a Netpbm writer holds beside the picture: one row of `channels`
// bytes a pixel.
WriterPlan netpbmPlan(const TgaHeader &header, int channels) {
  WriterPlan plan;
  plan.bytes =
      static_cast<std::uint64_t>(channels) * std::uint64_t(header.width);
  return plan;
}

WriterPlan ppmPlan(const TgaHeader &header, bool, const PngSettings &,
                   std::uint64_t) {
  return netpbmPlan(header, 3);
}

WriterPlan pgmPlan(const TgaHeader &header, bool, const PngSettings &,
                   std::uint64_t) {
  return netpbmPlan(header, 1);
}

WriterPlan pamPlan(const TgaHeader &header, bool withAlpha, const PngSettings &,
                   std::uint64_t) {
  int widest = 0; // the header does not yet say the colour model
  for (const PamTuple &t : kPamTuples)
    if (!t.alpha || withAlpha) widest = std::max(widest, t.depth);
  return netpbmPlan(header, widest);
}

WriterPlan pngPlan(const TgaHeader &header, bool withAlpha,
                   const PngSettings &png, std::uint64_t room) {
  // Colour-mapped pictures of more entries than a PNG palette holds are
  // written as RGB; RGB with its alpha as RGBA.
  const bool eightBit = filePixelBytes(header.pixelDepth) == 1;
  const int pngPixelBytes = eightBit && header.colormapLength <= 256 ? 1
                            : withAlpha                              ? 4
                                                                     : 3;
  // What the stream holds depends on the rows' size, not their colour
  // type; writePng hands it the rows top row first.
  PngLayout layout;
  layout.width = static_cast<std::uint32_t>(header.width);
  layout.height = static_cast<std::uint32_t>(header.height);
  layout.channels = pngPixelBytes;
  PngSettings fitted = png;
  fitted.threads =
      pngStreamThreadsWithin(layout, png, PngRowOrder::TopDown, room);
  WriterPlan plan;
  plan.threads = fitted.threads;
  plan.bytes = pngStreamBytes(layout, fitted, PngRowOrder::TopDown);
  return plan;
}

constexpr ColorModels kAllModels = CM_INDEXED | CM_GRAY | CM_RGB;

// The formats. The first row is batch mode's default; the P6 row is
// standard output's.
const std::vector<OutputFormat> kOutputFormats = {
    {"png",
     {".png"},
     kAllModels,
     true,
     "indexed for colour-mapped images of up to 256 entries, 8-bit gray for "
     "gray images, RGB otherwise, RGBA when the alpha is kept",
     writePngFile,
     pngPlan},
    {"ppm",
     {".ppm"},
     kAllModels,
     false,
     "binary P6, palette applied, no alpha",
     writePpm,
     ppmPlan},
    {"pgm", {".pgm"}, CM_GRAY, false, "binary P5", writePgm, pgmPlan},
    {"pam",
     {".pam"},
     kPamModels,
     true,
     "P7, TUPLTYPE GRAYSCALE for gray images, RGB otherwise, palette applied, "
     "RGB_ALPHA when the alpha is kept",
     writePam,
     pamPlan},
};
constexpr std::size_t kStandardOutputRow = 1;

// The words for the colour models in messages.
struct ModelWord {
  ColorModels model;
  const char *word;
};
constexpr ModelWord kModelWords[] = {
    {CM_INDEXED, "colour-mapped"},
    {CM_GRAY, "gray"},
    {CM_RGB, "RGB"},
};

// "a, b or c".
std::string listed(const std::vector<std::string> &items,
                   const char *last = " or ") {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? last : ", ";
    text += items[i];
  }
  return text;
}

std::string modelWord(int colorModel) {
  for (const ModelWord &m : kModelWords)
    if (m.model == static_cast<ColorModels>(colorModel)) return m.word;
  return colorModelName(colorModel);
}

// "gray", "gray and RGB": the models in a set.
std::string modelWords(ColorModels models) {
  std::vector<std::string> words;
  for (const ModelWord &m : kModelWords)
    if (models & m.model) words.push_back(m.word);
  return listed(words, " and ");
}

// Refuses what a format cannot hold before any file is made: "a .pgm file
// holds gray images only, and this one is RGB (write .png, .ppm or .pam
// instead)".
bool checkWritable(const tgahost::Image &image, const OutputFormat &format,
                   std::string *error) {
  if (image.width == 0 || image.height == 0) {
    *error = "the picture is empty (" + std::to_string(image.width) + " x " +
             std::to_string(image.height) +
             " pixels): there is nothing to write";
    return false;
  }
  const ColorModels model = static_cast<ColorModels>(image.colorModel);
  if (format.models & model) return true;
  std::vector<std::string> others;
  for (const OutputFormat &f : kOutputFormats)
    if (f.models & model) others.push_back(f.extensions[0]);
  *error = std::string("a ") + format.extensions[0] + " file holds " +
           modelWords(format.models) + " images only, and this one is " +
           modelWord(image.colorModel) + " (write " + listed(others) +
           " instead)";
  return false;
}

// What of the picture the format holds: its alpha only where the format
// holds alpha and the picture is RGB.
Picture heldBy(const Picture &picture, const OutputFormat &format) {
  const bool alpha = picture.alpha && format.alpha &&
                     picture.image.colorModel == CM_RGB &&
                     picture.image.bitsPerPixel == 24;
  return Picture{picture.image, alpha ? picture.alpha : nullptr};
}

} // namespace

void rgbaRow(const Picture &picture, int y, std::uint8_t *dst) {
  const tgahost::Image &image = picture.image;
  const std::size_t w = static_cast<std::size_t>(image.width);
  tgahost::interleaveAlpha(
      image.pixels.data() + static_cast<std::size_t>(y) *
                                static_cast<std::size_t>(image.bytesPerRow),
      picture.alpha + static_cast<std::size_t>(y) * w, w, dst);
}

void rgbRow(const tgahost::Image &image, int y, std::uint8_t *dst) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::uint8_t *src =
      image.pixels.data() +
      static_cast<std::size_t>(y) * static_cast<std::size_t>(image.bytesPerRow);
  if (image.bitsPerPixel == 24) {
    std::memcpy(dst, src, 3 * w);
    return;
  }
  const int entries = image.paletteEntries();
  for (std::size_t x = 0; x < w; ++x, dst += 3) {
    const int v = src[x];
    if (v < entries)
      std::memcpy(dst, &image.palette[3 * static_cast<std::size_t>(v)], 3);
    else
      dst[0] = dst[1] = dst[2] = 0;
  }
}

const std::vector<OutputFormat> &outputFormats() {
  return kOutputFormats;
}

const OutputFormat &standardOutputFormat() {
  return kOutputFormats[kStandardOutputRow];
}

const OutputFormat &defaultBatchFormat() {
  return kOutputFormats.front();
}

const OutputFormat *formatNamed(const std::string &name) {
  for (const OutputFormat &f : kOutputFormats)
    if (name == f.name) return &f;
  return nullptr;
}

const OutputFormat *formatForName(const std::string &name) {
  for (const OutputFormat &f : kOutputFormats)
    for (const char *extension : f.extensions)
      if (extension && endsWith(name, extension)) return &f;
  return nullptr;
}

bool isStandardOutput(const std::string &name) {
  return name == "-" || (!formatForName(name) && leadsToStandardOutput(name));
}

std::string formatNames(const char *separator) {
  std::vector<std::string> names;
  for (const OutputFormat &f : kOutputFormats)
    names.push_back(f.name);
  if (!separator) return listed(names);
  std::string text;
  for (const std::string &n : names)
    text += (text.empty() ? "" : separator) + n;
  return text;
}

std::string formatExtensions() {
  std::vector<std::string> extensions;
  for (const OutputFormat &f : kOutputFormats)
    for (const char *extension : f.extensions)
      if (extension) extensions.push_back(extension);
  return listed(extensions);
}

std::string formatDescriptions() {
  std::vector<std::string> parts;
  for (const OutputFormat &f : kOutputFormats) {
    std::string part = f.extensions[0];
    if (f.models != kAllModels)
      part += std::string(" (") + f.description + ", " + modelWords(f.models) +
              " images only)";
    else
      part += std::string(" (") + f.description + ")";
    parts.push_back(part);
  }
  return listed(parts);
}

long countOutOfPalette(const tgahost::Image &image, int *highest) {
  if (highest) *highest = -1;
  if (image.bitsPerPixel != 8) return 0;
  const int entries = image.paletteEntries();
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

bool writeImageFile(const Picture &picture, const OutputFormat &format,
                    const PngSettings &png, const std::string &path,
                    std::string *error) {
  if (!checkWritable(picture.image, format, error)) return false;
  const Picture held = heldBy(picture, format);
  return writeOutputFile(
      path,
      [&](std::FILE *out, std::string *why) {
        return format.write(held, png, out, why);
      },
      error);
}

bool writeImageStream(const Picture &picture, const OutputFormat &format,
                      const PngSettings &png, std::FILE *out,
                      std::string *error) {
  if (!checkWritable(picture.image, format, error)) return false;
  return format.write(heldBy(picture, format), png, out, error);
}

} // namespace tgaread
