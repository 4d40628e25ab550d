// The SDK's count of missing pixel data, taken from the reads of a decode
// through the plug-in: exact figures for uncompressed and run-length data
// cut at every kind of place, the zero padding it names completes the
// picture the plug-in delivered, and a file that shrinks while it is read
// is judged by what its reads returned, and one that grows after a read
// came back short stays at that end until the next pass.
#include "decode.h"
#include "model.h"
#include "pixel_tally.h"
#include "plugin.h"
#include "services.h"
#include "stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tgarig;

namespace {

struct Counted {
  tgahost::DecodeResult result;
  std::uint64_t missing = 0, fill = 0;
  bool complete = false, ended = false;
};

Counted decodeCounted(const Bytes &file) {
  tgahost::MemoryStream stream(file.data(), file.size());
  tgahost::PixelDataTally tally(tgahost::parseHeader(file.data()));
  stream.observe(&tally);
  tgahost::Services services;
  Counted c;
  c.result = tgahost::decode(plugin(), stream.table(), services.table());
  c.missing = tally.missingBytes();
  c.fill = tally.fillPixels();
  c.complete = tally.complete();
  c.ended = tally.ended();
  return c;
}

// A 4 x 3 24-bit picture: uncompressed, or as a literal packet of 4
// pixels (13 bytes) and a run packet of 8 (4 bytes).
TgaFile rawFile() {
  TgaFile f;
  f.width = 4;
  f.height = 3;
  for (int i = 0; i < 36; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(i + 1));
  return f;
}

TgaFile rleFile() {
  TgaFile f = rawFile();
  f.imageType = 10;
  f.pixels = {0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x87, 7, 8, 9};
  return f;
}

struct Cut {
  const char *name;
  TgaFile (*file)();
  std::size_t cut; // bytes taken off the end
  std::uint64_t missing, fill;
};

const Cut kCuts[] = {
    {"raw, complete", rawFile, 0, 0, 0},
    {"raw, two pixels", rawFile, 6, 6, 2},
    {"raw, inside a pixel", rawFile, 4, 4, 2},
    {"raw, all pixel data", rawFile, 36, 36, 12},
    {"run-length, complete", rleFile, 0, 0, 0},
    {"run-length, inside a run's pixel", rleFile, 1, 1, 8},
    {"run-length, a whole run packet", rleFile, 4, 8 * (1 + 3), 8},
    // Two of the literal's pixels and one byte of the third remain.
    {"run-length, inside a literal", rleFile, 9, 5 + 8 * (1 + 3), 10},
    {"run-length, all pixel data", rleFile, 17, 12 * (1 + 3), 12},
};

TEST(PixelTally, CountsWhatTheCutDataLacks) {
  for (const Cut &c : kCuts) {
    SCOPED_TRACE(c.name);
    Bytes file = writeTga(c.file());
    file.resize(file.size() - c.cut);
    const Counted n = decodeCounted(file);
    ASSERT_TRUE(n.result.ok()) << n.result.error;
    EXPECT_EQ(n.missing, c.missing);
    EXPECT_EQ(n.fill, c.fill);
    EXPECT_EQ(n.complete, c.cut == 0);
    EXPECT_EQ(n.ended, c.cut != 0);
  }
}

// The zero bytes named as missing are what the plug-in read in their
// place: appended, they give the same picture and complete data; one
// fewer does not complete it.
TEST(PixelTally, TheMissingBytesAreTheZeroPaddingThatCompletesThePicture) {
  for (const Cut &c : kCuts) {
    if (c.cut == 0) continue;
    SCOPED_TRACE(c.name);
    Bytes file = writeTga(c.file());
    file.resize(file.size() - c.cut);
    const Counted cut = decodeCounted(file);
    Bytes padded = file;
    padded.resize(file.size() + cut.missing, 0);
    const Counted full = decodeCounted(padded);
    EXPECT_TRUE(full.complete);
    EXPECT_EQ(full.missing, 0u);
    EXPECT_EQ(full.fill, 0u);
    EXPECT_TRUE(full.result.image.pixels == cut.result.image.pixels);
    padded.pop_back();
    EXPECT_FALSE(decodeCounted(padded).complete);
  }
}

// Bytes after the pixel data (a footer) are not pixel data, and packets
// that run past the picture's last pixel need only the bytes of the
// pixels inside it.
TEST(PixelTally, BytesBeyondThePictureDoNotCount) {
  TgaFile f = rawFile();
  f.trailer.assign(500, 0xAB);
  EXPECT_TRUE(decodeCounted(writeTga(f)).complete);
  TgaFile r = rleFile();
  r.pixels = {0x7F}; // a literal of 128 pixels: only 12 are in the picture
  for (int i = 0; i < 12 * 3; ++i)
    r.pixels.push_back(static_cast<std::uint8_t>(i));
  const Counted n = decodeCounted(writeTga(r));
  EXPECT_TRUE(n.complete);
  EXPECT_EQ(n.missing, 0u);
}

// Every accepted depth and both forms: the figures agree with a padding
// of zeros for cuts at many places in a picture larger than one read.
TEST(PixelTally, EveryDepthAndFormAtManyCuts) {
  for (int type : {1, 2, 3, 9, 10, 11})
    for (int depth : {8, 16, 24, 32}) {
      if ((type % 8 == 2) == (depth == 8)) continue;
      Picture p;
      p.imageType = type;
      p.pixelDepth = depth;
      p.colormapLength = type % 8 == 1 ? 50 : 0;
      p.width = 300;
      p.height = 40;
      const Bytes whole = generate(p).bytes;
      for (std::size_t cut : {1u, 7u, 333u, 20480u, 30000u}) {
        if (cut >= whole.size() - 18) continue;
        SCOPED_TRACE("type " + std::to_string(type) + " depth " +
                     std::to_string(depth) + " cut " + std::to_string(cut));
        Bytes file(whole.begin(), whole.end() - static_cast<long>(cut));
        const Counted n = decodeCounted(file);
        ASSERT_TRUE(n.result.ok());
        EXPECT_TRUE(n.ended);
        EXPECT_GT(n.missing, 0u);
        EXPECT_GT(n.fill, 0u);
        if (type < 8) {
          EXPECT_EQ(n.missing, cut);
        }
        file.resize(file.size() + n.missing, 0);
        const Counted full = decodeCounted(file);
        EXPECT_TRUE(full.complete);
        EXPECT_TRUE(full.result.image.pixels == n.result.image.pixels);
      }
    }
}

// The packet walk carries its state across reads: fed the same cut
// run-length data in reads of any size, the tally comes to the figures of
// one read of it all, whether a read ends in a header, a run's pixel or a
// literal's.
TEST(PixelTally, TheFiguresDoNotDependOnHowTheReadsSplitTheData) {
  for (int depth : {8, 16, 24, 32}) {
    Picture p;
    p.imageType = depth == 8 ? 11 : 10;
    p.pixelDepth = depth;
    p.width = 37;
    p.height = 5;
    const Bytes whole = generate(p).bytes;
    const tgahost::TgaHeader header = tgahost::parseHeader(whole.data());
    const std::int64_t start = tgahost::pixelDataOffset(header);
    for (std::size_t cut : {0u, 1u, 2u, 5u, 40u}) {
      const Bytes file(whole.begin(), whole.end() - static_cast<long>(cut));
      const int bytes = static_cast<int>(file.size() - std::size_t(start));
      tgahost::PixelDataTally once(header);
      once.onRead(start, file.data() + start, bytes + 1, bytes);
      for (int step = 1; step <= 17; ++step) {
        SCOPED_TRACE("depth " + std::to_string(depth) + " cut " +
                     std::to_string(cut) + " reads of " + std::to_string(step));
        tgahost::PixelDataTally split(header);
        for (int at = 0; at < bytes; at += step) {
          const int got = std::min(step, bytes - at);
          split.onRead(start + at, file.data() + start + at, step, got);
        }
        if (bytes % step == 0) // the end shows as an empty read
          split.onRead(start + bytes, nullptr, step, 0);
        EXPECT_EQ(split.complete(), once.complete());
        EXPECT_EQ(split.ended(), once.ended());
        EXPECT_EQ(split.missingBytes(), once.missingBytes());
        EXPECT_EQ(split.fillPixels(), once.fillPixels());
      }
    }
  }
}

// A file cut short after the plug-in has read its first chunk: the count
// comes from what the later reads return, not from the size the file had
// when it was opened.
TEST(PixelTally, AFileThatShrinksWhileItIsReadIsCountedFromTheReads) {
  Picture p;
  p.imageType = 2;
  p.pixelDepth = 24;
  p.width = 1000;
  p.height = 30; // 90,000 bytes of pixels, five chunks
  const Bytes bytes = generate(p).bytes;
  char name[] = "/tmp/pixel_tally_test.XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  tgahost::FileStream stream(name);
  tgahost::PixelDataTally tally(tgahost::parseHeader(bytes.data()));
  stream.observe(&tally);
  tgahost::Services services;
  SrcInfo info{};
  info.services = services.table();
  SrcHeader *src = plugin().startSrcTGA(stream.table(), &info);
  ASSERT_NE(src, nullptr);
  const off_t kept = static_cast<off_t>(bytes.size()) - 50000;
  ASSERT_EQ(::ftruncate(fd, kept), 0);
  ImageObject *obj = plugin().getTGAobject(src);
  ASSERT_NE(obj, nullptr);
  tgahost::RowLoop rows(&obj->desc);
  EXPECT_EQ(rows.run(), tgahost::RowStep::End);
  tgahost::disposeObject(services.table(), obj);
  plugin().shutDownTGAsrc(src);
  ::close(fd);
  ::unlink(name);
  EXPECT_TRUE(tally.ended());
  EXPECT_EQ(tally.missingBytes(), 50000u);
  EXPECT_EQ(tally.fillPixels(), (50000u + 2) / 3);
}

// Grows the file at `fd` by `more` the first time a read comes back short
// (a download still under way), after the tally has seen that read.
class GrowAtTheEnd : public tgahost::ReadObserver {
public:
  GrowAtTheEnd(tgahost::ReadObserver &tally, int fd, const Bytes &more)
      : tally_(tally), fd_(fd), more_(more) {}
  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override {
    tally_.onRead(position, data, asked, got);
    if (got < asked && !grown_) {
      grown_ = true;
      ASSERT_EQ(::write(fd_, more_.data(), more_.size()),
                static_cast<ssize_t>(more_.size()));
    }
  }

private:
  tgahost::ReadObserver &tally_;
  int fd_;
  const Bytes &more_;
  bool grown_ = false;
};

// Every row of one pass of `src`, top row first.
Bytes passRows(SrcHeader *src, tgahost::Services &services) {
  class Collect : public tgahost::RowHook {
  public:
    explicit Collect(Bytes &picture) : picture_(picture) {}
    bool rowDelivered(const tgahost::RowCall &c) override {
      std::copy(c.row, c.row + c.bytes,
                picture_.begin() + static_cast<long>(c.number * c.bytes));
      return true;
    }

  private:
    Bytes &picture_;
  };
  ImageObject *obj = plugin().getTGAobject(src);
  if (!obj) return Bytes();
  Bytes picture(std::size_t(obj->desc.pixelHeight) *
                std::size_t(obj->desc.bytesPerRow));
  Collect collect(picture);
  tgahost::RowLoop rows(&obj->desc, &collect);
  EXPECT_EQ(rows.run(), tgahost::RowStep::End) << rows.error();
  tgahost::disposeObject(services.table(), obj);
  return picture;
}

// The data ends at a fill boundary (the first fill comes back whole, the
// next empty) or inside the first fill, and then the rest of the file
// arrives: the pass that met the end delivers the data it had and zeros
// after it, as the tally counts; a restart reads the whole file.
TEST(PixelTally, AFileThatGrowsAfterItsEndStaysEndedUntilARestart) {
  Picture p;
  p.imageType = 2;
  p.pixelDepth = 24;
  p.width = 1000;
  p.height = 30; // 90,000 bytes of pixels after the 18-byte header
  p.content = Content::Noise;
  const Generated g = generate(p);
  for (std::size_t data : {std::size_t(20480), std::size_t(10000)}) {
    SCOPED_TRACE(std::to_string(data) + " bytes of pixel data at first");
    const Bytes first(g.bytes.begin(),
                      g.bytes.begin() + static_cast<long>(18 + data));
    const Bytes rest(g.bytes.begin() + static_cast<long>(first.size()),
                     g.bytes.end());
    char name[] = "/tmp/pixel_tally_test.XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    tgahost::FileStream stream(name);
    tgahost::PixelDataTally tally(tgahost::parseHeader(g.bytes.data()));
    GrowAtTheEnd grow(tally, fd, rest);
    stream.observe(&grow);
    tgahost::Services services;
    SrcInfo info{};
    info.services = services.table();
    SrcHeader *src = plugin().startSrcTGA(stream.table(), &info);
    ASSERT_NE(src, nullptr);
    EXPECT_TRUE(passRows(src, services) == modelDecode(first).pixels);
    EXPECT_TRUE(tally.ended());
    EXPECT_EQ(tally.missingBytes(), 90000 - data);
    EXPECT_EQ(tally.fillPixels(), (90000 - data + 2) / 3);
    ASSERT_EQ(src->restart(src, 1), 1);
    EXPECT_TRUE(passRows(src, services) == g.expected);
    EXPECT_TRUE(tally.complete());
    plugin().shutDownTGAsrc(src);
    ::close(fd);
    ::unlink(name);
  }
}

} // namespace
