// The SDK's alpha, read from the bytes the plug-in reads: each delivered
// row's alpha against the pixels the writer made, for every depth that
// stores alpha, raw and run-length, both row orders; pixel data cut short;
// a restart mid-picture; rows not taken; the bytes held; the summary; and
// the row functions beside it: alpha put fourth, premultiplied colours made
// straight; and every form of the row routines beneath them.
#include "alpha_forms.h"
#include "alpha_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace tgarig;

namespace {

using tgahost::AlphaContent;

// The alpha of the writer's raw pixels (file order), top row first.
Bytes alphaOfRaw(const Bytes &raw, int depth, int width, int height,
                 bool topDown) {
  const int size = bytesPerPixel(depth);
  Bytes alpha(std::size_t(width) * std::size_t(height));
  for (int r = 0; r < height; ++r)
    for (int x = 0; x < width; ++x) {
      const std::size_t at = (std::size_t(r) * width + x) * size;
      const int y = topDown ? r : height - 1 - r;
      alpha[std::size_t(y) * width + x] = modelAlphaAt(raw, at, size);
    }
  return alpha;
}

AlphaContent contentOf(const Bytes &alpha) {
  if (std::all_of(alpha.begin(), alpha.end(), [](int a) { return a == 255; }))
    return AlphaContent::AllOpaque;
  if (std::all_of(alpha.begin(), alpha.end(), [](int a) { return a == 0; }))
    return AlphaContent::AllZero;
  return AlphaContent::Mixed;
}

struct Form {
  const char *name;
  int imageType;
  RleSplit split;
};

const Form kForms[] = {
    {"raw", 2, RleSplit::AtRowEnds},
    {"run-length, packets end at rows", 10, RleSplit::AtRowEnds},
    {"run-length, packets cross rows", 10, RleSplit::AcrossRows},
};

struct Shape {
  int width, height;
};

// Wider than one read of the plug-in's, and narrow enough that runs cross
// many rows.
const Shape kShapes[] = {{300, 90}, {5, 60}};

std::string nameOf(const Picture &p, const Form &f) {
  return std::to_string(p.pixelDepth) + "-bit " + f.name + ", " +
         std::to_string(p.width) + " x " + std::to_string(p.height) +
         (p.topDown ? ", top down" : ", bottom up") + ", content " +
         std::to_string(static_cast<int>(p.content));
}

TEST(Alpha, EachDeliveredRowsAlphaIsThatOfTheWrittenPixels) {
  for (int depth : {15, 16, 32})
    for (const Form &form : kForms)
      for (const Shape &shape : kShapes)
        for (bool topDown : {false, true})
          for (Content content :
               {Content::Noise, Content::Photo, Content::Flat}) {
            Picture p;
            p.imageType = form.imageType;
            p.pixelDepth = depth;
            p.width = shape.width;
            p.height = shape.height;
            p.topDown = topDown;
            p.content = content;
            p.split = form.split;
            p.seed = std::uint64_t(depth * 131 + shape.width);
            SCOPED_TRACE(nameOf(p, form));
            const Written w = writePicture(p);
            const AlphaDecode d = decodeAlpha(w.bytes);
            ASSERT_TRUE(d.result.ok()) << d.result.error;
            const Bytes expected =
                alphaOfRaw(w.raw, depth, p.width, p.height, topDown);
            EXPECT_EQ(d.taken, p.height);
            EXPECT_TRUE(d.alpha == expected);
            EXPECT_EQ(d.summary.pixels, expected.size());
            EXPECT_EQ(d.summary.content(), contentOf(expected));
          }
}

// Missing bytes read as zero, as the plug-in reads them: a cut pixel, the
// rest of a cut literal and every packet after the cut have alpha 0,
// while a run whose pixel came keeps its alpha across the rows it covers.
TEST(Alpha, PixelDataCutShortGivesAlphaZeroWhereTheBytesAreMissing) {
  for (int depth : {16, 32})
    for (const Form &form : kForms)
      for (Content content : {Content::Noise, Content::Flat}) {
        Picture p;
        p.imageType = form.imageType;
        p.pixelDepth = depth;
        p.width = 40;
        p.height = 30;
        p.content = content;
        p.split = form.split;
        const Written w = writePicture(p);
        const std::size_t data = w.file.pixels.size();
        for (std::size_t cut :
             {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7),
              std::size_t(333), data / 2, data - 1, data}) {
          if (cut > data) continue;
          SCOPED_TRACE(nameOf(p, form) + ", cut " + std::to_string(cut));
          Bytes file(w.bytes.begin(), w.bytes.end() - long(cut));
          const AlphaDecode d = decodeAlpha(file);
          ASSERT_TRUE(d.result.ok()) << d.result.error;
          const Bytes expected = modelAlpha(file);
          EXPECT_TRUE(d.alpha == expected);
          EXPECT_EQ(d.summary.content(), contentOf(expected));
          if (cut == data) {
            EXPECT_EQ(d.summary.content(), AlphaContent::AllZero);
          }
        }
      }
}

