// Rows as the host receives them: the hand-out of the image and end
// objects, pixel conversion, row numbering, rows that cross the chunks the
// stream is read in, run-length packets, restarts, and pixel data that
// ends early or comes from a host reporting odd read results. Every
// picture is checked against the model decoder.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tgarig;

namespace {

// The picture `host` delivers for its file in one pass, checked against
// the model; guards of every block checked after each row.
void expectPassLikeTheModel(TestHost &host, const Bytes &file) {
  const ModelImage m = modelDecode(file);
  ASSERT_TRUE(m.accepted);
  if (!host.src) {
    ASSERT_NE(host.start(), nullptr);
  }
  ImageObject *o = host.getObject();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(tgahost::objectKind(o), OBJ_IMAGE);
  EXPECT_TRUE(readPicture(&o->desc) == m.pixels);
  EXPECT_TRUE(host.guardsIntact());
}

void expectDecodesLikeTheModel(const Bytes &file, HostOptions options = {}) {
  TestHost host(file, std::move(options));
  expectPassLikeTheModel(host, file);
  host.shutDown();
  for (ImageObject *o : std::vector<ImageObject *>(host.objects))
    host.dispose(o);
  host.expectAllReleased();
}

// A file of the given header whose pixel data is `pixels` as stored.
Bytes fileWith(int imageType, int pixelDepth, int width, int height,
               const Bytes &pixels, bool topDown = true) {
  TgaFile f = header(imageType, pixelDepth, width, height);
  f.descriptor = topDown ? 0x20 : 0;
  f.pixels = pixels;
  return writeTga(f);
}

// Raw bytes none of which is zero.
Bytes nonZero(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  Bytes b(n);
  for (auto &v : b)
    v = static_cast<std::uint8_t>(1 + rng.below(255));
  return b;
}

Bytes rgb(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v)
    b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

Bytes repeat(const Bytes &unit, int times) {
  Bytes b;
  for (int i = 0; i < times; ++i)
    b.insert(b.end(), unit.begin(), unit.end());
  return b;
}

} // namespace

// ------------------------------------------------------------ hand-out

TEST(Handout, ImageThenEndObjects) {
  const Picture pictures[] = {Picture{2, 24, 9, 4}, Picture{11, 8, 130, 3},
                              Picture{9, 8, 5, 6, 20}};
  for (const Picture &p : pictures) {
    SCOPED_TRACE(p.imageType);
    const Bytes file = generate(p).bytes;
    const ModelImage m = modelDecode(file);
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    ImageObject *image = host.getObject();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(tgahost::objectKind(image), OBJ_IMAGE);
    const ImageDesc &d = image->desc;
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.width, m.width);
    EXPECT_EQ(d.height, m.height);
    EXPECT_EQ(d.cornerX, 0);
    EXPECT_EQ(d.cornerY, m.height);
    EXPECT_EQ(d.pixelWidth, m.width);
    EXPECT_EQ(d.pixelHeight, m.height);
    EXPECT_EQ(d.bitsPerPixel, m.bitsPerPixel);
    EXPECT_EQ(d.bytesPerRow, m.bytesPerRow);
    EXPECT_EQ(d.topDown, m.topDown ? 1 : 0);
    EXPECT_EQ(d.colorModel, m.colorModel);
    EXPECT_EQ(d.source, host.src);
    EXPECT_NE(d.readRow, nullptr);
    // The word at 52 stays the host's.
    void *hostWord;
    std::memset(&hostWord, tgarig::kObjectFill, sizeof hostWord);
    EXPECT_EQ(d.reserved52, hostWord);

    // Later calls: end objects, exactly as the host made them, also after
    // the rows have been read.
    Bytes untouched(sizeof(ImageDesc), tgarig::kObjectFill);
    for (int i = 0; i < 3; ++i) {
      if (i == 1) readPicture(&image->desc);
      ImageObject *end = host.getObject();
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(tgahost::objectKind(end), OBJ_END);
      EXPECT_EQ(std::memcmp(&end->desc, untouched.data(), sizeof(ImageDesc)),
                0);
    }
    // A restart hands out an image again.
    ASSERT_EQ(host.restart(1), 1);
    ImageObject *again = host.getObject();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(tgahost::objectKind(again), OBJ_IMAGE);
    EXPECT_TRUE(readPicture(&again->desc) == m.pixels);
  }
}

TEST(Handout, DescriptorTakesTheInfoAsItStands) {
  // x, y, width and height (and the corner) come from the SrcInfo as the
  // host holds it at the hand-out; the pixel size and row bytes are the
  // source's own, and the rows follow them.
  const Bytes file = generate(Picture{10, 24, 21, 7}).bytes;
  const ModelImage m = modelDecode(file);
  TestHost host(file);
  ASSERT_NE(host.start(), nullptr);
  host.info.x = 5;
  host.info.y = 7;
  host.info.width = 3;
  host.info.height = 2;
  ImageObject *o = host.getObject();
  ASSERT_NE(o, nullptr);
  const ImageDesc &d = o->desc;
  EXPECT_EQ(d.x, 5);
  EXPECT_EQ(d.y, 7);
  EXPECT_EQ(d.width, 3);
  EXPECT_EQ(d.height, 2);
  EXPECT_EQ(d.cornerX, 5);
  EXPECT_EQ(d.cornerY, 2);
  EXPECT_EQ(d.pixelWidth, 21);
  EXPECT_EQ(d.pixelHeight, 7);
  EXPECT_EQ(d.bytesPerRow, 63);
  EXPECT_TRUE(readPicture(&o->desc) == m.pixels);
}

