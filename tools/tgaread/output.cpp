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

// What a made row says when the file changed since its census.
constexpr char kRowsChanged[] =
    "the file changed while it was read: a row holds a colour its first "
    "pass did not";

// A PNG through the streaming encoder: each row made in the layout and
// handed on; the encoder compresses slices while rows come.
class PngRowWriter : public RowWriter {
public:
  PngRowWriter(const RowPicture &picture, const PngSettings &png,
               std::FILE *out)
      : own_(picture.workspace ? nullptr : new PngWorkspace),
        maker_(picture.image, *picture.layout),
        stream_(picture.workspace ? *picture.workspace : *own_, *picture.layout,
                png,
                picture.image.topDown ? PngRowOrder::TopDown
                                      : PngRowOrder::BottomUp,
                out) {}
  bool ok(std::string *error) const {
    if (stream_.ok()) return true;
    *error = stream_.error();
    return false;
  }
  bool row(int y, const std::uint8_t *pixels, const std::uint8_t *alpha,
           std::string *error) override {
    // Made where the stream keeps it: no copy of the row.
    errno = 0;
    std::uint8_t *place = stream_.rowSpace(y);
    if (!place) {
      *error = stream_.error();
      return false;
    }
    if (!maker_.make(pixels, alpha, place)) {
      changed_ = true;
      *error = kRowsChanged;
      return false;
    }
    if (stream_.putRow(y, place)) return true;
    *error = stream_.error();
    return false;
  }
  bool finish(std::string *error) override {
    errno = 0;
    if (stream_.finish()) return true;
    *error = stream_.error();
    return false;
  }
  bool rowsChanged() const override { return changed_; }

private:
  std::unique_ptr<PngWorkspace> own_;
  PngRowMaker maker_;
  PngStream stream_;
  bool changed_ = false;
};

