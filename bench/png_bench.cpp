// tgapngbench: how fast tgaread writes PNGs, and how large, at each
// --level, against a libpng baseline and beside Pillow when it is
// installed; all in one run, on the same files, one thread each.
//
// It writes a mixed set of 1024 x 768 TGA files with the TGA writer
// (24- and 32-bit, gray and colour-mapped; uncompressed and
// run-length; photo-like and flat content), converts the whole set with
// `tgaread convert -o DIR -j 1 --level L` for every L, with the baseline
// (this program run again as `tgapngbench --baseline DIR FILE...`: each
// file decoded through the plug-in and written by libpng with zlib at
// level 6, the PNG laid out as tgaread lays it out), and with Pillow,
// times each whole conversion, reads every PNG back with libpng and checks
// its pixels against the test rig's model of the picture. With --big it
// also converts one 16384 x 16384 24-bit picture with -j 1 and -j 4, each
// pinned to that many CPUs, and reports the time and the peak resident
// memory of each. Every conversion is pinned (taskset) to the first CPUs
// this process may run on: the set's to one, the big picture's to 1 and 4.
// Speed is never asserted: this prints tables.
#include "decode.h"
#include "loader.h"
#include "model.h"
#include "process.h"
#include "tga_writer.h"

#include <png.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    set.push_back({name, crcOf(rgbOf(g))});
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

// Runs argv (its program found in PATH) with standard output captured and
// standard error ours, and times it; says why when it could not be run.
tgaproc::Result runProgram(const std::vector<std::string> &args) {
  tgaproc::Command c;
  c.argv = args;
  c.searchPath = true;
  c.err = tgaproc::Stream::inherit();
  const tgaproc::Result r = tgaproc::run(c);
  if (!r.error.empty())
    std::fprintf(stderr, "tgapngbench: %s\n", r.error.c_str());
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

// ---------------------------------------------------------------- table

enum class Peer { Tgaread, Baseline, Pillow };

struct Encoder {
  std::string label;
  std::string level; // tgaread's --level; "-" for the others
  Peer peer = Peer::Tgaread;
};

struct Result {
  Encoder encoder;
  double seconds = 0; // median
  std::uint64_t bytes = 0;
  int pixelsWrong = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::uint64_t folderBytes(const std::string &dir) {
  std::uint64_t n = 0;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") n += e.file_size();
  return n;
}

int countWrong(const std::vector<SetFile> &set, const std::string &dir) {
  int wrong = 0;
  for (const SetFile &f : set) {
    const std::string png =
        dir + "/" + f.name.substr(0, f.name.size() - 4) + ".png";
    if (!pngShows(png, f.rgb)) ++wrong;
  }
  return wrong;
}

// The programs that convert the set: tgaread, this one (for the
// baseline) and a Python with Pillow (empty when there is none).
struct Programs {
  std::string tgaread, self, python;
};

Result measure(const Encoder &e, const Programs &programs,
               const std::string &setDir, const std::vector<SetFile> &set,
               const std::string &work, int repeats) {
  Result r;
  r.encoder = e;
  const std::string out = work + "/out";
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> args{"taskset", "-c", cpuList(1)};
    switch (e.peer) {
    case Peer::Tgaread:
      args.insert(args.end(), {programs.tgaread, "convert", "-o", out, "-j",
                               "1", "--level", e.level});
      break;
    case Peer::Baseline:
      args.insert(args.end(), {programs.self, "--baseline", out});
      break;
    case Peer::Pillow:
      args.insert(args.end(),
                  {programs.python, "-c", kPillowScript, setDir, out});
      break;
    }
    for (const SetFile &f : set)
      args.push_back(e.peer == Peer::Pillow ? f.name : setDir + "/" + f.name);
    const tgaproc::Result run = runProgram(args);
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

// The mixed set at every level, with the baseline and Pillow: prints the
// table and returns how many PNGs show the wrong pixels.
int runSet(Programs programs, const std::string &work, int count, int repeats) {
  const std::string setDir = work + "/set";
  fs::create_directories(setDir);
  const std::vector<SetFile> set = writeSet(setDir, count);
  std::uint64_t tgaBytes = 0;
  for (const SetFile &f : set)
    tgaBytes += fs::file_size(setDir + "/" + f.name);

  std::vector<Encoder> encoders{
      {"libpng, zlib 6 (baseline)", "-", Peer::Baseline}};
  for (int level = 0; level <= 12; ++level) {
    std::string label = "libdeflate " + std::to_string(level);
    if (level == 1) label += " (fast)";
    if (level == 5) label += " (default)";
    if (level == 12) label += " (best)";
    encoders.push_back({label, std::to_string(level)});
  }
  programs.python = pythonWithPillow();
  const std::string &python = programs.python;
  if (!python.empty())
    encoders.push_back({"Pillow (compress_level 6)", "-", Peer::Pillow});

  std::printf("%d files of %d x %d (%.1f MB of TGA), one thread, median of "
              "%d runs%s:\n\n",
              count, kWidth, kHeight, double(tgaBytes) / 1e6, repeats,
              python.empty() ? "; Pillow not installed" : "");
  std::vector<Result> results;
  for (const Encoder &e : encoders) {
    std::fprintf(stderr, ".");
    results.push_back(measure(e, programs, setDir, set, work, repeats));
  }
  std::fprintf(stderr, "\n");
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
                r.pixelsWrong
                    ? (std::to_string(r.pixelsWrong) + " WRONG").c_str()
                    : "ok");
    // Pillow is a peer, not under test: its pixels are shown, not counted.
    if (r.encoder.peer != Peer::Pillow) wrong += r.pixelsWrong;
  }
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

int usage() {
  std::fprintf(stderr,
               "usage: tgapngbench [--tgaread PATH] [--work DIR] [--count N] "
               "[--repeat N] [--big] [--big-libpng] [--big-only]\n"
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
    else if (a == "--big")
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
  if (set) wrong += runSet(programs, work, count, repeats);
  if (big) wrong += runBig(programs, work, bigBaseline);
  fs::remove_all(work);
  return wrong ? 1 : 0;
}