TEST(Handout, FailedObjectOrPaletteCountsAsHandedOut) {
  for (Op failing : {Op::CreateObject, Op::CreatePaletteFrom}) {
    SCOPED_TRACE(tgarig::opName(failing));
    const Bytes file = generate(Picture{1, 8, 6, 3, 9}).bytes;
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    host.recorder.failNth(failing, 1);
    EXPECT_EQ(host.getObject(), nullptr);
    if (failing == Op::CreatePaletteFrom) {
      // The half-made object goes back to the host, once.
      ASSERT_EQ(host.releasedObjects.size(), 1u);
      const HostCall *made = nullptr;
      for (const HostCall &c : host.calls)
        if (c.op == Op::CreateObject) made = &c;
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->ptr, host.releasedObjects[0]);
      EXPECT_EQ(host.count(Op::ReleaseObject), 1);
    } else {
      EXPECT_EQ(host.count(Op::ReleaseObject), 0);
      EXPECT_EQ(host.count(Op::CreatePaletteFrom), 0);
    }
    EXPECT_EQ(host.services.liveObjects(), 0);
    ImageObject *end = host.getObject();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(tgahost::objectKind(end), OBJ_END);
    ASSERT_EQ(host.restart(1), 1);
    expectPassLikeTheModel(host, file);
    host.shutDown();
    for (ImageObject *o : std::vector<ImageObject *>(host.objects))
      host.dispose(o);
    host.expectAllReleased();
  }
}

// ---------------------------------------------------------- conversion

TEST(Conversion, PixelLayouts) {
  struct Case {
    const char *name;
    int pixelDepth;
    Bytes filePixel;
    Bytes delivered;
  };
  const Case cases[] = {
      {"16-bit bits 0-14 set", 16, rgb({0xFF, 0x7F}), rgb({255, 255, 255})},
      {"15-bit bits 0-14 set", 15, rgb({0xFF, 0x7F}), rgb({255, 255, 255})},
      {"16-bit all bits set", 16, rgb({0xFF, 0xFF}), rgb({255, 255, 255})},
      {"16-bit only bit 15", 16, rgb({0x00, 0x80}), rgb({0, 0, 0})},
      {"15-bit only bit 15", 15, rgb({0x00, 0x80}), rgb({0, 0, 0})},
      {"16-bit red 31", 16, rgb({0x00, 0x7C}), rgb({255, 0, 0})},
      {"16-bit green 31", 16, rgb({0xE0, 0x03}), rgb({0, 255, 0})},
      {"16-bit blue 31", 16, rgb({0x1F, 0x00}), rgb({0, 0, 255})},
      {"16-bit fields 16", 16, rgb({0x10, 0x42}), rgb({132, 132, 132})},
      {"15-bit fields 16, bit 15", 15, rgb({0x10, 0xC2}), rgb({132, 132, 132})},
      {"16-bit red 1 green 2 blue 3", 16, rgb({0x43, 0x04}), rgb({8, 16, 25})},
      {"24-bit", 24, rgb({1, 2, 3}), rgb({3, 2, 1})},
      {"32-bit", 32, rgb({10, 20, 30, 40}), rgb({30, 20, 10})},
      {"8-bit gray", 8, rgb({200}), rgb({200})},
  };
  for (const Case &c : cases)
    for (bool rle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rle ? ", run-length" : ""));
      // Three pixels: raw, or a run of 2 and a literal of 1.
      Bytes stored = repeat(c.filePixel, 3);
      if (rle) {
        stored = {0x81};
        stored.insert(stored.end(), c.filePixel.begin(), c.filePixel.end());
        stored.push_back(0x00);
        stored.insert(stored.end(), c.filePixel.begin(), c.filePixel.end());
      }
      const int type = (c.pixelDepth == 8 ? 3 : 2) + (rle ? 8 : 0);
      const Bytes file = fileWith(type, c.pixelDepth, 3, 1, stored);
      TestHost host(file);
      ASSERT_NE(host.start(), nullptr);
      ImageObject *o = host.getObject();
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(readPicture(&o->desc), repeat(c.delivered, 3));
      EXPECT_EQ(modelDecode(file).pixels, repeat(c.delivered, 3));
    }
}

TEST(Conversion, FiveBitChannelsToEight) {
  // The nearest 8-bit value to i x 255 / 31, for each 5-bit value i, in
  // each of the three fields: a row of 32 pixels with red = green = blue
  // = i.
  const int expected[32] = {0,   8,   16,  25,  33,  41,  49,  58,
                            66,  74,  82,  90,  99,  107, 115, 123,
                            132, 140, 148, 156, 165, 173, 181, 189,
                            197, 206, 214, 222, 230, 239, 247, 255};
  Bytes stored, want;
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned v = i << 10 | i << 5 | i;
    stored.push_back(static_cast<std::uint8_t>(v));
    stored.push_back(static_cast<std::uint8_t>(v >> 8));
    want.insert(want.end(), 3, static_cast<std::uint8_t>(expected[i]));
  }
  const Bytes file = fileWith(2, 16, 32, 1, stored);
  EXPECT_EQ(modelDecode(file).pixels, want);
  TestHost host(file);
  ASSERT_NE(host.start(), nullptr);
  ImageObject *o = host.getObject();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(readPicture(&o->desc), want);
}

