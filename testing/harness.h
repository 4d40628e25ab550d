// A test host for one source at a time: counting services and a recording
// stream over memory (for the counts and the injected faults of their
// Recorder)
// behind tables of its own that log every call the plug-in makes, in order,
// with the blocks, objects and palettes involved named; guard every block
// the plug-in gets on both sides; and can make reads short, or report
// counts other than the bytes placed.
#ifndef TGARIG_HARNESS_H
#define TGARIG_HARNESS_H

#include "counting.h"
#include "decode.h"
#include "memcheck.h"
#include "model.h"
#include "plugin.h"
#include "recorder.h"
#include "recording_stream.h"
#include "stream.h"
#include "tga_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tgarig {

// One host call as the plug-in made it.
struct HostCall {
  Op op;
  long long a = 0, b = 0;    // the plug-in's arguments
  long long result = 0;      // reads: the count returned; others: 1 or 0
  std::string what;          // the block, palette or object named
  int tag = -1;              // the record's tag then; -1 with no record
  const void *ptr = nullptr; // that block, palette or object
  SrcInfo info{};            // the host's SrcInfo as it stood at the call
  SrcHeader head{};          // the record's head then; zero with no record
};

struct HostOptions {
  bool withOpen = true, withClose = true;
  int maxRead = 0; // > 0: a read places at most this many bytes
  // When set: what a read returns, from the count asked and the bytes it
  // placed (the host's result, -1 when the read was made to fail).
  std::function<int(int asked, int placed)> report;
};

// Bytes of guard on either side of every block the plug-in gets. Larger
// than the furthest a run-length packet can run past a row (127 pixels of
// 3 bytes), so an overrun always lands in the guard. Under
// AddressSanitizer blocks are exact, so that it sees every byte read or
// written past one.
#ifdef TGARIG_ASAN
constexpr int kGuardBytes = 0;
#else
constexpr int kGuardBytes = 512;
#endif
constexpr std::uint8_t kGuardFill = 0xE7;

class TestHost {
public:
  explicit TestHost(Bytes file, HostOptions options = {})
      : options_(std::move(options)), file_(std::move(file)),
        memory_(file_.data(), file_.size()),
        inner_(memory_.table(), StreamPlan{options_.withOpen,
                                           options_.withClose, 0, &recorder}) {
    stream_.self = this;
    SrcStream &st = stream_.table;
    st.open = options_.withOpen ? openSlot : nullptr;
    st.read = readSlot;
    st.seek = seekSlot;
    st.tell = tellSlot;
    st.close = options_.withClose ? closeSlot : nullptr;

    services_.self = this;
    SrcServices &sv = services_.table;
    sv.alloc = allocSlot;
    sv.allocZeroed = allocZeroedSlot;
    sv.free = freeSlot;
    sv.createObject = createObjectSlot;
    sv.releaseObject = releaseObjectSlot;
    sv.createPalette = createPaletteSlot;
    sv.createPaletteFrom = createPaletteFromSlot;
    sv.freePalette = freePaletteSlot;

    std::memset(&info, kInfoFill, sizeof info);
    info.services = &services_.table;
    info.hostContext = &hostContextTarget_;
    std::memcpy(&infoBefore, &info, sizeof info);
  }

  ~TestHost() {
    if (src) plugin().shutDownTGAsrc(src);
    for (ImageObject *o : objects)
      services.disposeObject(o);
  }
  TestHost(const TestHost &) = delete;
  TestHost &operator=(const TestHost &) = delete;

  // Faults are injected here; services and inner counts live here.
  Recorder recorder;
  CountingServices services{&recorder};

  SrcInfo info;       // what startSrcTGA gets
  SrcInfo infoBefore; // info as it was before the start
  SrcHeader *src = nullptr;
  std::vector<ImageObject *> objects; // handed out, disposed at the end
  std::vector<HostCall> calls;

  SrcStream *stream() { return &stream_.table; }
  SrcServices *servicesTable() { return &services_.table; }
  void *hostContext() { return &hostContextTarget_; }
  const RecordingStream &innerStream() const { return inner_; }

  SrcHeader *start() {
    src = plugin().startSrcTGA(stream(), &info);
    return src;
  }
  // getTGAobject; the object is kept for disposal.
  ImageObject *getObject() {
    ImageObject *o = plugin().getTGAobject(src);
    if (o) objects.push_back(o);
    return o;
  }
  // Hands an object back to the host before the end of the test.
  void dispose(ImageObject *o) {
    for (auto it = objects.begin(); it != objects.end(); ++it)
      if (*it == o) {
        objects.erase(it);
        break;
      }
    services.disposeObject(o);
  }
  int restart(int mode) { return src->restart(src, mode); }
  void shutDown() {
    plugin().shutDownTGAsrc(src);
    src = nullptr;
  }

