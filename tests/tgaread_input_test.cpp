// End to end: how the tgaread of this ABI takes its inputs. A file is read
// through one descriptor with its head held, so one that grows while it is
// read (read_faults, preloaded, grows it when a read meets its end) cannot
// show the plug-in another header or more data than the count saw; a read
// error (read_faults again) is one, also while the plug-in starts; a file
// with nothing after its header, or a picture beyond --max-pixels, is
// refused before anything is held for it; standard input, /dev/stdin, a
// FIFO and a process substitution are read whole, as the file itself, and
// one beyond the memory budget is refused; a pipe takes its own size of
// memory.
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

class TgareadInput : public Tgaread {
protected:
  // The environment that makes read_faults act on `file` of the folder.
  std::vector<std::string> faults(const std::string &file,
                                  const std::vector<std::string> &more) const {
    const char *asan = std::getenv("ASAN_OPTIONS");
    // An instrumented tgaread wants its sanitizer's runtime loaded first.
    std::vector<std::string> env{
        std::string("LD_PRELOAD=") + READ_FAULTS_PATH,
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
            ":verify_asan_link_order=0",
        "TGA_FAULT_FILE=" + path(file)};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
};

Bytes prefix(const Bytes &bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

Bytes from(const Bytes &bytes, std::size_t n) {
  return Bytes(bytes.begin() + static_cast<long>(n), bytes.end());
}

// A file of 10 bytes that grows to a whole TGA file once its end has been
// read: the header shown and the header the plug-in judges are the same
// 10 bytes, so both say it is too short; nothing crashes.
TEST_F(TgareadInput, AFileThatGrowsAfterItsShortHeaderWasReadIsTooShort) {
  Picture p;
  p.width = 8;
  p.height = 4;
  const Bytes whole = generate(p).bytes;
  put("rest", from(whole, 10));
  const std::vector<std::vector<std::string>> commands = {
      {"info", "grow.tga"},
      {"info", "--json", "grow.tga"},
      {"convert", "grow.tga", "out.ppm"},
      {"convert", "--strict", "grow.tga", "out.png"},
  };
  for (const auto &args : commands) {
    SCOPED_TRACE(args[1]);
    put("grow.tga", prefix(whole, 10));
    RunOptions options;
    options.env = faults("grow.tga", {"TGA_FAULT_GROW=" + path("rest")});
    const Result r = run(args, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("tgaread: grow.tga: rejected: the file holds 10 "
                         "bytes"),
              0u)
        << r.err;
    EXPECT_EQ(fs::file_size(path("grow.tga")), whole.size()); // it grew
    EXPECT_FALSE(fs::exists(path("out.ppm")));
  }
}

// Pixel data that ends at the end of the plug-in's first fill (or inside
// it), after which the rest of the file arrives: the picture is the data
// that came and zeros, and convert, --strict and info all count the
// rest as missing.
TEST_F(TgareadInput, AFileThatGrowsAfterItsDataEndedIsShortInThatRead) {
  Picture p;
  p.width = 1000;
  p.height = 30; // 90,000 bytes of 24-bit pixels after the 18-byte header
  p.content = Content::Noise;
  const Bytes whole = generate(p).bytes;
  for (std::size_t data : {std::size_t(20480), std::size_t(5000)}) {
    SCOPED_TRACE(data);
    const Bytes first = prefix(whole, 18 + data);
    put("rest", from(whole, first.size()));
    RunOptions options;
    options.env = faults("grow.tga", {"TGA_FAULT_GROW=" + path("rest")});
    const std::string missing = std::to_string(90000 - data);
    const std::string fill = std::to_string((90000 - data + 2) / 3);

    put("grow.tga", first);
    const Result c = run({"convert", "grow.tga", "out.ppm"}, options);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "tgaread: grow.tga: warning: the pixel data ends " + missing +
                  " bytes short; the missing bytes read as zero (" + fill +
                  " of 30000 pixels, " +
                  std::to_string((90000 - data) * 100 / 90000) + " %)\n");
    const Netpbm ppm = parseNetpbm(slurp(path("out.ppm")));
    EXPECT_EQ(ppm.magic, "P6");
    EXPECT_TRUE(ppm.pixels == modelDecode(first).pixels);
    EXPECT_EQ(fs::file_size(path("grow.tga")), whole.size()); // it grew

    put("grow.tga", first);
    const Result strict =
        run({"convert", "--strict", "grow.tga", "strict.ppm"}, options);
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find("ends " + missing + " bytes short"),
              std::string::npos)
        << strict.err;
    EXPECT_FALSE(fs::exists(path("strict.ppm")));

    put("grow.tga", first);
    const Result info = run({"info", "--json", "grow.tga"}, options);
    ASSERT_EQ(info.status, 0) << info.err;
    const auto j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["missingPixelBytes"], 90000 - data);
    EXPECT_EQ(j["fillPixels"], (90000 - data + 2) / 3);
  }
}