TEST(Conversion, EverySixteenBitValue) {
  // All 65,536 values at both 2-byte depths, raw and run-length (one
  // literal packet of 128 per row).
  Bytes raw;
  for (unsigned v = 0; v < 65536; ++v) {
    raw.push_back(static_cast<std::uint8_t>(v));
    raw.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  Bytes packed;
  for (std::size_t i = 0; i < raw.size(); i += 256) {
    packed.push_back(0x7F);
    packed.insert(packed.end(), raw.begin() + static_cast<long>(i),
                  raw.begin() + static_cast<long>(i + 256));
  }
  for (int depth : {15, 16}) {
    expectDecodesLikeTheModel(fileWith(2, depth, 128, 512, raw));
    expectDecodesLikeTheModel(fileWith(10, depth, 128, 512, packed, false));
  }
}

// ---------------------------------------------------------------- rows

TEST(Rows, NumberedInFileOrder) {
  // A 2 x 2 24-bit file holding row A, then row B.
  const Bytes a = rgb({1, 2, 3, 4, 5, 6}), b = rgb({7, 8, 9, 10, 11, 12});
  Bytes stored = a;
  stored.insert(stored.end(), b.begin(), b.end());
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    TestHost host(fileWith(2, 24, 2, 2, stored, topDown));
    ASSERT_NE(host.start(), nullptr);
    ImageObject *o = host.getObject();
    ASSERT_NE(o, nullptr);
    const RowResult first = callRow(&o->desc, 6), second = callRow(&o->desc, 6);
    EXPECT_EQ(first.number, topDown ? 0 : 1);
    EXPECT_EQ(first.row, rgb({3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(second.number, topDown ? 1 : 0);
    EXPECT_EQ(second.row, rgb({9, 8, 7, 12, 11, 10}));
    const RowResult end = callRow(&o->desc, 6);
    EXPECT_EQ(end.number, -1);
    EXPECT_EQ(end.row, Bytes(6, tgahost::kRowFill));
    EXPECT_EQ(callRow(&o->desc, 6).number, -1);
  }
}

TEST(Rows, EmptyPictures) {
  // Height 0: -1 at once. Width 0: height empty rows, no packet decoded
  // and nothing read after priming.
  for (int type : {2, 10, 3, 11}) {
    const int depth = type % 8 == 3 ? 8 : 32;
    SCOPED_TRACE(type);
    {
      TestHost host(fileWith(type, depth, 4, 0, nonZero(64, 1)));
      ASSERT_NE(host.start(), nullptr);
      ImageObject *o = host.getObject();
      ASSERT_NE(o, nullptr);
      const RowResult c = callRow(&o->desc, o->desc.bytesPerRow);
      EXPECT_EQ(c.number, -1);
      EXPECT_EQ(c.row, Bytes(static_cast<std::size_t>(o->desc.bytesPerRow),
                             tgahost::kRowFill));
    }
    TestHost host(fileWith(type, depth, 0, 5, nonZero(64, 2), false));
    ASSERT_NE(host.start(), nullptr);
    ImageObject *o = host.getObject();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->desc.bytesPerRow, 0);
    const std::size_t mark = host.calls.size();
    for (int r = 4; r >= 0; --r) {
      const RowResult c = callRow(&o->desc, 0);
      EXPECT_EQ(c.number, r);
      EXPECT_FALSE(c.overran);
    }
    EXPECT_EQ(callRow(&o->desc, 0).number, -1);
    EXPECT_EQ(host.readsSince(mark), 0);
    EXPECT_TRUE(host.guardsIntact());
  }
}

TEST(Rows, RowsAcrossTheChunksOfTheStream) {
  // Rows whose bytes straddle the 20,480-byte fills, at every depth, with
  // the host reading all it is asked or at most 4,096 bytes a time.
  struct Size {
    int type, depth, width, height;
  };
  const Size sizes[] = {{2, 24, 7, 3000}, {2, 16, 13, 2000}, {2, 32, 5, 3000},
                        {3, 8, 3, 9000},  {2, 15, 333, 100}, {2, 24, 1111, 20},
                        {1, 8, 4097, 12}};
  for (const Size &s : sizes)
    for (int maxRead : {0, 4096}) {
      if (maxRead && s.width * bytesPerPixel(s.depth) > maxRead) continue;
      SCOPED_TRACE(std::to_string(s.width) + " wide, depth " +
                   std::to_string(s.depth) + ", reads of " +
                   std::to_string(maxRead));
      Picture p =
          Picture{s.type, s.depth, s.width, s.height, 0, Content::Noise};
      HostOptions options;
      options.maxRead = maxRead;
      expectDecodesLikeTheModel(generate(p).bytes, options);
    }
}

namespace {

// The reads an uncompressed pass makes after priming, by the work
// buffer's rules, followed in stream positions: a row that finds fewer
// than its bytes left refills, keeping what is left (nothing once the
// rows have run past the data) and asking for the rest of 20,480.
std::vector<std::string> rawRefills(long dataBytes, long rowBytes, int rows) {
  std::vector<std::string> t;
  long pos = std::min<long>(20480, dataBytes), cur = 0;
  for (int r = 0; r < rows; ++r) {
    if (pos - cur < rowBytes) {
      const long keep = std::max<long>(0, pos - cur);
      const long ask = 20480 - keep;
      const long got = std::min(ask, dataBytes - pos);
      t.push_back("read(" + std::to_string(ask) + ")=" + std::to_string(got));
      cur = pos - keep;
      pos += got;
    }
    cur += rowBytes;
  }
  return t;
}

} // namespace

TEST(Rows, RefillKeepsTheRestAndAsksForTheChunk) {
  // Rows that divide the chunk (nothing kept: 20,480 asked), rows that do
  // not (k kept: 20,480 - k asked), and data that ends early (rows run
  // past it: nothing kept, 20,480 asked again).
  struct Case {
    int depth, width, height;
    long dataBytes;
  };
  const Case cases[] = {
      {32, 512, 30, 512 * 4 * 30},  {24, 100, 250, 300 * 250},
      {24, 100, 250, 20480 + 1000}, {16, 999, 40, 3 * 20480 + 17},
      {8, 7, 9000, 20480 + 13},     {32, 1000, 12, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " wide, depth " +
                 std::to_string(c.depth) + ", " + std::to_string(c.dataBytes) +
                 " bytes");
    Generated g = generate(Picture{c.depth == 8 ? 3 : 2, c.depth, c.width,
                                   c.height, 0, Content::Noise});
    g.file.pixels.resize(static_cast<std::size_t>(c.dataBytes));
    const Bytes file = writeTga(g.file);
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    const std::size_t mark = host.calls.size();
    expectPassLikeTheModel(host, file);
    std::vector<std::string> reads;
    for (const std::string &call : host.trace(mark))
      if (call.rfind("read(", 0) == 0) reads.push_back(call);
    EXPECT_EQ(reads, rawRefills(c.dataBytes, c.width * bytesPerPixel(c.depth),
                                c.height));
  }
}

TEST(Rows, RowOfExactlyOneFill) {
  // fileRowBytes 20,480: each row is one whole read of 20,480 bytes.
  const int sizes[][2] = {{32, 5120}, {16, 10240}, {15, 10240}, {8, 20480}};
  for (auto &s : sizes) {
    SCOPED_TRACE(s[0]);
    const Bytes file =
        generate(Picture{s[0] == 8 ? 3 : 2, s[0], s[1], 4, 0, Content::Noise})
            .bytes;
    TestHost host(file);
    expectPassLikeTheModel(host, file);
    int reads = 0;
    for (const HostCall &c : host.calls)
      if (c.op == Op::Read && c.a == 20480 && c.result == 20480) ++reads;
    EXPECT_EQ(reads, 4);
  }
}

TEST(Rows, WideRowsOfEveryDepth) {
  // Rows longer than one fill are converted in pieces: every width up to
  // 65,535 at every depth, raw and run-length: widths just past one, two
  // and three fills, odd ones between, and the largest.
  const int depths[] = {8, 15, 16, 24, 32};
  Rng rng(65535);
  for (int depth : depths) {
    const int b = bytesPerPixel(depth);
    const int widths[] = {20480 / b + 1,
                          40960 / b + 1,
                          61440 / b - 1,
                          20000 + rng.below(45535),
                          20000 + rng.below(45535),
                          65535};
    for (int width : widths)
      for (int type : {depth == 8 ? 3 : 2, depth == 8 ? 11 : 10}) {
        SCOPED_TRACE(std::to_string(width) + " wide, depth " +
                     std::to_string(depth) + ", type " + std::to_string(type));
        Picture p{type, depth, width, 2, 0, Content::Noise};
        expectDecodesLikeTheModel(generate(p).bytes);
      }
  }
}

// ---------------------------------------------------------- run-length

TEST(RunLength, Packets) {
  // Each file top-down, so the picture is the file's pixel order.
  struct Case {
    const char *name;
    int type, depth, width, height;
    Bytes packets;
    Bytes picture;
  };
  const Bytes a = rgb({1, 2, 3}), b = rgb({4, 5, 6}), c = rgb({7, 8, 9}),
              d = rgb({10, 11, 12});
  Bytes wide; // width 200: 128 A, 128 B | 56 B continued, 128 C, 16 D
  for (auto &p : {std::make_pair(0xFF, a), std::make_pair(0xFF, b),
                  std::make_pair(0xFF, c), std::make_pair(0x8F, d)}) {
    wide.push_back(static_cast<std::uint8_t>(p.first));
    wide.insert(wide.end(), p.second.begin(), p.second.end());
  }
  const Bytes ra = rgb({3, 2, 1}), rb = rgb({6, 5, 4}), rc = rgb({9, 8, 7}),
              rd = rgb({12, 11, 10});
  Bytes widePicture = repeat(ra, 128);
  for (auto &part :
       {repeat(rb, 72), repeat(rb, 56), repeat(rc, 128), repeat(rd, 16)})
    widePicture.insert(widePicture.end(), part.begin(), part.end());
  Bytes literal128{0x7F}, literal128Picture;
  for (int i = 0; i < 128; ++i) {
    literal128.push_back(static_cast<std::uint8_t>(i * 2 + 1));
    literal128Picture.push_back(static_cast<std::uint8_t>(i * 2 + 1));
  }
  const Case cases[] = {
      {"0x00: literal of 1", 10, 24, 1, 1, rgb({0x00, 1, 2, 3}), ra},
      {"0x7F: literal of 128", 11, 8, 128, 1, literal128, literal128Picture},
      {"0x80: run of 1", 11, 8, 2, 1, rgb({0x80, 5, 0x80, 6}), rgb({5, 6})},
      {"0xFF: run of 128", 11, 8, 128, 1, rgb({0xFF, 9}), Bytes(128, 9)},
      {"128 A then 128 B across rows of 200", 10, 24, 200, 2, wide,
       widePicture},
      {"0x83 with 1, 2, 3", 10, 24, 4, 1, rgb({0x83, 1, 2, 3}), repeat(ra, 4)},
      {"8-bit run of 5", 11, 8, 5, 1, rgb({0x84, 7}), Bytes(5, 7)},
      {"packets ending at row ends", 11, 8, 3, 3,
       rgb({0x82, 1, 0x00, 2, 0x81, 3, 0x02, 4, 5, 6}),
       rgb({1, 1, 1, 2, 3, 3, 4, 5, 6})},
      {"packet running on over three rows", 11, 8, 2, 3,
       rgb({0x80, 1, 0x84, 2}), rgb({1, 2, 2, 2, 2, 2})},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes file = fileWith(k.type, k.depth, k.width, k.height, k.packets);
    EXPECT_EQ(modelDecode(file).pixels, k.picture);
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    ImageObject *o = host.getObject();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(readPicture(&o->desc), k.picture);
    EXPECT_TRUE(host.guardsIntact());
  }
}

TEST(RunLength, PacketsAcrossTheChunksOfTheStream) {
  // A packet whose first byte is k bytes before the end of the first
  // fill: a literal of 128 32-bit pixels (513 bytes) or a run of 128 (5
  // bytes). Before it as many whole literals of 128 as fit, then short
  // literals of 5 and 9 bytes to reach the place. A whole fill (the host
  // reads all it is asked) is refilled before the packet, once fewer bytes
  // than a long packet remain; a short one (the host reads at most 20,000
  // bytes a time) ends inside the packet, which is decoded after a refill
  // of its own.
  for (int fillEnd : {20480, 20000})
    for (bool run : {false, true})
      for (int k : {1, 2, 3, 4, 5, 100, 473, 511, 512, 513, 529, 530}) {
        if (run && k > 5) continue;
        SCOPED_TRACE(std::string(run ? "run" : "literal") + ", k " +
                     std::to_string(k) + ", fill of " +
                     std::to_string(fillEnd));
        const int start = fillEnd - k, big = start / 513,
                  gap = start - big * 513;
        int nines = 0;
        while ((gap - 9 * nines) % 5 != 0)
          ++nines;
        const int fives = (gap - 9 * nines) / 5;
        ASSERT_GE(fives, 0);
        Rng rng(static_cast<std::uint64_t>(k));
        Bytes packets;
        long pixels = 0;
        auto literal = [&](int n) {
          packets.push_back(static_cast<std::uint8_t>(n - 1));
          for (int i = 0; i < 4 * n; ++i)
            packets.push_back(rng.byte());
          pixels += n;
        };
        for (int i = 0; i < big; ++i)
          literal(128);
        for (int i = 0; i < nines; ++i)
          literal(2);
        for (int i = 0; i < fives; ++i)
          literal(1);
        ASSERT_EQ(static_cast<int>(packets.size()), start);
        if (run) {
          packets.push_back(0xFF);
          for (int i = 0; i < 4; ++i)
            packets.push_back(rng.byte());
          pixels += 128;
        }
        for (int i = 0; i < 60; ++i)
          literal(128);
        while (pixels % 100 != 0)
          literal(1);
        HostOptions options;
        options.maxRead = fillEnd == 20480 ? 0 : fillEnd;
        expectDecodesLikeTheModel(
            fileWith(10, 32, 100, static_cast<int>(pixels / 100), packets),
            options);
      }
  // And noise: literal packets falling on every fill at all depths, with
  // the host reading all it is asked or at most 1,024 bytes a time.
  for (int depth : {8, 16, 24, 32})
    for (int maxRead : {0, 1024}) {
      SCOPED_TRACE(std::to_string(depth) + " reads of " +
                   std::to_string(maxRead));
      Picture p =
          Picture{depth == 8 ? 11 : 10, depth, 301, 150, 0, Content::Noise};
      HostOptions options;
      options.maxRead = maxRead;
      expectDecodesLikeTheModel(generate(p).bytes, options);
    }
}

TEST(RunLength, RefillsAsTheBufferRunsLowAndNotAfterTheEnd) {
  // Complete files, the host reading all it is asked: every refill but the
  // last gets the full count (the decoder never asks again for what a read
  // left out), the reads are few (each keeps less than a long packet and
  // its look-ahead, 529 bytes), and once a read has come up short, as
  // where the data ends, none follows.
  const Picture pictures[] = {
      Picture{11, 8, 2048, 1024, 0, Content::Flat},
      Picture{10, 24, 1024, 1024, 0, Content::Flat},
      Picture{10, 32, 301, 120, 0, Content::Noise},
      Picture{10, 16, 1000, 80, 0, Content::Photo},
  };
  for (const Picture &p : pictures) {
    SCOPED_TRACE(std::to_string(p.pixelDepth) + "-bit, " +
                 std::to_string(p.width) + " wide");
    const Generated g = generate(p);
    const long dataBytes = static_cast<long>(g.file.pixels.size());
    ASSERT_GT(dataBytes, 2 * 20480);
    TestHost host(g.bytes);
    ASSERT_NE(host.start(), nullptr);
    const std::size_t mark = host.calls.size();
    expectPassLikeTheModel(host, g.bytes);
    std::vector<const HostCall *> reads;
    for (std::size_t i = mark; i < host.calls.size(); ++i)
      if (host.calls[i].op == Op::Read) reads.push_back(&host.calls[i]);
    ASSERT_FALSE(reads.empty());
    for (std::size_t i = 0; i + 1 < reads.size(); ++i)
      EXPECT_EQ(reads[i]->result, reads[i]->a) << "read " << i;
    EXPECT_LT(reads.back()->result, reads.back()->a);
    EXPECT_LE(static_cast<long>(reads.size()),
              (dataBytes - 20480) / (20480 - 529) + 2);
  }
}

TEST(RunLength, NarrowRowsHoldTheLongestPacket) {
  // Rows of 1 to 126 pixels get room for width + 127 pixels, so a packet of
  // 128 running on past the row stays inside the buffer; width 0 and rows
  // of 127 or more keep 2 x outRowBytes.
  const int widths[] = {0, 1, 2, 3, 63, 125, 126, 127, 128, 200};
  for (int depth : {8, 24})
    for (int width : widths) {
      SCOPED_TRACE(std::to_string(width) + " wide, depth " +
                   std::to_string(depth));
      const int out = depth == 8 ? 1 : 3;
      const int height = 300 / (width ? width : 1) + 3;
      // Alternating literal and run packets of 128, crossing every row end.
      Rng rng(static_cast<std::uint64_t>(width));
      Bytes packets;
      long pixels = 0;
      while (pixels < static_cast<long>(width) * height) {
        const bool run = (pixels / 128) % 2;
        packets.push_back(run ? 0xFF : 0x7F);
        for (int i = 0; i < (run ? 1 : 128) * bytesPerPixel(depth); ++i)
          packets.push_back(rng.byte());
        pixels += 128;
      }
      const Bytes file =
          fileWith(depth == 8 ? 11 : 10, depth, width, height, packets);
      TestHost host(file);
      expectPassLikeTheModel(host, file);
      const long want =
          width >= 1 && width <= 126 ? (width + 127) * out : 2 * width * out;
      EXPECT_EQ(host.blockSize("rleBuf"), want);
      host.shutDown();
      EXPECT_EQ(host.guardFaults, 0);
    }
}

// ------------------------------------------------------------- restart

TEST(Restart, OnlyModeOneAndNothingChangesOtherwise) {
  for (int type : {2, 10}) {
    SCOPED_TRACE(type);
    const Bytes file = generate(Picture{type, 24, 40, 9}).bytes;
    const ModelImage m = modelDecode(file);
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    // Before the hand-out: refused, the image is still to come.
    std::size_t mark = host.calls.size();
    for (int mode : {0, 2, -1})
      EXPECT_EQ(host.restart(mode), 0);
    EXPECT_TRUE(host.trace(mark).empty());
    ImageObject *o = host.getObject();
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(tgahost::objectKind(o), OBJ_IMAGE);
    // In the middle of a pass: refused, the pass goes on where it was.
    Bytes got(m.pixels.size());
    for (int r = 0; r < m.height; ++r) {
      if (r == 4) {
        mark = host.calls.size();
        for (int mode : {0, 2, 100})
          EXPECT_EQ(host.restart(mode), 0);
        EXPECT_TRUE(host.trace(mark).empty());
      }
      const RowResult c = callRow(&o->desc, m.bytesPerRow);
      ASSERT_EQ(c.number, m.height - 1 - r);
      std::copy(c.row.begin(), c.row.end(),
                got.begin() + c.number * m.bytesPerRow);
    }
    EXPECT_TRUE(got == m.pixels);
  }
}

TEST(Restart, TwiceInARowReadsTheSame) {
  const Bytes file =
      generate(Picture{10, 16, 300, 80, 0, Content::Noise}).bytes;
  TestHost host(file);
  ASSERT_NE(host.start(), nullptr);
  const std::size_t mark = host.calls.size();
  ASSERT_EQ(host.restart(1), 1);
  const std::size_t second = host.calls.size();
  ASSERT_EQ(host.restart(1), 1);
  const auto all = host.trace(mark);
  const auto again = host.trace(second);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), again);
  EXPECT_EQ(again[0],
            "seek(" + std::to_string(modelDecode(file).dataOffset) + ",0)");
  expectPassLikeTheModel(host, file);
}

