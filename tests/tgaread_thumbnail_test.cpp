// tgaread thumbnail: the thumbnail's size, its pixels as exact area
// averages (alpha-weighted where the alpha is kept), the picture upright
// whatever its stored orientation, every kind of file, the text keys,
// failures that leave no file, memory that does not grow with the
// picture's height, and the installed thumbnailer entry run as a file
// manager runs it.
#include "tga_trailer.h"
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef TGAREAD_BUILD_DIR
#error "TGAREAD_BUILD_DIR names the build tree that installs tgaread"
#endif
#ifndef CMAKE_COMMAND_PATH
#error "CMAKE_COMMAND_PATH names the cmake that installs the build tree"
#endif

using namespace tgareadtest;
using tgawriter::encodeRle;
using tgawriter::RleSplit;
using tgawriter::TgaFile;
using tgawriter::writeTga;

namespace {

class TgareadThumbnail : public Tgaread {};

Rgba rgbaOf(int width, int height, const Bytes &pixels) {
  return Rgba{width, height, pixels};
}

// Varied colours and alpha.
Rgba varied(int width, int height) {
  Rgba p{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.pixels.insert(p.pixels.end(),
                      {std::uint8_t(x * 29 + y * 3), std::uint8_t(y * 41 + 7),
                       std::uint8_t((x ^ y) * 13),
                       std::uint8_t((x * 37 + y * 91) % 256)});
  return p;
}

// ------------------------------------------------------------- the size

struct SizeCase {
  const char *name;
  int width, height;
  std::vector<std::string> size; // the -s option, or none
  int thumbWidth, thumbHeight;
};

// The longest side SIZE, the other rounded (halves up), at least 1; a
// picture no larger keeps its size.
const SizeCase kSizes[] = {
    {"landscape", 300, 100, {"-s", "128"}, 128, 43},      // 42.67
    {"portrait", 100, 300, {}, 85, 256},                  // 85.33
    {"square", 300, 300, {"--size", "128"}, 128, 128},    //
    {"half rounds up", 400, 100, {"-s", "130"}, 130, 33}, // 32.5
    {"smaller kept", 40, 30, {}, 40, 30},
    {"as large kept", 256, 100, {}, 256, 100},
    {"one pixel wide", 1, 1000, {"-s", "128"}, 1, 128}, // 0.128: 1
    {"one pixel high", 1000, 1, {"-s", "512"}, 512, 1},
    {"size 1", 7, 3, {"-s", "1"}, 1, 1},
    {"largest size", 1100, 20, {"-s", "1024"}, 1024, 19}, // 18.6
};

TEST_F(TgareadThumbnail, SizeKeepsTheAspectAndNeverUpscales) {
  for (const SizeCase &c : kSizes) {
    SCOPED_TRACE(c.name);
    const std::string in =
        put("in.tga", tgaOf(varied(c.width, c.height), Storage()));
    std::vector<std::string> args = {"thumbnail"};
    args.insert(args.end(), c.size.begin(), c.size.end());
    args.insert(args.end(), {in, "out.png"});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Png t = readPng(path("out.png"));
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.width, c.thumbWidth);
    EXPECT_EQ(t.height, c.thumbHeight);
    EXPECT_EQ(t.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(t.bitDepth, 8);
    // The keys name the picture's size and type.
    EXPECT_EQ(t.text["Thumb::Image::Width"], std::to_string(c.width));
    EXPECT_EQ(t.text["Thumb::Image::Height"], std::to_string(c.height));
    EXPECT_EQ(t.text["Thumb::Mimetype"], "image/x-tga");
  }
}

TEST_F(TgareadThumbnail, BadUsageExitsTwo) {
  const std::string in = put("in.tga", tgaOf(varied(4, 3), Storage()));
  const std::vector<std::vector<std::string>> cases = {
      {"-s", "0", in, "out.png"},    {"-s", "-1", in, "out.png"},
      {"-s", "1025", in, "out.png"}, {"-s", "big", in, "out.png"},
      {"-s", "12x", in, "out.png"},  {"-s", "", in, "out.png"},
      {in, "out.png", "-s"},         {in},
      {in, "out.png", "more.png"},   {},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"thumbnail"};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tgaread: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("'tgaread thumbnail --help'"), std::string::npos)
        << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"in.tga"});
  }
}

