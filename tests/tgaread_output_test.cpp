// The files tgaread writes: what a PNG holds where a decoder could pass a
// fault by (the palette, the filters of slice-first rows), where an output
// goes (links, descriptors, long names), what is left when it is killed,
// how the memory budget shares itself with the PNG encoder's threads; an
// output that cannot be written, or whose write fails midway (a file size
// limit, a full or closed standard output), leaves no file and an older
// one untouched; a replaced file keeps its mode and a link its place.
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tgareadtest;
using tgawriter::Rng;
using tgawriter::TgaFile;
using tgawriter::writeTga;
namespace fs = std::filesystem;

namespace {

class TgareadOutput : public Tgaread {};

// An 8-bit gray file, top row first, of the given rows.
Bytes grayTga(int width, int height, const Bytes &pixels) {
  TgaFile f;
  f.imageType = 3;
  f.pixelDepth = 8;
  f.width = static_cast<std::uint16_t>(width);
  f.height = static_cast<std::uint16_t>(height);
  f.descriptor = 0x20;
  f.pixels = pixels;
  return writeTga(f);
}

std::uint32_t be32(const std::string &data, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v = v << 8 | static_cast<std::uint8_t>(data[at + std::size_t(i)]);
  return v;
}

// The data of each chunk of a PNG file of type `type`, in order, read
// from the file's bytes as they stand.
std::vector<std::string> chunksOf(const std::string &data, const char *type) {
  std::vector<std::string> found;
  for (std::size_t at = 8; at + 12 <= data.size();) {
    const std::size_t length = be32(data, at);
    if (data.compare(at + 4, 4, type) == 0)
      found.push_back(data.substr(at + 8, length));
    at += 12 + length;
  }
  return found;
}

// The filtered rows of a PNG: its IDAT chunks joined and inflated.
std::string inflatedRows(const std::string &data) {
  std::string stream;
  for (const std::string &idat : chunksOf(data, "IDAT"))
    stream += idat;
  z_stream z{};
  std::string out;
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef *>(&stream[0]);
  z.avail_in = static_cast<uInt>(stream.size());
  char buf[1 << 16];
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return r == Z_STREAM_END ? out : std::string();
}

// ---------------------------------------------------------------- PNG

// A PNG palette holds an entry for every index the rows hold: the
// colormap's entries, then black ones up to the highest index used, so
// that a decoder that takes a missing entry as an error (or as anything
// but black) shows the picture as the PPM does. Read from PLTE itself, as
// libpng's reader fills missing entries in.
TEST_F(TgareadOutput, APaletteCoversEveryIndexTheRowsHold) {
  const struct {
    const char *name;
    int colormapLength;
    int highest; // index in the rows
    int entries; // in PLTE
  } cases[] = {
      {"beyond a short colormap", 4, 6, 7},
      {"the last index of 256", 4, 255, 256},
      {"within a longer colormap", 200, 20, 200},
      {"a full colormap", 256, 255, 256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TgaFile f;
    f.imageType = 1;
    f.pixelDepth = 8;
    f.colormapType = 1;
    f.colormapEntrySize = 24;
    f.colormapLength = static_cast<std::uint16_t>(c.colormapLength);
    Rng rng(static_cast<std::uint64_t>(c.colormapLength));
    for (int i = 0; i < 3 * c.colormapLength; ++i)
      f.colormap.push_back(static_cast<std::uint8_t>(rng.byte() | 1));
    f.width = 9;
    f.height = 4;
    f.descriptor = 0x20; // top row first
    for (int i = 0; i < 36; ++i)
      f.pixels.push_back(static_cast<std::uint8_t>(i * 7 % (c.highest + 1)));
    f.pixels[20] = static_cast<std::uint8_t>(c.highest);
    const std::string in = put("in.tga", writeTga(f));
    const Result r = run({"convert", "--no-reduce", in, "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = slurp(path("out.png"));
    const std::vector<std::string> ihdr = chunksOf(data, "IHDR");
    ASSERT_EQ(ihdr.size(), 1u);
    EXPECT_EQ(ihdr[0][9], 3) << "colour type: palette";
    const std::vector<std::string> plte = chunksOf(data, "PLTE");
    ASSERT_EQ(plte.size(), 1u);
    ASSERT_EQ(plte[0].size(), 3u * std::size_t(c.entries));
    for (int i = 0; i < c.entries; ++i) {
      const std::size_t at = 3 * std::size_t(i);
      const bool mapped = i < c.colormapLength;
      // The colormap stores blue, green, red.
      EXPECT_EQ(static_cast<std::uint8_t>(plte[0][at]),
                mapped ? f.colormap[at + 2] : 0)
          << "entry " << i;
      EXPECT_EQ(static_cast<std::uint8_t>(plte[0][at + 1]),
                mapped ? f.colormap[at + 1] : 0)
          << "entry " << i;
      EXPECT_EQ(static_cast<std::uint8_t>(plte[0][at + 2]),
                mapped ? f.colormap[at] : 0)
          << "entry " << i;
    }
    const Png p = readPng(path("out.png"));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.pixels == f.pixels);
  }
}

// Rows whose best filter is Average on the row above, and Average too
// when the row above is taken as zeros: bursts that halve from one pixel
// to the next, placed anew in each row. A slice's first row filtered
// against anything but the last row of the slice before comes out wrong.
Bytes halvingBursts(int width, int height) {
  Bytes pixels(std::size_t(width) * std::size_t(height), 0);
  Rng rng(7);
  for (int y = 0; y < height; ++y) {
    std::uint8_t *row = &pixels[std::size_t(y) * std::size_t(width)];
    for (int x = rng.below(10); x < width; x += 6 + rng.below(9)) {
      const int v = 96 + rng.below(32);
      for (int k = 0; k < 8 && x + k < width; ++k)
        row[x + k] = static_cast<std::uint8_t>(v >> k);
    }
  }
  return pixels;
}

// 9 MB of rows: three slices of about 4 MiB, compressed on one thread
// and on three. Every row's filter reads the row above (Average or
// Paeth), the first rows of slices among them; the PNG shows the picture.
TEST_F(TgareadOutput, ASliceFirstRowIsFilteredAgainstTheRowAboveIt) {
  constexpr int kWidth = 2000, kHeight = 4500;
  const Bytes pixels = halvingBursts(kWidth, kHeight);
  const std::string in = put("in.tga", grayTga(kWidth, kHeight, pixels));
  for (const char *jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const Result r = run({"convert", "-j", jobs, in, "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = slurp(path("out.png"));
    EXPECT_GE(chunksOf(data, "IDAT").size(), 3u);
    const std::string rows = inflatedRows(data);
    ASSERT_EQ(rows.size(), std::size_t(kWidth + 1) * kHeight);
    int usingTheRowAbove = 0;
    for (int y = 0; y < kHeight; ++y) {
      const int filter = rows[std::size_t(y) * (kWidth + 1)];
      usingTheRowAbove += filter == 3 || filter == 4;
    }
    ASSERT_EQ(usingTheRowAbove, kHeight)
        << "the picture no longer makes each row choose Average or Paeth";
    const Png p = readPng(path("out.png"));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.pixels == pixels);
  }
}

// ---------------------------------------------------------------- where

// A relative symbolic link is read from its own folder: sub/link.png ->
// ../real/target.png replaces real/target.png (keeping its mode) when
// tgaread runs in the folder above; so through a chain of them, and one
// whose target is missing makes it. The links stay as they were.
TEST_F(TgareadOutput, ARelativeLinkInAnotherFolderLeadsFromThatFolder) {
  const std::string in = put(
      "in.tga",
      grayTga(5, 3, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  fs::create_directories(path("sub"));
  fs::create_directories(path("real"));
  put("real/target.png", Bytes{'o', 'l', 'd'});
  ASSERT_EQ(::chmod(path("real/target.png").c_str(), 0640), 0);
  fs::create_symlink("../real/target.png", path("sub/link.png"));
  fs::create_symlink("link.png", path("sub/chain.png"));
  fs::create_symlink("../real/made.png", path("sub/new.png"));
  for (const char *out : {"sub/link.png", "sub/chain.png", "sub/new.png"}) {
    SCOPED_TRACE(out);
    put("real/target.png", Bytes{'o', 'l', 'd'});
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path(out)));
    const std::string target =
        std::string(out) == "sub/new.png" ? "real/made.png" : "real/target.png";
    const Png p = readPng(path(target));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, 5);
  }
  EXPECT_EQ(fs::read_symlink(path("sub/link.png")), "../real/target.png");
  EXPECT_EQ(fs::read_symlink(path("sub/chain.png")), "link.png");
  struct stat st;
  ASSERT_EQ(::stat(path("real/target.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing("sub"),
            (std::vector<std::string>{"chain.png", "link.png", "new.png"}));
  EXPECT_EQ(listing("real"),
            (std::vector<std::string>{"made.png", "target.png"}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "real", "sub"}));
}

// /dev/stdout as OUT is standard output, written through its descriptor
// as "-" is: a file that standard output appends to (>>) keeps what it
// held. So is a link with a format's extension that leads there, whose
// format it writes, into a pipe or an appended file, making no file
// beside the link.
TEST_F(TgareadOutput, StandardOutputIsWrittenThroughItsDescriptor) {
  const std::string in = put("in.tga", grayTga(4, 2, Bytes(8, 77)));
  const Result dash = run({"convert", in, "-"});
  ASSERT_EQ(dash.status, 0) << dash.err;
  const std::string ppm = dash.out;
  ASSERT_EQ(ppm.compare(0, 3, "P6\n"), 0);
  ASSERT_EQ(run({"convert", in, "plain.png"}).status, 0);
  const std::string png = slurp(path("plain.png"));
  fs::create_symlink("/dev/stdout", path("so.png"));

  RunOptions shell;
  shell.script = "printf old > appended && \"$T\" \"$@\" >> appended";
  const struct {
    const char *out;
    const std::string &written;
  } cases[] = {{"/dev/stdout", ppm}, {"/dev/fd/1", ppm}, {"so.png", png}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    const Result plain = run({"convert", in, c.out});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, c.written);
    const Result appended = run({"-", "convert", in, c.out}, shell);
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(slurp(path("appended")), "old" + c.written);
  }
  shell.script = "\"$T\" \"$@\" | cat > piped";
  const Result piped = run({"-", "convert", in, "so.png"}, shell);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(slurp(path("piped")), png);
  EXPECT_EQ(listing(), (std::vector<std::string>{"appended", "in.tga", "piped",
                                                 "plain.png", "so.png"}));
}

// An output name of 255 bytes, the longest a file name may be, is made
// and replaced (keeping its mode), also as a batch's output; one of 256
// fails as the system says and leaves nothing.
TEST_F(TgareadOutput, AnOutputNameOfTheLongestLengthIsWritten) {
  const Bytes tga = grayTga(3, 2, Bytes{1, 2, 3, 4, 5, 6});
  const std::string in = put("in.tga", tga);
  const std::string longest = std::string(251, 'n') + ".png";
  ASSERT_EQ(run({"convert", in, longest}).status, 0);
  EXPECT_TRUE(readPng(path(longest)).ok);
  put(longest, Bytes{'o', 'l', 'd'});
  ASSERT_EQ(::chmod(path(longest).c_str(), 0604), 0);
  const Result replaced = run({"convert", in, longest});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(readPng(path(longest)).ok);
  struct stat st;
  ASSERT_EQ(::stat(path(longest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  const std::string batchIn = put(std::string(251, 'b') + ".tga", tga);
  const Result batch = run({"convert", "-o", "pngs", batchIn});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(listing("pngs"),
            std::vector<std::string>{std::string(251, 'b') + ".png"});

  const std::string tooLong = std::string(252, 'n') + ".png";
  const Result r = run({"convert", in, tooLong});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: " + in + ": cannot write " + tooLong + ": " +
                       std::strerror(ENAMETOOLONG) + "\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{std::string(251, 'b') + ".tga",
                                                 "in.tga", longest, "pngs"}));
}

// The files a process has open in `dir`, by their links in /proc.
std::vector<std::string> openFilesIn(pid_t pid, const std::string &dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.compare(0, dir.size() + 1, dir + "/") == 0)
      found.push_back(target);
  }
  return found;
}

// Killed by SIGKILL while it writes, where the folder's file system has
// unnamed files, a conversion leaves nothing: neither a partial output
// nor a hidden one, and an older output untouched.
TEST_F(TgareadOutput, AConversionKilledWhileItWritesLeavesNothing) {
  const int probe = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0)
    GTEST_SKIP() << "no unnamed files on the file system of " << dir_ << " ("
                 << std::strerror(errno) << ")";
  ::close(probe);
  tgawriter::Picture photo; // slow to compress at --level best
  photo.width = 1500;
  photo.height = 1500;
  const std::string in = put("in.tga", tgawriter::writePicture(photo).bytes);
  put("out.png", Bytes{'o', 'l', 'd'});
  const auto child =
      spawnIn(dir_, {"convert", "-j", "1", "--level", "best", in, "out.png"});
  ASSERT_TRUE(child->started()) << child->wait().error;
  // Its output is open once it has another file in the folder than its
  // input.
  bool writing = false;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writing && std::chrono::steady_clock::now() < until) {
    for (const std::string &f : openFilesIn(child->pid(), dir_))
      writing = writing || f != in;
    if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  child->kill(SIGKILL);
  const Result r = child->wait();
  ASSERT_TRUE(writing) << "its output was never seen open";
  ASSERT_EQ(r.signal, SIGKILL) << "it ended before it was killed";
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "out.png"}));
  EXPECT_EQ(slurp(path("out.png")), "old");
}