TEST(Restart, EveryPassDeliversTheSamePicture) {
  // Passes abandoned after any number of rows, and run-length files whose
  // last packet runs past the last row: the next pass starts clean.
  std::vector<Bytes> files = {
      generate(Picture{2, 24, 100, 300, 0, Content::Noise}).bytes,
      generate(Picture{10, 24, 100, 300, 0, Content::Noise}).bytes,
      generate(Picture{9, 8, 37, 50, 30, Content::Photo}).bytes,
      // 3 x 2 from one run of 128: 122 pixels left over after the last row.
      fileWith(11, 8, 3, 2, rgb({0xFF, 9})),
      // 5 x 5 from runs of 7: the last runs 10 pixels past the picture.
      fileWith(11, 8, 5, 5, rgb({0x86, 1, 0x86, 2, 0x86, 3, 0x86, 4, 0x86, 5})),
  };
  for (const Bytes &file : files) {
    const ModelImage m = modelDecode(file);
    SCOPED_TRACE(std::to_string(m.width) + " x " + std::to_string(m.height));
    TestHost host(file);
    expectPassLikeTheModel(host, file);
    for (int stop : {0, 1, m.height / 2, m.height - 1, m.height}) {
      ASSERT_EQ(host.restart(1), 1);
      ImageObject *o = host.getObject();
      ASSERT_NE(o, nullptr);
      for (int r = 0; r < stop; ++r)
        callRow(&o->desc, m.bytesPerRow);
      ASSERT_EQ(host.restart(1), 1);
      expectPassLikeTheModel(host, file);
    }
  }
}

