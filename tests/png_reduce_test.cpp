// tgaread's colour census, PNG layout choice and row maker: every layout,
// written by libpng and read back by it as red, green, blue, alpha, shows
// exactly the picture as delivered; the layout chosen for a table of
// pictures, whatever the order of their rows; without reduction, the
// layout today's PNG writer gives; rows the census did not count refused.
#include "output.h"
#include "png_reduce.h"
#include "png_writer.h"

#include "corpus.h"
#include "model.h"
#include "plugin.h"
#include "stream.h"

#include "alpha_rows.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tgaread::ColourCensus;
using tgaread::PngLayout;
using tgaread::PngRowMaker;
using tgaread::Rgba;
using tgaread::rgbaOf;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------- pictures

// A picture as the plug-in delivers it, with its alpha when kept.
struct Picture {
  tgahost::Image image;
  Bytes alpha; // width x height; empty: no alpha kept

  const std::uint8_t *row(int y) const {
    return image.pixels.data() +
           static_cast<std::size_t>(y) *
               static_cast<std::size_t>(image.bytesPerRow);
  }
  const std::uint8_t *alphaRow(int y) const {
    return alpha.empty()
               ? nullptr
               : alpha.data() + static_cast<std::size_t>(y) *
                                    static_cast<std::size_t>(image.width);
  }
};

Picture eightBit(int model, int w, int h, const std::vector<Rgba> &palette,
                 const std::function<int(int)> &value) {
  Picture p;
  p.image.width = w;
  p.image.height = h;
  p.image.colorModel = model;
  p.image.bitsPerPixel = 8;
  p.image.bytesPerRow = w;
  for (Rgba c : palette)
    for (int s = 0; s < 24; s += 8)
      p.image.palette.push_back(static_cast<std::uint8_t>(c >> s));
  for (int i = 0; i < w * h; ++i)
    p.image.pixels.push_back(static_cast<std::uint8_t>(value(i)));
  return p;
}

// Palette indices: pixel i (row by row) is value(i).
Picture indexed(int w, int h, const std::vector<Rgba> &palette,
                const std::function<int(int)> &value) {
  return eightBit(CM_INDEXED, w, h, palette, value);
}

// Gray levels, with the identity palette the plug-in hands out.
Picture gray(int w, int h, const std::function<int(int)> &value) {
  std::vector<Rgba> ramp;
  for (int v = 0; v < 256; ++v)
    ramp.push_back(rgbaOf(std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)));
  return eightBit(CM_GRAY, w, h, ramp, value);
}

// Red, green, blue: pixel i is colour(i); its alpha kept when `alpha`.
Picture rgb(int w, int h, const std::function<Rgba(int)> &colour, bool alpha) {
  Picture p;
  p.image.width = w;
  p.image.height = h;
  p.image.colorModel = CM_RGB;
  p.image.bitsPerPixel = 24;
  p.image.bytesPerRow = 3 * w;
  for (int i = 0; i < w * h; ++i) {
    const Rgba c = colour(i);
    for (int s = 0; s < 24; s += 8)
      p.image.pixels.push_back(static_cast<std::uint8_t>(c >> s));
    if (alpha) p.alpha.push_back(static_cast<std::uint8_t>(c >> 24));
  }
  return p;
}

// 200 x 4 pixels: row y holds runs of 17 + y pixels of one colour, each
// run followed by one pixel of a colour (with `alpha`, an alpha) of its
// own: 41 colours.
Picture runs(bool alpha);

// Colour number i of a set of distinct colours, none gray but the first.
Rgba distinct(int i, std::uint8_t a = 255) {
  return rgbaOf(std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(3 * i + 1),
                a);
}

Rgba level(int v, std::uint8_t a = 255) {
  return rgbaOf(std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), a);
}

Picture runs(bool alpha) {
  return rgb(
      200, 4,
      [alpha](int i) {
        const int x = i % 200, y = i / 200, run = 17 + y;
        if (x % (run + 1) != run) return distinct(1);
        const int own = x / (run + 1) + 20 * y;
        return alpha ? distinct(1, std::uint8_t(10 + own))
                     : distinct(100 + own);
      },
      alpha);
}

