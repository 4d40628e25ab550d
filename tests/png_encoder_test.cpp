// tgaread's streaming PNG encoder: every colour type, sizes of one pixel
// to several slices, rows in any order on any number of threads give the
// one same file, which libpng decodes to the rows given; failing writes,
// abandoned streams and rows out of place stop it cleanly.
#include "png_filter.h"
#include "png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using tgaread::PngLayout;
using tgaread::PngRowOrder;
using tgaread::PngSettings;
using tgaread::PngStream;
using tgaread::PngWorkspace;
using Bytes = std::vector<std::uint8_t>;

// A picture in a PNG layout: its rows, top first, rowBytes() each.
struct Picture {
  PngLayout layout;
  Bytes rows;

  const std::uint8_t *row(int y) const {
    return rows.data() + static_cast<std::size_t>(y) * layout.rowBytes();
  }
};

// Bytes a pixel of each colour type.
int channelsOf(std::uint8_t colorType) {
  switch (colorType) {
  case tgaread::kPngRgb:
    return 3;
  case tgaread::kPngGrayAlpha:
    return 2;
  case tgaread::kPngRgba:
    return 4;
  default:
    return 1;
  }
}

// Columns of noise down the left half, which rows repeat a step brighter
// each, and a smooth gradient on the right, with sparse noise: filters
// that look at the row above win, and the rows compress. Palette indices
// below `entries`.
Picture makePicture(std::uint8_t colorType, int width, int height,
                    bool transparency, unsigned seed = 1) {
  Picture p;
  p.layout.colorType = colorType;
  p.layout.channels = channelsOf(colorType);
  p.layout.width = static_cast<std::uint32_t>(width);
  p.layout.height = static_cast<std::uint32_t>(height);
  std::mt19937 random(seed);
  const int entries = 200;
  if (colorType == tgaread::kPngPalette) {
    for (int i = 0; i < 3 * entries; ++i)
      p.layout.palette.push_back(static_cast<std::uint8_t>(random()));
    if (transparency)
      for (int i = 0; i < entries / 2; ++i)
        p.layout.transparency.push_back(static_cast<std::uint8_t>(random()));
  }
  p.rows.resize(p.layout.rowBytes() * static_cast<std::size_t>(height));
  std::vector<unsigned> base(p.layout.rowBytes());
  for (unsigned &b : base)
    b = random();
  std::size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < p.layout.channels; ++c) {
        const unsigned v =
            (2 * x < width ? base[i % base.size()]
                           : static_cast<unsigned>(x * (c + 1) + 2 * y)) +
            static_cast<unsigned>(y) + (random() % 8 == 0 ? random() % 16 : 0);
        p.rows[i++] = static_cast<std::uint8_t>(
            colorType == tgaread::kPngPalette ? v % entries : v);
      }
  return p;
}

// The order rows are handed in.
// LastFirst: the bottom row, then the rest top down. The bottom slice
// holds a raw slice from the start, so on one thread every raw slice is
// taken when the top slice is done, and the next slice gets the top
// one's raw slice once the caller has compressed it there.
enum class Order { TopDown, BottomUp, Shuffled, LastFirst };

std::vector<int> rowOrder(int height, Order order) {
  std::vector<int> ys(static_cast<std::size_t>(height));
  std::iota(ys.begin(), ys.end(), 0);
  if (order == Order::BottomUp) std::reverse(ys.begin(), ys.end());
  if (order == Order::LastFirst)
    std::rotate(ys.begin(), ys.end() - 1, ys.end());
  if (order == Order::Shuffled)
    std::shuffle(ys.begin(), ys.end(), std::mt19937(7));
  return ys;
}

