// The life of a source as the host sees it: every call the plug-in makes
// from start to shutdown, in order; a start that fails at each point where
// it can, releasing what it obtained in order; what the SrcInfo and the
// SrcHeader hold.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

using namespace tgarig;

namespace {

using Trace = std::vector<std::string>;

std::string str(long long v) {
  return std::to_string(v);
}

// The SrcInfo fields the plug-in may write, with their places.
struct InfoField {
  const char *name;
  std::size_t offset, size;
};
#define TGA_INFO_FIELD(f)                                                      \
  { #f, offsetof(SrcInfo, f), sizeof(SrcInfo::f) }
const InfoField kInfoFields[] = {
    TGA_INFO_FIELD(formatCode),  TGA_INFO_FIELD(sourceKind),
    TGA_INFO_FIELD(widthInches), TGA_INFO_FIELD(heightInches),
    TGA_INFO_FIELD(x),           TGA_INFO_FIELD(y),
    TGA_INFO_FIELD(width),       TGA_INFO_FIELD(height),
    TGA_INFO_FIELD(colorModel),  TGA_INFO_FIELD(imageCount),
    TGA_INFO_FIELD(services),    TGA_INFO_FIELD(hostContext),
};
#undef TGA_INFO_FIELD

// The named fields whose bytes changed, and "host bytes" when any byte
// outside them did.
std::set<std::string> changedInfo(const SrcInfo &before, const SrcInfo &after) {
  const auto *b = reinterpret_cast<const unsigned char *>(&before);
  const auto *a = reinterpret_cast<const unsigned char *>(&after);
  std::vector<bool> named(sizeof(SrcInfo), false);
  std::set<std::string> changed;
  for (const InfoField &f : kInfoFields) {
    for (std::size_t i = f.offset; i < f.offset + f.size; ++i)
      named[i] = true;
    if (std::memcmp(b + f.offset, a + f.offset, f.size) != 0)
      changed.insert(f.name);
  }
  for (std::size_t i = 0; i < sizeof(SrcInfo); ++i)
    if (!named[i] && a[i] != b[i]) changed.insert("host bytes");
  return changed;
}

// Every field a successful start writes, with its value.
void expectStartedInfo(const SrcInfo &info, const ModelImage &m) {
  EXPECT_EQ(info.formatCode, 18);
  EXPECT_EQ(info.sourceKind, 2);
  EXPECT_EQ(info.imageCount, 1);
  EXPECT_EQ(info.x, 0);
  EXPECT_EQ(info.y, 0);
  EXPECT_EQ(info.width, m.width);
  EXPECT_EQ(info.height, m.height);
  EXPECT_EQ(info.colorModel, m.colorModel);
  EXPECT_EQ(info.widthInches, static_cast<double>(m.width) / 96.0);
  EXPECT_EQ(info.heightInches, static_cast<double>(m.height) / 96.0);
}

// What the record's head and the SrcInfo hold at each call of a start:
// the services and context from the first call on; colorModel only once
// the header has been read; tag, stream, info, formatCode, sourceKind and
// imageCount from the tell on (every check and allocation passed); the
// size fields and the functions only after the start.
void expectStartSteps(const TestHost &host) {
  bool headerRead = false, checked = false;
  for (const HostCall &c : host.calls) {
    SCOPED_TRACE(TestHost::describe(c));
    const SrcInfo &i = c.info, &before = host.infoBefore;
    if (c.op == Op::Tell) checked = true;
    if (c.op != Op::AllocZeroed) {
      EXPECT_EQ(c.head.services, host.info.services);
      EXPECT_EQ(c.head.hostContext, host.info.hostContext);
      EXPECT_EQ(c.head.getObject, nullptr);
      EXPECT_EQ(c.head.shutDown, nullptr);
      EXPECT_EQ(c.head.restart, nullptr);
      EXPECT_EQ(c.head.tag, checked ? SRC_TAG_LIVE : 0);
      EXPECT_EQ(c.head.stream, checked ? host.src->stream : nullptr);
      EXPECT_EQ(c.head.info, checked ? &host.info : nullptr);
    }
    if (!headerRead) {
      EXPECT_EQ(i.colorModel, before.colorModel);
    }
    if (c.op == Op::Read) headerRead = true;
    EXPECT_EQ(i.formatCode, checked ? 18 : before.formatCode);
    EXPECT_EQ(i.sourceKind, checked ? 2 : before.sourceKind);
    EXPECT_EQ(i.imageCount, checked ? 1 : before.imageCount);
    SrcInfo sizes = i;
    sizes.formatCode = before.formatCode;
    sizes.sourceKind = before.sourceKind;
    sizes.imageCount = before.imageCount;
    sizes.colorModel = before.colorModel;
    EXPECT_EQ(std::memcmp(&sizes, &before, sizeof sizes), 0);
  }
}

struct FileCase {
  const char *name;
  Picture picture;
  int idLength;
};

// One file of each kind the start treats differently: raw pixels larger
// than one fill behind an ID field, run-length, gray without a colormap,
// colour-mapped with an ID field.
std::vector<FileCase> lifeFiles() {
  // 300-byte rows: a fill of 20,480 bytes holds 68 and a part.
  return {{"raw 24-bit with ID", Picture{2, 24, 100, 100}, 5},
          {"run-length 24-bit", Picture{10, 24, 130, 4, 0, Content::Flat}, 0},
          {"gray", Picture{3, 8, 50, 3}, 0},
          {"colour-mapped with ID", Picture{1, 8, 20, 5, 40}, 3}};
}

Bytes bytesOf(const FileCase &c) {
  Generated g = generate(c.picture);
  for (int i = 0; i < c.idLength; ++i)
    g.file.id.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return writeTga(g.file);
}

// The calls startSrcTGA makes for a file that opens: the format's order.
Trace expectedStart(const TestHost &host, const Bytes &file, bool withOpen) {
  const ModelImage m = modelDecode(file);
  Trace t{"allocZeroed(1," + str(host.recordBytes) + ")", "alloc(20992)"};
  if (withOpen) t.push_back("open");
  t.push_back("read(18)=18");
  if (file[0] != 0) t.push_back("seek(" + str(file[0]) + ",1)");
  const int mapLength = file[5] | file[6] << 8;
  if (m.colorModel == CM_GRAY) t.push_back("createPalette(256)");
  if (mapLength != 0) {
    t.push_back("createPalette(" + str(mapLength) + ")");
    t.push_back("read(" + str(3 * mapLength) + ")=" + str(3 * mapLength));
  }
  if (m.runLength) {
    const int rowBytes = m.bytesPerRow;
    // Narrow rows get room for a packet running 127 pixels on.
    const int pixelBytes = m.bitsPerPixel / 8;
    const int bytes = m.width >= 1 && m.width < 127
                          ? (m.width + 127) * pixelBytes
                          : 2 * rowBytes;
    t.push_back("alloc(" + str(bytes) + ")");
  }
  t.push_back("tell=" + str(m.dataOffset));
  t.push_back("seek(" + str(m.dataOffset) + ",0)");
  const long left = static_cast<long>(file.size()) - m.dataOffset;
  t.push_back("read(20480)=" + str(left < 20480 ? left : 20480));
  return t;
}

// What shutDownTGAsrc releases, in order.
Trace expectedRelease(bool close, bool palette, bool rleBuf) {
  Trace t;
  if (close) t.push_back("close");
  t.push_back("free(workBuf)");
  if (palette) t.push_back("freePalette(srcPalette)");
  if (rleBuf) t.push_back("free(rleBuf)");
  t.push_back("free(record)");
  return t;
}

struct StreamKind {
  const char *name;
  bool withOpen, withClose;
};
const StreamKind kStreams[] = {
    {"open and close", true, true},
    {"open, no close", true, false},
    {"close, no open", false, true},
    {"neither open nor close", false, false},
};

} // namespace

TEST(Lifecycle, CallsInOrderFromStartToShutdown) {
  for (const FileCase &fc : lifeFiles())
    for (const StreamKind &sk : kStreams) {
      SCOPED_TRACE(std::string(fc.name) + ", " + sk.name);
      const Bytes file = bytesOf(fc);
      const ModelImage m = modelDecode(file);
      ASSERT_TRUE(m.accepted);
      HostOptions options;
      options.withOpen = sk.withOpen;
      options.withClose = sk.withClose;
      TestHost host(file, options);
      ASSERT_NE(host.start(), nullptr);
      EXPECT_EQ(host.trace(), expectedStart(host, file, sk.withOpen));
      EXPECT_GE(host.recordBytes, static_cast<long long>(sizeof(SrcHeader)));
      expectStartSteps(host);
      EXPECT_EQ(host.calls[0].a, 1) << "one record";

      // The hand-out: the image, with its palette unless RGB, then ends.
      std::size_t mark = host.calls.size();
      ImageObject *image = host.getObject();
      ASSERT_NE(image, nullptr);
      Trace handout{"createObject(22)"};
      if (m.colorModel != CM_RGB)
        handout.push_back("createPaletteFrom(srcPalette)");
      EXPECT_EQ(host.trace(mark), handout);

      // The rows: the stream is read only when the buffer runs low, each
      // time for 20,480 bytes less what is kept.
      mark = host.calls.size();
      const Bytes picture = readPicture(&image->desc);
      EXPECT_TRUE(picture == m.pixels);
      for (std::size_t i = mark; i < host.calls.size(); ++i) {
        const HostCall &c = host.calls[i];
        ASSERT_EQ(c.op, Op::Read) << TestHost::describe(c);
        EXPECT_LE(c.a, 20480);
        EXPECT_GE(c.a, 20480 - 512);
      }
      if (!m.runLength) {
        // 68 rows of 300 bytes fit in the first fill; the refill keeps the
        // 80 bytes left of it.
        const long total = static_cast<long>(file.size()) - m.dataOffset;
        Trace rows;
        long consumed = 0, filled = total < 20480 ? total : 20480;
        const long rowBytes = m.width * m.fileBytesPerPixel;
        for (int r = 0; r < m.height; ++r) {
          if (filled - consumed < rowBytes) {
            const long keep = filled - consumed;
            const long ask = 20480 - keep;
            const long got = total - filled < ask ? total - filled : ask;
            rows.push_back("read(" + str(ask) + ")=" + str(got));
            filled += got;
          }
          consumed += rowBytes;
        }
        EXPECT_EQ(host.trace(mark), rows);
      }

      mark = host.calls.size();
      ImageObject *end = host.getObject();
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(host.trace(mark), Trace{"createObject(1)"});

      mark = host.calls.size();
      SrcHeader *src = host.src;
      host.src = nullptr;
      src->shutDown(src); // through the pointer the source carries
      EXPECT_EQ(
          host.trace(mark),
          expectedRelease(sk.withClose, !m.sourcePalette.empty(), m.runLength));
      for (std::size_t i = mark; i < host.calls.size(); ++i)
        EXPECT_EQ(host.calls[i].tag, 0)
            << "tag at " << TestHost::describe(host.calls[i]);
      for (ImageObject *o : std::vector<ImageObject *>(host.objects))
        host.dispose(o);
      host.expectAllReleased();
      EXPECT_EQ(host.innerStream().opens(), sk.withOpen ? 1 : 0);
      EXPECT_EQ(host.innerStream().closes(), sk.withClose ? 1 : 0);
    }
}

TEST(Lifecycle, HeaderAndInfoOfALiveSource) {
  // 192 x 48: 2.0 by 0.5 inches at 96 pixels per inch, both exact.
  const Bytes file = generate(Picture{3, 8, 192, 48}).bytes;
  TestHost host(file);
  SrcHeader *src = host.start();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->tag, SRC_TAG_LIVE);
  EXPECT_EQ(src->stream, host.stream());
  EXPECT_EQ(src->info, &host.info);
  EXPECT_EQ(src->services, host.servicesTable());
  EXPECT_EQ(src->hostContext, host.hostContext());
  EXPECT_EQ(src->reserved24, 0);
  EXPECT_EQ(src->reserved28, 0);
  EXPECT_EQ(src->getObject, plugin().getTGAobject);
  EXPECT_EQ(src->shutDown, plugin().shutDownTGAsrc);
  EXPECT_NE(src->restart, nullptr);
  EXPECT_EQ(host.info.widthInches, 2.0);
  EXPECT_EQ(host.info.heightInches, 0.5);
  expectStartedInfo(host.info, modelDecode(file));
  EXPECT_EQ(changedInfo(host.infoBefore, host.info),
            (std::set<std::string>{"formatCode", "sourceKind", "widthInches",
                                   "heightInches", "x", "y", "width", "height",
                                   "colorModel", "imageCount"}));

