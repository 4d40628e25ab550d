// Every accepted image type and pixel depth, raw and run-length, both row
// orders: the delivered picture equals the model's. The one-call decode's
// reason for a refusal.
#include "counting.h"
#include "decode.h"
#include "harness.h"
#include "memcheck.h"
#include "model.h"
#include "plugin.h"
#include "services.h"
#include "stream.h"
#include "tga_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace tgarig;
using tgahost::MemoryStream;

namespace {

struct Case {
  int imageType;
  int pixelDepth;
  int colormapLength;
  int colorModel;
};

const Case kCases[] = {
    {1, 8, 256, CM_INDEXED}, {1, 8, 17, CM_INDEXED}, {3, 8, 0, CM_GRAY},
    {3, 8, 40, CM_INDEXED},  {2, 15, 0, CM_RGB},     {2, 16, 0, CM_RGB},
    {2, 24, 0, CM_RGB},      {2, 32, 0, CM_RGB},     {2, 24, 12, CM_RGB},
};

std::string caseName(const Case &c, bool rle, bool topDown, Content content,
                     RleSplit split) {
  return "type " + std::to_string(c.imageType + (rle ? 8 : 0)) + " depth " +
         std::to_string(c.pixelDepth) + " map " +
         std::to_string(c.colormapLength) + (topDown ? " top-down" : "") +
         (content == Content::Flat ? " flat" : " photo") +
         (split == RleSplit::AtRowEnds ? " row-split" : "");
}

} // namespace

TEST(Decode, EveryTypeAndDepthMatchesTheModel) {
  const int sizes[][2] = {{1, 1}, {37, 5}, {200, 9}, {130, 3}};
  for (const Case &c : kCases)
    for (bool rle : {false, true})
      for (bool topDown : {false, true})
        for (Content content : {Content::Photo, Content::Flat})
          for (RleSplit split : {RleSplit::AcrossRows, RleSplit::AtRowEnds})
            for (auto &wh : sizes) {
              if (!rle && split == RleSplit::AtRowEnds) continue;
              Picture p;
              p.imageType = c.imageType + (rle ? 8 : 0);
              p.pixelDepth = c.pixelDepth;
              p.colormapLength = c.colormapLength;
              p.width = wh[0];
              p.height = wh[1];
              p.topDown = topDown;
              p.content = content;
              p.split = split;
              const Generated g = generate(p);
              SCOPED_TRACE(caseName(c, rle, topDown, content, split) + " " +
                           std::to_string(p.width) + "x" +
                           std::to_string(p.height));
              MemoryStream stream(g.bytes);
              CountingServices services;
              tgahost::DecodeOptions options;
              options.passes = 2;
              const auto r = tgarig::decodeChecked(plugin(), stream.table(),
                                                   services.table(), options);
              ASSERT_TRUE(r.ok()) << r.error;
              EXPECT_EQ(r.image.colorModel, c.colorModel);
              EXPECT_EQ(r.image.width, p.width);
              EXPECT_EQ(r.image.height, p.height);
              EXPECT_EQ(r.image.topDown, topDown ? 1 : 0);
              EXPECT_EQ(r.image.bitsPerPixel, c.pixelDepth == 8 ? 8 : 24);
              EXPECT_TRUE(r.image.pixels == g.expected);
              if (c.colorModel == CM_RGB)
                EXPECT_TRUE(r.image.palette.empty());
              else
                EXPECT_TRUE(r.image.palette == g.palette);
              EXPECT_TRUE(services.allReleased());
              EXPECT_EQ(services.badReleases(), 0);
            }
}

// A header may claim more pixels than a host can hold: on a 32-bit host
// 65,535 x 65,535 pixels of 3 bytes overflow the address space. The driver
// says so instead of allocating a wrapped-around size, and still shuts the
// source down.
TEST(Decode, PictureBeyondTheAddressSpaceIsRefusedByTheDriver) {
  if (sizeof(void *) > 4)
    GTEST_SKIP() << "a 64-bit host can address this picture";
  TgaFile f;
  f.width = 65535;
  f.height = 65535;
  f.pixels.assign(64, 0x40);
  MemoryStream stream(writeTga(f));
  CountingServices services;
  const auto r =
      tgarig::decodeChecked(plugin(), stream.table(), services.table());
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
  EXPECT_TRUE(services.allReleased());
}

