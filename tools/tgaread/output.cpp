#include "output.h"

#include "outfile.h"
#include "source.h"

#include "alpha.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// A delivered row as a Netpbm file holds it: `width` pixels (alpha beside
// RGB rows only) into `dst`.
using RowMaker = void (*)(const tgahost::Image &image,
                          const std::uint8_t *pixels, const std::uint8_t *alpha,
                          std::uint8_t *dst);

void grayRow(const tgahost::Image &image, const std::uint8_t *pixels,
             const std::uint8_t *, std::uint8_t *dst) {
  std::memcpy(dst, pixels, static_cast<std::size_t>(image.width));
}

// Red, green, blue: a colour-mapped row through its palette (indices
// beyond it black).
void colourRow(const tgahost::Image &image, const std::uint8_t *pixels,
               const std::uint8_t *, std::uint8_t *dst) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  if (image.bitsPerPixel == 24) {
    std::memcpy(dst, pixels, 3 * w);
    return;
  }
  const int entries = image.paletteEntries();
  for (std::size_t x = 0; x < w; ++x, dst += 3) {
    const int v = pixels[x];
    if (v < entries)
      std::memcpy(dst, &image.palette[3 * static_cast<std::size_t>(v)], 3);
    else
      dst[0] = dst[1] = dst[2] = 0;
  }
}

void alphaRow(const tgahost::Image &image, const std::uint8_t *pixels,
              const std::uint8_t *alpha, std::uint8_t *dst) {
  tgahost::interleaveAlpha(pixels, alpha, static_cast<std::size_t>(image.width),
                           dst);
}

// Writes the rows of a Netpbm file after its header, `channels` bytes a
// pixel. A row that comes in its turn is written at once; one that comes
// early (a bottom-up picture, bottom row first) is put at its offset when
// the output is a regular file, and held otherwise until the rows before
// it are in.
class NetpbmWriter : public RowWriter {
public:
  NetpbmWriter(const RowPicture &picture, int channels, RowMaker make,
               std::FILE *out)
      : image_(picture.image), make_(make), out_(out),
        rowBytes_(static_cast<std::size_t>(channels) *
                  static_cast<std::size_t>(picture.image.width)),
        row_(rowBytes_) {}

  bool start(const std::string &header, std::string *error) {
    errno = 0;
    std::fputs(header.c_str(), out_);
    return !std::ferror(out_) || failed(error);
  }

  bool row(int y, const std::uint8_t *pixels, const std::uint8_t *alpha,
           std::string *error) override {
    if (y < 0 || y >= image_.height) return true; // the driver checks
    make_(image_, pixels, alpha, row_.data());
    if (!placing_ && y == next_) {
      errno = 0;
      if (std::fwrite(row_.data(), 1, rowBytes_, out_) != rowBytes_)
        return failed(error);
      ++next_;
      return writeHeld(error);
    }
    if (!placing_ && !held_.empty()) return hold(y);
    if (!placing_ && !startPlacing()) return hold(y);
    const std::uint64_t at =
        base_ + static_cast<std::uint64_t>(y) * std::uint64_t(rowBytes_);
    return putAt(row_.data(), rowBytes_, at, error);
  }

  bool finish(std::string *error) override {
    if (!writeHeld(error)) return false;
    errno = 0;
    if (placing_ &&
        ::lseek(::fileno(out_),
                static_cast<off_t>(base_ + std::uint64_t(image_.height) *
                                               std::uint64_t(rowBytes_)),
                SEEK_SET) < 0)
      return failed(error);
    if (std::fflush(out_) != 0 || std::ferror(out_)) return failed(error);
    return true;
  }

private:
  bool failed(std::string *error) {
    const int err = errno ? errno : EIO;
    *error = std::strerror(err);
    errno = err; // for the caller, who may be writing to a closed pipe
    return false;
  }

