// What tgaread convert makes of the alpha and the orientation the plug-in
// leaves alone: which files keep their alpha (the descriptor's attribute
// bits, the extension area's attributes type, the alpha's content, and
// --alpha), how PNG (RGBA), PAM (RGB_ALPHA) and PPM (none, with a note)
// hold it, premultiplied colours made straight, one picture stored in
// every orientation giving one PNG, and the pictures of peers: Pillow's
// RGBA of the shared corpus, and RGBA files written by Pillow,
// ImageMagick and GraphicsMagick. Peers that are not installed, and the
// corpus when it is absent, are skipped with the reason.
#include "corpus.h"
#include "tga_trailer.h"
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tgareadtest;
using tgawriter::encodeRle;
using tgawriter::RleSplit;
using tgawriter::TgaFile;
using tgawriter::writeTga;

namespace {

class TgareadAlpha : public Tgaread {};

// Varied colours; alpha as `alphaOf` says for each pixel.
Rgba picture(int width, int height, int (*alphaOf)(int x, int y)) {
  Rgba p;
  p.width = width;
  p.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      p.pixels.push_back(std::uint8_t(x * 29 + y * 3));
      p.pixels.push_back(std::uint8_t(y * 41 + 7));
      p.pixels.push_back(std::uint8_t((x ^ y) * 13));
      p.pixels.push_back(std::uint8_t(alphaOf(x, y)));
    }
  return p;
}

int mixedAlpha(int x, int y) {
  return (x * 37 + y * 91) % 256;
}
int zeroAlpha(int, int) {
  return 0;
}
int opaqueAlpha(int, int) {
  return 255;
}

// A 32-bit file of the picture.
Bytes tga32(const Rgba &p, Storage s) {
  s.depth = 32;
  return tgaOf(p, s);
}

Bytes rgbOf(const Bytes &rgba) {
  Bytes rgb;
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4)
    rgb.insert(rgb.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
  return rgb;
}

// The PAM's header fields and its tuples.
struct Pam {
  std::string header;
  Bytes tuples;
};

Pam readPam(const std::string &data) {
  Pam p;
  const std::size_t end = data.find("ENDHDR\n");
  if (end == std::string::npos) return p;
  p.header = data.substr(0, end);
  p.tuples.assign(data.begin() + long(end + 7), data.end());
  return p;
}

// --------------------------------------------------- the decision table

struct DecisionCase {
  const char *name;
  int attributeBits;
  int attributesType;
  int (*alpha)(int, int);
  bool kept;
  const char *reason; // a phrase of info's reason
};

// A few of each way the decision goes (every combination is the SDK's
// test); the last column is a phrase info's reason holds.
const DecisionCase kDecisions[] = {
    {"bits, no type", 8, -1, mixedAlpha, true, "no attributes type"},
    {"bits, type 3", 8, 3, mixedAlpha, true, "3 (alpha)"},
    {"bits, type 4", 8, 4, mixedAlpha, true, "4 (premultiplied alpha)"},
    {"bits, type 2", 8, 2, mixedAlpha, false, "2 (undefined data"},
    {"bits, type 0", 8, 0, mixedAlpha, false, "0 (no alpha)"},
    {"no bits, no type", 0, -1, mixedAlpha, false, "no attribute bits"},
    {"no bits, type 3", 0, 3, mixedAlpha, false, "no attribute bits"},
    {"bits, all zero", 8, -1, zeroAlpha, false, "0 on every pixel"},
    {"bits, type 3, all zero", 8, 3, zeroAlpha, false, "0 on every pixel"},
    {"bits, all opaque", 8, -1, opaqueAlpha, true, "no attributes type"},
};