// Standard input may be a pipe, which cannot seek back to the first pixel
// for a second pass: the SDK's stream reads it to its end first.
TEST(Decode, StandardInputThatIsAPipe) {
  Picture p;
  p.imageType = 10;
  p.width = 40;
  p.height = 9;
  const Generated g = generate(p);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_LT(g.bytes.size(), 65536u) << "must fit the pipe's buffer";
  ASSERT_EQ(::write(fds[1], g.bytes.data(), g.bytes.size()),
            static_cast<ssize_t>(g.bytes.size()));
  ::close(fds[1]);
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  tgahost::StdinStream stream;
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ASSERT_TRUE(stream.ok()) << stream.error();

  CountingServices services;
  tgahost::DecodeOptions options;
  options.passes = 2;
  const auto r = tgarig::decodeChecked(plugin(), stream.table(),
                                       services.table(), options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.image.pixels == g.expected);
  EXPECT_TRUE(services.allReleased());
}

namespace {

// Stand-ins for the plug-in's start, for the refusals no header rule
// names: one refused memory by the services (a palette longer than they
// make), one that refuses whatever it is given.
SrcHeader *startRefusedMemory(SrcStream *, SrcInfo *info) {
  SrcServices *s = info->services;
  Palette *p = s->createPalette(s, tgahost::kMaxPaletteEntries + 1);
  if (p) s->freePalette(s, p);
  return nullptr;
}
SrcHeader *startRefusing(SrcStream *, SrcInfo *) {
  return nullptr;
}

} // namespace

// decodeBytes says why the plug-in refused the bytes: the header rule they
// break, as the explainer words it, with the size known (so a file cut in
// its ID field or colormap is named for it); the memory the services
// would not give; or, with neither, that the header passes every rule.
TEST(Decode, BytesRefusedWithTheirReason) {
  const Bytes whole = mappedWithIdAndColormap();
  struct Case {
    const char *name;
    int at, value;    // a header byte changed (at -1: none)
    std::size_t size; // the first bytes kept
    TgaVerdict verdict;
  };
  const Case cases[] = {
      {"empty", -1, 0, 0, TGA_REFUSED_SHORT_FILE},
      {"cut in the header", -1, 0, 17, TGA_REFUSED_SHORT_FILE},
      {"cut in the ID", -1, 0, 20, TGA_REFUSED_ID_PAST_END},
      {"cut in the colormap", -1, 0, 70, TGA_REFUSED_COLORMAP_PAST_END},
      {"colormap type 2", 1, 2, whole.size(), TGA_REFUSED_COLORMAP_TYPE},
      {"entry size 16", 7, 16, whole.size(), TGA_REFUSED_ENTRY_SIZE},
      {"depth 31", 16, 31, whole.size(), TGA_REFUSED_PIXEL_DEPTH},
      {"depth 24", 16, 24, whole.size(), TGA_REFUSED_TYPE_AND_DEPTH},
      {"no colormap", 5, 0, whole.size(), TGA_REFUSED_NO_COLORMAP},
      {"image type 4", 2, 4, whole.size(), TGA_REFUSED_IMAGE_TYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(whole.begin(), whole.begin() + static_cast<long>(c.size));
    if (c.at >= 0) b[static_cast<std::size_t>(c.at)] = c.value;
    const tgahost::DecodeResult r = tgahost::decodeBytes(plugin(), b);
    EXPECT_EQ(r.status, tgahost::DecodeStatus::Rejected);
    EXPECT_EQ(r.refusal, c.verdict);
    EXPECT_EQ(r.error,
              tgahost::explainBytes(b.data(), static_cast<long long>(b.size()))
                  .reason);
  }
  // The whole file decodes; refused all the same by the stand-ins.
  EXPECT_TRUE(tgahost::decodeBytes(plugin(), whole).ok());
  const auto memory = tgahost::Plugin::linked(
      startRefusedMemory, plugin().getTGAobject, plugin().shutDownTGAsrc);
  const auto refusing = tgahost::Plugin::linked(
      startRefusing, plugin().getTGAobject, plugin().shutDownTGAsrc);
  for (const Bytes &b : {whole, Bytes(whole.begin(), whole.begin() + 20)}) {
    SCOPED_TRACE(b.size());
    const tgahost::DecodeResult r = tgahost::decodeBytes(*memory, b);
    EXPECT_EQ(r.status, tgahost::DecodeStatus::Rejected);
    EXPECT_NE(r.error.find("memory"), std::string::npos) << r.error;
  }
  const tgahost::DecodeResult r = tgahost::decodeBytes(*refusing, whole);
  EXPECT_EQ(r.status, tgahost::DecodeStatus::Rejected);
  EXPECT_EQ(r.refusal, TGA_ACCEPTED);
  EXPECT_NE(r.error.find("header passes every rule"), std::string::npos)
      << r.error;
  EXPECT_EQ(r.error.find("memory"), std::string::npos) << r.error;
}