  // The image through the pointer the source carries.
  ImageObject *o = src->getObject(src);
  ASSERT_NE(o, nullptr);
  host.objects.push_back(o);
  EXPECT_EQ(tgahost::objectKind(o), OBJ_IMAGE);
  EXPECT_TRUE(readPicture(&o->desc) == modelDecode(file).pixels);
  // Nothing the host owns was touched by reading.
  EXPECT_EQ(changedInfo(host.infoBefore, host.info).count("host bytes"), 0u);
}

TEST(Lifecycle, NullServicesTouchNothing) {
  Picture p;
  TestHost host(generate(p).bytes);
  host.info.services = nullptr;
  SrcInfo before;
  std::memcpy(&before, &host.info, sizeof before);
  EXPECT_EQ(host.start(), nullptr);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(std::memcmp(&before, &host.info, sizeof before), 0);
}

namespace {

// A point where a start can fail, and what had been obtained by then.
struct FailPoint {
  const char *name;
  Op op;
  int nth;
  bool opened; // the stream was opened (when it has open)
  bool workBuf, palette, rleBuf;
  bool colorModel; // SrcInfo.colorModel may have been written
  bool counts;     // formatCode, sourceKind, imageCount may have been
};

// For a colour-mapped run-length file with an ID field, which reaches
// every point; the gray file's ramp palette is the third table row.
const FailPoint kFailPoints[] = {
    {"record", Op::AllocZeroed, 1, false, false, false, false, false, false},
    {"work buffer", Op::Alloc, 1, false, false, false, false, false, false},
    {"open", Op::Open, 1, false, true, false, false, false, false},
    {"header read", Op::Read, 1, true, true, false, false, false, false},
    {"ID skip", Op::Seek, 1, true, true, false, false, false, false},
    {"palette", Op::CreatePalette, 1, true, true, false, false, true, false},
    {"colormap read", Op::Read, 2, true, true, true, false, true, false},
    {"run-length buffer", Op::Alloc, 2, true, true, true, false, true, false},
    {"priming seek", Op::Seek, 2, true, true, true, true, true, true},
};

Bytes failFile(bool gray) {
  Generated g = generate(Picture{gray ? 11 : 9, 8, 130, 3, gray ? 0 : 16});
  g.file.id = {1, 2, 3, 4};
  return writeTga(g.file);
}

} // namespace