// A read that fails while the plug-in reads the colormap (5,000 entries,
// 15,000 bytes) or the pixel data: a read error, in info and convert.
TEST_F(TgareadInput, AReadErrorIsAReadErrorWhereverItComes) {
  Picture p;
  p.imageType = 1;
  p.pixelDepth = 8;
  p.colormapLength = 5000;
  p.width = 300;
  p.height = 200;
  put("eio.tga", generate(p).bytes);
  for (long at : {4096L, 18L + 15000 + 30000}) {
    SCOPED_TRACE(at);
    RunOptions options;
    options.env = faults("eio.tga", {"TGA_FAULT_EIO_AT=" + std::to_string(at)});
    const std::string why = "cannot read: " + std::string(std::strerror(EIO));
    const Result text = run({"info", "eio.tga"}, options);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "tgaread: eio.tga: " + why + "\n");
    EXPECT_NE(text.out.find("    verdict           failed: " + why + "\n"),
              std::string::npos)
        << text.out;
    const Result json = run({"info", "--json", "eio.tga"}, options);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out)["error"], why);
    for (const char *out : {"out.png", "out.ppm"}) {
      const Result c = run({"convert", "eio.tga", out}, options);
      EXPECT_EQ(c.status, 1);
      EXPECT_EQ(c.err, "tgaread: eio.tga: " + why + "\n");
      EXPECT_FALSE(fs::exists(path(out)));
    }
  }
}

// Nothing after the header, the ID field and the colormap: refused at once
// (within a data limit far below the 2.7 GB picture the header claims, and
// with the same words from a pipe); info shows it as such. A single byte
// of pixel data is a picture again, with today's warning.
TEST_F(TgareadInput, AFileThatHoldsAHeaderOnlyIsRefused) {
  TgaFile bare;
  bare.width = bare.height = 30000;
  TgaFile mapped;
  mapped.imageType = 1;
  mapped.pixelDepth = 8;
  mapped.colormapType = 1;
  mapped.colormapLength = 256;
  mapped.colormapEntrySize = 24;
  mapped.colormap.assign(3 * 256, 7);
  mapped.id = {'i', 'd'};
  mapped.width = 300;
  mapped.height = 100;
  const struct {
    const char *name;
    TgaFile file;
    const char *size;
    const char *pixels;
  } cases[] = {
      {"bare", bare, "30000 x 30000", "900000000"},
      {"with ID and colormap", mapped, "300 x 100", "30000"},
  };
  RunOptions limited;
  if (!kSanitized) limited.dataLimit = 256L << 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    put("empty.tga", writeTga(c.file));
    const std::string why = std::string("the file holds a header only: there "
                                        "is no pixel data for its ") +
                            c.size + " pixels\n";
    const Result one = run({"convert", "empty.tga", "out.png"}, limited);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "tgaread: empty.tga: " + why);
    const Result batch = run({"convert", "-o", "pngs", "empty.tga"}, limited);
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err.find("tgaread: empty.tga: " + why), 0u) << batch.err;
    RunOptions pipe = limited;
    pipe.script = "cat empty.tga | \"$T\" convert - out.ppm";
    const Result piped = run({}, pipe);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "tgaread: standard input: " + why);
    EXPECT_FALSE(fs::exists(path("out.png")));
    EXPECT_FALSE(fs::exists(path("out.ppm")));
    EXPECT_FALSE(fs::exists(path("pngs/empty.png")));

    const Result info = run({"info", "empty.tga"}, limited);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("    pixel data        none: the "
                                        "file holds a header only (") +
                            c.pixels + " pixels read as zero)\n"),
              std::string::npos)
        << info.out;
  }
  TgaFile one;
  one.width = 4;
  one.height = 3;
  one.pixels = {9};
  put("one.tga", writeTga(one));
  const Result r = run({"convert", "one.tga", "out.ppm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tgaread: one.tga: warning: the pixel data ends 35 bytes "
                   "short; the missing bytes read as zero (12 of 12 pixels, "
                   "100 %)\n");
}