// Runs one pass through `desc`, taking alpha for every row until `rows`
// have been delivered, then giving the pass up.
class StopAfter : public tgahost::RowHook {
public:
  StopAfter(tgahost::AlphaTap *tap, int width, int rows, Bytes *alpha)
      : tap_(tap), width_(std::size_t(width)), rows_(rows), alpha_(alpha) {}
  bool rowDelivered(const tgahost::RowCall &c) override {
    EXPECT_TRUE(tap_->takeRow(c.number,
                              alpha_->data() + std::size_t(c.number) * width_));
    return c.call + 1 < rows_;
  }

private:
  tgahost::AlphaTap *tap_;
  std::size_t width_;
  int rows_;
  Bytes *alpha_;
};

// A pass given up mid-picture and a restart: the second pass reads the
// data from its first byte again, and its summary is of one picture.
TEST(Alpha, ARestartMidPictureStartsTheAlphaOver) {
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    Picture p;
    p.imageType = form.imageType;
    p.pixelDepth = 32;
    p.width = 300;
    p.height = 90; // over five reads of raw data
    p.content = Content::Noise;
    p.split = form.split;
    const Written w = writePicture(p);
    const tgahost::TgaHeader h = tgahost::parseHeader(w.bytes.data());
    tgahost::MemoryStream stream(w.bytes.data(), w.bytes.size());
    tgahost::AlphaTap tap(h);
    stream.observe(&tap);
    tgahost::Services services;
    SrcInfo info{};
    info.services = services.table();
    SrcHeader *src = plugin().startSrcTGA(stream.table(), &info);
    ASSERT_NE(src, nullptr);
    Bytes first(std::size_t(p.width) * p.height, 0xEE);
    ImageObject *obj = plugin().getTGAobject(src);
    ASSERT_NE(obj, nullptr);
    StopAfter stop(&tap, p.width, 57, &first);
    EXPECT_EQ(tgahost::RowLoop(&obj->desc, &stop).run(),
              tgahost::RowStep::GivenUp);
    tgahost::disposeObject(services.table(), obj);
    EXPECT_EQ(tap.summary().pixels, 57u * p.width);

    ASSERT_EQ(src->restart(src, 1), 1);
    Bytes second(first.size(), 0xEE);
    obj = plugin().getTGAobject(src);
    ASSERT_NE(obj, nullptr);
    StopAfter all(&tap, p.width, p.height + 1, &second);
    EXPECT_EQ(tgahost::RowLoop(&obj->desc, &all).run(), tgahost::RowStep::End);
    tgahost::disposeObject(services.table(), obj);
    plugin().shutDownTGAsrc(src);
    const Bytes expected = alphaOfRaw(w.raw, 32, p.width, p.height, false);
    EXPECT_TRUE(second == expected);
    EXPECT_EQ(tap.summary().pixels, expected.size());
  }
}

// Rows the caller does not take are walked past: a later row still gets
// its own alpha, one passed or out of range gets none, and the summary
// covers the rows walked past. What the tap holds stays within a few
// reads' worth however tall the picture, whether the caller takes every
// row or only the last.
TEST(Alpha, RowsNotTakenAreWalkedPastAndTheBytesHeldStayBounded) {
  constexpr std::size_t kBound = 64 * 1024; // three reads and a row
  for (const Form &form : kForms)
    for (int only : {-1, 2999}) {
      SCOPED_TRACE(std::string(form.name) +
                   (only < 0 ? ", every row" : ", the last row only"));
      Picture p;
      p.imageType = form.imageType;
      p.pixelDepth = 32;
      p.width = 64;
      p.height = 3000; // 768,000 bytes of pixels
      p.content = Content::Noise;
      p.split = form.split;
      p.topDown = true;
      const Written w = writePicture(p);
      const AlphaDecode d = decodeAlpha(w.bytes, false, only);
      ASSERT_TRUE(d.result.ok()) << d.result.error;
      const Bytes expected = alphaOfRaw(w.raw, 32, p.width, p.height, true);
      EXPECT_LT(d.mostHeld, kBound);
      EXPECT_EQ(d.summary.pixels, expected.size());
      const std::size_t last = std::size_t(p.height - 1) * p.width;
      EXPECT_TRUE(std::equal(d.alpha.begin() + long(last), d.alpha.end(),
                             expected.begin() + long(last)));
      EXPECT_EQ(d.taken, only < 0 ? p.height : 1);
      if (only < 0) {
        EXPECT_TRUE(d.alpha == expected);
      }
    }

  // Rows come in file order: once row 3 (bottom up: file row 1) is taken,
  // file row 0 has passed.
  Picture p;
  p.pixelDepth = 16;
  p.width = 4;
  p.height = 5;
  const Written w = writePicture(p);
  tgahost::MemoryStream stream(w.bytes.data(), w.bytes.size());
  tgahost::AlphaTap tap(tgahost::parseHeader(w.bytes.data()));
  stream.observe(&tap);
  std::uint8_t row[4];
  const std::uint8_t unset[4] = {7, 7, 7, 7};
  std::copy(unset, unset + 4, row);
  SrcInfo info{};
  tgahost::Services services;
  info.services = services.table();
  SrcHeader *src = plugin().startSrcTGA(stream.table(), &info);
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(tap.takeRow(3, row));
  EXPECT_TRUE(std::equal(row, row + 4,
                         alphaOfRaw(w.raw, 16, 4, 5, false).begin() + 12));
  std::copy(unset, unset + 4, row);
  for (int number : {4, 3, -1, 5})
    EXPECT_FALSE(tap.takeRow(number, row)) << number;
  EXPECT_TRUE(std::equal(row, row + 4, unset));
  EXPECT_EQ(tap.summary().pixels, 8u);
  plugin().shutDownTGAsrc(src);
}