TEST(Lifecycle, FailedStartReleasesInOrderAtEveryPoint) {
  for (bool gray : {false, true})
    for (const StreamKind &sk : kStreams)
      for (const FailPoint &fp : kFailPoints) {
        if (fp.op == Op::Open && !sk.withOpen) continue;
        // The gray file reads no colormap: its second read is the priming.
        if (gray && fp.op == Op::Read && fp.nth == 2) continue;
        SCOPED_TRACE(std::string(gray ? "gray" : "colour-mapped") + ", " +
                     sk.name + ": " + fp.name + " fails");
        const Bytes file = failFile(gray);
        const ModelImage m = modelDecode(file);
        HostOptions options;
        options.withOpen = sk.withOpen;
        options.withClose = sk.withClose;
        TestHost host(file, options);
        host.recorder.failNth(fp.op, fp.nth);
        EXPECT_EQ(host.start(), nullptr);

        // The failing call is the last the start made before releasing.
        std::size_t failed = host.calls.size();
        for (std::size_t i = 0; i < host.calls.size(); ++i) {
          const HostCall &c = host.calls[i];
          int seen = 0;
          for (std::size_t k = 0; k <= i; ++k)
            seen += host.calls[k].op == fp.op;
          if (c.op == fp.op && seen == fp.nth) failed = i;
        }
        ASSERT_LT(failed, host.calls.size()) << "the call never came";
        const bool closes = fp.opened && sk.withOpen && sk.withClose;
        Trace release;
        if (fp.op != Op::AllocZeroed) {
          release = expectedRelease(closes, fp.palette, fp.rleBuf);
          if (!fp.workBuf) release.erase(release.begin() + (closes ? 1 : 0));
        }
        EXPECT_EQ(host.trace(failed + 1), release);
        // The tag is 0 from the close on; only a failed priming had set it.
        for (std::size_t i = failed + 1; i < host.calls.size(); ++i) {
          const HostCall &c = host.calls[i];
          if (c.op == Op::Close) {
            EXPECT_EQ(c.tag, fp.counts ? SRC_TAG_LIVE : 0) << "tag at close";
          } else {
            EXPECT_EQ(c.tag, 0) << "tag at " << TestHost::describe(c);
          }
          // The source's functions are set only by a start that succeeds.
          EXPECT_EQ(c.head.getObject, nullptr);
          EXPECT_EQ(c.head.shutDown, nullptr);
          EXPECT_EQ(c.head.restart, nullptr);
        }

        // The SrcInfo: only what may be written by then, and right.
        std::set<std::string> allowed;
        if (fp.colorModel) allowed.insert("colorModel");
        if (fp.counts)
          allowed.insert({"formatCode", "sourceKind", "imageCount"});
        for (const std::string &f : changedInfo(host.infoBefore, host.info))
          EXPECT_TRUE(allowed.count(f)) << f << " was written";
        if (host.info.colorModel != host.infoBefore.colorModel) {
          EXPECT_EQ(host.info.colorModel, m.colorModel);
        }
        if (host.info.formatCode != host.infoBefore.formatCode) {
          EXPECT_EQ(host.info.formatCode, 18);
          EXPECT_EQ(host.info.sourceKind, 2);
          EXPECT_EQ(host.info.imageCount, 1);
        }
        host.expectAllReleased();
        EXPECT_EQ(host.innerStream().closes(), closes ? 1 : 0);
      }
}