  // Every host resource back, every block's guards intact, nothing
  // released twice or unknown, the stream closed as often as opened.
  void expectAllReleased() const {
    EXPECT_EQ(services.liveBlocks(), 0);
    EXPECT_EQ(services.liveObjects(), 0);
    EXPECT_EQ(services.livePalettes(), 0);
    EXPECT_EQ(services.badReleases(), 0);
    EXPECT_EQ(guardFaults, 0);
    if (options_.withOpen && options_.withClose) {
      EXPECT_EQ(inner_.opens(), inner_.closes());
    }
  }

  // Checks the guards of every block the plug-in holds now; false (and a
  // test failure) when it wrote outside one.
  bool guardsIntact() const {
    bool ok = true;
    for (const auto &b : blocks_)
      if (!guardIntact(b.second.base) ||
          !guardIntact(b.second.base + kGuardBytes + b.second.size)) {
        ADD_FAILURE() << "the plug-in wrote outside its " << b.second.name
                      << " of " << b.second.size << " bytes";
        ok = false;
      }
    return ok;
  }
  // The size the plug-in asked for its block called `name`, or -1.
  long blockSize(const std::string &name) const {
    for (const auto &b : blocks_)
      if (b.second.name == name) return static_cast<long>(b.second.size);
    return -1;
  }

  // The calls from `from` on, one word each: "read(18)=18", "free(workBuf)",
  // a failed allocation, object, palette, open or seek marked with "!".
  std::vector<std::string> trace(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls.size(); ++i)
      out.push_back(describe(calls[i]));
    return out;
  }
  static std::string describe(const HostCall &c) {
    const std::string name = opName(c.op);
    const std::string fail = c.result ? "" : "!";
    switch (c.op) {
    case Op::Read:
      return name + "(" + std::to_string(c.a) + ")=" + std::to_string(c.result);
    case Op::Seek:
      return name + "(" + std::to_string(c.a) + "," + std::to_string(c.b) +
             ")" + fail;
    case Op::Alloc:
    case Op::CreateObject:
    case Op::CreatePalette:
      return name + "(" + std::to_string(c.a) + ")" + fail;
    case Op::AllocZeroed:
      return name + "(" + std::to_string(c.a) + "," + std::to_string(c.b) +
             ")" + fail;
    case Op::Free:
    case Op::FreePalette:
    case Op::CreatePaletteFrom:
      return name + "(" + c.what + ")" +
             (c.op == Op::CreatePaletteFrom ? fail : "");
    case Op::Open:
      return name + fail;
    case Op::Tell:
      return name + "=" + std::to_string(c.result);
    default:
      return name;
    }
  }
  // Calls of `op` logged so far.
  int count(Op op) const {
    int n = 0;
    for (const HostCall &c : calls)
      n += c.op == op;
    return n;
  }
  // Calls logged since `from` that read from the stream.
  int readsSince(std::size_t from) const {
    int n = 0;
    for (std::size_t i = from; i < calls.size(); ++i)
      n += calls[i].op == Op::Read;
    return n;
  }

  int guardFaults = 0;         // blocks freed with a guard byte changed
  long long recordBytes = 0;   // what allocZeroed was asked for the record
  std::vector<int> allocSizes; // every alloc, in order

