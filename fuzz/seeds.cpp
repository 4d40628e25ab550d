#include "seeds.h"

#include "plan.h"
#include "tga_header.h"
#include "tga_writer.h"

#include <cstdio>
#include <cstdlib>

namespace tgafuzz {

namespace {

using tgawriter::Bytes;

using tgawriter::Picture;

std::string shapeName(const Picture &p) {
  return "t" + std::to_string(p.imageType) + "-d" +
         std::to_string(p.pixelDepth) + "-" + std::to_string(p.width) + "x" +
         std::to_string(p.height) +
         (p.colormapLength ? "-m" + std::to_string(p.colormapLength) : "") +
         (p.topDown ? "-top" : "") +
         (p.content == tgawriter::Content::Flat ? "-flat" : "");
}

// The plug-in reads pixel data in fills of this many bytes.
constexpr std::size_t kFillBytes = 20480;

// Whether the run-length `packets` of `pixelBytes`-byte pixels put the
// header of a run packet on the last byte of the first fill, so that its
// pixel comes with the next fill.
bool runHeaderEndsFill(const Bytes &packets, int pixelBytes) {
  std::size_t at = 0;
  while (at < packets.size() && at < kFillBytes) {
    const unsigned h = packets[at];
    if (at == kFillBytes - 1) return (h & tgahost::kRunPacketBit) != 0;
    const unsigned pixels =
        h & tgahost::kRunPacketBit ? 1 : (h & tgahost::kPacketCountMask) + 1;
    at += 1 + pixels * static_cast<unsigned>(pixelBytes);
  }
  return false;
}

// Literal packets of `pixelBytes`-byte pixels, none of them zero, that
// take exactly `bytes` bytes (a literal of n pixels takes 1 + n x
// pixelBytes): the fewest literals whose count leaves a whole number of
// pixels, the pixels shared out evenly (for `bytes` of a few thousand and
// more, 1 to 128 each).
Bytes literalsFilling(std::size_t bytes, int pixelBytes, std::uint64_t seed) {
  const std::size_t pb = static_cast<std::size_t>(pixelBytes);
  std::size_t literals = (bytes + 128 * pb) / (1 + 128 * pb);
  while ((bytes - literals) % pb != 0)
    ++literals;
  const std::size_t pixels = (bytes - literals) / pb;
  Bytes out;
  tgawriter::Rng rng(seed);
  for (std::size_t i = 0; i < literals; ++i) {
    const std::size_t n = pixels / literals + (i < pixels % literals ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n - 1));
    for (std::size_t b = 0; b < n * pb; ++b)
      out.push_back(static_cast<std::uint8_t>(1 + rng.below(255)));
  }
  return out;
}

// Index of an operation in kFaultOps.
std::uint8_t faultIndex(tgarig::Op op) {
  for (int i = 0; i < kFaultOpCount; ++i)
    if (kFaultOps[i] == op) return static_cast<std::uint8_t>(i);
  return 0;
}

struct Variant {
  const char *name;
  std::uint8_t flags, readLimit;
  tgarig::Op faultOp;
  std::uint8_t faultCall, abandonAfter, failedRead;
  std::uint8_t routines = 0; // plan byte 8
};

} // namespace