// ---------------------------------------------------------------- budget

// A 64 MiB picture under a limit that leaves a 128 MiB budget: it fits
// with one thread's PNG buffers but not with sixteen threads' buffers and
// stacks, so it is written on as many threads as fit, the same file as on
// one thread, and not refused.
TEST_F(TgareadOutput, APictureTheBudgetHoldsOnFewerThreadsIsWrittenOnThose) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  constexpr int kSide = 8192;
  TgaFile f; // gray run-length: 128 pixels of one level a packet
  f.imageType = 11;
  f.pixelDepth = 8;
  f.width = f.height = kSide;
  f.descriptor = 0x20;
  for (int p = 0; p < kSide * kSide / 128; ++p) {
    f.pixels.push_back(0xFF);
    f.pixels.push_back(static_cast<std::uint8_t>(p * 5 / 64));
  }
  const std::string in = put("in.tga", writeTga(f));
  RunOptions limited;
  limited.dataLimit = 256L << 20;
  const Result one = run({"convert", "-j", "1", in, "one.png"}, limited);
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char *jobs : {"16", "1024"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const Result many = run({"convert", "-j", jobs, in, "many.png"}, limited);
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.err, "");
    EXPECT_TRUE(slurp(path("many.png")) == slurp(path("one.png")));
  }
}