std::unique_ptr<RowWriter> openPng(const RowPicture &picture,
                                   const PngSettings &png, std::FILE *out,
                                   std::string *error) {
  if (!picture.layout) {
    *error = "no PNG layout was chosen for the picture";
    return nullptr;
  }
  std::unique_ptr<PngRowWriter> w(new PngRowWriter(picture, png, out));
  if (!w->ok(error)) return nullptr;
  return w;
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
  // The widest layout the picture may take, its type kept: colour-mapped
  // pictures of more entries than a PNG palette holds as RGB, RGB with its
  // alpha as RGBA. A reduced one takes no more.
  const bool eightBit = filePixelBytes(header.pixelDepth) == 1;
  PngLayout widest;
  widest.width = header.width;
  widest.height = header.height;
  widest.channels = eightBit && header.colormapLength <= kMaxPngPalette ? 1
                    : withAlpha                                         ? 4
                                                                        : 3;
  const PngRowOrder order =
      header.topDown() ? PngRowOrder::TopDown : PngRowOrder::BottomUp;
  // Beside the stream: the census (two with the alpha) and one made row.
  const std::uint64_t beside =
      2 * sizeof(ColourCensus) + widest.rowBytes() + header.width;
  PngSettings fitted = png;
  fitted.threads = pngStreamThreadsWithin(widest, png, order,
                                          room > beside ? room - beside : 0);
  WriterPlan plan;
  plan.threads = fitted.threads;
  plan.bytes = beside + pngStreamBytes(widest, fitted, order);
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
     "the smallest colour type that holds the picture exactly; with "
     "--no-reduce indexed for colour-mapped images of up to 256 entries, "
     "8-bit gray for gray images, RGB otherwise, RGBA when the alpha is kept",
     true,
     openPng,
     pngPlan},
    {"ppm",
     {".ppm"},
     kAllModels,
     false,
     "binary P6, palette applied, no alpha",
     false,
     openPpm,
     ppmPlan},
    {"pgm", {".pgm"}, CM_GRAY, false, "binary P5", false, openPgm, pgmPlan},
    {"pam",
     {".pam"},
     kPamModels,
     true,
     "P7, TUPLTYPE GRAYSCALE for gray images, RGB otherwise, palette applied, "
     "RGB_ALPHA when the alpha is kept",
     false,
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

RowCensus::RowCensus(const tgahost::Image &image, const OutputFormat &format,
                     bool alpha, bool premultiplied, bool reduce)
    : width_(static_cast<std::size_t>(image.width)), reduce_(reduce),
      premultiplied_(premultiplied) {
  // Beyond a PNG's layout, only the indices of a picture of them are
  // counted, where some may lie beyond its palette.
  if (!format.layout &&
      (image.colorModel != CM_INDEXED || image.paletteEntries() >= kByteValues))
    return;
  plain_.reset(new ColourCensus(image, false));
  if (format.layout && writesAlpha(image, format, alpha)) {
    withAlpha_.reset(new ColourCensus(image, true));
    if (premultiplied_) straight_.resize(3 * width_);
  }
}

bool RowCensus::add(const std::uint8_t *row, const std::uint8_t *alpha) {
  if (!plain_) return false;
  if (withAlpha_ && alpha) {
    // The alpha is kept unless it is 0 everywhere, when the colours are
    // written without it: until a pixel shows otherwise, both are counted.
    if (plainOpen_)
      for (std::size_t x = 0; x < width_ && plainOpen_; ++x)
        plainOpen_ = alpha[x] == 0;
    const std::uint8_t *colours = row;
    if (premultiplied_) {
      std::memcpy(straight_.data(), row, 3 * width_);
      tgahost::straightenRow(straight_.data(), alpha, width_);
      colours = straight_.data();
    }
    withAlpha_->addRow(colours, alpha);
    if (plainOpen_) plain_->addRow(row, nullptr);
  } else {
    plain_->addRow(row, nullptr);
  }
  return !settled();
}

bool RowCensus::settled() const {
  if (withAlpha_ && !withAlpha_->settled(reduce_)) return false;
  return (withAlpha_ && !plainOpen_) || plain_->settled(reduce_);
}

const ColourCensus &RowCensus::chosen(bool alphaKept) const {
  return alphaKept && withAlpha_ ? *withAlpha_ : *plain_;
}

PngLayout RowCensus::layout(bool alphaKept) const {
  return choosePngLayout(chosen(alphaKept), reduce_);
}

std::uint64_t RowCensus::beyondPalette() const {
  return plain_ ? plain_->beyondPalette() : 0;
}

int RowCensus::highestIndex() const {
  return plain_ ? plain_->highestIndex() : -1;
}

namespace {

// Every row of a whole picture, top row first, through the format's
// writer.
bool writeWhole(const Picture &picture, const OutputFormat &format,
                const PngSettings &png, bool reduce, std::FILE *out,
                std::string *error) {
  const tgahost::Image &image = picture.image;
  const bool alpha = writesAlpha(image, format, picture.alpha != nullptr);
  const std::size_t bytesPerRow = static_cast<std::size_t>(image.bytesPerRow);
  const std::size_t width = static_cast<std::size_t>(image.width);
  PngLayout layout;
  if (format.layout) {
    RowCensus census(image, format, alpha, false, reduce);
    for (int y = 0; y < image.height; ++y) {
      const std::size_t at = static_cast<std::size_t>(y);
      if (!census.add(image.pixels.data() + at * bytesPerRow,
                      alpha ? picture.alpha + at * width : nullptr))
        break;
    }
    layout = census.layout(alpha);
  }
  RowPicture rows{image, alpha};
  rows.layout = &layout;
  std::unique_ptr<RowWriter> w = format.open(rows, png, out, error);
  if (!w) return false;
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
                    const PngSettings &png, bool reduce,
                    const std::string &path, std::string *error) {
  if (!checkWritable(picture.image, format, error)) return false;
  return writeOutputFile(
      path,
      [&](std::FILE *out, std::string *why) {
        return writeWhole(picture, format, png, reduce, out, why);
      },
      error);
}

bool writeImageStream(const Picture &picture, const OutputFormat &format,
                      const PngSettings &png, bool reduce, std::FILE *out,
                      std::string *error) {
  if (!checkWritable(picture.image, format, error)) return false;
  return writeWhole(picture, format, png, reduce, out, error);
}

} // namespace tgaread