std::vector<Seed> generatedSeeds() {
  using tgawriter::Content;
  const auto across = tgawriter::RleSplit::AcrossRows;
  const Picture shapes[] = {
      {1, 8, 37, 5, 256, Content::Photo},
      {1, 8, 37, 5, 17, Content::Photo, across, true},
      {3, 8, 37, 5, 0, Content::Photo},
      {3, 8, 20, 3, 40, Content::Photo},
      {2, 15, 37, 5, 0, Content::Photo},
      {2, 16, 37, 5, 0, Content::Photo, across, true},
      {2, 24, 37, 5, 0, Content::Photo},
      {2, 32, 37, 5, 0, Content::Photo},
      {2, 24, 9, 4, 12, Content::Photo},
      {9, 8, 37, 5, 256, Content::Flat},
      {9, 8, 200, 4, 30, Content::Photo, across, true},
      {11, 8, 37, 5, 0, Content::Flat},
      {10, 15, 37, 5, 0, Content::Flat},
      {10, 16, 130, 3, 0, Content::Photo, across, true},
      {10, 24, 37, 5, 0, Content::Flat},
      {10, 32, 37, 5, 0, Content::Photo},
      {10, 24, 3, 40, 0, Content::Flat},   // narrow: runs cross rows
      {2, 24, 7000, 2, 0, Content::Photo}, // a row wider than a fill
      {10, 32, 7000, 1, 0, Content::Flat},
      {1, 8, 8, 2, 7000, Content::Photo}, // colormap longer than a fill
      {2, 24, 0, 3, 0, Content::Photo},
      {10, 24, 0, 3, 0, Content::Photo},
      {2, 24, 4, 0, 0, Content::Photo},
      // Pixel data over more than one fill: raw rows, one of which
      // straddles the fill end, and short run-length packets.
      {2, 16, 300, 40, 0, Content::Photo},
      {11, 8, 200, 200, 0, Content::Photo},
      // Rows of 6,827 bytes: the first fill (3 x 6,827 = 20,481) holds two
      // and all but the last byte of the third.
      {3, 8, 6827, 3, 0, Content::Photo},
  };
  const Variant variants[] = {
      {"plain", 0, 0, tgarig::Op::Alloc, 0, 0, 0},
      {"byte-reads", kShortReads, 0, tgarig::Op::Alloc, 0, 0, 0},
      {"read-fails", kFault, 0, tgarig::Op::Read, 2, 0, 0},
      {"reads-fail-int-min", kFault | kSticky, 0, tgarig::Op::Read, 3, 0, 255},
      {"restart-mid-pass", kAbandon | 1 << kPassShift, 0, tgarig::Op::Alloc, 0,
       2, 0},
      {"no-open-close", kNoOpen | kNoClose, 0, tgarig::Op::Alloc, 0, 0, 0},
      {"palette-fails", kFault, 0, tgarig::Op::CreatePaletteFrom, 0, 0, 0},
      {"reads-of-200", kShortReads | kAbandon, 65, tgarig::Op::Alloc, 0, 1, 0},
      {"plain-routines", 0, 0, tgarig::Op::Alloc, 0, 0, 0, 1},
  };

  std::vector<Seed> seeds;
  auto add = [&](const std::string &name, const Bytes &file) {
    for (const Variant &v : variants) {
      Bytes bytes =
          v.flags == 0 && v.routines == 0
              ? file
              : withPlan(file, v.flags, v.readLimit, faultIndex(v.faultOp),
                         v.faultCall, v.abandonAfter, v.failedRead, v.routines);
      seeds.push_back({name + "-" + v.name, std::move(bytes)});
    }
  };
  std::uint64_t seed = 1;
  for (Picture p : shapes) {
    p.seed = seed++;
    add(shapeName(p), tgawriter::writePicture(p).bytes);
  }

  // An ID field before the colormap, and data cut off in the middle.
  Picture p{9, 8, 50, 6, 20};
  tgawriter::Written g = tgawriter::writePicture(p);
  g.file.id.assign(33, 0x49);
  add("id-field", tgawriter::writeTga(g.file));
  Bytes cut = g.bytes;
  cut.resize(cut.size() - g.file.pixels.size() / 2);
  add("cut-pixels", cut);

  // Colormaps cut short, in the first piece and in the second piece of a
  // colormap longer than one fill: the start must refuse them.
  const Picture mapped[] = {{1, 8, 37, 5, 256, Content::Photo},
                            {1, 8, 8, 2, 7000, Content::Photo}};
  const std::size_t mapCut[] = {100, 3 * 6999};
  for (int i = 0; i < 2; ++i) {
    cut = tgawriter::writePicture(mapped[i]).bytes;
    cut.resize(tgahost::kHeaderBytes + mapCut[i]);
    add("cut-colormap-" + shapeName(mapped[i]), cut);
  }

  // Rows of exactly one fill (20,480 file bytes) whose data ends 1,000
  // bytes into the first: every byte the stream did not supply reads as
  // zero, up to the last of the fill.
  const Picture oneFill[] = {{3, 8, 20480, 2, 0, Content::Photo},
                             {2, 16, 10240, 2, 0, Content::Photo},
                             {2, 32, 5120, 2, 0, Content::Photo}};
  for (const Picture &s : oneFill) {
    cut = tgawriter::writePicture(s).bytes;
    cut.resize(tgahost::kHeaderBytes + 1000);
    add("cut-" + shapeName(s), cut);
  }

  // A run packet whose header is the last byte of the first fill, from
  // the first photo that has one.
  for (int depth : {8, 24}) {
    p = Picture{depth == 8 ? 11 : 10, depth, 200, depth == 8 ? 200 : 40};
    bool found = false;
    for (p.seed = 1; !found && p.seed <= 1000; ++p.seed) {
      const tgawriter::Written w = tgawriter::writePicture(p);
      found = runHeaderEndsFill(w.file.pixels, tgawriter::bytesPerPixel(depth));
      if (found)
        add("run-header-at-fill-end-d" + std::to_string(depth), w.bytes);
    }
    if (!found) {
      std::fprintf(stderr,
                   "tgafuzz seeds: no %d-bit photo puts a run header "
                   "at the end of a fill\n",
                   depth);
      std::abort();
    }
  }

  // Data that ends just before the end of the first fill, inside a packet
  // whose bytes would run past it, in a 32-bit run-length file whose
  // 7,000-entry colormap was read through the whole work buffer, so the
  // bytes behind the fill hold colormap entries: a literal of 128 pixels
  // from 20,400 with the data ending at 20,450, and a run whose header is
  // the last byte of data, at 20,478. A packet decoded past the data
  // without its refill would take colormap bytes instead of zeros.
  struct CutPacket {
    const char *name;
    std::size_t header, dataBytes;
    std::uint8_t headerByte;
  };
  const CutPacket cutPackets[] = {{"literal", 20400, 20450, 0x7F},
                                  {"run", 20478, 20479, 0xFF}};
  for (const CutPacket &c : cutPackets) {
    p = Picture{10, 32, 128, 200, 7000, Content::Noise};
    g = tgawriter::writePicture(p);
    g.file.pixels = literalsFilling(c.header, 4, p.seed);
    g.file.pixels.push_back(c.headerByte);
    g.file.pixels.insert(g.file.pixels.end(), 513, 0xA5);
    g.file.pixels.resize(c.dataBytes);
    add(std::string("cut-") + c.name + "-past-fill-end-t10-d32-m7000",
        tgawriter::writeTga(g.file));
  }
  return seeds;
}

} // namespace tgafuzz