// --max-pixels: a picture of more pixels is refused in info and convert
// before the plug-in is asked (a header claiming 65,535 x 65,535 under a
// data limit gets this refusal, not the memory budget's); one of exactly
// that many is read; a header the rules refuse is still named.
TEST_F(TgareadInput, MaxPixelsRefusesLargerPictures) {
  Picture p;
  p.width = 19;
  p.height = 7; // 133 pixels
  put("small.tga", generate(p).bytes);
  TgaFile huge;
  huge.imageType = 3;
  huge.pixelDepth = 8;
  huge.width = huge.height = 65535;
  huge.pixels = {1, 2, 3};
  put("huge.tga", writeTga(huge));
  huge.pixelDepth = 31;
  put("bad.tga", writeTga(huge));
  const std::string small = "tgaread: small.tga: the picture (19 x 7 pixels) "
                            "has more than the 132 pixels --max-pixels "
                            "allows\n";
  EXPECT_EQ(
      run({"convert", "--max-pixels", "133", "small.tga", "a.ppm"}).status, 0);
  EXPECT_EQ(run({"info", "--max-pixels", "133", "small.tga"}).status, 0);
  const Result c =
      run({"convert", "--max-pixels", "132", "small.tga", "b.ppm"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, small);
  EXPECT_FALSE(fs::exists(path("b.ppm")));
  const Result b =
      run({"convert", "-o", "pngs", "--max-pixels", "132", "small.tga"});
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err.find(small), 0u) << b.err;
  const Result i = run({"info", "--json", "--max-pixels", "132", "small.tga"});
  EXPECT_EQ(i.status, 1);
  EXPECT_EQ(i.err, small);
  EXPECT_EQ(nlohmann::json::parse(i.out)["error"],
            small.substr(20, small.size() - 21));

  RunOptions limited;
  if (!kSanitized) limited.dataLimit = 64L << 20;
  const Result h =
      run({"convert", "--max-pixels", "1000000", "huge.tga", "c.png"}, limited);
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.err, "tgaread: huge.tga: the picture (65535 x 65535 pixels) "
                   "has more than the 1000000 pixels --max-pixels allows\n");
  const Result bad = run({"info", "--max-pixels", "10", "bad.tga"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.find("tgaread: bad.tga: rejected: pixel depth 31"), 0u)
      << bad.err;

  for (const std::string n : {"0", "-5", "12x", "18446744073709551616"}) {
    SCOPED_TRACE(n);
    const Result u = run({"convert", "--max-pixels", n, "small.tga", "d.ppm"});
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.err, "tgaread: --max-pixels: '" + n +
                         "' is not a number of pixels from 1 to "
                         "18446744073709551615 (see 'tgaread convert "
                         "--help')\n");
  }
  EXPECT_EQ(
      run({"info", "--max-pixels", "18446744073709551615", "small.tga"}).status,
      0);
}