// The picture as red, green, blue, alpha: the palette applied (black
// beyond it), alpha 255 where none is kept.
Bytes rgbaPixels(const Picture &p) {
  const tgahost::Image &im = p.image;
  Bytes out;
  const int entries = im.paletteEntries();
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      const std::uint8_t *px = p.row(y) + (im.bitsPerPixel / 8) * x;
      std::uint8_t c[4] = {0, 0, 0, 255};
      if (im.bitsPerPixel == 24) {
        std::copy(px, px + 3, c);
        if (!p.alpha.empty()) c[3] = p.alphaRow(y)[x];
      } else if (im.colorModel == CM_GRAY) {
        c[0] = c[1] = c[2] = *px;
      } else if (*px < entries) {
        std::copy(&im.palette[3 * std::size_t(*px)],
                  &im.palette[3 * std::size_t(*px)] + 3, c);
      }
      out.insert(out.end(), c, c + 4);
    }
  return out;
}

// ------------------------------------------------------------- the steps

// The census of the picture's rows in the order given.
ColourCensus censusOf(const Picture &p, const std::vector<int> &order) {
  ColourCensus census(p.image, !p.alpha.empty());
  for (int y : order)
    census.addRow(p.row(y), p.alphaRow(y));
  return census;
}

std::vector<int> topDown(const Picture &p) {
  std::vector<int> order(static_cast<std::size_t>(p.image.height));
  std::iota(order.begin(), order.end(), 0);
  return order;
}

// Every layout of these tests is a PNG libpng writes and reads.
void expectValid(const PngLayout &l) {
  const std::size_t entries = l.palette.size() / 3;
  if (l.colorType == tgaread::kPngPalette) {
    EXPECT_GE(entries, 1u);
    EXPECT_LE(entries, 256u);
    EXPECT_EQ(l.palette.size() % 3, 0u);
    EXPECT_LE(l.transparency.size(), entries);
  } else {
    EXPECT_TRUE(l.palette.empty());
    EXPECT_TRUE(l.transparency.empty());
  }
}