  // Rows go to their offsets from now on when the output is a regular
  // file not opened for appending (where pwrite would append).
  bool startPlacing() {
    const int fd = ::fileno(out_);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND)) return false;
    if (std::fflush(out_) != 0) return false;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0) return false;
    base_ =
        std::uint64_t(here) - std::uint64_t(next_) * std::uint64_t(rowBytes_);
    placing_ = true;
    return true;
  }

  bool putAt(const std::uint8_t *data, std::size_t size, std::uint64_t at,
             std::string *error) {
    while (size > 0) {
      errno = 0;
      const ssize_t n =
          ::pwrite(::fileno(out_), data, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(error);
      data += n;
      size -= static_cast<std::size_t>(n);
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool hold(int y) {
    if (held_.empty()) {
      held_.resize(static_cast<std::size_t>(image_.height) * rowBytes_);
      have_.assign(static_cast<std::size_t>(image_.height), false);
    }
    std::memcpy(&held_[static_cast<std::size_t>(y) * rowBytes_], row_.data(),
                rowBytes_);
    have_[static_cast<std::size_t>(y)] = true;
    return true;
  }

  // The held rows that are now in their turn, in one write.
  bool writeHeld(std::string *error) {
    if (held_.empty()) return true;
    int end = next_;
    while (end < image_.height && have_[static_cast<std::size_t>(end)])
      ++end;
    const std::size_t size = static_cast<std::size_t>(end - next_) * rowBytes_;
    errno = 0;
    if (size && std::fwrite(&held_[static_cast<std::size_t>(next_) * rowBytes_],
                            1, size, out_) != size)
      return failed(error);
    next_ = end;
    return true;
  }

  const tgahost::Image &image_;
  RowMaker make_;
  std::FILE *out_;
  std::size_t rowBytes_;
  std::vector<std::uint8_t> row_;
  int next_ = 0;           // the row whose turn it is
  bool placing_ = false;   // rows go to their offsets
  std::uint64_t base_ = 0; // the offset of row 0
  std::vector<std::uint8_t> held_;
  std::vector<bool> have_;
};

std::unique_ptr<RowWriter> openNetpbm(const RowPicture &picture,
                                      const std::string &header, int channels,
                                      RowMaker make, std::FILE *out,
                                      std::string *error) {
  std::unique_ptr<NetpbmWriter> w(
      new NetpbmWriter(picture, channels, make, out));
  if (!w->start(header, error)) return nullptr;
  return w;
}

// "P6\n19 7\n255\n": the header of P5 and P6.
std::string netpbmHeader(const char *magic, const tgahost::Image &image) {
  return std::string(magic) + "\n" + std::to_string(image.width) + " " +
         std::to_string(image.height) + "\n255\n";
}

std::unique_ptr<RowWriter> openPpm(const RowPicture &picture,
                                   const PngSettings &, std::FILE *out,
                                   std::string *error) {
  return openNetpbm(picture, netpbmHeader("P6", picture.image), 3, colourRow,
                    out, error);
}

std::unique_ptr<RowWriter> openPgm(const RowPicture &picture,
                                   const PngSettings &, std::FILE *out,
                                   std::string *error) {
  return openNetpbm(picture, netpbmHeader("P5", picture.image), 1, grayRow, out,
                    error);
}

// How PAM holds a picture of each colour model, with or without alpha:
// its tuple type, the bytes of a tuple and how a row is made. The first
// row that fits is taken.
struct PamTuple {
  ColorModels models;
  bool alpha;
  const char *tupleType;
  int depth;
  RowMaker row;
};
constexpr PamTuple kPamTuples[] = {
    {CM_GRAY, false, "GRAYSCALE", 1, grayRow},
    {CM_RGB, true, "RGB_ALPHA", 4, alphaRow},
    {CM_INDEXED | CM_RGB, false, "RGB", 3, colourRow}, // a palette applied
};
constexpr ColorModels kPamModels = CM_INDEXED | CM_GRAY | CM_RGB;

std::unique_ptr<RowWriter> openPam(const RowPicture &picture,
                                   const PngSettings &, std::FILE *out,
                                   std::string *error) {
  const tgahost::Image &image = picture.image;
  for (const PamTuple &t : kPamTuples)
    if ((t.models & static_cast<ColorModels>(image.colorModel)) &&
        (!t.alpha || picture.alpha))
      return openNetpbm(picture,
                        "P7\nWIDTH " + std::to_string(image.width) +
                            "\nHEIGHT " + std::to_string(image.height) +
                            "\nDEPTH " + std::to_string(t.depth) +
                            "\nMAXVAL 255\nTUPLTYPE " + t.tupleType +
                            "\nENDHDR\n",
                        t.depth, t.row, out, error);
  *error = "no PAM tuple type holds this picture";
  return nullptr;
}

// A PNG through the encoder of a whole picture: the rows are held until
// the last is in.
class HeldPngWriter : public RowWriter {
public:
  HeldPngWriter(const RowPicture &picture, const PngSettings &png,
                std::FILE *out)
      : image_(picture.image), png_(png), out_(out) {
    held_.width = image_.width;
    held_.height = image_.height;
    held_.colorModel = image_.colorModel;
    held_.bitsPerPixel = image_.bitsPerPixel;
    held_.bytesPerRow = image_.bytesPerRow;
    held_.topDown = image_.topDown;
    held_.palette = image_.palette;
    held_.pixels.resize(static_cast<std::size_t>(image_.height) *
                        static_cast<std::size_t>(image_.bytesPerRow));
    if (picture.alpha)
      alpha_.resize(static_cast<std::size_t>(image_.height) *
                    static_cast<std::size_t>(image_.width));
  }
  bool row(int y, const std::uint8_t *pixels, const std::uint8_t *alpha,
           std::string *) override {
    if (y < 0 || y >= image_.height) return true; // the driver checks
    const std::size_t at = static_cast<std::size_t>(y);
    std::memcpy(&held_.pixels[at * std::size_t(image_.bytesPerRow)], pixels,
                std::size_t(image_.bytesPerRow));
    if (!alpha_.empty() && alpha)
      std::memcpy(&alpha_[at * std::size_t(image_.width)], alpha,
                  std::size_t(image_.width));
    return true;
  }
  bool finish(std::string *error) override {
    return writePng(held_, alpha_.empty() ? nullptr : alpha_.data(), png_, out_,
                    error);
  }

private:
  const tgahost::Image &image_;
  const PngSettings &png_;
  std::FILE *out_;
  tgahost::Image held_;
  std::vector<std::uint8_t> alpha_;
};

std::unique_ptr<RowWriter> openPng(const RowPicture &picture,
                                   const PngSettings &png, std::FILE *out,
                                   std::string *) {
  return std::unique_ptr<RowWriter>(new HeldPngWriter(picture, png, out));
}

// What a Netpbm writer holds: one row of `channels` bytes a pixel, and
// every row of a bottom-up picture that cannot be put at its offset.
WriterPlan netpbmPlan(const TgaHeader &header, int channels, bool placeable) {
  WriterPlan plan;
  const std::uint64_t row =
      static_cast<std::uint64_t>(channels) * std::uint64_t(header.width);
  plan.bytes = row;
  if (!header.topDown() && !placeable)
    plan.bytes += row * std::uint64_t(header.height);
  return plan;
}

WriterPlan ppmPlan(const TgaHeader &header, bool, bool placeable,
                   const PngSettings &, std::uint64_t) {
  return netpbmPlan(header, 3, placeable);
}

WriterPlan pgmPlan(const TgaHeader &header, bool, bool placeable,
                   const PngSettings &, std::uint64_t) {
  return netpbmPlan(header, 1, placeable);
}

WriterPlan pamPlan(const TgaHeader &header, bool withAlpha, bool placeable,
                   const PngSettings &, std::uint64_t) {
  int widest = 0; // the header does not yet say the colour model
  for (const PamTuple &t : kPamTuples)
    if (!t.alpha || withAlpha) widest = std::max(widest, t.depth);
  return netpbmPlan(header, widest, placeable);
}

WriterPlan pngPlan(const TgaHeader &header, bool withAlpha, bool,
                   const PngSettings &png, std::uint64_t room) {
  // Colour-mapped pictures of more entries than a PNG palette holds are
  // written as RGB; RGB with its alpha as RGBA.
  const bool eightBit = filePixelBytes(header.pixelDepth) == 1;
  const int pngPixelBytes = eightBit && header.colormapLength <= 256 ? 1
                            : withAlpha                              ? 4
                                                                     : 3;
  // The rows held until the last is in, with their alpha; beside them,
  // what the encoder's stream holds, which depends on the rows' size, not
  // their colour type (writePng hands it the rows top row first).
  const std::uint64_t held = std::uint64_t(header.width) *
                             std::uint64_t(header.height) *
                             (eightBit    ? 1
                              : withAlpha ? 3 + 1
                                          : 3);
  PngLayout layout;
  layout.width = static_cast<std::uint32_t>(header.width);
  layout.height = static_cast<std::uint32_t>(header.height);
  layout.channels = pngPixelBytes;
  PngSettings fitted = png;
  fitted.threads = pngStreamThreadsWithin(layout, png, PngRowOrder::TopDown,
                                          room > held ? room - held : 0);
  WriterPlan plan;
  plan.threads = fitted.threads;
  plan.bytes = held + pngStreamBytes(layout, fitted, PngRowOrder::TopDown);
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
     openPng,
     pngPlan},
    {"ppm",
     {".ppm"},
     kAllModels,
     false,
     "binary P6, palette applied, no alpha",
     openPpm,
     ppmPlan},
    {"pgm", {".pgm"}, CM_GRAY, false, "binary P5", openPgm, pgmPlan},
    {"pam",
     {".pam"},
     kPamModels,
     true,
     "P7, TUPLTYPE GRAYSCALE for gray images, RGB otherwise, palette applied, "
     "RGB_ALPHA when the alpha is kept",
     openPam,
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
  colourRow(image,
            image.pixels.data() +
                static_cast<std::size_t>(y) *
                    static_cast<std::size_t>(image.bytesPerRow),
            nullptr, dst);
}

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

bool writesAlpha(const tgahost::Image &image, const OutputFormat &format,
                 bool alphaKept) {
  return alphaKept && format.alpha && image.colorModel == CM_RGB &&
         image.bitsPerPixel == 24;
}

bool outputPlaceable(const std::string &path, bool toStandardOutput) {
  struct stat st;
  if (toStandardOutput) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
           flags >= 0 && !(flags & O_APPEND);
  }
  // A new file, or one replaced, is written to a temporary regular file;
  // what is not a regular file (a FIFO, a device) is written in place.
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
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

namespace {

// Every row of a whole picture, top row first, through the format's
// writer.
bool writeWhole(const Picture &picture, const OutputFormat &format,
                const PngSettings &png, std::FILE *out, std::string *error) {
  const tgahost::Image &image = picture.image;
  const bool alpha = writesAlpha(image, format, picture.alpha != nullptr);
  const RowPicture rows{image, alpha};
  std::unique_ptr<RowWriter> w = format.open(rows, png, out, error);
  if (!w) return false;
  const std::size_t bytesPerRow = static_cast<std::size_t>(image.bytesPerRow);
  const std::size_t width = static_cast<std::size_t>(image.width);
  for (int y = 0; y < image.height; ++y) {
    const std::size_t at = static_cast<std::size_t>(y);
    if (!w->row(y, image.pixels.data() + at * bytesPerRow,
                alpha ? picture.alpha + at * width : nullptr, error))
      return false;
  }
  return w->finish(error);
}

} // namespace

bool writeImageFile(const Picture &picture, const OutputFormat &format,
                    const PngSettings &png, const std::string &path,
                    std::string *error) {
  if (!checkWritable(picture.image, format, error)) return false;
  return writeOutputFile(
      path,
      [&](std::FILE *out, std::string *why) {
        return writeWhole(picture, format, png, out, why);
      },
      error);
}

bool writeImageStream(const Picture &picture, const OutputFormat &format,
                      const PngSettings &png, std::FILE *out,
                      std::string *error) {
  if (!checkWritable(picture.image, format, error)) return false;
  return writeWhole(picture, format, png, out, error);
}

} // namespace tgaread
