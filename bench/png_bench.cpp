// tgapngbench: how fast tgaread writes PNGs, and how large, at each
// --level against a libpng baseline; tgaread at --level 1 against the
// bare limit of its PNG stage; and every tool at its default (tgaread,
// Pillow, ImageMagick, GraphicsMagick, netpbm, those installed); all in
// one run, on the same files, one thread each.
//
// It writes a mixed set of 1024 x 768 TGA files with the TGA writer
// (24- and 32-bit, gray and colour-mapped; uncompressed and
// run-length; photo-like and flat content), converts the whole set with
// `tgaread convert -o DIR -j 1 --level L` for every L, with the baseline
// (this program run again as `tgapngbench --baseline DIR FILE...`: each
// file decoded through the plug-in and written by libpng with zlib at
// level 6, the PNG laid out as tgaread lays it out), and with each peer,
// times each whole conversion, reads every PNG back with libpng and checks
// its pixels against the test rig's model of the picture. The bare limit
// is measured in this process: the rows of tgaread's level-1 PNGs, read
// back into memory, filtered with one fixed filter and compressed by
// libdeflate at level 1, beside the same rows through tgaread's own filter
// choice; only that work is timed. With --big it
// also converts one 16384 x 16384 24-bit picture with -j 1 and -j 4, each
// pinned to that many CPUs, and reports the time and the peak resident
// memory of each. Every conversion is pinned (taskset) to the first CPUs
// this process may run on: the set's to one, the big picture's to 1 and 4.
// Speed is never asserted: this prints tables.
#include "decode.h"
#include "deflate_join.h"
#include "loader.h"
#include "model.h"
#include "png_filter.h"
#include "process.h"
#include "tga_writer.h"

#include <libdeflate.h>
#include <png.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

using tgaread::DeflateEnd;
using tgarig::Bytes;
using tgarig::Content;
using tgarig::generate;
using tgarig::Generated;
using tgarig::Picture;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1024, kHeight = 768;
constexpr int kDefaultCount = 40;
constexpr int kDefaultRepeats = 3; // the median of these is shown
constexpr int kBigSide = 16384;
constexpr int kBigThreads = 4;
constexpr std::uint64_t kSeed = 20261224;

// --------------------------------------------------------------- the set

// The kinds of the mixed set, each uncompressed and run-length, each with
// photo-like and flat content: 16 combinations, repeated with new seeds.
struct Kind {
  const char *name;
  int imageType; // uncompressed; +8 for run-length
  int pixelDepth;
};
const Kind kKinds[] = {
    {"rgb24", 2, 24},
    {"rgb32", 2, 32},
    {"gray8", 3, 8},
    {"cmap8", 1, 8},
};
const Content kContents[] = {Content::Photo, Content::Flat};

struct SetFile {
  std::string name;  // NAME.tga
  std::uint32_t rgb; // CRC-32 of the picture as red, green, blue
  int depth;         // the TGA's bits a pixel
};

// Red, green, blue of the delivered rows (8-bit rows through the palette).
Bytes rgbOf(const Generated &g) {
  if (g.file.pixelDepth != 8) return g.expected;
  Bytes rgb;
  rgb.reserve(3 * g.expected.size());
  for (std::uint8_t v : g.expected)
    for (int k = 0; k < 3; ++k)
      rgb.push_back(g.palette[3 * std::size_t(v) + std::size_t(k)]);
  return rgb;
}

std::uint32_t crcOf(const Bytes &bytes) {
  return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), bytes.data(),
                                          static_cast<uInt>(bytes.size())));
}

bool writeFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<SetFile> writeSet(const std::string &dir, int count) {
  std::vector<SetFile> set;
  for (int i = 0; i < count; ++i) {
    const int combo = i % 16;
    const Kind &k = kKinds[combo % 4];
    Picture p;
    p.imageType = k.imageType + (combo / 4 % 2 ? 8 : 0);
    p.pixelDepth = k.pixelDepth;
    p.content = kContents[combo / 8];
    p.width = kWidth;
    p.height = kHeight;
    p.topDown = i % 3 == 0;
    p.seed = kSeed + static_cast<std::uint64_t>(i);
    const Generated g = generate(p);
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s-%s-%s.tga", i, k.name,
                  p.imageType > 8 ? "rle" : "raw",
                  p.content == Content::Photo ? "photo" : "flat");
    if (!writeFile(dir + "/" + name, g.bytes)) {
      std::fprintf(stderr, "tgapngbench: cannot write %s/%s\n", dir.c_str(),
                   name);
      std::exit(1);
    }
    set.push_back({name, crcOf(rgbOf(g)), k.pixelDepth});
  }
  return set;
}

// ------------------------------------------------------------ reading PNG

// The CRC-32 of a PNG's rows as red, green, blue (gray and palette
// expanded, alpha dropped), read with libpng a row at a time; false when
// it cannot be read.
bool pngRgbCrc(const std::string &path, std::uint32_t *crc) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const bool rgb = rowBytes == 3 * std::size_t(png_get_image_width(png, info));
  row.resize(rowBytes);
  uLong sum = crc32(0, nullptr, 0);
  for (png_uint_32 y = 0; rgb && y < height; ++y) {
    png_read_row(png, row.data(), nullptr);
    sum = crc32(sum, row.data(), static_cast<uInt>(rowBytes));
  }
  if (rgb) png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  *crc = static_cast<std::uint32_t>(sum);
  return rgb;
}