// Eight 48 MB pictures (run-length files of 0.5 MB) on eight threads
// under a limit on the address space that leaves a 143 MiB budget, two
// pictures at a time: every file is converted, in every run. What the
// budget does not count (the threads' stacks and malloc's arenas, the
// pictures let go) must not decide which files fail.
TEST_F(TgareadOutput, ABatchUnderAnAddressSpaceLimitConvertsEveryFile) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  constexpr int kSide = 4000;
  std::vector<std::string> args{"convert", "-o", "pngs", "-j", "8"};
  for (int i = 0; i < 8; ++i) {
    TgaFile f;
    f.imageType = 10;
    f.width = f.height = kSide;
    for (int p = 0; p < kSide * kSide / 128; ++p)
      f.pixels.insert(f.pixels.end(),
                      {0xFF, static_cast<std::uint8_t>(p * i), 40, 60});
    args.push_back(put("f" + std::to_string(i) + ".tga", writeTga(f)));
  }
  RunOptions limited;
  limited.addressLimit = 300L << 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    fs::remove_all(path("pngs"));
    const Result r = run(args, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing("pngs").size(), 8u) << r.err;
  }
}

// A 15- or 16-bit picture is delivered as 24-bit RGB and its PNG rows are
// RGB: the compressed slices a bottom-up picture holds count 3 bytes a
// pixel, not the file's 2. Under a limit that leaves a 256 MiB budget,
// 10000 x 10000 (287 MiB of rows, 191 MiB at the file's size) is refused
// before its rows are read, raw or run-length; 9000 x 9000 (232 MiB) is
// written.
TEST_F(TgareadOutput, TheBudgetOf15And16BitPicturesCountsTheirRgb) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  RunOptions limited;
  limited.dataLimit = 512L << 20;
  const struct {
    int imageType, pixelDepth;
  } kinds[] = {{2, 15}, {2, 16}, {10, 15}, {10, 16}};
  for (const auto &k : kinds) {
    SCOPED_TRACE("type " + std::to_string(k.imageType) + ", depth " +
                 std::to_string(k.pixelDepth));
    TgaFile f; // a header and a little pixel data
    f.imageType = static_cast<std::uint8_t>(k.imageType);
    f.pixelDepth = static_cast<std::uint8_t>(k.pixelDepth);
    f.width = f.height = 10000;
    f.pixels = k.imageType == 10 ? Bytes{0x80, 0x12, 0x34} : Bytes{0x12, 0x34};
    const std::string in = put("big.tga", writeTga(f));
    const Result r = run({"convert", "-j", "1", in, "big.png"}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("tgaread: " + in +
                         ": the picture (10000 x 10000 pixels) needs "),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("more than the 256 MiB this program holds"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("big.png")));
  }
  TgaFile f;
  f.pixelDepth = 16;
  f.width = f.height = 9000;
  f.pixels = Bytes{0x12, 0x34};
  const std::string in = put("fits.tga", writeTga(f));
  const Result r = run({"convert", "-j", "1", in, "fits.png"}, limited);
  EXPECT_EQ(r.status, 0) << r.err;
  const Png p = readPng(path("fits.png"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 9000);
}