private:
  struct StreamHandle {
    SrcStream table;
    TestHost *self;
  };
  struct ServicesHandle {
    SrcServices table;
    TestHost *self;
  };
  struct Block {
    std::uint8_t *base;
    std::size_t size;
    std::string name;
  };

  static TestHost *self(SrcStream *s) {
    return reinterpret_cast<StreamHandle *>(s)->self;
  }
  static TestHost *self(SrcServices *s) {
    return reinterpret_cast<ServicesHandle *>(s)->self;
  }
  SrcStream *inner() { return inner_.table(); }
  SrcServices *innerServices() { return services.table(); }

  int tagNow() const {
    return record_ ? static_cast<const SrcHeader *>(record_)->tag : -1;
  }
  void log(HostCall c, const void *ptr = nullptr) {
    c.tag = tagNow();
    c.ptr = ptr;
    std::memcpy(&c.info, &info, sizeof info);
    if (record_) std::memcpy(&c.head, record_, sizeof c.head);
    calls.push_back(std::move(c));
  }

  void *guarded(std::uint8_t *base, std::size_t size, const std::string &name) {
    if (!base) return nullptr;
    std::memset(base, kGuardFill, kGuardBytes);
    std::memset(base + kGuardBytes + size, kGuardFill, kGuardBytes);
    void *user = base + kGuardBytes;
    blocks_[user] = Block{base, size, name};
    return user;
  }
  static bool guardIntact(const std::uint8_t *p) {
    for (int i = 0; i < kGuardBytes; ++i)
      if (p[i] != kGuardFill) return false;
    return true;
  }

  static int openSlot(SrcStream *s) {
    TestHost *h = self(s);
    const int r = h->inner()->open(h->inner());
    h->log({Op::Open, 0, 0, r, ""});
    return r;
  }
  static int readSlot(SrcStream *s, void *dst, int count) {
    TestHost *h = self(s);
    int ask = count;
    if (h->options_.maxRead > 0 && ask > h->options_.maxRead)
      ask = h->options_.maxRead;
    const int placed = h->inner()->read(h->inner(), dst, ask);
    const int r =
        h->options_.report ? h->options_.report(count, placed) : placed;
    h->log({Op::Read, count, 0, r, ""});
    return r;
  }
  static int seekSlot(SrcStream *s, int offset, int origin) {
    TestHost *h = self(s);
    const int r = h->inner()->seek(h->inner(), offset, origin);
    h->log({Op::Seek, offset, origin, r, ""});
    return r;
  }
  static int tellSlot(SrcStream *s) {
    TestHost *h = self(s);
    const int r = h->inner()->tell(h->inner());
    h->log({Op::Tell, 0, 0, r, ""});
    return r;
  }
  static void closeSlot(SrcStream *s) {
    TestHost *h = self(s);
    h->log({Op::Close, 0, 0, 1, ""});
    h->inner()->close(h->inner());
  }

  static void *allocSlot(SrcServices *s, int size) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    void *user = nullptr;
    const std::string name = h->allocSizes.empty()       ? "workBuf"
                             : h->allocSizes.size() == 1 ? "rleBuf"
                                                         : "block";
    h->allocSizes.push_back(size);
    if (size >= 0)
      user = h->guarded(
          static_cast<std::uint8_t *>(in->alloc(in, size + 2 * kGuardBytes)),
          static_cast<std::size_t>(size), name);
    if (user) std::memset(user, kBlockFill, static_cast<std::size_t>(size));
    h->log({Op::Alloc, size, 0, user != nullptr, name}, user);
    return user;
  }
  static void *allocZeroedSlot(SrcServices *s, int count, int size) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    void *user = nullptr;
    const long long total = static_cast<long long>(count) * size;
    const std::string name = h->recordBytes == 0 ? "record" : "block";
    if (count >= 0 && size >= 0 && total < (1 << 30))
      user = h->guarded(static_cast<std::uint8_t *>(in->allocZeroed(
                            in, 1, static_cast<int>(total) + 2 * kGuardBytes)),
                        static_cast<std::size_t>(total), name);
    if (user && name == "record") {
      h->record_ = user;
      h->recordBytes = total;
    }
    h->log({Op::AllocZeroed, count, size, user != nullptr, name}, user);
    return user;
  }
  static void freeSlot(SrcServices *s, void *block) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    auto it = h->blocks_.find(block);
    if (it == h->blocks_.end()) {
      h->log({Op::Free, 0, 0, 1, "unknown"}, block);
      in->free(in, block); // counted as a bad release
      return;
    }
    const Block b = it->second;
    h->log({Op::Free, 0, 0, 1, b.name}, block);
    if (!guardIntact(b.base) || !guardIntact(b.base + kGuardBytes + b.size)) {
      ++h->guardFaults;
      ADD_FAILURE() << "the plug-in wrote outside its " << b.name << " of "
                    << b.size << " bytes";
    }
    if (block == h->record_) h->record_ = nullptr;
    h->blocks_.erase(it);
    in->free(in, b.base);
  }
  static ImageObject *createObjectSlot(SrcServices *s, int kind) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    ImageObject *o = in->createObject(in, kind);
    h->log({Op::CreateObject, kind, 0, o != nullptr, "object"}, o);
    return o;
  }
  static void releaseObjectSlot(SrcServices *s, ImageObject *o) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    h->log({Op::ReleaseObject, 0, 0, 1, "object"}, o);
    // The plug-in disposes of it; the test host no longer does.
    for (auto it = h->objects.begin(); it != h->objects.end(); ++it)
      if (*it == o) {
        h->objects.erase(it);
        break;
      }
    h->releasedObjects.push_back(o);
    in->releaseObject(in, o);
  }
  static Palette *createPaletteSlot(SrcServices *s, int entries) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    Palette *p = in->createPalette(in, entries);
    if (p) h->palettes_[p] = "srcPalette";
    h->log({Op::CreatePalette, entries, 0, p != nullptr, "srcPalette"}, p);
    return p;
  }
  static Palette *createPaletteFromSlot(SrcServices *s, Palette *model) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    const auto known = h->palettes_.find(model);
    const std::string name =
        known == h->palettes_.end() ? "unknown" : known->second;
    Palette *p = in->createPaletteFrom(in, model);
    if (p) h->palettes_[p] = "imagePalette";
    h->log({Op::CreatePaletteFrom, 0, 0, p != nullptr, name}, p);
    return p;
  }
  static void freePaletteSlot(SrcServices *s, Palette *p) {
    TestHost *h = self(s);
    SrcServices *in = h->innerServices();
    const auto known = h->palettes_.find(p);
    h->log({Op::FreePalette, 0, 0, 1,
            known == h->palettes_.end() ? "unknown" : known->second},
           p);
    in->freePalette(in, p);
  }

