// End to end: tgaread convert of one file: the PNG of every kind (read
// back with libpng) and PPM, PGM and standard output holding what the
// plug-in delivered, large pictures in slices, indices beyond the palette
// and pixel data cut short reported, the memory budget, empty pictures,
// and the shared corpus.
#include "corpus.h"
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

class TgareadConvert : public Tgaread {};

// How a PNG is asked for, and the shape of the picture.
struct PngCase {
  const char *level; // --level, or nullptr for none
  int width, height;
};

const PngCase kPngCases[] = {
    {nullptr, 19, 7}, {"fast", 19, 7}, {"default", 19, 7}, {"best", 19, 7},
    {"0", 19, 7},     {"9", 19, 7},    {nullptr, 1, 1},    {"best", 1, 1},
    {nullptr, 1, 5},  {nullptr, 6, 1}, {"fast", 33, 2},
};

// The PNG shows what the plug-in delivered: indexed, gray or RGB as the
// picture is, at every level, for odd widths and
// pictures of one row or one column.
TEST_F(TgareadConvert, PngOfEveryKindHoldsTheDeliveredPicture) {
  for (const PngCase &c : kPngCases)
    for (const Kind &k : kKinds) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + " level " +
                   (c.level ? c.level : "(none)"));
      const Generated g = make(k, c.width, c.height);
      const std::string in = put("in.tga", g.bytes);
      // The alpha kept even where a small picture's happens to be 0: every
      // 15/16-bit and 32-bit picture is RGBA.
      std::vector<std::string> args{"convert", "--no-reduce", "--alpha", "keep",
                                    in,        "out.png"};
      const bool storesAlpha = k.colorModel == CM_RGB && k.pixelDepth != 24;
      if (c.level) args.insert(args.end(), {"--level", c.level});
      const Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      const Png p = readPng(path("out.png"));
      ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      EXPECT_EQ(p.bitDepth, 8);
      EXPECT_EQ(p.colorType,
                storesAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : k.pngColorType);
      if (p.colorType == PNG_COLOR_TYPE_PALETTE) {
        // The indices and the palette as delivered.
        EXPECT_TRUE(p.pixels == g.expected);
        EXPECT_TRUE(p.palette == g.palette);
      } else if (p.colorType == PNG_COLOR_TYPE_GRAY) {
        EXPECT_TRUE(p.pixels == g.expected);
      }
      EXPECT_TRUE(pngRgb(p) == expectedRgb(g));
    }
}