// ---------------------------------------------------------- the pixels

struct AverageCase {
  const char *name;
  Rgba picture;
  Storage storage;
  int size;
  Bytes thumbnail; // red, green, blue, alpha
};

constexpr std::uint8_t O = 255; // opaque

// Each thumbnail pixel is the sum over the picture pixels it covers of
// the share covered times the colour, rounded to nearest, halves up; with
// kept alpha, the colours weighted by it and the alpha averaged.
const AverageCase kAverages[] = {
    {"2x2 blocks",
     rgbaOf(4, 4,
            {200, 0,   0,   O,   200, 0,   0,   O,   0,   0,   250, O,   0,
             0,   250, O,   200, 0,   0,   O,   200, 0,   0,   O,   0,   0,
             250, O,   0,   0,   250, O,   0,   100, 0,   O,   0,   100, 0,
             O,   255, 255, 255, O,   255, 255, 255, O,   0,   100, 0,   O,
             0,   100, 0,   O,   255, 255, 255, O,   255, 255, 255, O}),
     Storage(),
     2,
     {200, 0, 0, O, 0, 0, 250, O, 0, 100, 0, O, 255, 255, 255, O}},
    // 3 pixels on 2: the middle one is shared, a third of each.
    {"fractional columns",
     rgbaOf(3, 1, {0, 0, 30, O, 100, 100, 30, O, 255, 200, 30, O}),
     Storage(),
     2,
     {33, 33, 30, O, 203, 167, 30, O}}, // 100/3; 610/3, 500/3
    {"fractional rows",
     rgbaOf(1, 3, {0, 0, 30, O, 100, 100, 30, O, 255, 200, 30, O}),
     Storage{24, false, true},
     2,
     {33, 33, 30, O, 203, 167, 30, O}},
    {"halves round up",
     rgbaOf(2, 1, {0, 1, 254, O, 255, 2, 255, O}),
     Storage(),
     1,
     {128, 2, 255, O}}, // 127.5, 1.5, 254.5
    // A transparent pixel's colour does not count; the alpha is averaged.
    {"alpha weights the colour",
     rgbaOf(2, 1, {255, 0, 0, 255, 0, 255, 0, 0}),
     Storage{32},
     1,
     {255, 0, 0, 128}},
    {"alpha weights unevenly",
     rgbaOf(2, 1, {200, 0, 0, 200, 0, 100, 0, 50}),
     Storage{32},
     1,
     {160, 20, 0, 125}}, // 40000/250, 5000/250
    {"a transparent colour does not show",
     rgbaOf(2, 1, {255, 0, 0, 0, 0, 255, 9, 1}),
     Storage{32},
     1,
     {0, 255, 9, 1}}, // alpha 0.5 rounds to 1; the colour is the second's
    {"wholly transparent is black",
     rgbaOf(4, 1, {255, 0, 0, 0, 0, 255, 0, 0, 10, 20, 30, O, 10, 20, 30, O}),
     Storage{32},
     2,
     {0, 0, 0, 0, 10, 20, 30, O}},
    {"alpha 0 everywhere is none",
     rgbaOf(2, 1, {255, 0, 0, 0, 0, 255, 0, 0}),
     Storage{32},
     1,
     {128, 128, 0, O}},
    {"no attribute bits: no alpha",
     rgbaOf(2, 1, {255, 0, 0, 255, 0, 255, 0, 0}),
     Storage{32, false, false, false, 0},
     1,
     {128, 128, 0, O}},
    // Premultiplied colours are made straight before they are weighted:
    // (128, 0, 0) at alpha 128 is red.
    {"premultiplied made straight",
     rgbaOf(2, 1, {128, 0, 0, 128, 0, 0, 0, 0}),
     Storage{32, false, false, false, 8, 4},
     1,
     {255, 0, 0, 64}},
};

