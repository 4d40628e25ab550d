// tgathumbbench: `tgaread thumbnail` against gdk-pixbuf-thumbnailer, the
// thumbnailer desktops run for TGA files today, on the same files, in one
// run: the wall time and the peak resident memory of each program per
// thumbnail, and how far apart the two thumbnails are.
//
// It writes photo-like TGA files with the TGA writer, 24-bit and 32-bit
// (8 attribute bits: alpha), uncompressed and run-length, at 1024 x 768,
// 4096 x 4096 and 16384 x 16384, a band of rows at a time so that no file
// is ever held whole here. Each file is thumbnailed by each program in
// turn, `--runs` times, into a PNG of `--size` pixels a side; the median
// time and the largest peak are shown. Each file is removed after its
// row, or with `--keep` kept in the work folder under its case's name and
// used again by the next run with `--keep` (writing the largest takes
// longer than thumbnailing it). Both programs run on the CPUs this
// process may use (make bench-thumbnail pins it to one). Speed is never
// asserted: this prints a table.
//
// The peak is the kernel's for the child (wait4's ru_maxrss), which is the
// larger of the program's own peak and what was resident in the child
// before it ran the program: this process's pages, at the fork. So this
// process gives back what it freed before each run, and the table's first
// line shows that floor (the peak of `true`): a peak at the floor is the
// floor's, not the program's.
#include "process.h"
#include "tga_writer.h"

#include <malloc.h>
#include <png.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef TGAREAD_PATH
#error "TGAREAD_PATH names the tgaread program to measure"
#endif

namespace fs = std::filesystem;
using tgawriter::Bytes;

namespace {

// The peer: gdk-pixbuf's thumbnailer (Debian libgdk-pixbuf2.0-bin), which
// file managers run through its own thumbnailer entry.
constexpr char kPeer[] = "gdk-pixbuf-thumbnailer";
constexpr int kDefaultSize = 256; // what file managers ask for most
constexpr int kDefaultRuns = 3;   // the median of these is shown
// Rows generated and written at a time: a band of the largest picture is
// 4 MiB of 32-bit pixels.
constexpr int kBandRows = 64;
constexpr std::uint64_t kSeed = 20261224;

struct Case {
  int width, height, depth;
  bool runLength;
};

const Case kCases[] = {
    {1024, 768, 24, false},   {1024, 768, 24, true},
    {1024, 768, 32, false},   {1024, 768, 32, true},
    {4096, 4096, 24, false},  {4096, 4096, 24, true},
    {4096, 4096, 32, true},   {16384, 16384, 24, false},
    {16384, 16384, 24, true}, {16384, 16384, 32, true},
};

std::string caseName(const Case &c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
         std::to_string(c.depth) + "-bit " + (c.runLength ? "rle" : "raw");
}

// The name a kept file of the case has: "16384x16384-32-rle.tga".
std::string fileName(const Case &c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "-" +
         std::to_string(c.depth) + (c.runLength ? "-rle" : "-raw") + ".tga";
}

// Writes the case's picture to `path`, bottom row first as most TGA files
// are, a band at a time; its size in bytes.
std::uint64_t writeFile(const Case &c, const std::string &path) {
  tgawriter::TgaFile header;
  header.imageType = c.runLength ? 10 : 2;
  header.pixelDepth = std::uint8_t(c.depth);
  header.width = std::uint16_t(c.width);
  header.height = std::uint16_t(c.height);
  header.descriptor = c.depth == 32 ? 8 : 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const Bytes head = tgawriter::writeTga(header);
  out.write(reinterpret_cast<const char *>(head.data()), long(head.size()));
  std::uint64_t bytes = head.size();
  const int pixelBytes = tgawriter::bytesPerPixel(c.depth);
  for (int y = 0; y < c.height; y += kBandRows) {
    const int rows = std::min(kBandRows, c.height - y);
    Bytes band = tgawriter::makePixels(tgawriter::Content::Photo, c.depth,
                                       c.width, rows, kSeed + std::uint64_t(y));
    if (c.runLength)
      band = tgawriter::encodeRle(band, pixelBytes, c.width, rows,
                                  tgawriter::RleSplit::AcrossRows);
    out.write(reinterpret_cast<const char *>(band.data()), long(band.size()));
    bytes += band.size();
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "tgathumbbench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return bytes;
}

// A PNG as 8-bit red, green, blue, alpha (libpng's simplified reader).
struct Rgba {
  bool ok = false;
  int width = 0, height = 0;
  Bytes pixels;
};

Rgba readRgba(const std::string &path) {
  Rgba r;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return r;
  image.format = PNG_FORMAT_RGBA;
  r.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, r.pixels.data(), 0, nullptr))
    return r;
  r.ok = true;
  r.width = int(image.width);
  r.height = int(image.height);
  return r;
}

