// The checked session of the test rig: a well-behaved plug-in passes
// it under every host behaviour it plans, and a plug-in that breaks one of
// its promises (stand-ins wrapped around the real one) is reported.
#include "model.h"
#include "plugin.h"
#include "session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace tgarig;

namespace {

// A generated picture with a seed of its own kind.
Generated sample(Picture p) {
  p.seed = static_cast<std::uint64_t>(p.imageType * 1000 + p.pixelDepth);
  return generate(p);
}

} // namespace

TEST(Session, CleanSessionsDeliverTheModelPicture) {
  struct Host {
    bool withOpen, withClose;
    int maxRead, abandonAfter, passes;
  };
  const Host hosts[] = {
      {true, true, 0, -1, 1},
      {false, false, 0, 2, 2},
      {true, false, 0, 0, 3},
      {false, true, 0, 5, 1},
  };
  for (int type : {1, 2, 3, 9, 10, 11})
    for (bool topDown : {false, true})
      for (const Host &host : hosts) {
        const int depth = (type & 7) == 2 ? 24 : 8;
        Picture p{type, depth, 45, 7};
        p.topDown = topDown;
        const Generated g = sample(p);
        SessionPlan plan;
        plan.withOpen = host.withOpen;
        plan.withClose = host.withClose;
        plan.abandonAfter = host.abandonAfter;
        plan.passes = host.passes;
        plan.checkPixels = true;
        const SessionReport r =
            runSession(plugin(), g.bytes.data(), g.bytes.size(), plan);
        SCOPED_TRACE("type " + std::to_string(type));
        ASSERT_TRUE(r.clean()) << r.violationsText();
        ASSERT_EQ(r.end, SessionEnd::Decoded);
        ASSERT_EQ(r.pictures.size(), static_cast<std::size_t>(host.passes));
        // Every row of every pass, the pass given up included, judged.
        const int abandoned = host.abandonAfter < 0 ? 0 : host.abandonAfter;
        EXPECT_EQ(r.rowsChecked, 7 * host.passes + abandoned);
        EXPECT_TRUE(r.pictures.back() == g.expected);
        EXPECT_EQ(r.image.topDown, topDown ? 1 : 0);
        EXPECT_EQ(r.image.palette.empty(), depth == 24);
        if (depth == 8 && type != 3 && type != 11) {
          EXPECT_TRUE(r.image.palette == g.palette);
        }
        EXPECT_EQ(r.calls[static_cast<int>(Op::Close)], host.withClose);
      }
}

TEST(Session, EachFaultEndsTheSessionWhereItStrikes) {
  const Generated g = sample({9, 8, 30, 4});
  struct Case {
    Op op;
    int at;
    SessionEnd end;
  };
  const Case cases[] = {
      {Op::AllocZeroed, 1, SessionEnd::StartFailed},
      {Op::Alloc, 2, SessionEnd::StartFailed}, // the run-length buffer
      {Op::Open, 1, SessionEnd::StartFailed},
      {Op::Read, 1, SessionEnd::StartFailed}, // the header
      {Op::Tell, 1, SessionEnd::StartFailed},
      {Op::CreatePalette, 1, SessionEnd::StartFailed},
      {Op::CreateObject, 1, SessionEnd::HandoutFailed},
      {Op::CreatePaletteFrom, 2, SessionEnd::HandoutFailed},
      {Op::Seek, 2, SessionEnd::RestartFailed},
  };
  for (const Case &c : cases) {
    SessionPlan plan;
    plan.faultOp = c.op;
    plan.faultAt = c.at;
    plan.abandonAfter = 1;
    plan.passes = 2;
    // The model judges what came before the fault, and nothing after it.
    plan.checkPixels = true;
    const SessionReport r =
        runSession(plugin(), g.bytes.data(), g.bytes.size(), plan);
    SCOPED_TRACE(std::string(tgarig::opName(c.op)) + " " +
                 std::to_string(c.at));
    EXPECT_TRUE(r.clean()) << r.violationsText();
    EXPECT_EQ(r.end, c.end) << tgarig::sessionEndName(r.end);
    EXPECT_EQ(r.failedCalls, 1);
  }
}

TEST(Session, ShortReadsAndTheBudget) {
  const Generated g = sample({10, 24, 300, 40});
  SessionPlan plan;
  plan.maxRead = 7;
  SessionReport r = runSession(plugin(), g.bytes.data(), g.bytes.size(), plan);
  // The header read is cut to 7 bytes: the start fails, cleanly.
  EXPECT_TRUE(r.clean()) << r.violationsText();
  EXPECT_EQ(r.end, SessionEnd::StartFailed);

  // Rows of reads cut to 1,000 bytes are not the file's rows: the model
  // judges none of them.
  plan.maxRead = 1000;
  plan.checkPixels = true;
  r = runSession(plugin(), g.bytes.data(), g.bytes.size(), plan);
  EXPECT_TRUE(r.clean()) << r.violationsText();
  EXPECT_EQ(r.end, SessionEnd::Decoded);
  EXPECT_EQ(r.rowsChecked, 0);
  // A limit the reads never reach leaves every row judged.
  plan.maxRead = 1 << 20;
  r = runSession(plugin(), g.bytes.data(), g.bytes.size(), plan);
  EXPECT_TRUE(r.clean()) << r.violationsText();
  EXPECT_EQ(r.rowsChecked, 40);

  plan = SessionPlan();
  plan.budget = 10 * (900 + 16);
  r = runSession(plugin(), g.bytes.data(), g.bytes.size(), plan);
  EXPECT_TRUE(r.clean()) << r.violationsText();
  EXPECT_EQ(r.end, SessionEnd::OverBudget);
  EXPECT_TRUE(r.pictures.empty());
  EXPECT_LE(r.peakBlockBytes, tgarig::blockBound(300));
  EXPECT_GT(r.peakBlockBytes, 6u * 300);
}