// The layout's rows written as a PNG by libpng; empty when it refuses.
Bytes encodeWithLibpng(const PngLayout &l, const std::vector<Bytes> &rows) {
  Bytes out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_color> plte;
  for (std::size_t i = 0; i + 2 < l.palette.size(); i += 3)
    plte.push_back({l.palette[i], l.palette[i + 1], l.palette[i + 2]});
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        Bytes *o = static_cast<Bytes *>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, l.width, l.height, 8, l.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!plte.empty())
    png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
  if (!l.transparency.empty())
    png_set_tRNS(png, info, l.transparency.data(),
                 static_cast<int>(l.transparency.size()), nullptr);
  png_write_info(png, info);
  for (const Bytes &r : rows)
    png_write_row(png, r.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG read by libpng as 8-bit red, green, blue, alpha (palette, tRNS
// and gray expanded); empty when it cannot read it.
Bytes decodeWithLibpng(const Bytes &file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
    return {};
  image.format = PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return out;
}

// The picture's rows in the layout, each made by the row maker (in
// reverse order: a maker keeps nothing from one row to the next), and
// whether every row was made.
bool makeRows(const Picture &p, const PngLayout &l, std::vector<Bytes> *rows) {
  PngRowMaker maker(p.image, l);
  rows->assign(static_cast<std::size_t>(p.image.height), Bytes(l.rowBytes()));
  bool ok = true;
  for (int y = p.image.height; y-- > 0;)
    ok = maker.make(p.row(y), p.alphaRow(y),
                    (*rows)[static_cast<std::size_t>(y)].data()) &&
         ok;
  return ok;
}

// The layout of the picture with its rows made, written and read back by
// libpng, shows the picture's own colours.
void expectLossless(const Picture &p, const PngLayout &l) {
  expectValid(l);
  std::vector<Bytes> rows;
  ASSERT_TRUE(makeRows(p, l, &rows)) << "a counted row was refused";
  if (l.colorType == tgaread::kPngPalette) {
    for (const Bytes &r : rows)
      for (std::uint8_t v : r)
        ASSERT_LT(v, l.palette.size() / 3) << "an index beyond PLTE";
  }
  const Bytes png = encodeWithLibpng(l, rows);
  ASSERT_FALSE(png.empty()) << "libpng refused the layout";
  EXPECT_EQ(decodeWithLibpng(png), rgbaPixels(p));
}

// ------------------------------------------------------------- fixtures

struct Fixture {
  const char *name;
  std::function<Picture()> make;
  std::uint8_t keptType;    // without reduction
  std::uint8_t reducedType; // with it
  std::size_t entries;      // the reduced palette's, or 0
  std::size_t transparency; // the reduced tRNS's entries
};

const std::vector<Rgba> kFour = {rgbaOf(200, 0, 0), rgbaOf(0, 200, 0),
                                 rgbaOf(0, 0, 200), rgbaOf(255, 255, 255)};

std::vector<Rgba> distinctPalette(int n) {
  std::vector<Rgba> p;
  for (int i = 0; i < n; ++i)
    p.push_back(distinct(i + 1));
  return p;
}

const std::vector<Fixture> &fixtures() {
  using namespace tgaread;
  static const std::vector<Fixture> kFixtures = {
      // Indices 0 and 2 used, 1 and 3 not, 4 and 5 beyond the palette
      // (black, which the palette lacks): cut to red, blue, black.
      {"indexed_unused_and_beyond",
       [] {
         return indexed(7, 3, kFour, [](int i) {
           return std::vector<int>{0, 2, 4, 5}[i % 4];
         });
       },
       kPngPalette, kPngPalette, 3, 0},
      // Beyond-palette pixels share the black entry in use.
      {"indexed_beyond_onto_black",
       [] {
         return indexed(5, 4, {rgbaOf(0, 0, 0), rgbaOf(9, 80, 7), kFour[0]},
                        [](int i) {
                          return std::vector<int>{1, 0, 9}[i % 3];
                        });
       },
       kPngPalette, kPngPalette, 2, 0},
      // Two entries of one colour become one.
      {"indexed_duplicate_entries",
       [] {
         return indexed(6, 2, {kFour[0], kFour[1], kFour[0]},
                        [](int i) { return i % 3; });
       },
       kPngPalette, kPngPalette, 2, 0},
      {"indexed_256_entries_all_used",
       [] {
         return indexed(16, 16, distinctPalette(256),
                        [](int i) { return (i * 7) & 255; });
       },
       kPngPalette, kPngPalette, 256, 0},
      // More entries than PNG holds: expanded to RGB, or cut to those used.
      {"indexed_257_entries",
       [] {
         return indexed(20, 10, distinctPalette(257),
                        [](int i) { return (i * 3) % 200; });
       },
       kPngRgb, kPngPalette, 200, 0},
      {"indexed_gray_palette",
       [] {
         std::vector<Rgba> ramp;
         for (int v = 0; v < 16; ++v)
           ramp.push_back(level(v * 17));
         return indexed(8, 8, ramp, [](int i) { return i % 16; });
       },
       kPngPalette, kPngGray, 0, 0},
      {"gray", [] { return gray(9, 5, [](int i) { return (i * 5) % 256; }); },
       kPngGray, kPngGray, 0, 0},
      {"rgb_gray_valued",
       [] {
         return rgb(
             30, 20, [](int i) { return level((i * 11) % 256); }, false);
       },
       kPngRgb, kPngGray, 0, 0},
      {"rgb_256_colours",
       [] {
         return rgb(
             64, 64, [](int i) { return distinct(i % 256); }, false);
       },
       kPngRgb, kPngPalette, 256, 0},
      // Runs of 17 to 20 pixels of one colour, each ended by a pixel of a
      // colour of its own (in the second, the same colour under another
      // alpha): none is missed where the census skips along a run.
      {"rgb_runs_and_lone_pixels", [] { return runs(false); }, kPngRgb,
       kPngPalette, 41, 0},
      {"rgba_runs_and_lone_alphas", [] { return runs(true); }, kPngRgba,
       kPngPalette, 41, 40},
      // A palette from 16 pixels a colour, not from 15.
      {"rgb_16_pixels_a_colour",
       [] {
         return rgb(
             16, 4, [](int i) { return distinct(i % 4); }, false);
       },
       kPngRgb, kPngPalette, 4, 0},
      {"rgb_15_pixels_a_colour",
       [] {
         return rgb(
             15, 4, [](int i) { return distinct(i % 4); }, false);
       },
       kPngRgb, kPngRgb, 0, 0},
      {"rgb_257_colours",
       [] {
         return rgb(
             257, 2, [](int i) { return distinct(i % 257); }, false);
       },
       kPngRgb, kPngRgb, 0, 0},
      {"rgba_opaque_many_colours",
       [] {
         return rgb(
             40, 10, [](int i) { return distinct(i); }, true);
       },
       kPngRgba, kPngRgb, 0, 0},
      {"rgba_opaque_few_colours",
       [] {
         return rgb(
             10, 10, [](int i) { return distinct(i % 5); }, true);
       },
       kPngRgba, kPngPalette, 5, 0},
      // Five opaque colours and three translucent ones: tRNS holds three.
      {"rgba_translucent_few_colours",
       [] {
         return rgb(
             16, 8,
             [](int i) {
               return i % 8 < 5 ? distinct(i % 8)
                                : distinct(i % 8, std::uint8_t(40 * (i % 8)));
             },
             true);
       },
       kPngRgba, kPngPalette, 8, 3},
      // One colour under four alphas, side by side.
      {"rgba_one_colour_four_alphas",
       [] {
         return rgb(
             9, 8, [](int i) { return distinct(3, std::uint8_t(i % 4 * 85)); },
             true);
       },
       kPngRgba, kPngPalette, 4, 3},
      // Colours under alpha 0 are kept apart: lossless means every byte.
      {"rgba_zero_alpha_colours",
       [] {
         return rgb(
             12, 10,
             [](int i) { return i % 2 ? distinct(i % 12, 0) : distinct(0); },
             true);
       },
       kPngRgba, kPngPalette, 7, 6},
      // One translucent pixel among the first row's colours, more than a
      // palette holds in the second: the alpha stays.
      {"rgba_translucent_first_then_many",
       [] {
         return rgb(
             200, 2, [](int i) { return distinct(i, i ? 255 : 0); }, true);
       },
       kPngRgba, kPngRgba, 0, 0},
      // More gray-valued colours than a palette holds in the first row,
      // one that is not gray in the second.
      {"rgba_gray_valued_many_then_colour",
       [] {
         return rgb(
             300, 2,
             [](int i) {
               return i == 599
                          ? distinct(5)
                          : level(i % 100, std::uint8_t(i % 300 / 100 * 50));
             },
             true);
       },
       kPngRgba, kPngRgba, 0, 0},
      {"rgba_gray_valued_many",
       [] {
         return rgb(
             64, 8,
             [](int i) { return level(i % 64, std::uint8_t(i * 5 % 251)); },
             true);
       },
       kPngRgba, kPngGrayAlpha, 0, 0},
      {"rgba_257_colours",
       [] {
         return rgb(
             257, 1, [](int i) { return distinct(i, std::uint8_t(i)); }, true);
       },
       kPngRgba, kPngRgba, 0, 0},
      {"rgba_256_colours",
       [] {
         return rgb(
             256, 16, [](int i) { return distinct(i % 256, std::uint8_t(i)); },
             true);
       },
       kPngRgba, kPngPalette, 256, 255},
      {"one_pixel_indexed",
       [] { return indexed(1, 1, kFour, [](int) { return 3; }); }, kPngPalette,
       kPngGray, 0, 0},
      {"one_pixel_rgb",
       [] {
         return rgb(
             1, 1, [](int) { return distinct(7); }, false);
       },
       kPngRgb, kPngRgb, 0, 0},
      {"one_pixel_rgba",
       [] {
         return rgb(
             1, 1, [](int) { return distinct(7, 9); }, true);
       },
       kPngRgba, kPngRgba, 0, 0},
  };
  return kFixtures;
}

// ------------------------------------------------------------- tests

TEST(PngReduce, EveryLayoutIsLosslessAndTheOneExpected) {
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Picture p = f.make();
    const ColourCensus census = censusOf(p, topDown(p));
    for (bool reduce : {false, true}) {
      SCOPED_TRACE(reduce ? "reduced" : "kept");
      const PngLayout l = tgaread::choosePngLayout(census, reduce);
      EXPECT_EQ(l.width, std::uint32_t(p.image.width));
      EXPECT_EQ(l.height, std::uint32_t(p.image.height));
      EXPECT_EQ(l.colorType, reduce ? f.reducedType : f.keptType);
      if (reduce) {
        EXPECT_EQ(l.palette.size() / 3, f.entries);
        EXPECT_EQ(l.transparency.size(), f.transparency);
      }
      expectLossless(p, l);
    }
  }
}

TEST(PngReduce, LayoutDoesNotDependOnTheOrderOfRows) {
  std::mt19937 random(17);
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Picture p = f.make();
    std::vector<int> order = topDown(p);
    const ColourCensus first = censusOf(p, order);
    std::reverse(order.begin(), order.end());
    const ColourCensus reversed = censusOf(p, order);
    std::shuffle(order.begin(), order.end(), random);
    const ColourCensus shuffled = censusOf(p, order);
    for (bool reduce : {false, true}) {
      const PngLayout a = tgaread::choosePngLayout(first, reduce);
      for (const ColourCensus *other : {&reversed, &shuffled}) {
        const PngLayout b = tgaread::choosePngLayout(*other, reduce);
        EXPECT_EQ(a.colorType, b.colorType);
        EXPECT_EQ(a.palette, b.palette);
        EXPECT_EQ(a.transparency, b.transparency);
      }
    }
  }
}