// ---------------------------------------------------------------- failed
// writes

struct Unwritable {
  const char *name;
  const char *out; // relative to the test's folder
  const char *reason;
};
const Unwritable kUnwritable[] = {
    {"under a file", "plain/out.png", "Not a directory"},
    {"missing folder", "nowhere/out.ppm", "No such file or directory"},
};

TEST_F(TgareadOutput, UnwritableOutputsLeaveNoFile) {
  const std::string in = put("in.tga", make(kKinds[7]).bytes);
  put("plain", Bytes{1});
  for (const Unwritable &u : kUnwritable) {
    SCOPED_TRACE(u.name);
    const Result r = run({"convert", in, u.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tgaread: " + in + ": cannot write " + u.out + ": " +
                         u.reason + "\n");
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "plain"}));
}

// The output grows past the file size limit: the write fails, and neither
// the output nor its temporary file is left.
// The large picture's PNG is written in two slices (4.8 MB of noise,
// which does not compress), and the limit falls in the second, written by
// whichever thread compressed it.
TEST_F(TgareadOutput, AWriteThatFailsMidwayLeavesNothing) {
  Picture noise; // does not compress below the limit
  noise.width = 200;
  noise.height = 100;
  noise.content = Content::Noise;
  const std::string in = put("in.tga", generate(noise).bytes);
  noise.width = 1600;
  noise.height = 1000;
  const std::string big = put("big.tga", generate(noise).bytes);
  const struct {
    std::string in;
    const char *out;
    const char *level;
    long limit;
  } cases[] = {
      {in, "out.png", "default", 4096},
      {in, "out.ppm", "default", 4096},
      {big, "out.png", "default", 4500000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + c.level);
    RunOptions limited;
    limited.fileSizeLimit = c.limit;
    const Result r =
        run({"convert", "-j", "4", "--level", c.level, c.in, c.out}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("tgaread: " + c.in + ": cannot write " + c.out + ": "),
              0u)
        << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"big.tga", "in.tga"}));
  }
}