TEST_F(TgareadThumbnail, PixelsAreExactAreaAverages) {
  for (const AverageCase &c : kAverages)
    for (bool runLength : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (runLength ? ", run-length" : ""));
      Storage s = c.storage;
      s.runLength = runLength;
      const std::string in = put("in.tga", tgaOf(c.picture, s));
      const Result r =
          run({"thumbnail", "-s", std::to_string(c.size), in, "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      Png t = readPng(path("out.png"));
      ASSERT_TRUE(t.ok);
      EXPECT_EQ(t.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
      EXPECT_EQ(testing::PrintToString(t.pixels),
                testing::PrintToString(c.thumbnail));
    }
}

// The thumbnail of `p` at `tw` x `th` worked out pixel by pixel from its
// definition: each picture pixel counts with the area it shares with the
// thumbnail pixel (on each axis, picture pixel i spans [i x to, (i + 1) x
// to) and thumbnail pixel k spans [k x from, (k + 1) x from)); where the
// alpha shows, the colours weighted by it (0 where the alpha's sum is 0)
// and the alpha averaged, else the colours averaged and opaque. Rounded
// to nearest, halves up.
Bytes boxAverage(const Rgba &p, int tw, int th, bool alphaShows) {
  const auto overlap = [](std::uint64_t i, std::uint64_t k, std::uint64_t from,
                          std::uint64_t to) -> std::uint64_t {
    const std::uint64_t lo = std::max(i * to, k * from);
    const std::uint64_t hi = std::min((i + 1) * to, (k + 1) * from);
    return hi > lo ? hi - lo : 0;
  };
  const auto rounded = [](std::uint64_t num, std::uint64_t den) {
    return std::uint8_t((2 * num + den) / (2 * den));
  };
  const std::uint64_t area = std::uint64_t(p.width) * std::uint64_t(p.height);
  Bytes out;
  for (int ty = 0; ty < th; ++ty)
    for (int tx = 0; tx < tw; ++tx) {
      std::uint64_t colour[3] = {0, 0, 0}, weighted[3] = {0, 0, 0}, alpha = 0;
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
          const std::uint64_t share =
              overlap(std::uint64_t(x), std::uint64_t(tx),
                      std::uint64_t(p.width), std::uint64_t(tw)) *
              overlap(std::uint64_t(y), std::uint64_t(ty),
                      std::uint64_t(p.height), std::uint64_t(th));
          const std::uint8_t *px =
              &p.pixels[4 * (std::size_t(y) * std::size_t(p.width) +
                             std::size_t(x))];
          for (int c = 0; c < 3; ++c) {
            colour[c] += share * px[c];
            weighted[c] += share * px[3] * px[c];
          }
          alpha += share * px[3];
        }
      for (int c = 0; c < 3; ++c)
        out.push_back(!alphaShows ? rounded(colour[c], area)
                      : alpha     ? rounded(weighted[c], alpha)
                                  : 0);
      out.push_back(alphaShows ? rounded(alpha, area) : O);
    }
  return out;
}

// Whether the alpha shows is known only once every row is in: rows of the
// thumbnail finished while every alpha so far is 0 must come out as
// wholly transparent when a later alpha is not 0, and with their colours,
// opaque, when none is. Alpha 0 at the top and the bottom, so that rows
// are finished before the first alpha that is not 0 whichever way the
// rows come; the thumbnail's rows each take parts of picture rows.
TEST_F(TgareadThumbnail, AlphaSettledOnceEveryRowIsIn) {
  struct Case {
    const char *name;
    int alphaFrom, alphaTo; // picture rows whose alpha is not all 0
    bool alphaShows;
  };
  const Case cases[] = {
      {"alpha in the middle rows", 4, 8, true},
      {"alpha in the last row", 11, 12, true},
      {"alpha 0 everywhere", 0, 0, false},
  };
  constexpr int kWidth = 7, kHeight = 12, kSize = 5;
  for (const Case &c : cases) {
    Rgba p = varied(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      if (y < c.alphaFrom || y >= c.alphaTo)
        for (int x = 0; x < kWidth; ++x)
          p.pixels[4 * std::size_t(y * kWidth + x) + 3] = 0;
    const Bytes expected = boxAverage(p, 3, kSize, c.alphaShows);
    for (bool runLength : {false, true})
      for (bool topDown : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (runLength ? ", run-length" : "") +
                     (topDown ? ", top first" : ", bottom first"));
        const std::string in =
            put("in.tga", tgaOf(p, Storage{32, runLength, topDown}));
        const Result r =
            run({"thumbnail", "-s", std::to_string(kSize), in, "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        Png t = readPng(path("out.png"));
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.width, 3);
        ASSERT_EQ(t.height, kSize);
        EXPECT_EQ(testing::PrintToString(t.pixels),
                  testing::PrintToString(expected));
      }
  }
}

// A picture of every kind of file at its own size is what convert
// shows: palettes applied, 15/16-bit pixels widened, rows upright, the
// alpha kept (colours compared where it is not 0: a wholly transparent
// pixel is black in a thumbnail).
TEST_F(TgareadThumbnail, EveryKindAtItsOwnSizeIsConvertsPicture) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string in = put("in.tga", make(k, 19, 7).bytes);
    const Result c = run({"convert", in, "full.png"});
    ASSERT_EQ(c.status, 0) << c.err;
    const Result r = run({"thumbnail", "-s", "19", in, "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png full = readPng(path("full.png"));
    Png t = readPng(path("out.png"));
    ASSERT_TRUE(full.ok && t.ok);
    ASSERT_EQ(t.width, 19);
    ASSERT_EQ(t.height, 7);
    const Bytes rgb = pngRgb(full);
    int compared = 0;
    for (std::size_t i = 0; i < std::size_t(19 * 7); ++i) {
      const std::uint8_t alpha = full.colorType == PNG_COLOR_TYPE_RGB_ALPHA
                                     ? full.pixels[4 * i + 3]
                                     : 255;
      ASSERT_EQ(t.pixels[4 * i + 3], alpha) << "pixel " << i;
      if (alpha == 0) continue;
      for (std::size_t k3 = 0; k3 < 3; ++k3)
        ASSERT_EQ(t.pixels[4 * i + k3], rgb[3 * i + k3]) << "pixel " << i;
      ++compared;
    }
    EXPECT_GT(compared, 19 * 7 / 2);
  }
}

// One picture stored from each corner, raw and run-length, gives one
// thumbnail: rows top first, right-to-left rows mirrored, whichever way
// the rows come.
TEST_F(TgareadThumbnail, EveryOrientationGivesOneThumbnail) {
  const Rgba p = varied(37, 23);
  std::string first;
  for (int depth : {24, 32})
    for (bool runLength : {false, true})
      for (bool topDown : {false, true})
        for (bool rightToLeft : {false, true}) {
          Storage s{depth, runLength, topDown, rightToLeft};
          SCOPED_TRACE(std::to_string(depth) + (runLength ? " rle" : "") +
                       (topDown ? " top" : " bottom") +
                       (rightToLeft ? " right" : " left"));
          const std::string in = put("in.tga", tgaOf(p, s));
          const Result r = run({"thumbnail", "-s", "10", in, "out.png"});
          ASSERT_EQ(r.status, 0) << r.err;
          const std::string got = slurp(path("out.png"));
          if (!topDown && !rightToLeft && !runLength)
            first = got;
          else
            EXPECT_TRUE(got == first);
        }
}

// ------------------------------------------------------------ failures

TEST_F(TgareadThumbnail, RefusedOrUnreadableFilesLeaveNoFile) {
  TgaFile refused = validRgb();
  refused.pixelDepth = 12;
  TgaFile headerOnly = validRgb();
  headerOnly.pixels.clear();
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
  put("refused.tga", writeTga(refused));
  put("header.tga", writeTga(headerOnly));
  put("photo.png.tga", png);
  put("empty.tga", {});
  std::filesystem::create_directory(path("folder.tga"));
  struct Case {
    std::string in, out, says;
  };
  const Case cases[] = {
      {"nothere.tga", "out.png", "nothere.tga: cannot read: No such file"},
      {"refused.tga", "out.png", "refused.tga: rejected: "},
      {"photo.png.tga", "out.png", "photo.png.tga: rejected: this is a PNG"},
      {"empty.tga", "out.png", "empty.tga: rejected: the file holds 0 bytes"},
      {"header.tga", "out.png", "header.tga: the file holds a header only"},
      {"folder.tga", "out.png", "folder.tga: cannot read: is a directory"},
  };
  const std::vector<std::string> before = listing();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    const Result r = run({"thumbnail", c.in, c.out});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tgaread: " + c.says, 0), 0u) << r.err;
    EXPECT_EQ(listing(), before);
  }
  // An output that cannot be made is named, and nothing is left.
  const std::string in = put("good.tga", tgaOf(varied(5, 5), Storage()));
  const Result r = run({"thumbnail", in, "no/such/folder.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write no/such/folder.png: "), std::string::npos)
      << r.err;
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

// Standard input and output stand for IN and OUT.
TEST_F(TgareadThumbnail, StandardInputAndOutput) {
  const std::string in = put("in.tga", tgaOf(varied(30, 20), Storage()));
  ASSERT_EQ(run({"thumbnail", "-s", "12", in, "file.png"}).status, 0);
  RunOptions o;
  o.script = "\"$T\" thumbnail -s 12 - - < in.tga > piped.png";
  const Result r = run({}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(path("piped.png")) == slurp(path("file.png")));
}

// A cut file's thumbnail is made of the rows the plug-in delivers, the
// missing pixels zero, with the warning convert gives; a whole file gives
// none.
TEST_F(TgareadThumbnail, ACutFileWarnsAsConvertDoes) {
  for (bool runLength : {false, true}) {
    SCOPED_TRACE(runLength ? "run-length" : "raw");
    const Bytes whole = tgaOf(varied(20, 10), Storage{24, runLength});
    put("whole.tga", whole);
    put("cut.tga", Bytes(whole.begin(), whole.begin() + 200));
    const Result w = run({"thumbnail", "whole.tga", "whole.png"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "");
    const Result c = run({"convert", "-o", "converted", "cut.tga"});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::vector<std::string> said = lines(c.err);
    ASSERT_FALSE(said.empty());
    ASSERT_NE(said[0].find("warning: the pixel data ends "), std::string::npos)
        << c.err;
    const Result r = run({"thumbnail", "cut.tga", "cut.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), std::vector<std::string>{said[0]});
    EXPECT_TRUE(readPng(path("cut.png")).ok);
  }
}

// -------------------------------------------------------------- memory

// A run-length 24-bit file of flat rows, each row its own colour, in runs
// of 128 pixels (width a multiple of 128).
Bytes flatRows(int width, int height) {
  TgaFile f;
  f.imageType = 10;
  f.pixelDepth = 24;
  f.width = std::uint16_t(width);
  f.height = std::uint16_t(height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; x += 128)
      f.pixels.insert(f.pixels.end(), {0xFF, std::uint8_t(y), std::uint8_t(x),
                                       std::uint8_t(y >> 8)});
  return writeTga(f);
}

// The rows are not held: a picture 256 times as tall (192 MiB decoded)
// takes no more memory.
TEST_F(TgareadThumbnail, MemoryDoesNotGrowWithTheHeight) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory hides it";
  constexpr int kWidth = 4096;
  const std::string low = put("low.tga", flatRows(kWidth, 64));
  const std::string tall = put("tall.tga", flatRows(kWidth, 64 * 256));
  const Result a = run({"thumbnail", low, "low.png"});
  const Result b = run({"thumbnail", tall, "tall.png"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const long decodedKiB = long(kWidth) * 64 * 256 * 3 / 1024;
  EXPECT_LT(b.maxRssKiB - a.maxRssKiB, decodedKiB / 32)
      << "low: " << a.maxRssKiB << " KiB, tall: " << b.maxRssKiB << " KiB";
  Png t = readPng(path("tall.png"));
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.width, 64);
  EXPECT_EQ(t.height, 256);
}

// ------------------------------------------------- the installed entry

// The keys of a desktop entry's group.
std::map<std::string, std::string> entryGroup(const std::string &text,
                                              const std::string &group) {
  std::map<std::string, std::string> keys;
  bool in = false;
  for (const std::string &l : lines(text)) {
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      in = l == "[" + group + "]";
      continue;
    }
    const std::size_t eq = l.find('=');
    if (in && eq != std::string::npos) keys[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return keys;
}

std::vector<std::string> split(const std::string &text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string p; std::getline(in, p, by);)
    if (!p.empty()) parts.push_back(p);
  return parts;
}

// The names the shared MIME database gives TGA files: image/x-tga and its
// aliases; none when the database is not installed.
std::vector<std::string> tgaMimeNames() {
  std::ifstream db("/usr/share/mime/packages/freedesktop.org.xml");
  std::vector<std::string> names;
  bool in = false;
  for (std::string l; std::getline(db, l);) {
    if (l.find("<mime-type type=\"image/x-tga\"") != std::string::npos) {
      in = true;
      names.push_back("image/x-tga");
    } else if (in && l.find("</mime-type>") != std::string::npos) {
      break;
    } else if (in && l.find("<alias type=\"") != std::string::npos) {
      const std::size_t at = l.find('"') + 1;
      names.push_back(l.substr(at, l.find('"', at) - at));
    }
  }
  return names;
}

// Installed into a folder of its own, the entry names the installed
// tgaread; its Exec line, with %s, %i (or %u) and %o put in as a file
// manager puts them, writes the thumbnail.
TEST_F(TgareadThumbnail, InstalledEntryRunsAsAFileManagerRunsIt) {
  const std::string prefix = path("prefix");
  tgaproc::Command install;
  install.argv = {CMAKE_COMMAND_PATH, "--install", TGAREAD_BUILD_DIR,
                  "--prefix", prefix};
  const Result installed = tgaproc::run(install);
  ASSERT_TRUE(installed.ok())
      << installed.error << installed.out << installed.err;
  const std::string text =
      slurp(prefix + "/share/thumbnailers/tgaread.thumbnailer");
  std::map<std::string, std::string> entry =
      entryGroup(text, "Thumbnailer Entry");
  EXPECT_EQ(entry["TryExec"], prefix + "/bin/tgaread");
  const std::vector<std::string> types = split(entry["MimeType"], ';');
  EXPECT_NE(std::find(types.begin(), types.end(), "image/x-tga"), types.end())
      << entry["MimeType"];
  const std::vector<std::string> database = tgaMimeNames();
  for (const std::string &name : database)
    EXPECT_NE(std::find(types.begin(), types.end(), name), types.end())
        << name << " is not in " << entry["MimeType"];

  const std::string picture =
      put("picture.tga", tgaOf(varied(300, 150), Storage{32, true}));
  const std::map<std::string, std::string> fields = {
      {"%s", "128"},
      {"%i", picture},
      {"%u", "file://" + picture},
      {"%o", path("thumb.png")},
  };
  tgaproc::Command exec;
  for (std::string word : split(entry["Exec"], ' ')) {
    const auto f = fields.find(word);
    exec.argv.push_back(f == fields.end() ? word : f->second);
  }
  ASSERT_FALSE(exec.argv.empty());
  EXPECT_EQ(exec.argv[0], prefix + "/bin/tgaread");
  const Result r = tgaproc::run(exec);
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  Png t = readPng(path("thumb.png"));
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.width, 128);
  EXPECT_EQ(t.height, 64);
  EXPECT_EQ(t.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(t.text["Thumb::Image::Width"], "300");
  EXPECT_EQ(t.text["Thumb::Image::Height"], "150");
  // The same thumbnail as the build tree's tgaread writes.
  ASSERT_EQ(run({"thumbnail", "-s", "128", picture, "built.png"}).status, 0);
  EXPECT_TRUE(slurp(path("thumb.png")) == slurp(path("built.png")));
  if (database.empty())
    std::printf("the shared MIME database is not installed: the entry's "
                "types were checked for image/x-tga alone\n");
}

} // namespace