// ------------------------------------------------- today's PNG writer

struct Chunks {
  Bytes ihdr, plte;
  bool trns = false;
};

// The IHDR and PLTE chunks' data of a PNG file, and whether it has tRNS.
Chunks chunksOf(const Bytes &png) {
  Chunks c;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t n = std::size_t(png[at]) << 24 |
                          std::size_t(png[at + 1]) << 16 |
                          std::size_t(png[at + 2]) << 8 | png[at + 3];
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (at + 12 + n > png.size()) break;
    const Bytes data(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                     png.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
    if (type == "IHDR") c.ihdr = data;
    if (type == "PLTE") c.plte = data;
    if (type == "tRNS") c.trns = true;
    at += 12 + n;
  }
  return c;
}

// What tgaread's PNG writer makes of the picture held whole.
Bytes writtenPng(const Picture &p) {
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *f = open_memstream(&buffer, &size);
  if (!f) return {};
  std::string error;
  const bool ok =
      tgaread::writePng(p.image, p.alpha.empty() ? nullptr : p.alpha.data(),
                        tgaread::PngSettings{}, f, &error);
  std::fclose(f);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  EXPECT_TRUE(ok) << error;
  return out;
}

TEST(PngReduce, KeptLayoutIsTheOneTheWriterWrites) {
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Picture p = f.make();
    const PngLayout l =
        tgaread::choosePngLayout(censusOf(p, topDown(p)), false);
    const Chunks written = chunksOf(writtenPng(p));
    ASSERT_EQ(written.ihdr.size(), 13u);
    EXPECT_EQ(written.ihdr[8], 8) << "bit depth";
    EXPECT_EQ(written.ihdr[9], l.colorType);
    EXPECT_EQ(written.plte, l.palette);
    EXPECT_FALSE(written.trns);
    EXPECT_TRUE(l.transparency.empty());
  }
}