TEST_F(TgareadOutput, AFailedConversionKeepsTheOldOutput) {
  put("out.png", Bytes{'o', 'l', 'd'});
  TgaFile f = validRgb();
  f.pixelDepth = 31;
  const std::string in = put("bad.tga", writeTga(f));
  EXPECT_EQ(run({"convert", in, "out.png"}).status, 1);
  EXPECT_EQ(slurp(path("out.png")), "old");
  EXPECT_EQ(listing(), (std::vector<std::string>{"bad.tga", "out.png"}));
}

TEST_F(TgareadOutput, AFullStandardOutputIsAWriteError) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string in = put("in.tga", make(kKinds[7]).bytes);
  RunOptions full;
  full.stdoutPath = "/dev/full";
  const Result r = run({"convert", in, "-"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: " + in +
                       ": cannot write standard output: No space left on "
                       "device\n");
  for (const char *json : {"", "--json"}) {
    std::vector<std::string> args{"info", in};
    if (*json) args.insert(args.begin() + 1, json);
    const Result i = run(args, full);
    EXPECT_EQ(i.status, 1) << json;
    EXPECT_EQ(i.err, "tgaread: cannot write standard output: No space left "
                     "on device\n");
  }
  // The batch writes nothing to standard output.
  const Result b = run({"convert", "-o", "pngs", in}, full);
  EXPECT_EQ(b.status, 0) << b.err;
}

