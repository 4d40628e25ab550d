// Judging the 18-byte header: which files a source opens and with which
// colour model and palettes, which it refuses, and what a refusal leaves
// in the SrcInfo; colormaps of every length; what the SDK's explainer can
// say of a header when the file's size is not known.
#include "harness.h"
#include "tga_explain.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace tgarig;

namespace {

constexpr int REJECT = 0;

struct HeaderCase {
  const char *name;
  int imageType, pixelDepth;
  int colormapType, colormapLength, entrySize;
  int firstEntry, descriptor;
  int width, height;
  int expect; // REJECT, or the colour model
};

// Colormap of 16 entries, 24 bits: "map16"; none: 0, 0, 0.
const HeaderCase kCases[] = {
    // The accepted types at every depth they take.
    {"type 1", 1, 8, 1, 16, 24, 0, 0, 5, 3, CM_INDEXED},
    {"type 9", 9, 8, 1, 16, 24, 0, 0, 5, 3, CM_INDEXED},
    {"type 2 depth 15", 2, 15, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 2 depth 16", 2, 16, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 2 depth 24", 2, 24, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 2 depth 32", 2, 32, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 10 depth 15", 10, 15, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 10 depth 16", 10, 16, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 10 depth 24", 10, 24, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 10 depth 32", 10, 32, 0, 0, 0, 0, 0, 5, 3, CM_RGB},
    {"type 3", 3, 8, 0, 0, 0, 0, 0, 5, 3, CM_GRAY},
    {"type 11", 11, 8, 0, 0, 0, 0, 0, 5, 3, CM_GRAY},
    // Undefined types.
    {"type 0", 0, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 0 depth 8", 0, 8, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 4", 4, 8, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 5", 5, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 6", 6, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 7", 7, 8, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 8", 8, 8, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 8 depth 24", 8, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 12", 12, 8, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 13", 13, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 16", 16, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 17", 17, 8, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 32", 32, 8, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 255", 255, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    // Colormap type: 0 and 1 only; the colormap follows its length.
    {"colormap type 2", 2, 24, 2, 0, 0, 0, 0, 5, 3, REJECT},
    {"colormap type 2, type 1", 1, 8, 2, 16, 24, 0, 0, 5, 3, REJECT},
    {"colormap type 255", 3, 8, 255, 0, 0, 0, 0, 5, 3, REJECT},
    {"colormap type 1, length 0, type 2", 2, 24, 1, 0, 24, 0, 0, 5, 3, CM_RGB},
    {"colormap type 1, length 0, type 3", 3, 8, 1, 0, 24, 0, 0, 5, 3, CM_GRAY},
    {"colormap type 0 with a colormap, type 1", 1, 8, 0, 16, 24, 0, 0, 5, 3,
     CM_INDEXED},
    {"colormap type 0 with a colormap, type 3", 3, 8, 0, 16, 24, 0, 0, 5, 3,
     CM_INDEXED},
    {"colormap type 0 with a colormap, type 2", 2, 24, 0, 16, 24, 0, 0, 5, 3,
     CM_RGB},
    // Entry size: 24 bits whenever there is a colormap; else never read.
    {"entry size 15", 1, 8, 1, 16, 15, 0, 0, 5, 3, REJECT},
    {"entry size 16", 1, 8, 1, 16, 16, 0, 0, 5, 3, REJECT},
    {"entry size 32", 1, 8, 1, 16, 32, 0, 0, 5, 3, REJECT},
    {"entry size 0", 1, 8, 1, 16, 0, 0, 0, 5, 3, REJECT},
    {"entry size 32, type 2", 2, 24, 1, 16, 32, 0, 0, 5, 3, REJECT},
    {"entry size 32, length 0", 2, 24, 0, 0, 32, 0, 0, 5, 3, CM_RGB},
    {"entry size 15, length 0, gray", 3, 8, 1, 0, 15, 0, 0, 5, 3, CM_GRAY},
    // Depths outside the table.
    {"depth 0", 2, 0, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 1", 3, 1, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 4", 1, 4, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"depth 7", 3, 7, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 9", 3, 9, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 17", 2, 17, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 31", 2, 31, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 33", 2, 33, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"depth 255", 2, 255, 0, 0, 0, 0, 0, 5, 3, REJECT},
    // Type and depth that do not go together.
    {"type 1 without a colormap", 1, 8, 1, 0, 24, 0, 0, 5, 3, REJECT},
    {"type 9 without a colormap", 9, 8, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 1 at depth 16", 1, 16, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 1 at depth 15", 1, 15, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 1 at depth 24", 1, 24, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 9 at depth 32", 9, 32, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 3 at depth 16", 3, 16, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 3 at depth 24", 3, 24, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 11 at depth 16", 11, 16, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 2 at depth 8", 2, 8, 0, 0, 0, 0, 0, 5, 3, REJECT},
    {"type 2 at depth 8 with a colormap", 2, 8, 1, 16, 24, 0, 0, 5, 3, REJECT},
    {"type 10 at depth 8", 10, 8, 0, 0, 0, 0, 0, 5, 3, REJECT},
    // A colormap beside true-colour or gray pixels.
    {"type 2 with a colormap", 2, 24, 1, 16, 24, 0, 0, 5, 3, CM_RGB},
    {"type 10 with a colormap", 10, 16, 1, 16, 24, 0, 0, 5, 3, CM_RGB},
    {"type 3 with a colormap", 3, 8, 1, 16, 24, 0, 0, 5, 3, CM_INDEXED},
    {"type 11 with a colormap", 11, 8, 1, 16, 24, 0, 0, 5, 3, CM_INDEXED},
    // The first entry changes nothing: value v names entry v.
    {"first entry 5", 1, 8, 1, 16, 24, 5, 0, 5, 3, CM_INDEXED},
    {"first entry 65535", 9, 8, 1, 16, 24, 65535, 0, 5, 3, CM_INDEXED},
    // Descriptor: bit 5 orders the rows; the other bits change nothing.
    {"top-down", 2, 24, 0, 0, 0, 0, 0x20, 5, 3, CM_RGB},
    {"right-to-left bit", 2, 24, 0, 0, 0, 0, 0x10, 5, 3, CM_RGB},
    {"interleave bits", 10, 24, 0, 0, 0, 0, 0xC0, 5, 3, CM_RGB},
    {"alpha bits", 2, 32, 0, 0, 0, 0, 0x0F, 5, 3, CM_RGB},
    {"every descriptor bit", 3, 8, 0, 0, 0, 0, 0xFF, 5, 3, CM_GRAY},
    // No size is refused.
    {"width 0", 2, 24, 0, 0, 0, 0, 0, 0, 3, CM_RGB},
    {"height 0", 3, 8, 0, 0, 0, 0, 0, 5, 0, CM_GRAY},
    {"width and height 0", 1, 8, 1, 16, 24, 0, 0, 0, 0, CM_INDEXED},
    {"run-length width 0", 10, 32, 0, 0, 0, 0, 0, 0, 3, CM_RGB},
    {"run-length height 0", 9, 8, 1, 16, 24, 0, 0, 5, 0, CM_INDEXED},
};

TgaFile fileOf(const HeaderCase &c, std::uint64_t seed) {
  TgaFile f = header(c.imageType, c.pixelDepth, c.width, c.height);
  f.colormapType = static_cast<std::uint8_t>(c.colormapType);
  f.colormapLength = static_cast<std::uint16_t>(c.colormapLength);
  f.colormapEntrySize = static_cast<std::uint8_t>(c.entrySize);
  f.firstEntry = static_cast<std::uint16_t>(c.firstEntry);
  f.descriptor = static_cast<std::uint8_t>(c.descriptor);
  f.colormap = randomColormap(c.colormapLength, seed);
  // Enough bytes for every depth, raw or packed; indices stay in the map.
  Rng rng(seed * 31 + 7);
  const int pixels = c.width * c.height;
  const int bytes = 4 * pixels;
  const bool rle = c.imageType > 8;
  for (int i = 0; i < bytes; ++i) {
    std::uint8_t b = rng.byte();
    if (c.colormapLength) b = static_cast<std::uint8_t>(b % c.colormapLength);
    f.pixels.push_back(b);
  }
  if (rle) {
    // Literal packets of one pixel each: header 0, then the pixel.
    const int size = bytesPerPixel(c.pixelDepth > 32 ? 32 : c.pixelDepth);
    Bytes packed;
    for (int i = 0; i < pixels; ++i) {
      packed.push_back(0x00);
      for (int k = 0; k < size; ++k)
        packed.push_back(f.pixels[static_cast<std::size_t>(i * size + k)]);
    }
    f.pixels = packed;
  }
  return f;
}

// The colour model the depth table gives, written while the header is
// judged: 0 when the depth is not in it.
int depthModel(int pixelDepth, int colormapLength) {
  switch (pixelDepth) {
  case 8:
    return colormapLength ? CM_INDEXED : CM_GRAY;
  case 15:
  case 16:
  case 24:
  case 32:
    return CM_RGB;
  default:
    return 0;
  }
}

// The bytes of `info` that differ from `before`, except colorModel.
bool onlyColorModelChanged(const SrcInfo &before, const SrcInfo &info) {
  SrcInfo copy;
  std::memcpy(&copy, &info, sizeof copy);
  copy.colorModel = before.colorModel;
  return std::memcmp(&copy, &before, sizeof copy) == 0;
}

// Starts a source on `file`: when the model accepts it, checks the colour
// model, both palettes and the picture against the model.
void expectOpensLikeTheModel(const Bytes &file, int expect,
                             HostOptions options = {}) {
  const ModelImage m = modelDecode(file);
  ASSERT_EQ(m.accepted, expect != REJECT) << "the model disagrees";
  TestHost host(file, options);
  SrcHeader *src = host.start();
  if (expect == REJECT) {
    EXPECT_EQ(src, nullptr);
    host.expectAllReleased();
    return;
  }
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(host.info.colorModel, expect);
  EXPECT_EQ(m.colorModel, expect);

  // The source palette: made for a colormap (and read whole) or a gray
  // ramp, never otherwise; the priming seek lands on the pixel data.
  int made = 0, madeEntries = -1;
  long long primedAt = -1;
  for (const HostCall &c : host.calls) {
    if (c.op == Op::CreatePalette) {
      ++made;
      madeEntries = static_cast<int>(c.a);
    }
    if (c.op == Op::Seek && c.b == SRC_SEEK_SET) primedAt = c.a;
  }
  EXPECT_EQ(made, m.sourcePalette.empty() ? 0 : 1);
  if (made) {
    EXPECT_EQ(madeEntries, static_cast<int>(m.sourcePalette.size() / 3));
  }
  EXPECT_EQ(primedAt, m.dataOffset);

  ImageObject *o = host.getObject();
  ASSERT_NE(o, nullptr);
  const ImageDesc &d = o->desc;
  EXPECT_EQ(d.colorModel, expect);
  EXPECT_EQ(d.topDown, m.topDown ? 1 : 0);
  if (expect == CM_RGB) {
    EXPECT_EQ(d.palette, nullptr);
    EXPECT_EQ(host.count(Op::CreatePaletteFrom), 0);
  } else {
    ASSERT_NE(d.palette, nullptr);
    EXPECT_TRUE(paletteColors(d.palette) == m.imagePalette);
  }
  EXPECT_TRUE(readPicture(&o->desc) == m.pixels);
  host.shutDown();
  for (ImageObject *obj : std::vector<ImageObject *>(host.objects))
    host.dispose(obj);
  host.expectAllReleased();
}

} // namespace

TEST(Header, AcceptedAndRejected) {
  for (const HeaderCase &c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = writeTga(fileOf(c, 11));
    expectOpensLikeTheModel(file, c.expect);

    if (c.expect != REJECT) continue;
    // A refusal before the depth has been looked up leaves the SrcInfo as
    // the host filled it; one by the type rules may have set colorModel,
    // to what the depth table gives.
    TestHost host(file);
    EXPECT_EQ(host.start(), nullptr);
    const bool typeRule = c.colormapType <= 1 &&
                          (c.colormapLength == 0 || c.entrySize == 24) &&
                          depthModel(c.pixelDepth, c.colormapLength) != 0;
    if (typeRule) {
      EXPECT_TRUE(onlyColorModelChanged(host.infoBefore, host.info));
      if (host.info.colorModel != host.infoBefore.colorModel) {
        EXPECT_EQ(host.info.colorModel,
                  depthModel(c.pixelDepth, c.colormapLength));
      }
    } else {
      EXPECT_EQ(std::memcmp(&host.info, &host.infoBefore, sizeof host.info), 0);
    }
    // Nothing is made or read for a refused header.
    EXPECT_EQ(host.count(Op::CreatePalette), 0);
    EXPECT_EQ(host.count(Op::Read), 1);
    host.expectAllReleased();
  }
}

TEST(Header, IdFieldIsSkipped) {
  for (int idLength : {1, 17, 255}) {
    SCOPED_TRACE(idLength);
    Generated g = generate(Picture{1, 8, 7, 4, 12});
    g.file.id.assign(static_cast<std::size_t>(idLength), 0xFF);
    expectOpensLikeTheModel(writeTga(g.file), CM_INDEXED);
  }
}

TEST(Header, RunLengthWidthZeroAsksForAnEmptyBlock) {
  // No check refuses width 0: the run-length buffer is asked for 0 bytes,
  // and a null answer fails the start like any failed allocation.
  const HeaderCase c = {"", 10, 24, 0, 0, 0, 0, 0, 0, 4, CM_RGB};
  const Bytes file = writeTga(fileOf(c, 3));
  {
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    ASSERT_EQ(host.allocSizes.size(), 2u);
    EXPECT_EQ(host.allocSizes[1], 0);
  }
  TestHost host(file);
  host.recorder.failNth(Op::Alloc, 2);
  EXPECT_EQ(host.start(), nullptr);
  host.expectAllReleased();
}

TEST(Header, ColormapsOfEveryLengthAreReadWhole) {
  // Longer than the work buffer holds at once (6,997 entries fill 20,991
  // of its 20,992 bytes), up to the 65,535 the header allows: read in
  // pieces, every entry in place.
  struct MapCase {
    int imageType, pixelDepth, length, expect;
  };
  const MapCase cases[] = {
      {1, 8, 1, CM_INDEXED},     {1, 8, 256, CM_INDEXED},
      {1, 8, 6997, CM_INDEXED},  {1, 8, 6998, CM_INDEXED},
      {9, 8, 7000, CM_INDEXED},  {1, 8, 13994, CM_INDEXED},
      {1, 8, 13995, CM_INDEXED}, {1, 8, 65535, CM_INDEXED},
      {3, 8, 65535, CM_INDEXED}, {2, 24, 65535, CM_RGB},
      {10, 16, 30000, CM_RGB},
  };
  for (const MapCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.imageType) + " with " +
                 std::to_string(c.length) + " entries");
    const HeaderCase hc = {"", c.imageType, c.pixelDepth, 1, c.length, 24, 0, 0,
                           9,  4,           c.expect};
    const Bytes file =
        writeTga(fileOf(hc, static_cast<std::uint64_t>(c.length)));
    expectOpensLikeTheModel(file, c.expect);

    // Whole reads of at most the buffer's size, together the colormap.
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    long long mapBytes = 0;
    bool afterHeader = false;
    for (const HostCall &c2 : host.calls) {
      if (c2.op == Op::Tell) break;
      if (c2.op != Op::Read) continue;
      if (!afterHeader) {
        afterHeader = true; // the header read
        continue;
      }
      EXPECT_LE(c2.a, 20992);
      EXPECT_EQ(c2.result, c2.a);
      mapBytes += c2.a;
    }
    EXPECT_EQ(mapBytes, 3LL * c.length);
  }
}