// Whether the PNG at `path` shows the picture whose rows have this CRC.
bool pngShows(const std::string &path, std::uint32_t expected) {
  std::uint32_t crc = 0;
  return pngRgbCrc(path, &crc) && crc == expected;
}

// ------------------------------------------------------------ baseline

// The baseline's zlib level: libpng's own default.
constexpr int kBaselineLevel = 6;

// A PNG palette holds 256 entries at most.
constexpr int kMaxPngPalette = 256;

// Everything the libpng calls need, kept out of the function that holds
// the setjmp so that no C++ object lives across a longjmp.
struct BaselineJob {
  std::FILE *file;
  png_uint_32 width, height;
  int colorType;
  png_color palette[kMaxPngPalette];
  int paletteSize;
  const png_byte *const *rows;
};

bool writeBaselineJob(const BaselineJob *job) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, job->file);
  png_set_compression_level(png, kBaselineLevel);
  png_set_IHDR(png, info, job->width, job->height, 8, job->colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (job->colorType == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, job->palette, job->paletteSize);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < job->height; ++y)
    png_write_row(png, job->rows[y]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes the picture to `path` as tgaread lays a PNG out: indexed for
// colour-mapped pictures of up to 256 entries (the palette grown with
// black to cover every index used), gray for gray ones, RGB otherwise.
bool writeBaselinePng(const tgahost::Image &image, const std::string &path) {
  const int entries = image.paletteEntries();
  BaselineJob job{};
  job.width = static_cast<png_uint_32>(image.width);
  job.height = static_cast<png_uint_32>(image.height);
  Bytes expanded; // a colour-mapped picture of more entries, as RGB
  std::size_t stride = static_cast<std::size_t>(image.bytesPerRow);
  const std::uint8_t *pixels = image.pixels.data();
  if (image.bitsPerPixel == 24) {
    job.colorType = PNG_COLOR_TYPE_RGB;
  } else if (image.colorModel == CM_GRAY) {
    job.colorType = PNG_COLOR_TYPE_GRAY;
  } else if (entries <= kMaxPngPalette) {
    job.colorType = PNG_COLOR_TYPE_PALETTE;
    int used = 0;
    for (std::uint8_t v : image.pixels)
      used = std::max(used, v + 1);
    job.paletteSize = std::max(entries, used);
    for (int i = 0; i < entries; ++i)
      job.palette[i] = {image.palette[3 * std::size_t(i)],
                        image.palette[3 * std::size_t(i) + 1],
                        image.palette[3 * std::size_t(i) + 2]};
  } else {
    job.colorType = PNG_COLOR_TYPE_RGB;
    const std::size_t w = static_cast<std::size_t>(image.width);
    expanded.resize(3 * w * job.height);
    for (std::size_t y = 0; y < job.height; ++y)
      for (std::size_t x = 0; x < w; ++x)
        std::memcpy(&expanded[3 * (y * w + x)],
                    &image.palette[3 * std::size_t(pixels[y * stride + x])], 3);
    pixels = expanded.data();
    stride = 3 * w;
  }
  std::vector<const png_byte *> rows(job.height);
  for (std::size_t y = 0; y < job.height; ++y)
    rows[y] = pixels + y * stride;
  job.rows = rows.data();
  job.file = std::fopen(path.c_str(), "wb");
  if (!job.file) return false;
  const bool ok = writeBaselineJob(&job);
  return std::fclose(job.file) == 0 && ok;
}

// tgapngbench --baseline DIR FILE...: each FILE decoded through the
// plug-in and written to DIR/NAME.png by libpng. Run as a program of its
// own, so that it is timed and pinned as tgaread is.
int runBaseline(const std::string &dir, const std::vector<std::string> &files) {
  std::string error;
  const std::unique_ptr<tgahost::Plugin> plugin =
      tgahost::Plugin::load(TGASRC_PLUGIN_PATH, &error);
  if (!plugin) {
    std::fprintf(stderr, "tgapngbench: %s\n", error.c_str());
    return 1;
  }
  for (const std::string &file : files) {
    std::ifstream in(file, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
    const tgahost::DecodeResult d = tgahost::decodeBytes(*plugin, bytes);
    const std::string out = dir + "/" + fs::path(file).stem().string() + ".png";
    if (!d.ok() || !writeBaselinePng(d.image, out)) {
      std::fprintf(stderr, "tgapngbench: %s: %s\n", file.c_str(),
                   d.ok() ? "cannot write the PNG" : d.error.c_str());
      return 1;
    }
  }
  return 0;
}

// -------------------------------------------------------------- running

// Runs argv (its program found in PATH, in folder `dir` when given) with
// its output captured, and times it; shows its standard error, or why it
// could not be run, only when it fails (tgaread's batch summary and the
// peers' notes would cover the tables).
tgaproc::Result runProgram(const std::vector<std::string> &args,
                           const std::string &dir = "") {
  tgaproc::Command c;
  c.argv = args;
  c.searchPath = true;
  c.dir = dir;
  const tgaproc::Result r = tgaproc::run(c);
  if (!r.error.empty())
    std::fprintf(stderr, "tgapngbench: %s\n", r.error.c_str());
  else if (!r.ok())
    std::fprintf(stderr, "%s", r.err.c_str());
  return r;
}

// Pillow's conversion of the set, timed inside the interpreter (its start
// is left out); prints the seconds.
const char *const kPillowScript =
    "import sys, time\n"
    "from PIL import Image\n"
    "src, dst = sys.argv[1], sys.argv[2]\n"
    "t = time.perf_counter()\n"
    "for name in sys.argv[3:]:\n"
    "    Image.open(src + '/' + name).save(dst + '/' + name[:-4] + '.png')\n"
    "print(time.perf_counter() - t)\n";

// The first Python that has Pillow, or empty.
std::string pythonWithPillow() {
  for (const char *python : {"/usr/bin/python3", "python3"}) {
    tgaproc::Command probe;
    probe.argv = {python, "-c", "import PIL"};
    probe.searchPath = true;
    probe.err = tgaproc::Stream::null(); // a missing module is an answer
    if (tgaproc::run(probe).ok()) return python;
  }
  return "";
}

// The first of these programs found in PATH, or empty.
std::string firstInPath(std::initializer_list<const char *> names) {
  const char *path = std::getenv("PATH");
  for (const char *name : names) {
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
        return name;
  }
  return "";
}

// s in single quotes for sh.
std::string shellQuoted(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// "3" or "3,4,5,6": the first n allowed CPUs, for taskset -c.
std::string cpuList(int n) {
  const std::vector<int> cpus = allowedCpus();
  std::string list;
  for (int i = 0; i < n && i < int(cpus.size()); ++i)
    list += (list.empty() ? "" : ",") + std::to_string(cpus[std::size_t(i)]);
  return list;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------- bare limit

// A PNG's rows as it holds them before filtering, in its own colour type.
struct PngRows {
  std::size_t rowBytes = 0;
  int height = 0;
  int channels = 0;
  bool palette = false;
  Bytes pixels; // height rows of rowBytes
};

// Reads the rows of an 8-bit, non-interlaced PNG with libpng, nothing
// expanded or dropped; false when it cannot be read or is not such a PNG.
bool readPngRows(const std::string &path, PngRows *rows) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) == 8 &&
      png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
    rows->rowBytes = png_get_rowbytes(png, info);
    rows->height = static_cast<int>(png_get_image_height(png, info));
    rows->channels = png_get_channels(png, info);
    rows->palette = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    rows->pixels.resize(rows->rowBytes * std::size_t(rows->height));
    for (int y = 0; y < rows->height; ++y)
      png_read_row(png, &rows->pixels[std::size_t(y) * rows->rowBytes],
                   nullptr);
    png_read_end(png, nullptr);
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

// The fixed filter of the bare limit: Up (each byte less the byte above),
// the cheapest that predicts anything; None on palette rows, as tgaread
// stores them. The i386 build's baseline has no vector instructions, so
// there it has an SSE2 version too, as tgaread's filter has.
#if defined(__i386__)
__attribute__((target_clones("sse2", "default")))
#endif
void upFilterRow(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
                 bool palette, std::uint8_t *dst) {
  dst[0] = palette ? 0 : 2;
  if (palette) {
    std::memcpy(dst + 1, cur, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    dst[1 + i] = static_cast<std::uint8_t>(cur[i] - up[i]);
}

struct InMemory {
  double seconds = 0;      // median of the runs, one pass over the set
  std::uint64_t bytes = 0; // the deflate streams'
};

// Every picture's rows filtered (Up, or tgaread's own choice of filter)
// and compressed by libdeflate at level 1 into one deflate stream each,
// on one CPU, `repeats` times; every buffer is allocated before the clock
// starts.
InMemory compressRows(const std::vector<PngRows> &set, bool tgareadFilter,
                      int repeats) {
  constexpr int kLevel = 1;
  libdeflate_compressor *c = libdeflate_alloc_compressor(kLevel);
  if (!c) {
    std::fprintf(stderr, "tgapngbench: no memory for libdeflate\n");
    std::exit(1);
  }
  std::size_t most = 0, widest = 0;
  for (const PngRows &r : set) {
    most = std::max(most, (r.rowBytes + 1) * std::size_t(r.height));
    widest = std::max(widest, r.rowBytes);
  }
  Bytes filtered(most), out(libdeflate_deflate_compress_bound(c, most)),
      zero(widest);
  InMemory m;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    std::uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const PngRows &r : set) {
      const std::uint8_t *up = zero.data();
      std::uint8_t *dst = filtered.data();
      for (int y = 0; y < r.height; ++y) {
        const std::uint8_t *cur = &r.pixels[std::size_t(y) * r.rowBytes];
        if (tgareadFilter)
          tgaread::filterPngRow(cur, up, r.rowBytes, r.channels, !r.palette,
                                dst);
        else
          upFilterRow(cur, up, r.rowBytes, r.palette, dst);
        dst += r.rowBytes + 1;
        up = cur;
      }
      bytes += libdeflate_deflate_compress(c, filtered.data(),
                                           std::size_t(dst - filtered.data()),
                                           out.data(), out.size());
    }
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
    m.bytes = bytes;
  }
  libdeflate_free_compressor(c);
  m.seconds = median(times);
  return m;
}

// Runs f with this thread pinned to the first CPU this process may use.
template <typename F> auto onOneCpu(F f) {
  cpu_set_t all, one;
  const bool pinned = ::sched_getaffinity(0, sizeof all, &all) == 0;
  if (pinned) {
    CPU_ZERO(&one);
    CPU_SET(allowedCpus().front(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  const auto r = f();
  if (pinned) ::sched_setaffinity(0, sizeof all, &all);
  return r;
}

// ---------------------------------------------------------- slice join

// tgaread cuts a large picture's filtered rows into slices of this many
// bytes, each compressed apart and joined (tools/tgaread/png_writer.cpp).
constexpr std::size_t kSliceBytes = 4u << 20;

// Bytes zlib's inflate writes to while it looks for block boundaries.
constexpr std::size_t kInflateSinkBytes = 64u << 10;

// What the join needs of a slice, found the way it once was: zlib's
// inflate stopping at every block boundary (Z_BLOCK), decoding the whole
// slice; the final block's header and end, in bits, or false.
bool lastBlockByInflate(z_stream &z, Bytes &sink, const Bytes &stream,
                        DeflateEnd *end) {
  if (inflateReset(&z) != Z_OK) return false;
  z.next_in = const_cast<std::uint8_t *>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) return true;
    if (r != Z_OK) return false;
    // Bit 128: at a block boundary; 64: after the last block; the low 6
    // bits: bits inflate holds but has not used.
    if (z.data_type & 128) {
      const std::uint64_t at =
          std::uint64_t(z.total_in) * 8 - std::uint64_t(z.data_type & 63);
      if (z.data_type & 64)
        end->end = at;
      else
        end->lastHeader = at;
    }
  }
}

double secondsOf(const std::function<void()> &f, int repeats) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return median(times);
}

// The set's rows, filtered as tgaread filters them, one picture after
// another and cut into slices as tgaread cuts a large picture's; each
// compressed at levels 1 and 5 and its last block found by the walker
// tgaread joins slices with and by inflate: prints the table.
void printJoin(const std::vector<PngRows> &set, int repeats) {
  Bytes all;
  for (const PngRows &r : set) {
    Bytes zero(r.rowBytes), row(r.rowBytes + 1);
    const std::uint8_t *up = zero.data();
    for (int y = 0; y < r.height; ++y) {
      const std::uint8_t *cur = &r.pixels[std::size_t(y) * r.rowBytes];
      tgaread::filterPngRow(cur, up, r.rowBytes, r.channels, !r.palette,
                            row.data());
      all.insert(all.end(), row.begin(), row.end());
      up = cur;
    }
  }
  const std::size_t slices = all.size() / kSliceBytes; // whole ones only
  std::printf("\nThe slice join: %zu slices of %zu MiB of the set's filtered "
              "rows, one CPU, median of %d runs:\n\n",
              slices, kSliceBytes >> 20, repeats);
  std::printf("| level | compress s | join by inflate s | join by walker s "
              "| inflate / walker | walker / compress | same block |\n"
              "|---|--:|--:|--:|--:|--:|---|\n");
  tgaread::DeflateJoiner joiner;
  z_stream z{};
  Bytes sink(kInflateSinkBytes);
  if (!joiner.ready() || inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    std::fprintf(stderr, "tgapngbench: no memory for the join\n");
    std::exit(1);
  }
  for (int level : {1, 5}) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    std::vector<Bytes> streams(slices);
    for (Bytes &b : streams)
      b.resize(libdeflate_deflate_compress_bound(c, kSliceBytes) +
               tgaread::kSliceEndBytes);
    const double compress = secondsOf(
        [&] {
          for (std::size_t i = 0; i < slices; ++i)
            streams[i].resize(libdeflate_deflate_compress(
                c, &all[i * kSliceBytes], kSliceBytes, streams[i].data(),
                streams[i].capacity()));
        },
        repeats);
    libdeflate_free_compressor(c);
    // Both find the same block, before either is timed.
    bool same = true;
    for (const Bytes &b : streams) {
      DeflateEnd e, w;
      same = same && lastBlockByInflate(z, sink, b, &e) &&
             joiner.findEnd(b.data(), b.size(), &w) &&
             w.lastHeader == e.lastHeader && w.end == e.end;
    }
    const double inflated = secondsOf(
        [&] {
          for (const Bytes &b : streams) {
            DeflateEnd e;
            lastBlockByInflate(z, sink, b, &e);
          }
        },
        repeats);
    const double walker = secondsOf(
        [&] {
          for (const Bytes &b : streams) {
            DeflateEnd e;
            joiner.findEnd(b.data(), b.size(), &e);
          }
        },
        repeats);
    std::printf("| %d | %.3f | %.3f | %.3f | %.2f | %.3f | %s |\n", level,
                compress, inflated, walker, inflated / walker,
                walker / compress, same ? "yes" : "NO");
  }
  inflateEnd(&z);
}

// ---------------------------------------------------------------- table

enum class Peer {
  Tgaread,
  Baseline,
  Pillow,
  ImageMagick,
  GraphicsMagick,
  Netpbm
};

struct Encoder {
  std::string label;
  std::string level; // tgaread's --level ("" for its default); "-" else
  Peer peer = Peer::Tgaread;
  std::string program; // a peer's program, as found
};

struct Result {
  Encoder encoder;
  double seconds = 0; // median
  std::uint64_t bytes = 0;
  int pixelsWrong = 0;
};

std::uint64_t folderBytes(const std::string &dir) {
  std::uint64_t n = 0;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") n += e.file_size();
  return n;
}

std::string pngName(const SetFile &f) {
  return f.name.substr(0, f.name.size() - 4) + ".png";
}

int countWrong(const std::vector<SetFile> &set, const std::string &dir) {
  int wrong = 0;
  for (const SetFile &f : set)
    if (!pngShows(dir + "/" + pngName(f), f.rgb)) ++wrong;
  return wrong;
}

// netpbm's conversion of the set, one file after another as a user's
// loop would: tgatoppm's colours into pnmtopng, and for a 32-bit file its
// alpha beside them (tgatoppm --alphaout, pnmtopng -alpha).
std::string netpbmScript(const std::vector<SetFile> &set,
                         const std::string &setDir, const std::string &out) {
  std::string script = "set -e\n";
  for (const SetFile &f : set) {
    const std::string in = shellQuoted(setDir + "/" + f.name);
    const std::string stem = out + "/" + f.name.substr(0, f.name.size() - 4);
    const std::string png = shellQuoted(stem + ".png");
    if (f.depth == 32) {
      const std::string alpha = shellQuoted(stem + ".alpha.pgm"),
                        ppm = shellQuoted(stem + ".ppm");
      script += "tgatoppm --alphaout=" + alpha + " " + in + " > " + ppm +
                "\npnmtopng -alpha=" + alpha + " " + ppm + " > " + png +
                "\nrm " + alpha + " " + ppm + "\n";
    } else {
      script += "tgatoppm " + in + " | pnmtopng > " + png + "\n";
    }
  }
  return script;
}

// The programs that convert the set: tgaread and this one (for the
// baseline).
struct Programs {
  std::string tgaread, self;
};

// Converts the set with e `repeats` times; `inspect`, when given, sees the
// folder of PNGs before it is removed.
Result measure(const Encoder &e, const Programs &programs,
               const std::string &setDir, const std::vector<SetFile> &set,
               const std::string &work, int repeats,
               const std::function<void(const std::string &)> &inspect = {}) {
  Result r;
  r.encoder = e;
  const std::string out = work + "/out";
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> args{"taskset", "-c", cpuList(1)};
    bool filesFollow = true;
    std::string runIn;
    switch (e.peer) {
    case Peer::Tgaread:
      args.insert(args.end(),
                  {programs.tgaread, "convert", "-o", out, "-j", "1"});
      if (!e.level.empty()) args.insert(args.end(), {"--level", e.level});
      break;
    case Peer::Baseline:
      args.insert(args.end(), {programs.self, "--baseline", out});
      break;
    case Peer::Pillow:
      args.insert(args.end(), {e.program, "-c", kPillowScript, setDir, out});
      for (const SetFile &f : set)
        args.push_back(f.name);
      filesFollow = false;
      break;
    case Peer::ImageMagick:
      // ImageMagick 6 keeps a bottom-up file's rows as stored and only
      // notes the orientation, which PNG cannot hold: -auto-orient puts
      // the picture upright.
      args.insert(args.end(),
                  {e.program, "-auto-orient", "-path", out, "-format", "png"});
      break;
    case Peer::GraphicsMagick:
      // Its output directory gets each input's path as given: names, run
      // in the set's folder.
      args.insert(args.end(), {e.program, "mogrify", "-output-directory",
                               fs::absolute(out).string(), "-format", "png"});
      for (const SetFile &f : set)
        args.push_back(f.name);
      filesFollow = false;
      runIn = setDir;
      break;
    case Peer::Netpbm:
      args.insert(args.end(), {"sh", "-c", netpbmScript(set, setDir, out)});
      filesFollow = false;
      break;
    }
    if (filesFollow)
      for (const SetFile &f : set)
        args.push_back(setDir + "/" + f.name);
    const tgaproc::Result run = runProgram(args, runIn);
    if (!run.ok()) {
      std::fprintf(stderr, "tgapngbench: %s failed\n", e.label.c_str());
      std::exit(1);
    }
    times.push_back(e.peer == Peer::Pillow ? std::atof(run.out.c_str())
                                           : run.seconds);
  }
  r.seconds = median(times);
  r.bytes = folderBytes(out);
  r.pixelsWrong = countWrong(set, out);
  if (inspect) inspect(out);
  fs::remove_all(out);
  return r;
}

std::string cpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  return "unknown CPU";
}