// Everything written to a temporary file.
Bytes contents(std::FILE *f) {
  Bytes bytes;
  std::fflush(f);
  std::rewind(f);
  std::uint8_t buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

struct Encoded {
  bool ok = false;
  std::string error;
  Bytes file;
};

// The picture through a stream, its rows in `order`; `inPlace`: each row
// made where the stream keeps it (rowSpace), as tgaread's writer does.
Encoded encode(PngWorkspace &workspace, const Picture &p,
               const PngSettings &settings, Order order, bool inPlace = false) {
  Encoded e;
  std::FILE *f = std::tmpfile();
  if (!f) return e;
  {
    PngStream stream(workspace, p.layout, settings,
                     order == Order::BottomUp ? PngRowOrder::BottomUp
                                              : PngRowOrder::TopDown,
                     f);
    for (int y : rowOrder(static_cast<int>(p.layout.height), order)) {
      const std::uint8_t *row = p.row(y);
      if (inPlace) {
        std::uint8_t *place = stream.rowSpace(y);
        if (!place) break;
        std::memcpy(place, row, p.layout.rowBytes());
        row = place;
      }
      if (!stream.putRow(y, row)) break;
    }
    e.ok = stream.ok() && stream.finish();
    e.error = stream.error();
  }
  e.file = contents(f);
  std::fclose(f);
  return e;
}

// What libpng makes of a PNG in memory, untransformed.
struct Decoded {
  bool ok = false;
  std::uint32_t width = 0, height = 0;
  int colorType = -1, bitDepth = 0;
  Bytes rows, palette, transparency;
};

struct MemoryReader {
  const Bytes *file;
  std::size_t at = 0;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto *r = static_cast<MemoryReader *>(png_get_io_ptr(png));
  if (r->file->size() - r->at < n) png_error(png, "the file ends early");
  std::memcpy(out, r->file->data() + r->at, n);
  r->at += n;
}

void decode(const Bytes &file, Decoded *d) {
  MemoryReader reader{&file};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    d->ok = false;
    return;
  }
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  d->width = png_get_image_width(png, info);
  d->height = png_get_image_height(png, info);
  d->colorType = png_get_color_type(png, info);
  d->bitDepth = png_get_bit_depth(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  for (std::uint32_t y = 0; y < d->height; ++y)
    d->rows.insert(d->rows.end(), rows[y], rows[y] + rowBytes);
  png_colorp plte = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &plte, &entries) & PNG_INFO_PLTE)
    for (int i = 0; i < entries; ++i)
      d->palette.insert(d->palette.end(),
                        {plte[i].red, plte[i].green, plte[i].blue});
  png_bytep alpha = nullptr;
  int alphas = 0;
  if (png_get_tRNS(png, info, &alpha, &alphas, nullptr) & PNG_INFO_tRNS)
    d->transparency.assign(alpha, alpha + alphas);
  png_destroy_read_struct(&png, &info, nullptr);
  d->ok = true;
}

// The zlib stream of a PNG's IDAT chunks, inflated: the filtered rows.
Bytes filteredRows(const Bytes &file, std::size_t size) {
  Bytes zlibStream;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = std::size_t(file[at]) << 24 |
                               std::size_t(file[at + 1]) << 16 |
                               std::size_t(file[at + 2]) << 8 | file[at + 3];
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
      zlibStream.insert(zlibStream.end(), file.begin() + long(at + 8),
                        file.begin() + long(at + 8 + length));
    at += 12 + length;
  }
  Bytes rows(size + 1); // one more: a stream longer than the rows fails
  uLongf made = static_cast<uLongf>(rows.size());
  if (uncompress(rows.data(), &made, zlibStream.data(),
                 static_cast<uLong>(zlibStream.size())) != Z_OK)
    return {};
  rows.resize(made);
  return rows;
}