// Where every read of a stream began, as the SDK's memory stream saw it,
// and the bytes it brought.
class ReadLog : public tgahost::ReadObserver {
public:
  struct Read {
    std::int64_t at;
    int asked, got;
    Bytes bytes;
  };
  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override {
    reads.push_back(
        {position, asked, got, got > 0 ? Bytes(data, data + got) : Bytes()});
  }
  std::vector<Read> reads;
};

TEST(Restart, ReadsFromTheFirstPixelByte) {
  // The start primes the work buffer from the first pixel byte, and every
  // restart reads from exactly there again: a fresh chunk whose first byte
  // is the first pixel byte, whether the pass before it was complete, cut
  // short or not yet begun; raw and run-length, with and without an ID
  // field and a colormap (which move the first pixel byte).
  for (int type : {2, 10})
    for (int idLength : {0, 7})
      for (int mapLength : {0, 300}) {
        // 100 x 100 pixels of noise: more than one chunk of pixel data.
        Generated g =
            generate(Picture{type, 24, 100, 100, mapLength, Content::Noise});
        g.file.id.assign(static_cast<std::size_t>(idLength), 0x49);
        const Bytes file = writeTga(g.file);
        const std::int64_t first = 18 + idLength + 3 * mapLength;
        SCOPED_TRACE("type " + std::to_string(type) + ", ID " +
                     std::to_string(idLength) + ", colormap " +
                     std::to_string(mapLength) + ": first pixel byte at " +
                     std::to_string(first));
        ASSERT_EQ(modelDecode(file).dataOffset, first);
        tgahost::MemoryStream stream(file);
        ReadLog log;
        stream.observe(&log);
        CountingServices services;
        SrcInfo info;
        std::memset(&info, 0, sizeof info);
        info.services = services.table();
        SrcHeader *src = plugin().startSrcTGA(stream.table(), &info);
        ASSERT_NE(src, nullptr);
        // The read that primed the buffer, then the one of each restart.
        auto expectReadFromTheFirstPixel = [&](const ReadLog::Read &r) {
          EXPECT_EQ(r.at, first);
          EXPECT_EQ(r.asked, 20480);
          EXPECT_TRUE(
              std::equal(r.bytes.begin(), r.bytes.end(), file.begin() + first))
              << "bytes from elsewhere";
        };
        ASSERT_FALSE(log.reads.empty());
        expectReadFromTheFirstPixel(log.reads.back());
        const ModelImage m = modelDecode(file);
        for (int rows : {0, 1, 50, 99, 100, 101, 0}) {
          SCOPED_TRACE("after " + std::to_string(rows) + " row calls");
          ImageObject *o = nullptr;
          if (rows > 0) {
            o = plugin().getTGAobject(src);
            ASSERT_NE(o, nullptr);
            for (int r = 0; r < rows; ++r)
              callRow(&o->desc, m.bytesPerRow);
          }
          const std::size_t before = log.reads.size();
          ASSERT_EQ(src->restart(src, 1), 1);
          services.disposeObject(o);
          ASSERT_EQ(log.reads.size(), before + 1) << "one read a restart";
          expectReadFromTheFirstPixel(log.reads.back());
        }
        // And the pass it began is the whole picture.
        ImageObject *o = plugin().getTGAobject(src);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(readPicture(&o->desc) == m.pixels);
        services.disposeObject(o);
        plugin().shutDownTGAsrc(src);
        EXPECT_TRUE(services.allReleased());
      }
}