std::string pixelsCell(int wrong) {
  return wrong ? std::to_string(wrong) + " WRONG" : "ok";
}

// What tgaread's whole run at --level 1 may cost against the bare limit.
constexpr double kBareLimitTarget = 1.3;
// The fewest rounds: a round takes about a second and a half, and on a
// shared machine its speed moves from round to round (by up to a third
// between runs of the bench), so the median needs many.
constexpr int kBareLimitRounds = 21;

// tgaread at --level 1 against the bare limit of its PNG stage, with the
// rows its own PNGs hold.
// A round runs the bare limit, tgaread, the bare limit again and
// tgaread's choice of filter, so that all see the same load on the
// machine; `repeats` rounds (kBareLimitRounds at the least), each time
// the median of its runs.
void printBareLimit(const std::function<Result()> &runTgaread,
                    const std::vector<PngRows> &rows, int repeats) {
  repeats = std::max(repeats, kBareLimitRounds);
  InMemory bare, chosen;
  Result tgaread;
  std::vector<double> bareTimes, chosenTimes, tgareadTimes, ratios;
  for (int i = 0; i < repeats; ++i) {
    bare = onOneCpu([&] { return compressRows(rows, false, 1); });
    const double before = bare.seconds;
    tgaread = runTgaread();
    bare = onOneCpu([&] { return compressRows(rows, false, 1); });
    chosen = onOneCpu([&] { return compressRows(rows, true, 1); });
    bareTimes.insert(bareTimes.end(), {before, bare.seconds});
    tgareadTimes.push_back(tgaread.seconds);
    chosenTimes.push_back(chosen.seconds);
    // Against the bare limit run just before and just after it: a drift
    // of the machine's speed across the round cancels.
    ratios.push_back(tgaread.seconds / ((before + bare.seconds) / 2));
  }
  bare.seconds = median(bareTimes);
  chosen.seconds = median(chosenTimes);
  tgaread.seconds = median(tgareadTimes);
  std::printf("\ntgaread --level 1 against the bare limit: the rows of its "
              "PNGs in memory, libdeflate level 1, one CPU; a round runs "
              "the bare limit before and after tgaread; median of %d "
              "rounds:\n\n",
              repeats);
  std::printf("| work | time s | time / bare limit | MB | size / bare "
              "limit |\n|---|--:|--:|--:|--:|\n");
  const struct {
    const char *label;
    double seconds;
    std::uint64_t bytes;
  } lines[] = {
      {"bare limit: Up filter (None on palette rows), libdeflate 1, deflate "
       "bytes",
       bare.seconds, bare.bytes},
      {"tgaread's choice of filter per row, libdeflate 1, deflate bytes",
       chosen.seconds, chosen.bytes},
      {"tgaread convert --level 1: the whole program, PNG files",
       tgaread.seconds, tgaread.bytes},
  };
  for (const auto &l : lines)
    std::printf("| %s | %.3f | %.2f | %.3f | %.4f |\n", l.label, l.seconds,
                l.seconds / bare.seconds, double(l.bytes) / 1e6,
                double(l.bytes) / double(bare.bytes));
  // Each round's own ratio: the machine's speed moves between rounds more
  // than within one.
  const double ratio = median(ratios);
  std::sort(ratios.begin(), ratios.end());
  std::printf("\ntgaread / bare limit, the median of the rounds' ratios, "
              "each against the mean of its two bare runs (%.2f to %.2f): "
              "%.2f (target %.2f: %s)\n",
              ratios.front(), ratios.back(), ratio, kBareLimitTarget,
              ratio <= kBareLimitTarget ? "ok" : "MISS");
}