// A 20 x 3 picture whose alpha is set pixel by pixel.
Bytes fileWithAlpha(int depth, int imageType, int (*alphaAt)(int)) {
  TgaFile f;
  f.imageType = static_cast<std::uint8_t>(imageType);
  f.pixelDepth = static_cast<std::uint8_t>(depth);
  f.width = 20;
  f.height = 3;
  const int size = bytesPerPixel(depth);
  Bytes raw;
  for (int i = 0; i < 60; ++i) {
    const int a = alphaAt(i);
    if (size == 4) {
      raw.insert(raw.end(), {std::uint8_t(i), 40, 50, std::uint8_t(a)});
    } else {
      raw.insert(raw.end(), {std::uint8_t(i), std::uint8_t(a ? 0x81 : 0x01)});
    }
  }
  f.pixels =
      imageType > 8 ? encodeRle(raw, size, 20, 3, RleSplit::AcrossRows) : raw;
  return writeTga(f);
}

TEST(Alpha, TheSummarySaysWhetherAlphaIsZeroOpaqueOrMixed) {
  struct Case {
    const char *name;
    int (*alphaAt)(int);
    AlphaContent content;
    bool anyNonZero;
  };
  const Case cases[] = {
      {"all 0", [](int) { return 0; }, AlphaContent::AllZero, false},
      {"all 255", [](int) { return 255; }, AlphaContent::AllOpaque, true},
      {"255 but the last", [](int i) { return i == 59 ? 0 : 255; },
       AlphaContent::Mixed, true},
      {"0 but the last", [](int i) { return i == 59 ? 255 : 0; },
       AlphaContent::Mixed, true},
  };
  for (const Case &c : cases)
    for (int depth : {16, 32})
      for (int type : {2, 10}) {
        SCOPED_TRACE(std::string(c.name) + ", depth " + std::to_string(depth) +
                     ", type " + std::to_string(type));
        const AlphaDecode d =
            decodeAlpha(fileWithAlpha(depth, type, c.alphaAt));
        ASSERT_TRUE(d.result.ok());
        EXPECT_EQ(d.summary.pixels, 60u);
        EXPECT_EQ(d.summary.content(), c.content);
        EXPECT_EQ(d.summary.anyNonZero, c.anyNonZero);
        EXPECT_EQ(d.summary.allOpaque, c.content == AlphaContent::AllOpaque);
      }
}

// Pixels without alpha: 8-bit, 24-bit, and a 16-bit gray file (which the
// plug-in refuses): the tap gives nothing and holds nothing.
TEST(Alpha, PixelsWithoutAlphaGiveNoAlphaRows) {
  for (int depth : {8, 24}) {
    Picture p;
    p.imageType = depth == 8 ? 3 : 10;
    p.pixelDepth = depth;
    const Written w = writePicture(p);
    const tgahost::TgaHeader h = tgahost::parseHeader(w.bytes.data());
    EXPECT_FALSE(tgahost::storesAlpha(h));
    const AlphaDecode d = decodeAlpha(w.bytes);
    ASSERT_TRUE(d.result.ok());
    EXPECT_EQ(d.taken, 0);
    EXPECT_EQ(d.mostHeld, 0u);
  }
  TgaFile gray;
  gray.imageType = 3;
  gray.pixelDepth = 16;
  gray.width = gray.height = 2;
  EXPECT_FALSE(
      tgahost::storesAlpha(tgahost::parseHeader(writeTga(gray).data())));
  for (int depth : {15, 16, 32}) {
    TgaFile f;
    f.pixelDepth = static_cast<std::uint8_t>(depth);
    for (int type : {2, 10}) {
      f.imageType = static_cast<std::uint8_t>(type);
      EXPECT_TRUE(
          tgahost::storesAlpha(tgahost::parseHeader(writeTga(f).data())));
    }
  }
}