TEST(Header, ColormapCutShortFails) {
  // At the end of the stream, or a read that stops early (taken as the
  // end): in the first piece, in a later one, by one byte.
  struct Short {
    int length;
    long cut;    // bytes cut off the colormap's end (with nothing after it)
    int maxRead; // > 0: no read returns more than this
  };
  const Short cases[] = {
      {16, 1, 0},        {6997, 1, 0},      {6998, 1, 0},     {65535, 1, 0},
      {65535, 30000, 0}, {65535, 0, 20000}, {7000, 0, 20990},
  };
  for (const Short &s : cases) {
    SCOPED_TRACE(std::to_string(s.length) + " entries, cut " +
                 std::to_string(s.cut) + ", reads of at most " +
                 std::to_string(s.maxRead));
    const HeaderCase hc = {"", 1, 8, 1, s.length, 24, 0, 0, 9, 4, CM_INDEXED};
    TgaFile f = fileOf(hc, 5);
    if (s.cut) {
      f.pixels.clear();
      f.colormap.resize(f.colormap.size() - static_cast<std::size_t>(s.cut));
    }
    HostOptions options;
    options.maxRead = s.maxRead;
    TestHost host(writeTga(f), options);
    EXPECT_EQ(host.start(), nullptr);
    host.expectAllReleased();
    EXPECT_EQ(host.count(Op::FreePalette), 1);
  }
}