TEST(Restart, FailedSeekRefusesTheRestart) {
  // The seek fails: 0, nothing read; the image is to be handed out again,
  // and a restart that works delivers the whole picture.
  for (int type : {2, 10}) {
    SCOPED_TRACE(type);
    const Bytes file = generate(Picture{type, 24, 60, 9}).bytes;
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    ImageObject *o = host.getObject();
    ASSERT_NE(o, nullptr);
    callRow(&o->desc, o->desc.bytesPerRow);
    host.recorder.failNth(Op::Seek, host.recorder.count(Op::Seek) + 1);
    const std::size_t mark = host.calls.size();
    EXPECT_EQ(host.restart(1), 0);
    EXPECT_EQ(host.trace(mark), std::vector<std::string>{"seek(18,0)!"});
    ImageObject *again = host.getObject();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(tgahost::objectKind(again), OBJ_IMAGE);
    ASSERT_EQ(host.restart(1), 1);
    expectPassLikeTheModel(host, file);
  }
}

TEST(Restart, ObjectOfAnEarlierPassDeliversNothing) {
  for (int type : {2, 10}) {
    SCOPED_TRACE(type);
    const Bytes file = generate(Picture{type, 24, 30, 6}).bytes;
    const ModelImage m = modelDecode(file);
    TestHost host(file);
    ASSERT_NE(host.start(), nullptr);
    ImageObject *old = host.getObject();
    ASSERT_NE(old, nullptr);
    callRow(&old->desc, m.bytesPerRow);
    ASSERT_EQ(host.restart(1), 1);
    // The old object's reader: -1, nothing written, read or counted.
    const std::size_t mark = host.calls.size();
    for (int i = 0; i < 3; ++i) {
      const RowResult c = callRow(&old->desc, m.bytesPerRow);
      EXPECT_EQ(c.number, -1);
      EXPECT_EQ(c.row, Bytes(static_cast<std::size_t>(m.bytesPerRow),
                             tgahost::kRowFill));
    }
    EXPECT_TRUE(host.trace(mark).empty());
    // The new pass is whole, from its first row.
    expectPassLikeTheModel(host, file);
  }
}