TEST(Lifecycle, InputCutShortFailsTheStartAndReleases) {
  // The stream itself ends: in the header, in the ID field, in the
  // colormap. Each read reports what it got, the seek fails.
  const Bytes whole = failFile(false);
  struct Cut {
    const char *name;
    std::size_t keep;
    const char *failing;
  };
  const Cut cuts[] = {
      {"header", 17, "read(18)=17"},
      {"empty stream", 0, "read(18)=0"},
      {"ID field", 20, "seek(4,1)!"},
      {"colormap", 18 + 4 + 47, "read(48)=47"},
  };
  for (const Cut &cut : cuts) {
    SCOPED_TRACE(cut.name);
    TestHost host(
        Bytes(whole.begin(), whole.begin() + static_cast<long>(cut.keep)));
    EXPECT_EQ(host.start(), nullptr);
    const Trace t = host.trace();
    const auto at = std::find(t.begin(), t.end(), cut.failing);
    ASSERT_NE(at, t.end()) << "no " << cut.failing;
    const bool mapRead = std::string(cut.name) == "colormap";
    EXPECT_EQ(Trace(at + 1, t.end()), expectedRelease(true, mapRead, false));
    host.expectAllReleased();
  }
}

TEST(Lifecycle, OpenWithoutCloseIsNeverClosed) {
  // Also not by a start that fails after opening.
  for (bool fail : {false, true}) {
    HostOptions options;
    options.withClose = false;
    TestHost host(failFile(false), options);
    if (fail) host.recorder.failNth(Op::Seek, 2);
    if (fail) {
      EXPECT_EQ(host.start(), nullptr);
    } else {
      ASSERT_NE(host.start(), nullptr);
      host.shutDown();
    }
    EXPECT_EQ(host.count(Op::Open), 1);
    EXPECT_EQ(host.count(Op::Close), 0);
    host.expectAllReleased();
  }
}