// A file size limit (SIGXFSZ) fails the write with a message, leaves no
// file, and a batch goes on and prints its summary.
TEST_F(TgareadOutput, AFileSizeLimitFailsTheWriteTheNormalWay) {
  Picture noise; // its PNG does not fit in 16 KiB
  noise.width = 200;
  noise.height = 100;
  noise.content = Content::Noise;
  put("noise.tga", generate(noise).bytes);
  put("small.tga", make(kKinds[7], 4, 3).bytes);
  const char *script = "ulimit -f 16 && exec \"$T\" \"$@\"";
  RunOptions shell;
  shell.script = script;
  const Result one = run({"-", "convert", "noise.tga", "out.png"}, shell);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "tgaread: noise.tga: cannot write out.png: File too "
                     "large\n");
  const Result batch =
      run({"-", "convert", "-o", "pngs", "noise.tga", "small.tga"}, shell);
  EXPECT_EQ(batch.status, 1);
  const auto err = lines(batch.err);
  ASSERT_EQ(err.size(), 2u) << batch.err;
  EXPECT_EQ(err[0], "tgaread: noise.tga: cannot write pngs/noise.png: File "
                    "too large");
  EXPECT_EQ(err[1].find("tgaread: 1 of 2 files converted to pngs in "), 0u);
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"noise.tga", "pngs", "small.tga"}));
  EXPECT_EQ(listing("pngs"), std::vector<std::string>{"small.png"});
}

// The reader of standard output goes away (| head): tgaread ends by
// SIGPIPE, as cat does, with nothing on standard error.
TEST_F(TgareadOutput, ABrokenPipeEndsQuietly) {
  put("big.tga", make(kKinds[7], 400, 300).bytes);
  RunOptions shell;
  shell.script = "\"$T\" \"$@\" | head -c 2 >/dev/null; "
                 "echo \"${PIPESTATUS[0]}\"";
  const Result c = run({"-", "convert", "big.tga", "-"}, shell);
  EXPECT_EQ(c.out, std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(c.err, "");
  std::vector<std::string> many{"-", "info", "--json"};
  for (int i = 0; i < 200; ++i) // more than a pipe holds
    many.push_back("big.tga");
  const Result i = run(many, shell);
  EXPECT_EQ(i.out, std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(i.err, "");
}

// ---------------------------------------------------------------- replacing

// A replaced file keeps its mode; a symbolic link stays and its target is
// replaced (made when missing); a new file gets 0666 less the umask.
TEST_F(TgareadOutput, AReplacedFileKeepsItsModeAndALinkItsTarget) {
  const std::string in = put("in.tga", make(kKinds[7]).bytes);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const auto modeOf = [&](const std::string &name) {
    struct stat st;
    return ::stat(path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    put("old.png", Bytes{'o', 'l', 'd'});
    ASSERT_EQ(::chmod(path("old.png").c_str(), mode), 0);
    ASSERT_EQ(run({"convert", in, "old.png"}).status, 0);
    EXPECT_EQ(modeOf("old.png"), mode);
    EXPECT_TRUE(readPng(path("old.png")).ok);
  }
  ASSERT_EQ(run({"convert", in, "new.ppm"}).status, 0);
  EXPECT_EQ(modeOf("new.ppm"), 0666u & ~mask);

  fs::create_directories(path("real"));
  put("real/target.png", Bytes{'o', 'l', 'd'});
  ASSERT_EQ(::chmod(path("real/target.png").c_str(), 0600), 0);
  fs::create_symlink("real/target.png", path("link.png"));
  fs::create_symlink("link.png", path("link2.png"));
  fs::create_symlink("real/made.png", path("dangling.png"));
  for (const char *out : {"link.png", "link2.png", "dangling.png"}) {
    SCOPED_TRACE(out);
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path(out)));
  }
  EXPECT_TRUE(readPng(path("real/target.png")).ok);
  EXPECT_EQ(modeOf("real/target.png"), 0600u);
  EXPECT_TRUE(readPng(path("real/made.png")).ok);
  EXPECT_EQ(listing("real"),
            (std::vector<std::string>{"made.png", "target.png"}));

  // An output that is a FIFO is written into, not replaced.
  ASSERT_EQ(::mkfifo(path("fifo.ppm").c_str(), 0644), 0);
  RunOptions shell;
  shell.script = "cat fifo.ppm > from-fifo.ppm & \"$T\" \"$@\"; wait";
  const Result f = run({"-", "convert", in, "fifo.ppm"}, shell);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(slurp(path("from-fifo.ppm")), [&] {
    run({"convert", in, "plain.ppm"});
    return slurp(path("plain.ppm"));
  }());
}

} // namespace