// ------------------------------------------------ data that ends early

TEST(ShortData, RowsAfterTheEndAreZero) {
  // The buffer held other bytes before (a full fill of non-zero pixel
  // data, a long colormap, the block's own fill): whatever a row takes
  // from beyond the end of the data is zero.
  struct Case {
    const char *name;
    int type, depth, width, height, mapLength;
    long pixelBytes; // stored before the stream ends
  };
  const Case cases[] = {
      {"raw, a fill and 100 bytes", 2, 24, 100, 80, 0, 20480 + 100},
      {"raw, a fill and a half row", 2, 32, 50, 120, 0, 20480 + 100},
      {"raw, two fills and a bit", 2, 16, 333, 70, 0, 2 * 20480 - 7},
      {"raw, no pixel data", 3, 8, 64, 5, 0, 0},
      {"raw after a colormap of 20,991 bytes", 1, 8, 100, 4, 6997, 10},
      {"raw after a colormap of 196,605 bytes", 1, 8, 700, 40, 65535, 333},
      {"wide rows, one and a bit", 2, 32, 6000, 3, 0, 30000},
      {"wide rows, none", 2, 24, 30000, 2, 0, 0},
      {"run-length, a fill and some", 10, 24, 100, 200, 0, 20480 + 77},
      {"run-length, a fill and one byte", 10, 32, 128, 200, 0, 20481},
      {"run-length after a colormap", 9, 8, 90, 10, 7000, 1},
      {"run-length, no pixel data", 11, 8, 40, 6, 0, 0},
  };
  for (const Case &c : cases)
    for (int maxRead : {0, 20479}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " +
                   std::to_string(maxRead));
      Picture p{c.type,   c.depth,     c.width,
                c.height, c.mapLength, Content::Noise};
      Generated g = generate(p);
      // Non-zero pixel data, and non-zero colormap entries.
      const bool rle = c.type > 8;
      if (rle) {
        // Literal packets of 128 non-zero pixels, as many as stored.
        g.file.pixels.clear();
        Rng rng(3);
        while (static_cast<long>(g.file.pixels.size()) < c.pixelBytes) {
          g.file.pixels.push_back(0x7F);
          const Bytes px =
              nonZero(128 * static_cast<std::size_t>(bytesPerPixel(c.depth)),
                      rng.next());
          g.file.pixels.insert(g.file.pixels.end(), px.begin(), px.end());
        }
      } else {
        g.file.pixels =
            nonZero(static_cast<std::size_t>(c.width) * c.height *
                        static_cast<std::size_t>(bytesPerPixel(c.depth)),
                    5);
      }
      g.file.pixels.resize(static_cast<std::size_t>(c.pixelBytes));
      g.file.colormap = nonZero(g.file.colormap.size(), 9);
      const Bytes file = writeTga(g.file);
      HostOptions options;
      options.maxRead = maxRead;
      // Short reads would fail the colormap read.
      if (maxRead && 3 * c.mapLength > maxRead) continue;
      expectDecodesLikeTheModel(file, options);
    }
}

TEST(ShortData, RowOfAboutOneFillEndingInside) {
  // Raw rows of 20,480 file bytes, one whole fill each, and rows a byte
  // (or a pixel) shorter and longer, with the data ending inside the first
  // or a later row: the bytes the stream did not supply read as zero up to
  // the last byte of the fill, where the previous row's bytes (or the
  // block's own fill) still lie.
  const int sizes[][2] = {{8, 20479},  {8, 20480},  {8, 20481}, {16, 10239},
                          {16, 10240}, {16, 10241}, {24, 6826}, {24, 6827},
                          {32, 5119},  {32, 5120},  {32, 5121}};
  for (auto &s : sizes) {
    const long rowBytes = static_cast<long>(s[1]) * bytesPerPixel(s[0]);
    const long cuts[] = {1, rowBytes / 2, rowBytes - 1, rowBytes + 1,
                         2 * rowBytes - 1};
    for (long cut : cuts) {
      SCOPED_TRACE("depth " + std::to_string(s[0]) + ", " +
                   std::to_string(s[1]) + " wide, " + std::to_string(cut) +
                   " pixel bytes");
      Bytes pixels = nonZero(static_cast<std::size_t>(3 * rowBytes), 11);
      pixels.resize(static_cast<std::size_t>(cut));
      expectDecodesLikeTheModel(
          fileWith(s[0] == 8 ? 3 : 2, s[0], s[1], 3, pixels));
    }
  }
}