// The mean absolute difference of two thumbnails' channels, or a reason.
std::string difference(const std::string &a, const std::string &b) {
  const Rgba x = readRgba(a), y = readRgba(b);
  if (!x.ok || !y.ok) return "unreadable";
  if (x.width != y.width || x.height != y.height)
    return std::to_string(x.width) + "x" + std::to_string(x.height) + " vs " +
           std::to_string(y.width) + "x" + std::to_string(y.height);
  double sum = 0;
  for (std::size_t i = 0; i < x.pixels.size(); ++i)
    sum += std::abs(int(x.pixels[i]) - int(y.pixels[i]));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", sum / double(x.pixels.size()));
  return text;
}

struct Measure {
  std::vector<double> seconds;
  long peakKiB = 0;
  std::string failure;
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
};

void runOnce(const std::vector<std::string> &argv, Measure *m) {
  tgaproc::Command c;
  c.argv = argv;
  const tgaproc::Result r = tgaproc::run(c);
  if (!r.ok()) {
    m->failure = !r.error.empty() ? r.error
                                  : "exit " + std::to_string(r.status) + ": " +
                                        r.err.substr(0, r.err.find('\n'));
    return;
  }
  m->seconds.push_back(r.seconds);
  m->peakKiB = std::max(m->peakKiB, r.maxRssKiB);
}

// `name` where $PATH finds it, or empty.
std::string inPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    std::error_code ec;
    if (end > at && fs::is_regular_file(candidate, ec)) return candidate;
    at = end + 1;
  }
  return "";
}

std::string cpuName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0)
      return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

std::string affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set))
      cpus += (cpus.empty() ? "" : ",") + std::to_string(i);
  return cpus;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: tgathumbbench --work DIR [--size N] [--runs N] "
                       "[--only SUBSTRING] [--keep]\n");
  std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
  std::string work, only;
  int size = kDefaultSize, runs = kDefaultRuns;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    if (a == "--work")
      work = argv[++i];
    else if (a == "--size")
      size = std::atoi(argv[++i]);
    else if (a == "--runs")
      runs = std::atoi(argv[++i]);
    else if (a == "--only")
      only = argv[++i];
    else
      usage();
  }
  if (work.empty() || size < 1 || runs < 1) usage();
  const std::string peer = inPath(kPeer);
  if (peer.empty()) {
    std::fprintf(stderr,
                 "tgathumbbench: %s is not installed (Debian "
                 "libgdk-pixbuf2.0-bin; scripts/install-deps.sh)\n",
                 kPeer);
    return 1;
  }
  fs::create_directories(work);
  const std::string ours = work + "/tgaread.png", theirs = work + "/peer.png";

  std::printf("%s, %s, tgaread %s, on CPUs %s; thumbnails of %d pixels a "
              "side, median of %d runs\n\n",
              cpuName().c_str(), sizeof(void *) == 8 ? "x86_64" : "i386",
              TGAREAD_PATH, affinity().c_str(), size, runs);
  std::printf("| file | MB | tgaread s | %s s | its time / tgaread's | "
              "tgaread peak MiB | %s peak MiB | its memory / tgaread's | "
              "mean channel difference |\n",
              kPeer, kPeer);
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  const std::string s = std::to_string(size);
  const std::string truth = inPath("true");
  Measure floor;
  for (const Case &c : kCases) {
    if (!only.empty() && caseName(c).find(only) == std::string::npos) continue;
    const std::string tga = work + "/" + (keep ? fileName(c) : "picture.tga");
    std::error_code ec;
    std::uint64_t bytes = 0;
    if (keep && fs::is_regular_file(tga, ec)) {
      bytes = fs::file_size(tga);
    } else {
      // Named once whole, so that a run stopped while writing leaves no
      // file a later run would take for finished.
      bytes = writeFile(c, tga + ".part");
      fs::rename(tga + ".part", tga);
    }
    ::malloc_trim(0);
    runOnce({truth}, &floor);
    Measure t, g;
    for (int r = 0; r < runs; ++r) {
      runOnce({TGAREAD_PATH, "thumbnail", "-s", s, tga, ours}, &t);
      runOnce({peer, "-s", s, tga, theirs}, &g);
    }

    const auto mib = [](long kib) { return double(kib) / 1024; };
    if (!t.failure.empty() || !g.failure.empty()) {
      std::printf("| %s | %.1f | %s | %s | | | | | |\n", caseName(c).c_str(),
                  double(bytes) / 1e6,
                  t.failure.empty() ? "ok" : t.failure.c_str(),
                  g.failure.empty() ? "ok" : g.failure.c_str());
    } else {
      std::printf("| %s | %.1f | %.3f | %.3f | %.1f | %.1f | %.1f | %.1f | "
                  "%s |\n",
                  caseName(c).c_str(), double(bytes) / 1e6, t.median(),
                  g.median(), g.median() / t.median(), mib(t.peakKiB),
                  mib(g.peakKiB), double(g.peakKiB) / double(t.peakKiB),
                  difference(ours, theirs).c_str());
    }
    std::fflush(stdout);
    if (!keep) fs::remove(tga);
  }
  std::printf("\nThe floor of the peaks (`true` run the same way): %.1f "
              "MiB.\n",
              double(floor.peakKiB) / 1024);
  return 0;
}