// Every tool at its default: prints the table; tgaread's wrong PNGs
// counted.
int printPeers(const std::vector<Result> &results) {
  const Result &ours = results.front();
  std::printf("\nEach tool at its default, one CPU, median of the runs:\n\n");
  std::printf("| tool | time s | this / tgaread | PNG MB | size / tgaread | "
              "pixels |\n|---|--:|--:|--:|--:|---|\n");
  for (const Result &r : results)
    std::printf("| %s | %.3f | %.2f | %.3f | %.4f | %s |\n",
                r.encoder.label.c_str(), r.seconds, r.seconds / ours.seconds,
                double(r.bytes) / 1e6, double(r.bytes) / double(ours.bytes),
                pixelsCell(r.pixelsWrong).c_str());
  return ours.pixelsWrong;
}

// The mixed set at the chosen levels with the baseline, tgaread at
// --level 1 against the bare limit, and every tool at its default: prints
// the tables and returns how many of tgaread's and the baseline's PNGs
// show the wrong pixels.
int runSet(const Programs &programs, const std::string &work, int count,
           int repeats, const std::vector<int> &levels) {
  const std::string setDir = work + "/set";
  fs::create_directories(setDir);
  const std::vector<SetFile> set = writeSet(setDir, count);
  std::uint64_t tgaBytes = 0;
  for (const SetFile &f : set)
    tgaBytes += fs::file_size(setDir + "/" + f.name);

  std::vector<Encoder> encoders{
      {"libpng, zlib 6 (baseline)", "-", Peer::Baseline, ""}};
  for (int level : levels) {
    std::string label = "libdeflate " + std::to_string(level);
    if (level == 1) label += " (fast)";
    if (level == 5) label += " (default)";
    if (level == 12) label += " (best)";
    encoders.push_back({label, std::to_string(level), Peer::Tgaread, ""});
  }
  std::printf("%d files of %d x %d (%.1f MB of TGA), one thread, median of "
              "%d runs:\n\n",
              count, kWidth, kHeight, double(tgaBytes) / 1e6, repeats);
  std::vector<Result> results;
  std::vector<PngRows> rows; // of tgaread's PNGs at --level 1
  const auto keepRows = [&](const std::string &dir) {
    for (const SetFile &f : set) {
      PngRows r;
      if (!readPngRows(dir + "/" + pngName(f), &r)) {
        std::fprintf(stderr, "tgapngbench: cannot read %s\n",
                     pngName(f).c_str());
        std::exit(1);
      }
      rows.push_back(std::move(r));
    }
  };
  for (const Encoder &e : encoders) {
    std::fprintf(stderr, ".");
    results.push_back(measure(
        e, programs, setDir, set, work, repeats,
        e.level == "1" ? std::function<void(const std::string &)>(keepRows)
                       : nullptr));
  }
  const Result &base = results[0];
  std::printf("| encoder | --level | time s | baseline time / this | PNG MB "
              "| size / baseline | pixels |\n");
  std::printf("|---|---|--:|--:|--:|--:|---|\n");
  int wrong = 0;
  for (const Result &r : results) {
    std::printf("| %s | %s | %.3f | %.2f | %.3f | %.4f | %s |\n",
                r.encoder.label.c_str(), r.encoder.level.c_str(), r.seconds,
                base.seconds / r.seconds, double(r.bytes) / 1e6,
                double(r.bytes) / double(base.bytes),
                pixelsCell(r.pixelsWrong).c_str());
    wrong += r.pixelsWrong;
  }
  const Encoder fastest{"libdeflate 1 (fast)", "1", Peer::Tgaread, ""};
  if (rows.empty()) measure(fastest, programs, setDir, set, work, 1, keepRows);
  printBareLimit(
      [&] { return measure(fastest, programs, setDir, set, work, 1); }, rows,
      repeats);
  onOneCpu([&] {
    printJoin(rows, repeats);
    return 0;
  });

  // The peers that are installed.
  std::vector<Encoder> peers{{"tgaread", "", Peer::Tgaread, ""}};
  std::vector<std::string> missing;
  const struct {
    const char *label;
    Peer peer;
    std::string program;
  } candidates[] = {
      {"Pillow", Peer::Pillow, pythonWithPillow()},
      {"ImageMagick (-auto-orient)", Peer::ImageMagick,
       firstInPath({"mogrify-im6.q16", "mogrify"})},
      {"GraphicsMagick", Peer::GraphicsMagick, firstInPath({"gm"})},
      {"netpbm (tgatoppm | pnmtopng)", Peer::Netpbm,
       firstInPath({"tgatoppm"}).empty() ? "" : firstInPath({"pnmtopng"})},
  };
  for (const auto &c : candidates) {
    if (c.program.empty())
      missing.push_back(c.label);
    else
      peers.push_back({c.label, "-", c.peer, c.program});
  }
  std::vector<Result> peerResults;
  for (const Encoder &e : peers) {
    std::fprintf(stderr, ".");
    peerResults.push_back(measure(e, programs, setDir, set, work, repeats));
  }
  std::fprintf(stderr, "\n");
  // Peers are not under test: their pixels are shown, not counted.
  wrong += printPeers(peerResults);
  for (const std::string &m : missing)
    std::printf("(%s is not installed)\n", m.c_str());
  fs::remove_all(setDir);
  return wrong;
}

