#include "output.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tgaread {

namespace {

mode_t gFileMode = 0644;

// Temporary files being written, so that a signal that ends the program
// removes them: one slot per writing thread at most.
std::atomic<const char *> gTemps[kMaxWriters];

// Holds a temporary file's name in a free slot while it exists.
class TempSlot {
public:
  explicit TempSlot(const char *name) {
    for (auto &slot : gTemps) {
      const char *expected = nullptr;
      if (slot.compare_exchange_strong(expected, name)) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~TempSlot() {
    if (slot_) slot_->store(nullptr);
  }
  TempSlot(const TempSlot &) = delete;
  TempSlot &operator=(const TempSlot &) = delete;

private:
  std::atomic<const char *> *slot_ = nullptr;
};

extern "C" void removeTempsAndDie(int sig) {
  for (auto &slot : gTemps) {
    const char *name = slot.load();
    if (name) ::unlink(name);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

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

// One row of the picture as red, green, blue; indices beyond the palette
// become black.
void rgbRow(const tgahost::Image &image, int y, std::uint8_t *dst) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::uint8_t *src =
      image.pixels.data() + static_cast<std::size_t>(y) *
                                static_cast<std::size_t>(image.bytesPerRow);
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

void grayRow(const tgahost::Image &image, int y, std::uint8_t *dst) {
  std::memcpy(dst,
              image.pixels.data() +
                  static_cast<std::size_t>(y) *
                      static_cast<std::size_t>(image.bytesPerRow),
              static_cast<std::size_t>(image.width));
}

// How a picture goes into a PNG.
enum class PngKind { Gray, Indexed, Rgb };

PngKind pngKindFor(const tgahost::Image &image) {
  if (image.bitsPerPixel == 24) return PngKind::Rgb;
  if (image.colorModel == CM_GRAY) return PngKind::Gray;
  if (image.colorModel == CM_INDEXED && paletteEntries(image) <= 256)
    return PngKind::Indexed;
  return PngKind::Rgb;
}

// Everything the libpng calls need, kept out of the function that holds
// the setjmp so that no C++ object lives across a longjmp.
struct PngJob {
  std::FILE *file;
  const tgahost::Image *image;
  PngKind kind;
  png_color palette[256];
  int paletteSize;
  std::uint8_t *row;
  int writeErrno;
  char message[200];
};

void pngError(png_structp png, png_const_charp message) {
  PngJob *job = static_cast<PngJob *>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s",
                job->writeErrno ? std::strerror(job->writeErrno) : message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  PngJob *job = static_cast<PngJob *>(png_get_io_ptr(png));
  errno = 0;
  if (std::fwrite(data, 1, length, job->file) != length) {
    job->writeErrno = errno ? errno : EIO;
    png_error(png, "write error");
  }
}

void pngFlush(png_structp png) {
  PngJob *job = static_cast<PngJob *>(png_get_io_ptr(png));
  std::fflush(job->file);
}

void fillPngRow(PngJob *job, int y) {
  if (job->kind == PngKind::Rgb)
    rgbRow(*job->image, y, job->row);
  else
    grayRow(*job->image, y, job->row);
}

bool writePngJob(PngJob *job) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, job, pngError, pngWarning);
  if (!png) {
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, job, pngWrite, pngFlush);
  const int colorType = job->kind == PngKind::Rgb     ? PNG_COLOR_TYPE_RGB
                        : job->kind == PngKind::Gray  ? PNG_COLOR_TYPE_GRAY
                                                      : PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, static_cast<png_uint_32>(job->image->width),
               static_cast<png_uint_32>(job->image->height), 8, colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (job->kind == PngKind::Indexed)
    png_set_PLTE(png, info, job->palette, job->paletteSize);
  png_write_info(png, info);
  for (int y = 0; y < job->image->height; ++y) {
    fillPngRow(job, y);
    png_write_row(png, job->row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool writePng(const tgahost::Image &image, std::FILE *out,
              std::string *error) {
  std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(image.width));
  PngJob job{};
  job.file = out;
  job.image = &image;
  job.kind = pngKindFor(image);
  job.row = row.data();
  if (job.kind == PngKind::Indexed) {
    // The palette grows with black entries to cover every index used, so
    // that the PNG is valid and those pixels come out black.
    int used = 0;
    for (std::uint8_t v : image.pixels)
      used = std::max(used, v + 1);
    job.paletteSize = std::max(paletteEntries(image), used);
    for (int i = 0; i < paletteEntries(image); ++i) {
      job.palette[i].red = image.palette[3 * static_cast<std::size_t>(i)];
      job.palette[i].green = image.palette[3 * static_cast<std::size_t>(i) + 1];
      job.palette[i].blue = image.palette[3 * static_cast<std::size_t>(i) + 2];
    }
  }
  if (!writePngJob(&job)) {
    *error = job.message;
    return false;
  }
  return true;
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
    *error = std::strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

bool writeFormat(const tgahost::Image &image, Format format, std::FILE *out,
                 std::string *error) {
  switch (format) {
  case Format::Png:
    return writePng(image, out, error);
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
             std::to_string(image.height) + " pixels): there is nothing to write";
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

long countOutOfPalette(const tgahost::Image &image) {
  if (image.bitsPerPixel != 8) return 0;
  const int entries = paletteEntries(image);
  if (entries >= 256) return 0;
  long n = 0;
  for (std::uint8_t v : image.pixels)
    n += v >= entries;
  return n;
}

void prepareOutput() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  gFileMode = 0666 & ~mask;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    std::signal(sig, removeTempsAndDie);
  // A closed pipe on standard output is reported as a write error.
  std::signal(SIGPIPE, SIG_IGN);
}

bool writeImageFile(const tgahost::Image &image, Format format,
                    const std::string &path, std::string *error) {
  if (!checkWritable(image, format, error)) return false;
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + base + ".tmp-XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  TempSlot slot(temp.c_str());
  ::fchmod(fd, gFileMode);
  std::FILE *out = ::fdopen(fd, "wb");
  if (!out) {
    *error = std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  bool ok = writeFormat(image, format, out, error);
  if (std::fclose(out) != 0 && ok) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool writePpm(const tgahost::Image &image, std::FILE *out,
              std::string *error) {
  if (!checkWritable(image, Format::Ppm, error)) return false;
  return writeNetpbm(image, false, out, error);
}

} // namespace tgaread
