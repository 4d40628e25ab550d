// Hostile files: every truncation point, the largest sizes the header
// allows with almost no data, the longest colormap, an ID field running
// past the end, every value of the header bytes that decide acceptance,
// and run-length packets that run past the last row. Every session must
// be clean (rows in range and once, -1 at the end, nothing leaked or
// released twice, block memory within 6 x width + 24 KB), accept exactly
// what the format's rules accept, and deliver what the model decoder
// reads from the same bytes; the SDK's explainer judges every one of
// these headers as the plug-in does.
#include "harness.h"
#include "model.h"
#include "plugin.h"
#include "session.h"
#include "tga_explain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace tgarig;

namespace {

void withColormap(TgaFile &f, int entries, std::uint64_t seed) {
  f.colormapType = 1;
  f.colormapLength = static_cast<std::uint16_t>(entries);
  f.colormapEntrySize = 24;
  f.colormap = randomColormap(entries, seed);
}

Bytes noise(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  Bytes b(n);
  for (auto &x : b)
    x = rng.byte();
  return b;
}

// One session over `bytes`, checked against the model: clean, accepted
// exactly when the model accepts, and (when decoded to the end) the
// model's picture and palette. The SDK's explainer, asked through its C
// entry as a host in C would, must accept exactly what the plug-in
// accepts and name a reason for every refusal. Returns whether the start
// succeeded.
bool expectAsModel(const Bytes &bytes, SessionPlan plan = {}) {
  const SessionReport r =
      runSession(plugin(), bytes.data(), bytes.size(), plan);
  const ModelImage m = modelDecode(bytes);
  EXPECT_TRUE(r.clean()) << r.violationsText();
  const bool started = r.end != SessionEnd::StartFailed;
  EXPECT_EQ(started, m.accepted) << tgarig::sessionEndName(r.end);
  char reason[256];
  const int verdict =
      tgaExplain(bytes.data(), static_cast<long long>(bytes.size()), reason,
                 sizeof reason);
  EXPECT_EQ(verdict == TGA_ACCEPTED, started) << "explained: " << reason;
  EXPECT_EQ(reason[0] != '\0', !started) << "explained: " << reason;
  if (!started || !m.accepted) return started;
  EXPECT_EQ(r.image.width, m.width);
  EXPECT_EQ(r.image.height, m.height);
  EXPECT_EQ(r.image.colorModel, m.colorModel);
  EXPECT_TRUE(r.image.palette == m.imagePalette);
  if (r.end == SessionEnd::Decoded) {
    EXPECT_FALSE(r.pictures.empty());
    if (!r.pictures.empty()) {
      EXPECT_TRUE(r.pictures.front() == m.pixels);
    }
  }
  return started;
}

} // namespace

TEST(Hostile, EveryTruncationPoint) {
  std::vector<std::pair<std::string, Bytes>> files;
  {
    TgaFile f = header(1, 8, 10, 5);
    withColormap(f, 20, 1);
    f.id.assign(7, 0x2A);
    f.pixels = noise(50, 2);
    for (auto &p : f.pixels)
      p %= 20;
    files.push_back({"colour-mapped with ID", writeTga(f)});
  }
  for (int type : {2, 10}) {
    Picture p;
    p.imageType = type;
    p.pixelDepth = 24;
    p.width = 20;
    p.height = 6;
    p.seed = 3;
    files.push_back({"24-bit type " + std::to_string(type), generate(p).bytes});
  }
  {
    Picture p;
    p.imageType = 11;
    p.pixelDepth = 8;
    p.width = 5;
    p.height = 9;
    p.content = Content::Flat;
    files.push_back({"gray runs across rows", generate(p).bytes});
    p.imageType = 10;
    p.pixelDepth = 16;
    p.content = Content::Photo;
    p.topDown = true;
    files.push_back({"16-bit run-length top-down", generate(p).bytes});
  }
  long tried = 0;
  for (const auto &file : files) {
    int accepted = 0;
    for (std::size_t len = 0; len <= file.second.size(); ++len) {
      SCOPED_TRACE(file.first + " cut to " + std::to_string(len));
      const Bytes cut(file.second.begin(),
                      file.second.begin() + static_cast<long>(len));
      SessionPlan plan;
      plan.passes = 2;
      accepted += expectAsModel(cut, plan);
      ++tried;
    }
    // Once header, ID and colormap are whole, every cut is accepted.
    const ModelImage whole = modelDecode(file.second);
    EXPECT_EQ(accepted,
              static_cast<int>(file.second.size()) - whole.dataOffset + 1)
        << file.first;
  }
  std::printf("hostile: %ld truncations tried\n", tried);
}