// ------------------------------------------------------- the census

TEST(PngReduce, CensusCountsIndicesBeyondThePaletteAsTheWriterDid) {
  for (const Fixture &f : fixtures()) {
    const Picture p = f.make();
    if (p.image.colorModel != CM_INDEXED) continue;
    SCOPED_TRACE(f.name);
    const ColourCensus census = censusOf(p, topDown(p));
    const int entries = p.image.paletteEntries();
    const auto beyond =
        std::count_if(p.image.pixels.begin(), p.image.pixels.end(),
                      [entries](std::uint8_t v) { return v >= entries; });
    EXPECT_EQ(census.beyondPalette(), std::uint64_t(beyond));
    const int top =
        *std::max_element(p.image.pixels.begin(), p.image.pixels.end());
    EXPECT_EQ(census.highestIndex(), top);
    for (int v = 0; v < 256; ++v)
      EXPECT_EQ(census.indexUsed(v),
                std::count(p.image.pixels.begin(), p.image.pixels.end(), v) > 0)
          << v;
  }
}

// A first pass may stop where the census says it is settled: the layout
// and the figures beyond the palette are those of every row.
TEST(PngReduce, SettledCensusGivesTheLayoutOfEveryRow) {
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Picture p = f.make();
    const ColourCensus whole = censusOf(p, topDown(p));
    for (bool reduce : {false, true}) {
      ColourCensus part(p.image, !p.alpha.empty());
      for (int y = 0; y < p.image.height && !part.settled(reduce); ++y)
        part.addRow(p.row(y), p.alphaRow(y));
      const PngLayout a = tgaread::choosePngLayout(whole, reduce);
      const PngLayout b = tgaread::choosePngLayout(part, reduce);
      EXPECT_EQ(a.colorType, b.colorType);
      EXPECT_EQ(a.palette, b.palette);
      EXPECT_EQ(a.transparency, b.transparency);
      EXPECT_EQ(whole.beyondPalette(), part.beyondPalette());
    }
  }
}