// Every row filtered against the one above it (zeros above the top), as
// an unsliced picture's would be.
Bytes filteredUnsliced(const Picture &p) {
  const std::size_t n = p.layout.rowBytes();
  const Bytes zeros(n, 0);
  Bytes out;
  Bytes row(n + 1);
  for (int y = 0; y < static_cast<int>(p.layout.height); ++y) {
    tgaread::filterPngRow(
        p.row(y), y ? p.row(y - 1) : zeros.data(), n, p.layout.channels,
        p.layout.colorType != tgaread::kPngPalette, row.data());
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// The same picture as the decoded picture writePng takes, where there is
// one: gray, colour-mapped without tRNS, RGB, and RGB with alpha apart.
bool asImage(const Picture &p, tgahost::Image *image, Bytes *alpha) {
  const PngLayout &l = p.layout;
  image->width = static_cast<int>(l.width);
  image->height = static_cast<int>(l.height);
  switch (l.colorType) {
  case tgaread::kPngGray:
    image->colorModel = CM_GRAY;
    image->bitsPerPixel = 8;
    image->pixels = p.rows;
    break;
  case tgaread::kPngPalette:
    if (!l.transparency.empty()) return false;
    image->colorModel = CM_INDEXED;
    image->bitsPerPixel = 8;
    image->pixels = p.rows;
    image->palette = l.palette;
    break;
  case tgaread::kPngRgb:
    image->colorModel = CM_RGB;
    image->bitsPerPixel = 24;
    image->pixels = p.rows;
    break;
  case tgaread::kPngRgba:
    image->colorModel = CM_RGB;
    image->bitsPerPixel = 24;
    for (std::size_t i = 0; i < p.rows.size(); i += 4) {
      image->pixels.insert(image->pixels.end(), p.rows.begin() + long(i),
                           p.rows.begin() + long(i) + 3);
      alpha->push_back(p.rows[i + 3]);
    }
    break;
  default:
    return false;
  }
  image->bytesPerRow = image->width * image->bitsPerPixel / 8;
  return true;
}

struct Case {
  const char *name;
  std::uint8_t colorType;
  int width;
  // Height in slices and rows beyond: slices x pngSliceRows + rows.
  int slices, rows;
  bool transparency;
  int level;
};

// Sizes of one pixel, a few rows, one full slice, and three slices whose
// last holds one row (bottom-up, the first row handed in is a slice of
// its own) or a part.
const Case kCases[] = {
    {"gray_1x1", tgaread::kPngGray, 1, 0, 1, false, 5},
    {"gray_slices", tgaread::kPngGray, 3001, 2, 1, false, 1},
    {"rgb_1x1", tgaread::kPngRgb, 1, 0, 1, false, 12},
    {"rgb_small", tgaread::kPngRgb, 13, 0, 7, false, 0},
    {"rgb_one_slice", tgaread::kPngRgb, 1000, 1, 0, false, 1},
    {"rgb_slices", tgaread::kPngRgb, 1000, 2, 517, false, 1},
    {"palette_small", tgaread::kPngPalette, 9, 0, 4, false, 5},
    {"palette_slices", tgaread::kPngPalette, 3000, 2, 1, false, 1},
    {"palette_trns", tgaread::kPngPalette, 11, 0, 5, true, 5},
    {"palette_trns_slices", tgaread::kPngPalette, 3000, 2, 9, true, 1},
    {"gray_alpha_small", tgaread::kPngGrayAlpha, 6, 0, 6, false, 5},
    {"gray_alpha_slices", tgaread::kPngGrayAlpha, 1500, 2, 1, false, 1},
    {"rgba_small", tgaread::kPngRgba, 5, 0, 3, false, 5},
    {"rgba_slices", tgaread::kPngRgba, 750, 3, 100, false, 1},
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

Picture casePicture(const Case &c) {
  PngLayout probe;
  probe.width = static_cast<std::uint32_t>(c.width);
  probe.channels = channelsOf(c.colorType);
  probe.height = 1u << 30; // rows per slice, not capped by the height
  const int height = c.slices * tgaread::pngSliceRows(probe) + c.rows;
  return makePicture(c.colorType, c.width, height, c.transparency);
}

class PngEncoder : public ::testing::TestWithParam<Case> {};

// The file decodes to the rows, palette and tRNS given; writePng writes the
// same bytes for the same decoded picture; every order of rows on 1, 2 or
// 4 threads, through a workspace that served other pictures before, gives
// those bytes again.
TEST_P(PngEncoder, AnyOrderAndThreadsGiveTheOneFile) {
  const Case &c = GetParam();
  const Picture p = casePicture(c);
  PngSettings settings;
  settings.level = c.level;
  // A workspace that served a picture of another layout and size first,
  // on threads, bottom-up.
  PngWorkspace shared;
  PngSettings warm;
  warm.threads = 4;
  ASSERT_TRUE(encode(shared,
                     casePicture({"", tgaread::kPngRgba, 700, 1, 3, false, 1}),
                     warm, Order::BottomUp)
                  .ok);
  const Encoded reference = encode(shared, p, settings, Order::TopDown);
  ASSERT_TRUE(reference.ok) << reference.error;

  Decoded d;
  decode(reference.file, &d);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, p.layout.width);
  EXPECT_EQ(d.height, p.layout.height);
  EXPECT_EQ(d.colorType, c.colorType);
  EXPECT_EQ(d.bitDepth, 8);
  EXPECT_TRUE(d.rows == p.rows);
  EXPECT_EQ(d.palette, p.layout.palette);
  EXPECT_EQ(d.transparency, p.layout.transparency);
  // Slices are compressed apart but filtered as one picture.
  const Bytes unsliced = filteredUnsliced(p);
  EXPECT_TRUE(filteredRows(reference.file, unsliced.size()) == unsliced);

  tgahost::Image image;
  Bytes alpha;
  if (asImage(p, &image, &alpha)) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string error;
    EXPECT_TRUE(tgaread::writePng(image, alpha.empty() ? nullptr : alpha.data(),
                                  settings, f, &error))
        << error;
    EXPECT_TRUE(contents(f) == reference.file);
    std::fclose(f);
  }

  for (int threads : {1, 2, 4})
    for (Order order :
         {Order::TopDown, Order::BottomUp, Order::Shuffled, Order::LastFirst})
      for (bool inPlace : {false, true}) {
        settings.threads = threads;
        const Encoded e = encode(shared, p, settings, order, inPlace);
        EXPECT_TRUE(e.ok) << e.error;
        EXPECT_TRUE(e.file == reference.file)
            << threads << " threads, order " << static_cast<int>(order)
            << (inPlace ? ", made in place" : "");
      }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngEncoder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// A write that fails (a full disk) stops the stream, on any number of
// threads and in either order, with the system's reason; the rows handed
// in after it are refused at once.
TEST(PngEncoderFailure, FullDiskStopsTheStream) {
  struct Run {
    int threads;
    Order order;
    bool large;
  };
  const Run runs[] = {{1, Order::TopDown, false},
                      {1, Order::TopDown, true},
                      {4, Order::TopDown, true},
                      {4, Order::BottomUp, true},
                      {2, Order::Shuffled, true}};
  const Picture small = makePicture(tgaread::kPngRgb, 4, 4, false);
  const Picture large = casePicture(kCases[5]);
  PngWorkspace workspace;
  for (const Run &r : runs) {
    SCOPED_TRACE(std::to_string(r.threads) + " threads, large " +
                 std::to_string(r.large));
    std::FILE *full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    const Picture &p = r.large ? large : small;
    PngSettings settings;
    settings.level = 1;
    settings.threads = r.threads;
    {
      PngStream stream(workspace, p.layout, settings,
                       r.order == Order::BottomUp ? PngRowOrder::BottomUp
                                                  : PngRowOrder::TopDown,
                       full);
      bool refused = false;
      for (int y : rowOrder(static_cast<int>(p.layout.height), r.order))
        if (!stream.putRow(y, p.row(y))) {
          refused = true;
          EXPECT_FALSE(stream.putRow(y, p.row(y)));
          break;
        }
      EXPECT_EQ(refused, !stream.ok());
      EXPECT_FALSE(stream.finish());
      EXPECT_FALSE(stream.ok());
      EXPECT_NE(stream.error().find(std::strerror(ENOSPC)), std::string::npos)
          << stream.error();
    }
    std::fclose(full);
  }
}

// A stream given up half-way, with slices queued, compressing and held,
// stops its threads and frees its slices; the workspace then serves a
// whole picture as well as a fresh one.
TEST(PngEncoderFailure, AbandonedStreamLeavesTheWorkspaceSound) {
  const Picture p = casePicture(kCases[13]);
  PngSettings settings;
  settings.level = 1;
  PngWorkspace fresh;
  const Encoded reference = encode(fresh, p, settings, Order::TopDown);
  ASSERT_TRUE(reference.ok) << reference.error;
  PngWorkspace workspace;
  for (int threads : {1, 4})
    for (Order order : {Order::TopDown, Order::BottomUp, Order::Shuffled}) {
      settings.threads = threads;
      std::FILE *f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      {
        PngStream stream(workspace, p.layout, settings,
                         order == Order::BottomUp ? PngRowOrder::BottomUp
                                                  : PngRowOrder::TopDown,
                         f);
        const std::vector<int> ys =
            rowOrder(static_cast<int>(p.layout.height), order);
        for (std::size_t i = 0; i < ys.size() * 3 / 4; ++i)
          ASSERT_TRUE(stream.putRow(ys[i], p.row(ys[i])));
      }
      std::fclose(f);
      const Encoded e = encode(workspace, p, settings, order);
      EXPECT_TRUE(e.ok) << e.error;
      EXPECT_TRUE(e.file == reference.file);
    }
}

// Rows out of place, or a layout no PNG has, fail the stream with a
// reason and nothing more written.
TEST(PngEncoderFailure, RowsOutOfPlaceFailTheStream) {
  const Picture p = makePicture(tgaread::kPngGray, 8, 5, false);
  struct Misuse {
    const char *name;
    std::vector<int> rows; // handed in; then finish()
  };
  const Misuse misuses[] = {
      {"row given twice", {0, 1, 1}},
      {"row given twice in place of another", {0, 1, 2, 3, 3}},
      {"row below the picture", {0, 5}},
      {"row above the picture", {-1}},
      {"rows missing", {0, 1, 3, 4}},
  };
  PngWorkspace workspace;
  for (const Misuse &m : misuses) {
    SCOPED_TRACE(m.name);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    PngStream stream(workspace, p.layout, PngSettings{}, PngRowOrder::TopDown,
                     f);
    for (int y : m.rows)
      stream.putRow(y, p.rows.data());
    EXPECT_EQ(stream.rowSpace(m.rows.back()), nullptr);
    EXPECT_FALSE(stream.finish());
    EXPECT_FALSE(stream.ok());
    EXPECT_FALSE(stream.error().empty());
    std::fclose(f);
  }
}

TEST(PngEncoderFailure, LayoutsNoPngHasAreRefused) {
  struct Fault {
    const char *name;
    void (*spoil)(PngLayout *);
  };
  const Fault faults[] = {
      {"colour type 5", [](PngLayout *l) { l->colorType = 5; }},
      {"channels not the type's", [](PngLayout *l) { l->channels = 3; }},
      {"no columns", [](PngLayout *l) { l->width = 0; }},
      {"no rows", [](PngLayout *l) { l->height = 0; }},
      {"no palette", [](PngLayout *l) { l->palette.clear(); }},
      {"257 palette entries",
       [](PngLayout *l) { l->palette.assign(3 * 257, 0); }},
      {"a part of a palette entry",
       [](PngLayout *l) { l->palette.pop_back(); }},
      {"tRNS past the palette",
       [](PngLayout *l) {
         l->transparency.assign(l->palette.size() / 3 + 1, 0);
       }},
  };
  PngWorkspace workspace;
  for (const Fault &fault : faults) {
    SCOPED_TRACE(fault.name);
    Picture p = makePicture(tgaread::kPngPalette, 4, 2, false);
    fault.spoil(&p.layout);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      PngStream stream(workspace, p.layout, PngSettings{}, PngRowOrder::TopDown,
                       f);
      EXPECT_FALSE(stream.ok());
      EXPECT_FALSE(stream.error().empty());
      EXPECT_FALSE(stream.putRow(0, p.rows.data()));
      EXPECT_FALSE(stream.finish());
    }
    EXPECT_TRUE(contents(f).empty());
    std::fclose(f);
  }
}

// The memory figure covers what the workspace keeps of a stream on one
// thread or several (it keeps no thread stacks), grows with the threads
// and bottom-up with the held slices, and the threads that fit are found
// from it.
TEST(PngEncoderMemory, FigureCoversWhatIsHeld) {
  const Picture p = casePicture(kCases[13]);
  PngSettings settings;
  settings.level = 1;
  const auto bytes = [&](int threads, PngRowOrder order) {
    PngSettings s = settings;
    s.threads = threads;
    return tgaread::pngStreamBytes(p.layout, s, order);
  };
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    PngWorkspace workspace;
    settings.threads = threads;
    ASSERT_TRUE(encode(workspace, p, settings, Order::TopDown).ok);
    EXPECT_LE(workspace.heldBytes(),
              bytes(threads, PngRowOrder::TopDown) -
                  std::uint64_t(threads - 1) * tgaread::threadStackBytes());
  }
  EXPECT_LT(bytes(1, PngRowOrder::TopDown), bytes(2, PngRowOrder::TopDown));
  EXPECT_LT(bytes(2, PngRowOrder::TopDown), bytes(4, PngRowOrder::TopDown));
  EXPECT_GT(bytes(1, PngRowOrder::BottomUp), bytes(1, PngRowOrder::TopDown));
  // A picture of one slice has nothing to share among threads.
  const Picture one = makePicture(tgaread::kPngRgb, 64, 64, false);
  PngSettings single = settings;
  single.threads = 1;
  settings.threads = 4;
  EXPECT_EQ(tgaread::pngStreamBytes(one.layout, settings, PngRowOrder::TopDown),
            tgaread::pngStreamBytes(one.layout, single, PngRowOrder::TopDown));
  for (int threads : {1, 2, 3, 4})
    EXPECT_EQ(tgaread::pngStreamThreadsWithin(
                  p.layout, settings, PngRowOrder::TopDown,
                  bytes(threads, PngRowOrder::TopDown)),
              threads);
  EXPECT_EQ(tgaread::pngStreamThreadsWithin(p.layout, settings,
                                            PngRowOrder::TopDown, 0),
            1);
}

} // namespace