TEST(Lifecycle, ImagePaletteOutlivesTheSource) {
  for (int imageType : {1, 3}) {
    const Bytes file =
        generate(Picture{imageType, 8, 16, 8, imageType == 1 ? 33 : 0}).bytes;
    const ModelImage m = modelDecode(file);
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    ImageObject *o = host.getObject();
    ASSERT_NE(o, nullptr);
    Palette *own = o->desc.palette;
    ASSERT_NE(own, nullptr);
    const HostCall &made = host.calls.back();
    ASSERT_EQ(made.op, Op::CreatePaletteFrom);
    EXPECT_EQ(made.what, "srcPalette");
    for (const HostCall &c : host.calls)
      if (c.op == Op::CreatePalette) {
        EXPECT_NE(c.ptr, own);
      }
    host.shutDown();
    // The source palette is gone, the image's stays with the host.
    EXPECT_EQ(host.services.livePalettes(), 1);
    EXPECT_TRUE(paletteColors(own) == m.imagePalette);
    host.dispose(o);
    host.expectAllReleased();
  }
}

namespace {
int trapCalls = 0;
void trap() {
  ++trapCalls;
}
} // namespace

TEST(Lifecycle, HostSlotsAndBytesAreNeverTouched) {
  // The slots of the stream and the services that the plug-in has no use
  // for hold a trap; the host's words of an image object and the host's
  // bytes of a palette hold what the host put there. A whole life with a
  // restart leaves all of them as they were, and no trap is called.
  for (int imageType : {9, 3, 10}) {
    SCOPED_TRACE(imageType);
    const Bytes file = generate(Picture{imageType, imageType == 10 ? 32 : 8, 40,
                                        6, imageType == 9 ? 20 : 0})
                           .bytes;
    TestHost host(file);
    void *t = reinterpret_cast<void *>(&trap);
    SrcStream *st = host.stream();
    for (void *&slot : st->hostSlots)
      slot = t;
    st->hostSlot10 = t;
    SrcServices *sv = host.servicesTable();
    for (void *&slot : sv->hostSlots0)
      slot = t;
    sv->hostSlot6 = t;
    sv->hostSlot8 = t;
    for (void *&slot : sv->hostSlots11)
      slot = t;
    const SrcStream streamBefore = *st;
    const SrcServices servicesBefore = *sv;
    trapCalls = 0;

    ASSERT_NE(host.start(), nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      if (pass) {
        ASSERT_EQ(host.restart(1), 1);
      }
      ImageObject *o = host.getObject();
      ASSERT_NE(o, nullptr);
      void *fill;
      std::memset(&fill, tgarig::kObjectFill, sizeof fill);
      EXPECT_EQ(tgahost::objectKind(o), OBJ_IMAGE);
      EXPECT_EQ(o->hostWords[2], fill);
      if (o->desc.palette) {
        EXPECT_EQ(tgahost::paletteEntries(o->desc.palette),
                  static_cast<int>(modelDecode(file).imagePalette.size() /
                                   tgahost::kPaletteEntryBytes));
      }
      readPicture(&o->desc);
    }
    for (const HostCall &c : host.calls) {
      if (c.op != Op::CreatePalette) continue;
      EXPECT_EQ(tgahost::paletteEntries(static_cast<const Palette *>(c.ptr)),
                c.a);
    }
    host.shutDown();
    EXPECT_EQ(std::memcmp(&streamBefore, st, sizeof streamBefore), 0);
    EXPECT_EQ(std::memcmp(&servicesBefore, sv, sizeof servicesBefore), 0);
    EXPECT_EQ(trapCalls, 0);
  }
}