// Without the file's size (-1, or any negative size: a pipe still being
// read) the explainer leaves out the rules that compare the header with
// the end of the file: a file cut inside its ID field or colormap passes,
// or is refused by the next rule its header breaks. Every other rule is
// judged as with the size, in the same words.
TEST(Explain, FileSizeNotKnown) {
  const Bytes whole = mappedWithIdAndColormap();
  ASSERT_EQ(modelDecode(whole).dataOffset, 71);
  struct Case {
    const char *name;
    int at, value;    // a header byte changed (at -1: none)
    std::size_t size; // the file's size: its first bytes kept
    int sized, unknown;
  };
  const std::size_t all = whole.size();
  const Case cases[] = {
      {"whole", -1, 0, all, TGA_ACCEPTED, TGA_ACCEPTED},
      {"cut in the ID", -1, 0, 20, TGA_REFUSED_ID_PAST_END, TGA_ACCEPTED},
      {"cut in the colormap", -1, 0, 40, TGA_REFUSED_COLORMAP_PAST_END,
       TGA_ACCEPTED},
      {"cut in the ID, colormap type 2", 1, 2, 20, TGA_REFUSED_ID_PAST_END,
       TGA_REFUSED_COLORMAP_TYPE},
      {"cut in the colormap, image type 5", 2, 5, 40, TGA_REFUSED_IMAGE_TYPE,
       TGA_REFUSED_IMAGE_TYPE},
      {"entry size 16", 7, 16, all, TGA_REFUSED_ENTRY_SIZE,
       TGA_REFUSED_ENTRY_SIZE},
      {"depth 31", 16, 31, all, TGA_REFUSED_PIXEL_DEPTH,
       TGA_REFUSED_PIXEL_DEPTH},
      {"depth 16", 16, 16, all, TGA_REFUSED_TYPE_AND_DEPTH,
       TGA_REFUSED_TYPE_AND_DEPTH},
      {"colormap length 0", 5, 0, all, TGA_REFUSED_NO_COLORMAP,
       TGA_REFUSED_NO_COLORMAP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(whole.begin(), whole.begin() + static_cast<long>(c.size));
    if (c.at >= 0) b[static_cast<std::size_t>(c.at)] = c.value;
    char sizedReason[256], reason[256];
    EXPECT_EQ(tgaExplain(b.data(), static_cast<long long>(b.size()),
                         sizedReason, sizeof sizedReason),
              c.sized);
    EXPECT_EQ(sizedReason[0] == '\0', c.sized == TGA_ACCEPTED) << sizedReason;
    for (long long unknown : {-1LL, LLONG_MIN}) {
      EXPECT_EQ(tgaExplain(b.data(), unknown, reason, sizeof reason), c.unknown)
          << unknown;
      EXPECT_EQ(reason[0] == '\0', c.unknown == TGA_ACCEPTED) << reason;
      if (c.unknown == c.sized) {
        EXPECT_STREQ(reason, sizedReason);
      }
    }
  }
  // No header at all is too short to judge, whatever the size says; below
  // 18 bytes the header is not read.
  char reason[256];
  for (long long size : {-1LL, 0LL, 17LL, 18LL, 100LL}) {
    EXPECT_EQ(tgaExplain(nullptr, size, reason, sizeof reason),
              TGA_REFUSED_SHORT_FILE)
        << size;
    EXPECT_NE(reason[0], '\0');
  }
}