// Every colour and alpha against c * 255 / a rounded to nearest, halves
// up, in exact arithmetic; at most 255; a = 0 gives 0.
TEST(AlphaRows, StraightenRoundsToNearest) {
  for (int a = 0; a < 256; ++a) {
    Bytes rgb, alpha;
    for (int c = 0; c < 256; c += 3) {
      rgb.insert(rgb.end(), {std::uint8_t(c), std::uint8_t(c + 1),
                             std::uint8_t(c + 2 > 255 ? 255 : c + 2)});
      alpha.push_back(std::uint8_t(a));
    }
    const Bytes before = rgb;
    tgahost::straightenRow(rgb.data(), alpha.data(), alpha.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      const long exact =
          a == 0 ? 0 : std::lround(std::floor(before[i] * 255.0 / a + 0.5));
      ASSERT_EQ(rgb[i], std::min(exact, 255L))
          << "c " << int(before[i]) << ", a " << a;
    }
  }
}

TEST(AlphaRows, InterleavePutsAlphaFourth) {
  const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  const std::uint8_t alpha[] = {7, 8};
  std::uint8_t rgba[9];
  rgba[8] = 0xEE;
  tgahost::interleaveAlpha(rgb, alpha, 2, rgba);
  const std::uint8_t expected[] = {1, 2, 3, 7, 4, 5, 6, 8, 0xEE};
  EXPECT_TRUE(std::equal(rgba, rgba + 9, expected));
}

// Widths about the vector routines' 16 pixels: none, the tail alone, a
// whole vector and one either side, several, and a row of the bench's
// width plus a tail.
const std::size_t kFormWidths[] = {0,  1,  2,  15, 16, 17,  31,
                                   32, 33, 48, 63, 65, 1031};

// Each form against the pixel-by-pixel reading, in buffers of the exact
// size (the sanitizers and valgrind see a read past them) with a guard
// after the output: the alpha, and the summary when every alpha is 255,
// or 0, or all but one pixel's (in a vector's first or last lane, or the
// tail), and when they are random.
TEST(AlphaRows, EveryFormOfTheAlphaOf32PixelsMatchesTheReference) {
  for (const tgahost::AlphaForm<tgahost::AlphaOf32> &form :
       tgahost::alphaOf32Forms())
    for (std::size_t n : kFormWidths)
      for (int fill : {-1, 0, 255})
        for (std::size_t odd :
             {std::size_t(0), std::size_t(15), std::size_t(16), n - 1}) {
          if (fill < 0 ? odd != 0 : odd >= n) continue;
          SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(n) +
                       " pixels, fill " + std::to_string(fill) + ", odd " +
                       std::to_string(odd));
          Rng rng(n * 7 + std::size_t(fill) + odd);
          Bytes pixels(4 * n);
          for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = rng.byte();
          if (fill >= 0)
            for (std::size_t i = 0; i < n; ++i)
              pixels[4 * i + 3] = std::uint8_t(i == odd ? 255 - fill : fill);
          Bytes expected(n + 1, 0xEE), alpha(n + 1, 0xEE);
          for (std::size_t i = 0; i < n; ++i)
            expected[i] = pixels[4 * i + 3];
          tgahost::AlphaSummary summary;
          form.run(pixels.data(), n, alpha.data(), summary);
          EXPECT_TRUE(alpha == expected);
          const auto is = [&](int v) {
            return std::all_of(expected.begin(), expected.end() - 1,
                               [v](int a) { return a == v; });
          };
          EXPECT_EQ(summary.anyNonZero, !is(0));
          EXPECT_EQ(summary.allOpaque, is(255));
          EXPECT_EQ(summary.pixels, 0u);
        }
}

TEST(AlphaRows, EveryFormOfTheInterleaveMatchesTheReference) {
  for (const tgahost::AlphaForm<tgahost::Interleave> &form :
       tgahost::interleaveForms())
    for (std::size_t n : kFormWidths) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(n) +
                   " pixels");
      Rng rng(n + 1);
      Bytes rgb(3 * n), alpha(n);
      for (std::uint8_t &b : rgb)
        b = rng.byte();
      for (std::uint8_t &b : alpha)
        b = rng.byte();
      Bytes expected(4 * n + 1, 0xEE), rgba(4 * n + 1, 0xEE);
      for (std::size_t i = 0; i < n; ++i) {
        std::copy(&rgb[3 * i], &rgb[3 * i] + 3, &expected[4 * i]);
        expected[4 * i + 3] = alpha[i];
      }
      form.run(rgb.data(), alpha.data(), n, rgba.data());
      EXPECT_TRUE(rgba == expected);
    }
}

} // namespace