public:
  std::vector<ImageObject *> releasedObjects; // by the plug-in itself

private:
  HostOptions options_;
  Bytes file_;
  tgahost::MemoryStream memory_;
  RecordingStream inner_;
  StreamHandle stream_{};
  ServicesHandle services_{};
  std::map<void *, Block> blocks_;
  std::map<void *, std::string> palettes_;
  void *record_ = nullptr;
  int hostContextTarget_ = 0;
};

// What one call of a row reader left, made straight, without the row
// loop's checks: the number it returned, the bytesPerRow bytes of the
// buffer and whether it wrote into the guard behind them.
struct RowResult {
  int number;
  Bytes row;
  bool overran;
};

inline RowResult callRow(ImageDesc *desc, int bytesPerRow) {
  const std::size_t bytes = static_cast<std::size_t>(bytesPerRow);
  Bytes buf(bytes + tgahost::kRowGuardBytes, tgahost::kRowFill);
  RowResult c;
  c.number = desc->readRow(desc, buf.data());
  c.overran = false;
  for (std::size_t i = bytes; i < buf.size(); ++i)
    c.overran |= buf[i] != tgahost::kRowFill;
  buf.resize(bytes);
  c.row = std::move(buf);
  return c;
}

// Reads a whole pass through `desc` with the row loop: expects the row
// numbers of the file's row order, then -1 with nothing written. Returns
// the picture, top row first.
inline Bytes readPicture(ImageDesc *desc) {
  struct Collect : tgahost::RowHook {
    Bytes picture;
    bool rowDelivered(const tgahost::RowCall &c) override {
      const int h = desc->pixelHeight;
      const int want = desc->topDown ? c.call : h - 1 - c.call;
      if (c.number != want) {
        ADD_FAILURE() << "call " << c.call << " returned row " << c.number
                      << " (want " << want << ")";
        return false;
      }
      std::copy(c.row, c.row + c.bytes,
                picture.begin() + static_cast<long>(c.number * c.bytes));
      return true;
    }
    ImageDesc *desc = nullptr;
  } collect;
  collect.desc = desc;
  collect.picture.assign(static_cast<std::size_t>(desc->pixelHeight) *
                             static_cast<std::size_t>(desc->bytesPerRow),
                         0);
  MemcheckRows memcheck(&collect);
  tgahost::RowLoop rows(desc, &memcheck);
  const tgahost::RowStep end = rows.run();
  if (end == tgahost::RowStep::Broken) ADD_FAILURE() << rows.error();
  return collect.picture;
}

// A header-only file: every field as given, pixels appended.
inline TgaFile header(int imageType, int pixelDepth, int width, int height) {
  TgaFile f;
  f.imageType = static_cast<std::uint8_t>(imageType);
  f.pixelDepth = static_cast<std::uint8_t>(pixelDepth);
  f.width = static_cast<std::uint16_t>(width);
  f.height = static_cast<std::uint16_t>(height);
  return f;
}

// `entries` colormap entries of pseudo-random blue, green, red bytes.
inline Bytes randomColormap(int entries, std::uint64_t seed) {
  Rng rng(seed);
  Bytes map(static_cast<std::size_t>(entries) * 3);
  for (auto &b : map)
    b = rng.byte();
  return map;
}

// A small colour-mapped file with something in every part before its
// pixels, for cutting at each: 4 x 2 at 8 bits, a 5-byte ID and 16
// colormap entries of 24 bits; the pixels begin at byte 71.
inline Bytes mappedWithIdAndColormap() {
  TgaFile f = header(1, 8, 4, 2);
  f.id.assign(5, 0x49);
  f.colormapType = 1;
  f.colormapLength = 16;
  f.colormapEntrySize = 24;
  f.colormap = randomColormap(16, 3);
  f.pixels.assign(8, 1);
  return writeTga(f);
}

// The red, green, blue bytes of every entry of a palette the host made
// (as many as its host bytes count).
inline Bytes paletteColors(const Palette *p) {
  const std::uint8_t *e = TGA_PALETTE_ENTRIES(p);
  return Bytes(e, e + tgahost::kPaletteEntryBytes * tgahost::paletteEntries(p));
}

} // namespace tgarig

#endif