TEST(Hostile, HugeImagesWithAFewBytesOfData) {
  struct Kind {
    int imageType, pixelDepth, colormapLength;
  };
  const Kind kinds[] = {{1, 8, 2},   {3, 8, 0},   {2, 15, 0},  {2, 16, 0},
                        {2, 24, 0},  {2, 32, 0},  {9, 8, 2},   {11, 8, 0},
                        {10, 15, 0}, {10, 16, 0}, {10, 24, 0}, {10, 32, 0}};
  const int sizes[][2] = {{65535, 64}, {64, 65535}, {65535, 65535}};
  long sessions = 0;
  for (const Kind &k : kinds)
    for (const auto &wh : sizes) {
      TgaFile f = header(k.imageType, k.pixelDepth, wh[0], wh[1]);
      if (k.colormapLength) withColormap(f, k.colormapLength, 5);
      // A few bytes: a run packet and a literal packet when run-length.
      f.pixels = {0x85, 1, 2, 3, 4, 0x01, 9, 8, 7, 6, 5, 4, 3, 2};
      const Bytes bytes = writeTga(f);
      SCOPED_TRACE("type " + std::to_string(k.imageType) + " depth " +
                   std::to_string(k.pixelDepth) + " " + std::to_string(wh[0]) +
                   "x" + std::to_string(wh[1]));
      // Rows cost their bytes: a few megabytes of them per session, the
      // rest of the picture is zeros the model checks on the smaller
      // images.
      SessionPlan plan;
      plan.budget = 4u << 20;
      plan.abandonAfter = 2;
      const SessionReport r =
          runSession(plugin(), bytes.data(), bytes.size(), plan);
      ++sessions;
      EXPECT_TRUE(r.clean()) << r.violationsText();
      EXPECT_NE(r.end, SessionEnd::StartFailed);
      EXPECT_LE(r.peakBlockBytes, tgarig::blockBound(wh[0]));
      if (r.end == SessionEnd::Decoded) {
        const ModelImage m = modelDecode(bytes);
        ASSERT_FALSE(r.pictures.empty());
        EXPECT_TRUE(r.pictures.front() == m.pixels);
      }
    }
  // Delivered to the end: 64 rows of 196,605 bytes, and 65,535 rows.
  for (const auto &tw : {std::pair<int, int>{2, 65535}, {10, 64}}) {
    {
      const int type = tw.first;
      const std::pair<int, int> wh{tw.second, tw.second == 64 ? 65535 : 64};
      TgaFile f = header(type, 24, wh.first, wh.second);
      f.pixels = {0x85, 1, 2, 3, 0x01, 9, 8, 7, 6, 5, 4};
      SCOPED_TRACE("whole " + std::to_string(wh.first) + "x" +
                   std::to_string(wh.second) + " type " + std::to_string(type));
      expectAsModel(writeTga(f));
      ++sessions;
    }
  }
  std::printf("hostile: %ld huge-image sessions\n", sessions);
}

TEST(Hostile, LongestColormap) {
  TgaFile f = header(1, 8, 4, 4);
  withColormap(f, 65535, 7);
  f.pixels = {0, 1, 2, 255, 254, 253, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes bytes = writeTga(f);
  SessionPlan plan;
  const SessionReport r =
      runSession(plugin(), bytes.data(), bytes.size(), plan);
  EXPECT_TRUE(r.clean()) << r.violationsText();
  ASSERT_EQ(r.end, SessionEnd::Decoded);
  ASSERT_EQ(r.image.paletteEntries(), 65535);
  EXPECT_TRUE(r.image.palette == modelDecode(bytes).imagePalette);
  // Read in pieces through the work buffer: no block for the colormap.
  EXPECT_LE(r.peakBlockBytes, tgarig::blockBound(4));
  // Cut anywhere in the colormap: refused, everything released.
  for (std::size_t len :
       {std::size_t{18}, std::size_t{19}, std::size_t{20990},
        std::size_t{20991}, std::size_t{20992}, bytes.size() - 17}) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
    SCOPED_TRACE("cut to " + std::to_string(len));
    EXPECT_FALSE(expectAsModel(cut));
  }
}

TEST(Hostile, IdFieldPastTheEnd) {
  for (int idLength : {1, 100, 255}) {
    TgaFile f = header(2, 24, 3, 2);
    f.id.assign(static_cast<std::size_t>(idLength), 0x41);
    const Bytes whole = writeTga(f); // header and ID, no pixels
    SCOPED_TRACE("ID of " + std::to_string(idLength));
    // Ending exactly after the ID: accepted, every row zero.
    EXPECT_TRUE(expectAsModel(whole));
    // Ending inside it: the skip fails and the start with it.
    const Bytes cut(whole.begin(), whole.end() - 1);
    EXPECT_FALSE(expectAsModel(cut));
  }
}