// The types of a PNG file's chunks, in order; empty when it is no PNG.
std::vector<std::string> pngChunks(const std::string &data) {
  std::vector<std::string> types;
  if (data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return types;
  for (std::size_t at = 8; at + 12 <= data.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length = length << 8 | static_cast<std::uint8_t>(data[at + i]);
    types.push_back(data.substr(at + 4, 4));
    at += 12 + std::size_t(length);
  }
  return types;
}

// Pictures of more than 4 MiB of rows are compressed in slices, on
// several threads with -j, joined into one zlib stream: the file is the
// same for any -j, and shows the delivered picture. The odd widths put
// slice ends anywhere in the filter's pixels; the 300-entry colour-mapped
// picture is expanded to RGB row by row on each thread.
TEST_F(TgareadConvert, ALargePictureIsWrittenInSlicesTheSameOnAnyThreads) {
  const struct {
    int kind, width, height;
  } cases[] = {
      {8, 1501, 1100}, // rgb24rle
      {2, 1301, 1100}, // bigmap
      {3, 2901, 1500}, // gray
      {0, 2049, 2100}, // map8
  };
  for (const auto &c : cases) {
    const Kind &k = kKinds[c.kind];
    SCOPED_TRACE(k.name);
    const Generated g = make(k, c.width, c.height);
    const std::string in = put("in.tga", g.bytes);
    std::string first;
    for (const char *jobs : {"1", "4", "7"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      const Result r =
          run({"convert", "--no-reduce", "-j", jobs, in, "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string data = slurp(path("out.png"));
      const std::vector<std::string> chunks = pngChunks(data);
      EXPECT_GE(std::count(chunks.begin(), chunks.end(), "IDAT"), 2);
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks.back(), "IEND");
      if (first.empty()) {
        first = data;
        const Png p = readPng(path("out.png"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.colorType, k.pngColorType);
        EXPECT_TRUE(pngRgb(p) == expectedRgb(g));
      } else {
        EXPECT_TRUE(data == first);
      }
    }
  }
}

TEST_F(TgareadConvert, PpmPgmAndStandardOutput) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    const Generated g = make(k);
    const std::string in = put("in.tga", g.bytes);
    const Result ppm = run({"convert", in, "out.ppm"});
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    const Netpbm n = parseNetpbm(slurp(path("out.ppm")));
    EXPECT_EQ(n.magic, "P6");
    EXPECT_EQ(n.width, 19);
    EXPECT_EQ(n.height, 7);
    EXPECT_EQ(n.maxval, 255);
    EXPECT_TRUE(n.pixels == expectedRgb(g));

    const Result out = run({"convert", in, "-"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, slurp(path("out.ppm")));

    const Result pgm = run({"convert", in, "OUT.PGM"});
    if (k.colorModel == CM_GRAY) {
      ASSERT_EQ(pgm.status, 0) << pgm.err;
      const Netpbm m = parseNetpbm(slurp(path("OUT.PGM")));
      EXPECT_EQ(m.magic, "P5");
      EXPECT_TRUE(m.pixels == g.expected);
    } else {
      EXPECT_EQ(pgm.status, 1);
      EXPECT_EQ(pgm.err.find("tgaread: " + in +
                             ": cannot write OUT.PGM: "
                             "a .pgm file holds gray images only"),
                0u)
          << pgm.err;
      EXPECT_FALSE(fs::exists(path("OUT.PGM")));
    }
    fs::remove(path("OUT.PGM"));
  }
}

// A colour-mapped file whose pixels name entries past its 4-entry
// colormap.
TEST_F(TgareadConvert, IndicesBeyondThePaletteAreBlackAndCountedOnce) {
  TgaFile f;
  f.imageType = 1;
  f.pixelDepth = 8;
  f.colormapType = 1;
  f.colormapLength = 4;
  f.colormapEntrySize = 24;
  f.colormap = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  f.width = 8;
  f.height = 2;
  f.descriptor = 0x20;
  for (int i = 0; i < 16; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(i * 3 % 7));
  const int beyond = static_cast<int>(std::count_if(
      f.pixels.begin(), f.pixels.end(), [](std::uint8_t v) { return v >= 4; }));
  ASSERT_GT(beyond, 1);
  const Bytes palette = {30, 20, 10, 60, 50, 40, 90, 80, 70, 120, 110, 100};
  const std::string in = put("in.tga", writeTga(f));
  const std::string message =
      "tgaread: " + in + ": warning: " + std::to_string(beyond) +
      " pixels have an index beyond the 4-entry palette, drawn black\n";
  for (const char *out : {"out.png", "out.ppm", "-"}) {
    SCOPED_TRACE(out);
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, message);
  }
  const Png p = readPng(path("out.png"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.colorType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_TRUE(pngRgb(p) == applyPalette(f.pixels, palette));
  EXPECT_TRUE(parseNetpbm(slurp(path("out.ppm"))).pixels ==
              applyPalette(f.pixels, palette));
  const Result batch = run({"convert", "-o", "pngs", in});
  EXPECT_EQ(batch.status, 0);
  EXPECT_EQ(countOf(batch.err, "beyond the 4-entry palette"), 1);
}

// Every kind cut 5 bytes short, uncompressed and run-length alike: the
// same warning in convert and info, the same figure in JSON, the picture
// completed with zeros (as the model reads past the end); with --strict,
// exit 1 and no output.
TEST_F(TgareadConvert, ShortPixelDataIsReportedTheSameForEveryType) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    Generated g = make(k, 19, 7);
    g.bytes.resize(g.bytes.size() - 5);
    const std::string in = put("cut.tga", g.bytes);
    const Result j = run({"info", "--json", in});
    ASSERT_EQ(j.status, 0) << j.err;
    const auto facts = nlohmann::json::parse(j.out);
    const std::uint64_t missing = facts["missingPixelBytes"];
    const std::uint64_t fill = facts["fillPixels"];
    if (k.imageType < 8) {
      EXPECT_EQ(missing, 5u);
    } else {
      EXPECT_GE(missing, 5u);
    }
    EXPECT_GT(fill, 0u);
    const std::string percent = std::to_string((fill * 100 + 66) / 133) + " %";
    // Run-length data is short by pixels: its zero bytes may outnumber the
    // picture's.
    const std::string phrase =
        k.imageType < 8
            ? "the pixel data ends " + std::to_string(missing) +
                  " bytes short; the missing bytes read as zero (" +
                  std::to_string(fill) + " of 133 pixels, " + percent + ")"
            : "the pixel data ends " + std::to_string(fill) +
                  " of 133 pixels short (" + percent +
                  "); the missing pixels read as zero (" +
                  std::to_string(missing) + " bytes of zeros in their place)";
    const Result r = run({"convert", in, "out.ppm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("tgaread: " + in + ": warning: " + phrase), 0u)
        << r.err;
    // And, for the files with alpha, that PPM drops it.
    EXPECT_EQ(lines(r.err).size(), k.pixelDepth == 32 ? 2u : 1u);
    EXPECT_TRUE(parseNetpbm(slurp(path("out.ppm"))).pixels ==
                modelRgb(g.bytes));
    const Result i = run({"info", in});
    EXPECT_NE(i.out.find(fieldLine("pixel data", phrase.substr(15)) + "\n"),
              std::string::npos)
        << i.out;

    const Result strict = run({"convert", "--strict", in, "strict.png"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err,
              "tgaread: " + in + ": the pixel data ends " +
                  (k.imageType < 8
                       ? std::to_string(missing) + " bytes short (" +
                             std::to_string(fill) + " of 133 pixels, " +
                             percent + ")"
                       : std::to_string(fill) + " of 133 pixels short (" +
                             percent + ")") +
                  "; not converted (--strict)\n");
    const Result batch = run({"convert", "--strict", "-o", "pngs", in});
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(countOf(batch.err, "not converted (--strict)"), 1);
    EXPECT_FALSE(fs::exists(path("strict.png")));
    EXPECT_FALSE(fs::exists(path("pngs/cut.png")));
    fs::remove_all(path("pngs"));
  }
}

// A header that claims a 65,535 x 65,535 gray picture over one byte of
// pixel data: info tells at once that nearly all of it is fill; --strict
// refuses it before anything is held (under a data limit far below the
// picture, which the budget would refuse otherwise).
TEST_F(TgareadConvert, AHeaderClaimingAHugePictureOverOneByteIsNearlyAllFill) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  TgaFile f;
  f.imageType = 3;
  f.pixelDepth = 8;
  f.width = f.height = 65535;
  f.pixels = {0x80};
  const std::string in = put("huge.tga", writeTga(f));
  const Result i = run({"info", in});
  EXPECT_EQ(i.status, 0);
  EXPECT_NE(i.out.find(fieldLine("pixel data",
                                 "ends 4294836224 bytes short; the missing "
                                 "bytes read as zero (4294836224 of "
                                 "4294836225 pixels, over 99 %)")),
            std::string::npos)
      << i.out;
  RunOptions limited;
  limited.dataLimit = 256L << 20;
  const Result strict = run({"convert", "--strict", in, "out.png"}, limited);
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("not converted (--strict)"), std::string::npos)
      << strict.err;
  const Result plain = run({"convert", in, "out.png"}, limited);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("this program holds at once"), std::string::npos)
      << plain.err;
  EXPECT_FALSE(fs::exists(path("out.png")));
}

// A header and one packet byte that claim a 20000 x 20000 true-colour
// bottom-up picture (1.2 GB of rows, whose compressed slices the PNG
// encoder holds until the top one is written) are refused before any row
// is read when the process may use only 1 GiB, in one convert and in a
// batch of several at once; so is one that fits only without the
// encoder's other buffers.
TEST_F(TgareadConvert, APictureBeyondTheMemoryBudgetIsRefused) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  TgaFile f;
  f.imageType = 10;
  f.width = f.height = 20000;
  f.pixels = {0x00};
  const std::string huge = put("huge.tga", writeTga(f));
  const std::string huge2 = put("huge2.tga", writeTga(f));
  const std::string small = put("small.tga", make(kKinds[7]).bytes);
  // 511 MiB of rows, whose held slices fit the budget alone but not with
  // the PNG encoder's other buffers.
  f.width = 16384;
  f.height = 10900;
  const std::string near = put("near.tga", writeTga(f));
  RunOptions limited;
  limited.dataLimit = 1L << 30;
  const std::string why = ": the picture (20000 x 20000 pixels) needs ";
  const std::string budget = " to write, more than the 512 MiB this "
                             "program holds at once";
  const Result one = run({"convert", huge, "out.png"}, limited);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err.find("tgaread: " + huge + why), 0u) << one.err;
  EXPECT_NE(one.err.find(budget), std::string::npos) << one.err;
  const Result batch =
      run({"convert", "-o", "pngs", "-j", "4", huge, small, huge2}, limited);
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(countOf(batch.err, why), 2) << batch.err;
  EXPECT_EQ(countOf(batch.err, budget), 2) << batch.err;
  EXPECT_EQ(listing("pngs"), std::vector<std::string>{"small.png"});
  const Result tight = run({"convert", "-j", "1", near, "out.png"}, limited);
  EXPECT_EQ(tight.status, 1);
  EXPECT_EQ(tight.err.find("tgaread: " + near +
                           ": the picture (16384 x 10900 pixels) needs "),
            0u)
      << tight.err;
  EXPECT_NE(tight.err.find(budget), std::string::npos) << tight.err;
  EXPECT_FALSE(fs::exists(path("out.png")));
}