// ------------------------------------------------------------ big picture

struct BigRun {
  std::string label;
  std::vector<std::string> args; // after the taskset CPU list: the program
                                 // and its arguments but IN and OUT
  std::string cpus;
  tgaproc::Result run;
  std::uint64_t bytes = 0;
  bool pixelsOk = false;
};

// The 16384 x 16384 picture on 1 and on 4 CPUs (the first four this
// process may run on): prints the table and returns how many PNGs show the
// wrong pixels.
int runBig(const Programs &programs, const std::string &work,
           bool withBaseline) {
  const int allowed = int(allowedCpus().size());
  if (allowed < kBigThreads) {
    std::printf("\n(--big needs %d CPUs; this process may use %d)\n",
                kBigThreads, allowed);
    return 0;
  }
  Picture p;
  p.imageType = 10;
  p.pixelDepth = 24;
  p.width = p.height = kBigSide;
  p.content = Content::Photo;
  p.seed = kSeed;
  const std::string in = work + "/big.tga";
  // Only the picture's CRC is kept, so that this process holds little
  // while the conversions run (a child's peak counts what it shares from
  // here before its exec).
  std::uint32_t expected = 0;
  {
    const Generated g = generate(p);
    if (!writeFile(in, g.bytes)) {
      std::fprintf(stderr, "tgapngbench: cannot write %s\n", in.c_str());
      std::exit(1);
    }
    expected = crcOf(g.expected);
  }
  const std::string one = cpuList(1), four = cpuList(kBigThreads);
  std::vector<BigRun> runs;
  const std::string &tgaread = programs.tgaread;
  if (withBaseline)
    runs.push_back({"libpng, zlib 6 (baseline)",
                    {programs.self, "--baseline", work},
                    one,
                    {},
                    0,
                    false});
  runs.push_back(
      {"default, -j 1", {tgaread, "convert", "-j", "1"}, one, {}, 0, false});
  runs.push_back(
      {"default, -j 4", {tgaread, "convert", "-j", "4"}, four, {}, 0, false});
  for (BigRun &b : runs) {
    const std::string out = work + "/big.png";
    std::vector<std::string> args{"taskset", "-c", b.cpus};
    args.insert(args.end(), b.args.begin(), b.args.end());
    args.push_back(in);
    if (b.args[1] == "convert") args.push_back(out);
    b.run = runProgram(args);
    if (!b.run.ok()) {
      std::fprintf(stderr, "tgapngbench: %s failed\n", b.label.c_str());
      std::exit(1);
    }
    b.bytes = fs::file_size(out);
    b.pixelsOk = pngShows(out, expected);
    fs::remove(out);
  }
  fs::remove(in);
  const double picture = 3.0 * kBigSide * kBigSide;
  const BigRun &single = runs[runs.size() - 2];
  std::printf("\n%d x %d 24-bit run-length photo (%.0f MiB decoded):\n\n",
              kBigSide, kBigSide, picture / (1 << 20));
  std::printf("| encoder | CPUs | time s | -j 1 time / this | PNG MB | peak "
              "RSS MiB | RSS / picture | pixels |\n");
  std::printf("|---|---|--:|--:|--:|--:|--:|---|\n");
  for (const BigRun &b : runs)
    std::printf("| %s | %s | %.2f | %.2f | %.1f | %.1f | %.3f | %s |\n",
                b.label.c_str(), b.cpus.c_str(), b.run.seconds,
                single.run.seconds / b.run.seconds, double(b.bytes) / 1e6,
                double(b.run.maxRssKiB) / 1024,
                double(b.run.maxRssKiB) * 1024 / picture,
                b.pixelsOk ? "ok" : "WRONG");
  int wrong = 0;
  for (const BigRun &b : runs)
    wrong += !b.pixelsOk;
  return wrong;
}