TEST_F(TgareadAlpha, AutoKeepsTheAlphaThatMeansSomething) {
  for (const DecisionCase &c : kDecisions)
    for (bool runLength : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (runLength ? ", run-length" : ""));
      const Rgba p = picture(9, 4, c.alpha);
      Storage s;
      s.runLength = runLength;
      s.attributeBits = c.attributeBits;
      s.attributesType = c.attributesType;
      const std::string in = put("in.tga", tga32(p, s));
      const Result r = run({"convert", "--no-reduce", in, "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      const Png png = readPng(path("out.png"));
      ASSERT_TRUE(png.ok);
      // Straight colours for premultiplied alpha are tested on their own.
      if (c.kept) {
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
        if (c.attributesType != 4) {
          EXPECT_TRUE(png.pixels == p.pixels);
        }
      } else {
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
        EXPECT_TRUE(png.pixels == rgbOf(p.pixels));
      }
      const bool zeroNote = c.alpha == zeroAlpha && c.attributeBits != 0;
      EXPECT_EQ(countOf(r.err, "note: the alpha is 0 on every pixel"),
                zeroNote ? 1 : 0)
          << r.err;
      EXPECT_EQ(lines(r.err).size(), zeroNote ? 1u : 0u) << r.err;

      const Result text = run({"info", in});
      ASSERT_EQ(text.status, 0) << text.err;
      EXPECT_NE(text.out.find(std::string("    alpha             ") +
                              (c.kept ? "kept" : "dropped")),
                std::string::npos)
          << text.out;
      EXPECT_NE(text.out.find(c.reason), std::string::npos) << text.out;
      const Result json = run({"info", "--json", in});
      const auto j = nlohmann::json::parse(json.out)["convert"];
      EXPECT_EQ(j["alphaStored"], true);
      EXPECT_EQ(j["alphaKept"], c.kept);
      EXPECT_EQ(j["alphaPremultiplied"], c.kept && c.attributesType == 4);
      EXPECT_EQ(j["alphaZeroTakenAsNone"], zeroNote);
      EXPECT_NE(j["alphaReason"].get<std::string>().find(c.reason),
                std::string::npos);
    }
}

// 15/16-bit pixels keep one bit of alpha, bit 15: 0 or 255.
TEST_F(TgareadAlpha, SixteenBitAlphaIsZeroOr255) {
  TgaFile f;
  f.imageType = 2;
  f.pixelDepth = 16;
  f.width = 4;
  f.height = 1;
  f.descriptor = 0x21; // one attribute bit, top row first
  // Pixels little-endian A RRRRR GGGGG BBBBB: white opaque, white clear,
  // pure red opaque, black clear.
  f.pixels = {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0xFC, 0x00, 0x00};
  const std::string in = put("in.tga", writeTga(f));
  const Result r = run({"convert", in, "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Png png = readPng(path("out.png"));
  ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  const Bytes alpha = {png.pixels[3], png.pixels[7], png.pixels[11],
                       png.pixels[15]};
  EXPECT_TRUE(alpha == Bytes({255, 0, 255, 0}));
}

// --alpha keep and drop override what the file says, and the formats:
// PAM RGB_ALPHA holds what the PNG holds; PPM and standard output drop
// the alpha, saying so once a run.
TEST_F(TgareadAlpha, KeepDropAndTheFormats) {
  const Rgba p = picture(6, 3, mixedAlpha);
  Storage none;
  none.attributeBits = 0;
  const std::string noBits = put("nobits.tga", tga32(p, none));
  const std::string bits = put("bits.tga", tga32(p, Storage()));

  Result r = run({"convert", "--alpha", "keep", noBits, "kept.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  Png png = readPng(path("kept.png"));
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_TRUE(png.pixels == p.pixels);

  r = run({"convert", "--alpha=drop", bits, "dropped.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  png = readPng(path("dropped.png"));
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
  EXPECT_TRUE(png.pixels == rgbOf(p.pixels));

  r = run({"convert", bits, "out.pam"});
  ASSERT_EQ(r.status, 0) << r.err;
  Pam pam = readPam(slurp(path("out.pam")));
  EXPECT_EQ(pam.header, "P7\nWIDTH 6\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\n"
                        "TUPLTYPE RGB_ALPHA\n");
  EXPECT_TRUE(pam.tuples == p.pixels);
  r = run({"convert", "--alpha", "drop", bits, "rgb.pam"});
  pam = readPam(slurp(path("rgb.pam")));
  EXPECT_NE(pam.header.find("TUPLTYPE RGB\n"), std::string::npos);
  EXPECT_TRUE(pam.tuples == rgbOf(p.pixels));

  // One note for the run, however many files lose their alpha.
  const std::string again = put("again.tga", tga32(p, Storage()));
  r = run({"convert", "-o", "ppm", "--format", "ppm", bits, again, noBits});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.err, "note: the alpha is dropped, as .ppm holds none"), 1)
      << r.err;
  r = run({"convert", bits, "-"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 2), "P6");
  EXPECT_NE(r.err.find("note: the alpha is dropped, as standard output is P6"),
            std::string::npos)
      << r.err;
  r = run({"convert", "--alpha", "drop", bits, "-"});
  EXPECT_EQ(r.err, "");

  // With keep, alpha 0 on every pixel is kept, without a note.
  const std::string zero =
      put("zero.tga", tga32(picture(3, 2, zeroAlpha), Storage()));
  r = run({"convert", "--alpha", "keep", zero, "zero.png"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readPng(path("zero.png")).colorType, PNG_COLOR_TYPE_RGB_ALPHA);

  r = run({"convert", "--alpha", "some", bits, "x.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("'some' is not auto, keep or drop"), std::string::npos)
      << r.err;
}

// Attributes type 4: the PNG and the PAM hold straight colours, c * 255 /
// a rounded to nearest and at most 255, 0 where a is 0.
TEST_F(TgareadAlpha, PremultipliedColoursAreMadeStraight) {
  struct Case {
    std::uint8_t stored, alpha, straight;
  };
  const Case kCases[] = {
      {100, 200, 128},                                 // 127.5 rounds up
      {1, 3, 85},      {64, 255, 64}, {200, 100, 255}, // clamped
      {50, 0, 0},      {0, 0, 0},     {10, 20, 128},   // 127.5 again
  };
  TgaFile f;
  f.imageType = 2;
  f.pixelDepth = 32;
  f.width = std::uint16_t(std::size(kCases));
  f.height = 1;
  f.descriptor = 0x28;
  Bytes want;
  for (const Case &c : kCases) {
    f.pixels.insert(f.pixels.end(), {c.stored, c.stored, c.stored, c.alpha});
    want.insert(want.end(), {c.straight, c.straight, c.straight, c.alpha});
  }
  tgawriter::Extension e;
  e.attributesType = 4;
  tgawriter::TrailerLayout layout(f);
  layout.place(tgawriter::footer(layout.place(tgawriter::extensionArea(e)), 0));
  f.trailer = layout.trailer();
  const std::string in = put("pre.tga", writeTga(f));
  Result r = run({"convert", "--no-reduce", in, "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readPng(path("out.png")).pixels == want);
  r = run({"convert", in, "out.pam"});
  EXPECT_TRUE(readPam(slurp(path("out.pam"))).tuples == want);
  const Result info = run({"info", in});
  EXPECT_NE(info.out.find("kept (premultiplied, made straight"),
            std::string::npos)
      << info.out;
}

// A bottom-up picture's compressed PNG slices are held until its top one
// is written, each counted at libdeflate's bound, about the size of its
// rows: 4 bytes a pixel for a 32-bit picture whose alpha may be kept, 3
// for one whose alpha is dropped. Under a limit that leaves a 256 MiB
// budget, 9000 x 9000 with 8 attribute bits (309 MiB of rows) is refused
// before its rows are read; without attribute bits, or with --alpha drop
// (232 MiB), it is written.
TEST_F(TgareadAlpha, TheBudgetCountsTheAlpha) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  RunOptions limited;
  limited.dataLimit = 512L << 20;
  TgaFile f; // a header and one pixel of data
  f.pixelDepth = 32;
  f.width = f.height = 9000;
  f.pixels = Bytes{1, 2, 3, 4};
  f.descriptor = 8;
  const std::string bits = put("bits.tga", writeTga(f));
  f.descriptor = 0;
  const std::string noBits = put("nobits.tga", writeTga(f));
  Result r = run({"convert", "-j", "1", bits, "big.png"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("tgaread: " + bits +
                       ": the picture (9000 x 9000 pixels) needs "),
            0u)
      << r.err;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"convert", "-j", "1", noBits, "big.png"},
        std::vector<std::string>{"convert", "-j", "1", "--alpha", "drop", bits,
                                 "big.png"}}) {
    r = run(args, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readPng(path("big.png")).width, 9000);
  }
}

// ----------------------------------------------------------- orientation

// One picture stored from each corner, raw and run-length with packets
// crossing rows: one PNG, byte for byte; --no-mirror writes the rows of a
// right-to-left file as stored.
TEST_F(TgareadAlpha, EveryOrientationGivesOnePng) {
  const Rgba p = picture(13, 6, mixedAlpha);
  std::string first;
  for (bool runLength : {false, true})
    for (bool topDown : {false, true})
      for (bool rightToLeft : {false, true}) {
        SCOPED_TRACE(std::string(topDown ? "top " : "bottom ") +
                     (rightToLeft ? "right" : "left") +
                     (runLength ? ", run-length" : ", raw"));
        Storage s;
        s.runLength = runLength;
        s.topDown = topDown;
        s.rightToLeft = rightToLeft;
        const std::string in = put("in.tga", tga32(p, s));
        const Result r = run({"convert", in, "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string data = slurp(path("out.png"));
        if (first.empty()) {
          first = data;
          EXPECT_TRUE(readPng(path("out.png")).pixels == p.pixels);
        }
        EXPECT_TRUE(data == first);

        const Result info = run({"info", in});
        const std::string corner = std::string(topDown ? "top " : "bottom ") +
                                   (rightToLeft ? "right" : "left");
        EXPECT_NE(info.out.find("    origin            " + corner +
                                (rightToLeft
                                     ? ": rows mirrored (stored right to left)"
                                     : ": rows as stored")),
                  std::string::npos)
            << info.out;
        const auto j =
            nlohmann::json::parse(run({"info", "--json", in}).out)["convert"];
        EXPECT_EQ(j["origin"], corner);
        EXPECT_EQ(j["mirrored"], rightToLeft);

        const Result stored = run({"convert", "--no-mirror", in, "raw.png"});
        ASSERT_EQ(stored.status, 0) << stored.err;
        const Png raw = readPng(path("raw.png"));
        for (int y = 0; y < p.height; ++y)
          for (int x = 0; x < p.width; ++x) {
            const int sx = rightToLeft ? p.width - 1 - x : x;
            for (int c = 0; c < 4; ++c)
              ASSERT_EQ(raw.pixels[(std::size_t(y) * p.width + x) * 4 + c],
                        p.pixels[(std::size_t(y) * p.width + sx) * 4 + c])
                  << x << "," << y;
          }
      }
}

// ----------------------------------------------------------- the corpus

std::string corpusDir() {
  const tgarig::CorpusPlace place = tgarig::findCorpus();
  EXPECT_TRUE(place.error.empty()) << place.error;
  return place.dir;
}

// The corpus's right-origin samples come out as their expected pictures
// (the rows as stored) mirrored.
TEST_F(TgareadAlpha, CorpusRightOriginSamplesAreMirrored) {
  const std::string dir = corpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus (TGA_CORPUS_DIR names it)";
  for (const char *name : {"bottom_right", "top_right"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/truevision/" + name + ".tga";
    const Result r =
        run({"convert", "--no-reduce", "--alpha", "drop", file, "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png got = readPng(path("out.png"));
    const Png want =
        readPng(dir + "/expected/truevision_" + std::string(name) + ".png");
    ASSERT_TRUE(got.ok && want.ok);
    ASSERT_EQ(want.colorType, PNG_COLOR_TYPE_RGB);
    ASSERT_EQ(got.width, want.width);
    Bytes mirrored = want.pixels;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x)
        for (int c = 0; c < 3; ++c)
          mirrored[(std::size_t(y) * want.width + x) * 3 + c] =
              want.pixels[(std::size_t(y) * want.width + want.width - 1 - x) *
                              3 +
                          c];
    EXPECT_TRUE(got.pixels == mirrored);
  }
}

// Runs a program (looked up in PATH) and takes its standard output; false
// when it could not run or did not exit 0.
bool capture(const std::vector<std::string> &args, std::string *out) {
  tgaproc::Command c;
  c.argv = args;
  c.searchPath = true;
  c.err = tgaproc::Stream::null();
  const Result r = tgaproc::run(c);
  out->append(r.out);
  return r.ok();
}

// Debian's interpreter, which python3-pil serves, whatever else is first
// on the path.
const char kPython[] = "/usr/bin/python3";

// Pillow's RGBA of a file: "MODE" then a newline and the bytes; the mode
// alone when it is not RGBA; false when Pillow is missing.
bool pillowRgba(const std::string &file, std::string *mode, Bytes *pixels) {
  std::string out;
  const char *script = "import sys\n"
                       "from PIL import Image\n"
                       "try:\n"
                       "    im = Image.open(sys.argv[1]); im.load()\n"
                       "except Exception:\n"
                       "    sys.stdout.write('ERROR\\n'); sys.exit(0)\n"
                       "sys.stdout.write(im.mode + '\\n'); sys.stdout.flush()\n"
                       "if im.mode == 'RGBA': "
                       "sys.stdout.buffer.write(im.tobytes())\n";
  if (!capture({kPython, "-c", script, file}, &out)) return false;
  const std::size_t nl = out.find('\n');
  if (nl == std::string::npos) return false;
  *mode = out.substr(0, nl);
  pixels->assign(out.begin() + long(nl + 1), out.end());
  return true;
}

bool havePillow() {
  std::string out;
  return capture({kPython, "-c", "import PIL"}, &out);
}

// The corpus's 32-bit and 16-bit files that Pillow reads as RGBA: the PNG
// (alpha kept) and the PAM hold Pillow's bytes.
TEST_F(TgareadAlpha, CorpusRgbaMatchesPillow) {
  const std::string dir = corpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus (TGA_CORPUS_DIR names it)";
  if (!havePillow()) GTEST_SKIP() << "no Pillow (Debian's python3-pil)";
  int compared = 0;
  for (const char *name :
       {"gimp/200x32_rgba_bl_raw.tga", "gimp/200x32_rgba_bl_rle.tga",
        "gimp/200x32_rgba_tl_raw.tga", "gimp/200x32_rgba_tl_rle.tga",
        "truevision/utc32.tga", "truevision/utc16.tga",
        "truevision/b5-attrib.tga", "truevision/b5-noattrib.tga",
        "truevision/top_right.tga", "truevision/bottom_right.tga"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    std::string mode;
    Bytes want;
    ASSERT_TRUE(pillowRgba(file, &mode, &want));
    if (mode != "RGBA") {
      std::printf("%s: not compared: Pillow %s\n", name,
                  mode == "ERROR" ? "cannot read it"
                                  : ("reads it as " + mode).c_str());
      continue;
    }
    Result r =
        run({"convert", "--no-reduce", "--alpha", "keep", file, "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png png = readPng(path("out.png"));
    ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_TRUE(png.pixels == want);
    r = run({"convert", "--alpha", "keep", file, "out.pam"});
    EXPECT_TRUE(readPam(slurp(path("out.pam"))).tuples == want);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// RGBA files written by the peers, raw and run-length: the alpha kept by
// default, and the PNG as Pillow reads each file (ImageMagick 6 stores
// the rows top first under a descriptor that says bottom first, which
// Pillow and tgaread read alike, upside down).
TEST_F(TgareadAlpha, PeersRgbaFilesKeepTheirAlpha) {
  if (!havePillow()) GTEST_SKIP() << "no Pillow (Debian's python3-pil)";
  const Rgba p = picture(23, 9, mixedAlpha);
  put("src.rgba", p.pixels);
  const std::string src = path("src.rgba");
  const std::string size =
      std::to_string(p.width) + "x" + std::to_string(p.height);
  const std::string pil =
      "import sys\nfrom PIL import Image\n"
      "im = Image.frombytes('RGBA', (int(sys.argv[2]), int(sys.argv[3])), "
      "open(sys.argv[1], 'rb').read())\n"
      "im.save(sys.argv[4])\n"
      "im.save(sys.argv[5], compression='tga_rle')\n";
  // Each peer's commands and the files they write.
  struct Writer {
    const char *name;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> files;
  };
  const std::string w = std::to_string(p.width), h = std::to_string(p.height);
  const std::vector<std::string> im = {"-size", size, "-depth", "8",
                                       "rgba:" + src};
  auto with = [](std::vector<std::string> a,
                 const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Writer kWriters[] = {
      {"Pillow",
       {{kPython, "-c", pil, src, w, h, path("pil.tga"), path("pil_rle.tga")}},
       {"pil.tga", "pil_rle.tga"}},
      {"ImageMagick",
       {with({"convert-im6.q16"}, with(im, {path("im.tga")})),
        with({"convert-im6.q16"},
             with(im, {"-compress", "RLE", path("im_rle.tga")}))},
       {"im.tga", "im_rle.tga"}},
      {"GraphicsMagick",
       {with({"gm", "convert"}, with(im, {path("gm.tga")})),
        with({"gm", "convert"},
             with(im, {"-compress", "RLE", path("gm_rle.tga")}))},
       {"gm.tga", "gm_rle.tga"}},
  };
  int checked = 0;
  for (const Writer &writer : kWriters) {
    SCOPED_TRACE(writer.name);
    bool wrote = true;
    for (const std::vector<std::string> &command : writer.commands) {
      std::string out;
      wrote = wrote && capture(command, &out);
    }
    if (!wrote) {
      std::printf("%s: not tested: it is not installed or cannot write TGA\n",
                  writer.name);
      continue;
    }
    for (const std::string &file : writer.files) {
      SCOPED_TRACE(file);
      const Result r = run({"convert", path(file), "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      const Png png = readPng(path("out.png"));
      ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
      std::string mode;
      Bytes want;
      ASSERT_TRUE(pillowRgba(path(file), &mode, &want));
      ASSERT_EQ(mode, "RGBA");
      EXPECT_TRUE(png.pixels == want);
      ++checked;
    }
  }
  if (checked == 0)
    GTEST_SKIP() << "none of Pillow, ImageMagick, GraphicsMagick";
}

} // namespace