TEST(ShortData, ReadResultsOutsideTheCount) {
  // A read reporting below 0 counts as 0 bytes; one reporting more than it
  // was asked for counts as the count asked.
  struct Case {
    const char *name;
    std::function<int(int asked, int placed)> report;
    bool primingLost; // the bytes of the priming read count for nothing
  };
  bool primed = false;
  // The priming read is the first to ask for a whole fill.
  auto priming = [&](int asked, int placed, int result) {
    if (asked != 20480 || primed) return placed;
    primed = true;
    return result;
  };
  const Case cases[] = {
      {"priming read -1",
       [&](int asked, int placed) { return priming(asked, placed, -1); }, true},
      {"priming read -1000",
       [&](int asked, int placed) { return priming(asked, placed, -1000); },
       true},
      {"every read more than asked",
       [&](int asked, int placed) {
         return placed == asked ? asked + 5000 : placed;
       },
       false},
      {"every read twice what was asked",
       [&](int asked, int placed) {
         return placed == asked ? 2 * asked + 1 : placed;
       },
       false},
  };
  const Picture pictures[] = {Picture{2, 24, 100, 200, 0, Content::Noise},
                              Picture{10, 32, 128, 100, 0, Content::Noise},
                              Picture{1, 8, 33, 900, 200, Content::Noise}};
  for (const Case &k : cases)
    for (const Picture &p : pictures) {
      SCOPED_TRACE(std::string(k.name) + ", type " +
                   std::to_string(p.imageType));
      primed = false;
      Generated g = generate(p);
      HostOptions options;
      options.report = k.report;
      // A lost priming read leaves the stream after the bytes it placed:
      // the rows read on from there.
      Bytes expectFrom = g.bytes;
      if (k.primingLost) {
        const std::size_t data = g.bytes.size() - g.file.pixels.size();
        const std::size_t lost =
            std::min<std::size_t>(20480, g.file.pixels.size());
        expectFrom.erase(expectFrom.begin() + static_cast<long>(data),
                         expectFrom.begin() + static_cast<long>(data + lost));
      }
      TestHost host(g.bytes, options);
      ASSERT_NE(host.start(), nullptr);
      ImageObject *o = host.getObject();
      ASSERT_NE(o, nullptr);
      EXPECT_TRUE(readPicture(&o->desc) == modelDecode(expectFrom).pixels);
      EXPECT_TRUE(host.guardsIntact());
    }
}

TEST(ShortData, FailedReadAfterTheDataEndedReadsAsZero) {
  // The stream stops short (100 or 4,000 bytes a read), and the next read
  // places bytes but reports failure: they count for nothing, and what the
  // row takes beyond the data is zero as after any end of data.
  for (int type : {2, 10})
    for (int maxRead : {100, 4000}) {
      SCOPED_TRACE(std::to_string(type) + ", reads of " +
                   std::to_string(maxRead));
      Generated g = generate(Picture{type, 24, 100, 100, 0, Content::Noise});
      g.file.pixels = nonZero(g.file.pixels.size(), 4);
      if (type == 10) {
        // Literal packets of 128 pixels, 385 bytes each, and a shorter one.
        Bytes packed;
        const std::size_t size = g.file.pixels.size();
        for (std::size_t i = 0; i < size; i += 384) {
          const std::size_t n = std::min<std::size_t>(384, size - i);
          packed.push_back(static_cast<std::uint8_t>(n / 3 - 1));
          packed.insert(packed.end(),
                        g.file.pixels.begin() + static_cast<long>(i),
                        g.file.pixels.begin() + static_cast<long>(i + n));
        }
        g.file.pixels = packed;
      }
      const Bytes file = writeTga(g.file);
      int reads = 0;
      HostOptions options;
      options.maxRead = maxRead;
      options.report = [&](int, int placed) {
        return ++reads == 3 ? -1 : placed;
      };
      // What counts: the header, then the bytes of the priming read.
      const long dataOffset = modelDecode(file).dataOffset;
      const Bytes counted(file.begin(), file.begin() + dataOffset + maxRead);
      const ModelImage m = modelDecode(counted);
      TestHost host(file, options);
      ASSERT_NE(host.start(), nullptr);
      ImageObject *o = host.getObject();
      ASSERT_NE(o, nullptr);
      // Rows up to the one the failed read was made for come from the
      // priming bytes and zeros; later reads may bring data again.
      const int lastRow = type == 2 ? maxRead / 300 : maxRead / 385 * 128 / 100;
      for (int r = 0; r <= lastRow; ++r) {
        const RowResult c = callRow(&o->desc, m.bytesPerRow);
        ASSERT_EQ(c.number, m.height - 1 - r);
        EXPECT_TRUE(std::equal(c.row.begin(), c.row.end(),
                               m.pixels.begin() + c.number * m.bytesPerRow))
            << "row " << c.number;
      }
      EXPECT_EQ(reads, 3);
    }
}

TEST(ShortData, GeneratedFilesCutAnywhere) {
  // Files of every accepted type and depth, cut at a random byte of the
  // pixel data (or not cut), read by a host that reads all it is asked or
  // reads at most a packet's worth, a row or the colormap at a time: the
  // model's picture every time.
  struct Kind {
    int imageType, pixelDepth, colormapLength;
  };
  const Kind kinds[] = {{1, 8, 256}, {1, 8, 7},  {3, 8, 0},  {3, 8, 30},
                        {2, 15, 0},  {2, 16, 0}, {2, 24, 0}, {2, 32, 0}};
  Rng rng(2024);
  for (int i = 0; i < 400; ++i) {
    const Kind &k = kinds[rng.below(8)];
    const bool rle = rng.below(2);
    Picture p{k.imageType + (rle ? 8 : 0),
              k.pixelDepth,
              rng.below(300),
              rng.below(40),
              k.colormapLength,
              static_cast<Content>(rng.below(3))};
    p.topDown = rng.below(2);
    p.split = rng.below(2) ? RleSplit::AcrossRows : RleSplit::AtRowEnds;
    p.seed = rng.next();
    Generated g = generate(p);
    if (rng.below(4) && !g.file.pixels.empty())
      g.file.pixels.resize(static_cast<std::size_t>(
          rng.below(static_cast<int>(g.file.pixels.size()))));
    const Bytes file = writeTga(g.file);
    SCOPED_TRACE("case " + std::to_string(i) + ": type " +
                 std::to_string(p.imageType) + " depth " +
                 std::to_string(p.pixelDepth) + " " + std::to_string(p.width) +
                 "x" + std::to_string(p.height) + ", " +
                 std::to_string(g.file.pixels.size()) + " pixel bytes");
    HostOptions options;
    // Short reads are taken as the end of the data: only a host whose
    // reads bring at least what one row or packet needs reads the same.
    const int need =
        std::max({rle ? 513 : p.width * bytesPerPixel(p.pixelDepth),
                  3 * static_cast<int>(g.file.colormapLength)});
    if (rng.below(2) && need <= 20480) options.maxRead = need + rng.below(4000);
    expectDecodesLikeTheModel(file, options);
  }
}