// Stand-ins: the real plug-in with one promise broken.
namespace {

RowReader realReader;
ImageObject *(*realGetObject)(SrcHeader *);
void (*realShutDown)(SrcHeader *);
int rowCalls;

enum class Breach {
  RepeatRow,     // the second row comes with the first row's number
  NoEnd,         // after the last row the reader returns 0, not -1
  Overrun,       // every row writes one byte past bytesPerRow
  Leak,          // shutdown releases nothing
  FreeTwice,     // shutdown frees the record a second time
  EndObjectFill, // an end object gets a descriptor written into it
  WrongByte,     // the second row's green of pixel 2 is one too high
  WrongPalette,  // the image's palette entry 3 has another blue
  WrongRowOrder, // the image claims the other row order
};
Breach breach;

// The overrun stands in for an uninstrumented plug-in's: under
// AddressSanitizer the session's own pattern check must still see it.
__attribute__((no_sanitize("address"))) int fakeReader(ImageDesc *desc,
                                                       unsigned char *dst) {
  const int n = realReader(desc, dst);
  ++rowCalls;
  switch (breach) {
  case Breach::RepeatRow:
    return rowCalls == 2 ? n + 1 : n;
  case Breach::NoEnd:
    return n == -1 ? 0 : n;
  case Breach::Overrun:
    if (n >= 0) dst[desc->bytesPerRow] = 0;
    return n;
  case Breach::WrongByte:
    if (rowCalls == 2) ++dst[7];
    return n;
  default:
    return n;
  }
}

ImageObject *fakeGetObject(SrcHeader *src) {
  ImageObject *obj = realGetObject(src);
  if (!obj) return obj;
  if (obj->hostWords[0] == reinterpret_cast<void *>(OBJ_IMAGE)) {
    realReader = obj->desc.readRow;
    obj->desc.readRow = fakeReader;
    rowCalls = 0;
    if (breach == Breach::WrongPalette)
      TGA_PALETTE_ENTRIES(obj->desc.palette)[3 * 3 + 2] ^= 1;
    if (breach == Breach::WrongRowOrder) obj->desc.topDown ^= 1;
  } else if (breach == Breach::EndObjectFill) {
    obj->desc.source = src;
  }
  return obj;
}

void fakeShutDown(SrcHeader *src) {
  if (breach == Breach::Leak) return;
  SrcServices *services = src->services;
  realShutDown(src);
  if (breach == Breach::FreeTwice) services->free(services, src);
}

} // namespace

TEST(Session, ReportsEveryBrokenPromise) {
  std::string error;
  auto wrapped = tgahost::Plugin::load(TGASRC_PLUGIN_PATH, &error);
  ASSERT_TRUE(wrapped) << error;
  realGetObject = wrapped->getTGAobject;
  realShutDown = wrapped->shutDownTGAsrc;
  wrapped->getTGAobject = fakeGetObject;
  wrapped->shutDownTGAsrc = fakeShutDown;

  const Generated rgb = sample({2, 24, 5, 3});
  const Generated mapped = sample({1, 8, 5, 3});
  struct Case {
    Breach breach;
    const char *words; // what the report must say
    const Generated &g;
  };
  const Case cases[] = {
      {Breach::RepeatRow, "twice", rgb},
      {Breach::NoEnd, "after the last row", rgb},
      {Breach::Overrun, "past bytesPerRow", rgb},
      {Breach::Leak, "left live", rgb},
      {Breach::FreeTwice, "not live", rgb},
      {Breach::EndObjectFill, "end object", rgb},
      // The model decoder's judgement names the row, byte and pixel.
      {Breach::WrongByte, "pass 1, row 1 (call 1): byte 7 (pixel 2, green)",
       rgb},
      {Breach::WrongPalette, "palette entry 3 has blue", mapped},
      {Breach::WrongRowOrder, "row order", rgb},
  };
  for (const Case &c : cases) {
    breach = c.breach;
    const Generated &g = c.g;
    SessionPlan plan;
    plan.checkPixels = true;
    const SessionReport r =
        runSession(*wrapped, g.bytes.data(), g.bytes.size(), plan);
    SCOPED_TRACE(c.words);
    EXPECT_NE(r.violationsText().find(c.words), std::string::npos)
        << r.violationsText();
  }
}

TEST(Session, HugeImagesStopAtTheBudget) {
  // 65,535 x 65,534 gray pixels: a pass would cost more than a 32-bit
  // size holds.
  TgaFile f;
  f.imageType = 3;
  f.pixelDepth = 8;
  f.width = 65535;
  f.height = 65534;
  f.pixels.assign(40, 0x11);
  const Bytes bytes = writeTga(f);
  SessionPlan plan;
  plan.budget = 1 << 20;
  plan.abandonAfter = 1;
  const SessionReport r =
      runSession(plugin(), bytes.data(), bytes.size(), plan);
  EXPECT_TRUE(r.clean()) << r.violationsText();
  EXPECT_EQ(r.end, SessionEnd::OverBudget);
}