// Run-length data cut short: the shortfall is said in pixels, which never
// exceed the picture's, though the zero bytes read in their place (one
// packet of a pixel each) may; a share of nearly all is not all.
TEST_F(TgareadInput, ARunLengthShortfallIsSaidInPixels) {
  TgaFile f;
  f.imageType = 10;
  f.width = f.height = 3000;  // 9,000,000 pixels
  f.pixels = {0xFF, 1, 2, 3}; // a run of 128, then nothing
  put("run.tga", writeTga(f));
  const Result r = run({"convert", "run.tga", "out.ppm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tgaread: run.tga: warning: the pixel data ends 8999872 of "
                   "9000000 pixels short (over 99 %); the missing pixels read "
                   "as zero (35999488 bytes of zeros in their place)\n");
  const Result s = run({"convert", "--strict", "run.tga", "out.png"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "tgaread: run.tga: the pixel data ends 8999872 of 9000000 "
                   "pixels short (over 99 %); not converted (--strict)\n");
}

// A pipe of 125 MiB (a small picture and a long trailer) under an
// address-space limit of 256 MiB, whose half is the memory budget: info
// and convert hold it in its own size, where a second copy would not fit.
TEST_F(TgareadInput, APipeWithinTheBudgetTakesItsOwnSizeOfMemory) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  TgaFile f;
  f.imageType = 3;
  f.pixelDepth = 8;
  f.width = f.height = 1000;
  f.pixels.assign(1000 * 1000, 0x55);
  put("head.tga", writeTga(f));
  const long trailer = (125L << 20) - static_cast<long>(writeTga(f).size());
  const std::string feed =
      "{ cat head.tga; head -c " + std::to_string(trailer) + " /dev/zero; } | ";
  const std::string limit = "(ulimit -v 262144 && exec \"$T\" ";
  for (const std::string cmd : {"info -", "convert - out.ppm"}) {
    SCOPED_TRACE(cmd);
    RunOptions shell;
    const std::string script = feed + limit + cmd + ")";
    shell.script = script.c_str();
    const Result r = run({}, shell);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(fs::file_size(path("out.ppm")), 17u + 3u * 1000 * 1000);
}

// ---------------------------------------------------------------- pipes

// Standard input, /dev/stdin, a FIFO and a process substitution are read
// whole: the same picture and facts as the file itself; a short one is
// counted from what it delivered.
TEST_F(TgareadInput, PipesFifosAndStandardInputAreRead) {
  const Generated g = make(kKinds[8], 33, 9); // 24-bit run-length
  put("in.tga", g.bytes);
  Bytes cut = g.bytes;
  cut.resize(cut.size() - 5);
  put("cut.tga", cut);
  ASSERT_EQ(run({"convert", "in.tga", "want.ppm"}).status, 0);
  const std::string want = slurp(path("want.ppm"));
  ASSERT_EQ(::mkfifo(path("fifo.tga").c_str(), 0644), 0);
  const struct {
    const char *name, *script;
  } ways[] = {
      {"standard input", "cat in.tga | \"$T\" convert - out.ppm"},
      {"/dev/stdin", "cat in.tga | \"$T\" convert /dev/stdin out.ppm"},
      {"fifo", "cat in.tga > fifo.tga & \"$T\" convert fifo.tga out.ppm"},
      {"process substitution", "\"$T\" convert <(cat in.tga) out.ppm"},
  };
  for (const auto &w : ways) {
    SCOPED_TRACE(w.name);
    RunOptions shell;
    shell.script = w.script;
    const Result r = run({}, shell);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(path("out.ppm")), want);
    fs::remove(path("out.ppm"));
  }
  RunOptions shell;
  shell.script = "cat cut.tga | \"$T\" info --json -";
  const Result j = run({}, shell);
  EXPECT_EQ(j.status, 0) << j.err;
  const auto facts = nlohmann::json::parse(j.out);
  EXPECT_EQ(facts["file"], "-");
  EXPECT_EQ(facts["fileBytes"], cut.size());
  const Result direct = run({"info", "--json", "cut.tga"});
  EXPECT_EQ(facts["missingPixelBytes"],
            nlohmann::json::parse(direct.out)["missingPixelBytes"]);
  shell.script = "cat cut.tga | \"$T\" convert - out.png";
  const Result w = run({}, shell);
  EXPECT_EQ(w.err.find("tgaread: standard input: warning: the pixel data "
                       "ends "),
            0u)
      << w.err;
  shell.script = "printf 'TGA' | \"$T\" info -";
  const Result tiny = run({}, shell);
  EXPECT_EQ(tiny.status, 1);
  EXPECT_EQ(tiny.err.find("tgaread: standard input: rejected: the file "
                          "holds 3 bytes"),
            0u)
      << tiny.err;
}

// A pipe holding more than the memory budget is refused, not held.
TEST_F(TgareadInput, APipeBeyondTheMemoryBudgetIsRefused) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  RunOptions shell;
  shell.script = "ulimit -d 262144 && head -c 200000000 /dev/zero | "
                 "\"$T\" convert - out.png";
  const Result r = run({}, shell);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: standard input: cannot read: it holds more "
                   "than the 128 MiB this program holds at once (half of "
                   "the memory it may use)\n");
  EXPECT_FALSE(fs::exists(path("out.png")));
}

} // namespace