// Noise: every pixel its own colour, none gray.
Rgba noise(int i, std::uint8_t a = 255) {
  std::uint32_t h = std::uint32_t(i) * 2654435761u;
  h ^= h >> 13;
  return rgbaOf(std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16),
                a);
}

TEST(PngReduce, PhotographSettlesInItsFirstRow) {
  struct Case {
    const char *name;
    bool alpha;          // kept
    std::uint8_t lowest; // the alpha of the first row's last pixel
    bool settles;        // after that row
  };
  const Case cases[] = {
      {"rgb", false, 255, true},
      {"rgba_translucent", true, 7, true},
      // An alpha of 255 so far may yet be dropped, or not.
      {"rgba_opaque_so_far", true, 255, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 400;
    const Picture p = rgb(
        w, 3, [&](int i) { return noise(i, i == w - 1 ? c.lowest : 255); },
        c.alpha);
    ColourCensus census(p.image, c.alpha);
    EXPECT_EQ(census.settled(false), true) << "nothing to learn unreduced";
    census.addRow(p.row(0), p.alphaRow(0));
    EXPECT_EQ(census.settled(), c.settles);
    EXPECT_TRUE(census.manyColours());
    EXPECT_FALSE(census.grayValued());
  }
  // Gray-valued noise may still meet a colour: not settled.
  const Picture grayNoise = rgb(
      400, 2, [](int i) { return level(noise(i) & 0xFF, noise(i) >> 8); },
      true);
  ColourCensus census(grayNoise.image, true);
  census.addRow(grayNoise.row(0), grayNoise.alphaRow(0));
  EXPECT_TRUE(census.manyColours());
  EXPECT_FALSE(census.settled());
}

// Gray levels are written as gray whichever are used: a first pass over
// a gray picture need not read past its first row, where a picture of
// palette indices is counted until every index has been seen.
TEST(PngReduce, GrayLevelsSettleBeforeAnyRow) {
  const Picture levels = gray(300, 2, [](int i) { return i % 7; });
  EXPECT_TRUE(ColourCensus(levels.image, false).settled());
  std::vector<Rgba> palette;
  for (int v = 0; v < 256; ++v)
    palette.push_back(distinct(v));
  const Picture indices = indexed(300, 2, palette, [](int i) { return i % 7; });
  ColourCensus census(indices.image, false);
  census.addRow(indices.row(0), nullptr);
  EXPECT_FALSE(census.settled());
}

// ------------------------------------------------------ the row maker

TEST(PngReduce, RowMakerRefusesARowTheCensusDidNotCount) {
  struct Case {
    const char *name;
    std::function<Picture()> counted;
    std::function<void(Picture *)> change; // the row seen the second time
  };
  const Case cases[] = {
      {"palette_from_rgb",
       [] {
         return rgb(
             16, 3, [](int i) { return distinct(i % 3); }, false);
       },
       [](Picture *p) { p->image.pixels[3] ^= 1; }},
      {"palette_from_rgba_alpha",
       [] {
         return rgb(
             16, 3, [](int i) { return distinct(i % 3); }, true);
       },
       [](Picture *p) { p->alpha[1] = 3; }},
      {"gray_from_rgb",
       [] {
         return rgb(
             300, 2, [](int i) { return level(i % 256); }, false);
       },
       [](Picture *p) { p->image.pixels[4] ^= 1; }},
      {"rgb_opaque_alpha_dropped",
       [] {
         return rgb(
             300, 2, [](int i) { return distinct(i); }, true);
       },
       [](Picture *p) { p->alpha[299] = 254; }},
      {"gray_alpha_from_rgba",
       [] {
         return rgb(
             300, 2, [](int i) { return level(i % 256, std::uint8_t(i)); },
             true);
       },
       [](Picture *p) { p->image.pixels[0] ^= 1; }},
      {"indexed_cut_palette",
       [] { return indexed(5, 2, kFour, [](int i) { return i % 2; }); },
       [](Picture *p) { p->image.pixels[3] = 2; }},
      {"gray_from_gray_palette",
       [] {
         return indexed(5, 2, {level(0), level(9), kFour[1]},
                        [](int i) { return i % 2; });
       },
       [](Picture *p) { p->image.pixels[2] = 2; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = c.counted();
    const PngLayout l = tgaread::choosePngLayout(censusOf(p, topDown(p)), true);
    std::vector<Bytes> rows;
    EXPECT_TRUE(makeRows(p, l, &rows));
    c.change(&p);
    EXPECT_FALSE(makeRows(p, l, &rows));
  }
}

// A layout not made for the picture's rows (another width, or bytes a
// pixel that are not its colour type's) makes none: no row of a size the
// caller does not hold.
TEST(PngReduce, RowMakerRefusesALayoutOfOtherRows) {
  const Picture p = rgb(
      8, 2, [](int i) { return level(i * 9, std::uint8_t(i)); }, true);
  const PngLayout fits =
      tgaread::choosePngLayout(censusOf(p, topDown(p)), true);
  ASSERT_EQ(fits.colorType, tgaread::kPngGrayAlpha);
  const std::function<void(PngLayout *)> changes[] = {
      [](PngLayout *l) { --l->width; }, [](PngLayout *l) { ++l->width; },
      [](PngLayout *l) { l->channels = 1; },
      [](PngLayout *l) { l->colorType = 5; }, // no such colour type
  };
  for (const auto &change : changes) {
    PngLayout l = fits;
    change(&l);
    PngRowMaker maker(p.image, l);
    Bytes row(l.rowBytes() + 64);
    EXPECT_FALSE(maker.make(p.row(0), p.alphaRow(0), row.data()));
  }
}

// ---------------------------------------------------------- the corpus

// Every accepted file of the shared corpus with pixels, its alpha kept
// where it stores one: lossless with and without reduction.
TEST(PngReduce, CorpusFilesAreLossless) {
  const tgarig::CorpusPlace place = tgarig::findCorpus();
  ASSERT_TRUE(place.error.empty()) << place.error;
  if (place.dir.empty()) GTEST_SKIP() << place.absent;
  int files = 0;
  for (const tgarig::CorpusListing &l : tgarig::corpusListing(place.dir)) {
    if (!l.accepted()) continue;
    const std::string &name = l.file;
    SCOPED_TRACE(name);
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(tgahost::readFile(place.dir + "/" + name, &bytes, &error))
        << error;
    const bool alpha = tgahost::storesAlpha(tgahost::parseHeader(bytes.data()));
    tgarig::AlphaDecode d = tgarig::decodeAlpha(bytes);
    ASSERT_TRUE(d.result.ok()) << d.result.error;
    Picture p{std::move(d.result.image), {}};
    if (p.image.width == 0 || p.image.height == 0) continue;
    if (alpha && p.image.bitsPerPixel == 24) p.alpha = std::move(d.alpha);
    const ColourCensus census = censusOf(p, topDown(p));
    for (bool reduce : {false, true})
      expectLossless(p, tgaread::choosePngLayout(census, reduce));
    ++files;
  }
  EXPECT_GT(files, 0) << "no accepted file in the manifest";
}

} // namespace