// Every value of one header byte on a base file: accepted for exactly the
// values the rules allow, each decode as the model's.
TEST(Hostile, EveryValueOfTheDecidingHeaderBytes) {
  struct Sweep {
    const char *name;
    int imageType, pixelDepth, colormapLength;
    int byteAt; // 1 colormap type, 2 image type, 7 entry size, 16 depth
    std::set<int> accepted;
  };
  std::set<int> all;
  for (int v = 0; v < 256; ++v)
    all.insert(v);
  const std::vector<Sweep> sweeps = {
      {"image type, 8-bit with colormap", 1, 8, 16, 2, {1, 3, 9, 11}},
      {"image type, 8-bit without", 3, 8, 0, 2, {3, 11}},
      {"image type, 24-bit", 2, 24, 0, 2, {2, 10}},
      {"image type, 16-bit with colormap", 2, 16, 16, 2, {2, 10}},
      {"depth, true-colour", 2, 24, 0, 16, {15, 16, 24, 32}},
      {"depth, run-length true-colour", 10, 24, 0, 16, {15, 16, 24, 32}},
      {"depth, colour-mapped", 1, 8, 16, 16, {8}},
      {"depth, gray", 3, 8, 0, 16, {8}},
      {"depth, run-length gray", 11, 8, 0, 16, {8}},
      {"colormap type, colour-mapped", 1, 8, 16, 1, {0, 1}},
      {"colormap type, true-colour", 2, 24, 0, 1, {0, 1}},
      {"entry size, colour-mapped", 1, 8, 16, 7, {24}},
      {"entry size, run-length with colormap", 10, 32, 3, 7, {24}},
      {"entry size, no colormap", 2, 24, 0, 7, all},
  };
  long tried = 0;
  for (const Sweep &s : sweeps) {
    TgaFile f = header(s.imageType, s.pixelDepth, 13, 5);
    if (s.colormapLength) withColormap(f, s.colormapLength, 11);
    f.colormapType = 1;
    // Enough bytes for the widest pixels, indices within the colormap and
    // packets of every kind.
    f.pixels = noise(13 * 5 * 4 + 64, 13);
    for (auto &p : f.pixels)
      p %= 16;
    f.pixels[0] = 0x83;
    f.pixels[9] = 0x84;
    const Bytes base = writeTga(f);
    std::set<int> accepted;
    for (int v = 0; v < 256; ++v) {
      Bytes b = base;
      b[static_cast<std::size_t>(s.byteAt)] = static_cast<std::uint8_t>(v);
      SCOPED_TRACE(std::string(s.name) + " = " + std::to_string(v));
      SessionPlan plan;
      plan.abandonAfter = 1;
      if (expectAsModel(b, plan)) accepted.insert(v);
      ++tried;
    }
    EXPECT_EQ(accepted, s.accepted) << s.name;
  }
  std::printf("hostile: %ld header values tried\n", tried);
}

TEST(Hostile, PacketsRunningPastTheLastRow) {
  struct Case {
    const char *name;
    int imageType, pixelDepth, width, height;
    Bytes pixels;
  };
  const Case cases[] = {
      // 10 x 3 = 30 pixels; a 128-pixel run at the start covers them all.
      {"one long run", 11, 8, 10, 3, {0xFF, 0x42}},
      // Two rows' worth of literals, then a literal of 128 for the last.
      {"literal past the end", 11, 8, 10, 3,
       [] {
         Bytes b = {0x13};
         for (int i = 0; i < 20; ++i)
           b.push_back(static_cast<std::uint8_t>(i));
         b.push_back(0x7F);
         for (int i = 0; i < 128; ++i)
           b.push_back(static_cast<std::uint8_t>(200 - i));
         return b;
       }()},
      {"24-bit run over a 1-pixel-wide image", 10, 24, 1, 5, {0xFF, 1, 2, 3}},
      {"32-bit literal straddling the end", 10, 32, 3, 2,
       [] {
         Bytes b = {0x84};
         for (int i = 0; i < 20; ++i)
           b.push_back(static_cast<std::uint8_t>(i * 3));
         return b;
       }()},
      // A run that ends past a row end, then data after the last row.
      {"runs across rows and a tail", 10, 16, 100, 2,
       [] {
         Bytes b = {0xFF, 0x12, 0x34, 0xFF, 0x56, 0x78};
         b.insert(b.end(), 30, 0xAB);
         return b;
       }()},
  };
  for (const Case &c : cases) {
    TgaFile f = header(c.imageType, c.pixelDepth, c.width, c.height);
    f.pixels = c.pixels;
    const Bytes bytes = writeTga(f);
    SCOPED_TRACE(c.name);
    // Twice, and with a restart while pixels wait for the next row: a
    // new pass starts with none left over.
    SessionPlan plan;
    plan.passes = 2;
    plan.abandonAfter = 1;
    EXPECT_TRUE(expectAsModel(bytes, plan));
    // With reads of 18 bytes: each short read ends the data for now, so
    // packets are cut and decode from zeros; the session stays clean.
    plan.maxRead = 18;
    const SessionReport r =
        runSession(plugin(), bytes.data(), bytes.size(), plan);
    EXPECT_TRUE(r.clean()) << r.violationsText();
    EXPECT_EQ(r.end, SessionEnd::Decoded);
  }
}