// A picture of width or height 0 is accepted, but there is nothing to
// write.
TEST_F(TgareadConvert, AnEmptyPictureIsNotWritten) {
  TgaFile f = validRgb();
  f.width = 0;
  f.pixels.clear();
  const std::string in = put("empty.tga", writeTga(f));
  const Result i = run({"info", in});
  EXPECT_EQ(i.status, 0);
  EXPECT_NE(i.out.find(fieldLine("size", "0 x 3")), std::string::npos);
  for (const char *out : {"out.png", "out.ppm", "-"}) {
    SCOPED_TRACE(out);
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": the picture is empty (0 x 3 pixels)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"empty.tga"});
}

// Indices 39 to 105 into a 72-entry colormap whose header says its first
// entry is 39: the warning names that field, which the plug-in ignores;
// with first entry 20 it does not explain index 105, and is not named.
TEST_F(TgareadConvert,
       TheBeyondPaletteWarningNamesTheFirstEntryWhenItIsTheCause) {
  for (int first : {39, 20}) {
    SCOPED_TRACE(first);
    TgaFile f = goldenMapped();
    f.firstEntry = static_cast<std::uint16_t>(first);
    const std::string in = put("mapped.tga", writeTga(f));
    const Result r = run({"convert", in, "out.png"});
    EXPECT_EQ(r.status, 0);
    const std::string named = "; the header's first colormap entry is " +
                              std::to_string(first) +
                              ", which is ignored (entry i is palette index i)";
    EXPECT_EQ(r.err, "tgaread: " + in +
                         ": warning: 6 pixels have an index beyond the "
                         "72-entry palette, drawn black" +
                         (first == 39 ? named : std::string()) + "\n");
  }
}

// ---------------------------------------------------------------- corpus

TEST_F(TgareadConvert, CorpusPpmEqualsTheExpectedPicture) {
  const tgarig::CorpusPlace corpus = tgarig::findCorpus();
  ASSERT_TRUE(corpus.error.empty()) << corpus.error;
  if (corpus.dir.empty()) GTEST_SKIP() << corpus.absent;
  const auto manifest = tgarig::corpusListing(corpus.dir);
  ASSERT_FALSE(manifest.empty()) << "no files listed in " << corpus.dir;
  int compared = 0;
  for (const tgarig::CorpusListing &e : manifest) {
    SCOPED_TRACE(e.file);
    const std::string file = corpus.dir + "/" + e.file;
    if (e.outcome == "reject") {
      const Result r = run({"info", file});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(": rejected: "), std::string::npos) << r.err;
      continue;
    }
    if (e.expected == "-") continue;
    // The expected pictures are the rows as the plug-in delivers them.
    const Result r = run({"convert", "--no-mirror", file, "out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png want = readPng(corpus.dir + "/" + e.expected);
    ASSERT_TRUE(want.ok);
    const Netpbm got = parseNetpbm(slurp(path("out.ppm")));
    EXPECT_EQ(got.magic, "P6");
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == pngRgb(want));
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

} // namespace