// tgaread's levels, 0 to 12.
constexpr int kMaxLevel = 12;

// "1,5,12" as levels; false unless every item is a level.
bool parseLevels(const std::string &text, std::vector<int> *levels) {
  levels->clear();
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    if (item.empty() || item.size() > 2 ||
        item.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int level = std::stoi(item);
    if (level > kMaxLevel) return false;
    levels->push_back(level);
  }
  return !levels->empty();
}

int usage() {
  std::fprintf(stderr,
               "usage: tgapngbench [--tgaread PATH] [--work DIR] [--count N] "
               "[--repeat N] [--levels L,L,...] [--big] [--big-libpng] "
               "[--big-only]\n"
               "       tgapngbench --baseline DIR FILE...\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::string(argv[1]) == "--baseline")
    return runBaseline(argv[2],
                       std::vector<std::string>(argv + 3, argv + argc));
  Programs programs;
  programs.tgaread = TGAREAD_PATH;
  // Resolved here: under taskset, /proc/self/exe would be taskset.
  std::error_code ec;
  programs.self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) programs.self = argv[0];
  std::string &tgaread = programs.tgaread;
  std::string work = "png-bench";
  int count = kDefaultCount, repeats = kDefaultRepeats;
  bool big = false, bigBaseline = false, set = true;
  std::vector<int> levels;
  for (int level = 0; level <= kMaxLevel; ++level)
    levels.push_back(level);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--tgaread" && hasValue)
      tgaread = argv[++i];
    else if (a == "--work" && hasValue)
      work = argv[++i];
    else if (a == "--count" && hasValue)
      count = std::max(1, std::atoi(argv[++i]));
    else if (a == "--repeat" && hasValue)
      repeats = std::max(1, std::atoi(argv[++i]));
    else if (a == "--levels" && hasValue) {
      if (!parseLevels(argv[++i], &levels)) return usage();
    } else if (a == "--big")
      big = true;
    else if (a == "--big-libpng")
      big = bigBaseline = true;
    else if (a == "--big-only")
      big = true, set = false;
    else
      return usage();
  }
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("%s; %ld CPUs online; %s; pinned to CPU %s\n", cpuName().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN),
              sizeof(void *) == 8 ? "x86_64" : "i386", cpuList(1).c_str());
  int wrong = 0;
  if (set) wrong += runSet(programs, work, count, repeats, levels);
  if (big) wrong += runBig(programs, work, bigBaseline);
  fs::remove_all(work);
  return wrong ? 1 : 0;
}
