#include "seeds.h"

#include "plan.h"
#include "tga_writer.h"

namespace tgafuzz {

namespace {

using tgawriter::Bytes;

struct Shape {
  int imageType, pixelDepth, width, height, colormapLength;
  bool topDown;
  tgawriter::Content content;
};

std::string shapeName(const Shape &s) {
  return "t" + std::to_string(s.imageType) + "-d" +
         std::to_string(s.pixelDepth) + "-" + std::to_string(s.width) + "x" +
         std::to_string(s.height) +
         (s.colormapLength ? "-m" + std::to_string(s.colormapLength) : "") +
         (s.topDown ? "-top" : "") +
         (s.content == tgawriter::Content::Flat ? "-flat" : "");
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
  const Shape shapes[] = {
      {1, 8, 37, 5, 256, false, Content::Photo},
      {1, 8, 37, 5, 17, true, Content::Photo},
      {3, 8, 37, 5, 0, false, Content::Photo},
      {3, 8, 20, 3, 40, false, Content::Photo},
      {2, 15, 37, 5, 0, false, Content::Photo},
      {2, 16, 37, 5, 0, true, Content::Photo},
      {2, 24, 37, 5, 0, false, Content::Photo},
      {2, 32, 37, 5, 0, false, Content::Photo},
      {2, 24, 9, 4, 12, false, Content::Photo},
      {9, 8, 37, 5, 256, false, Content::Flat},
      {9, 8, 200, 4, 30, true, Content::Photo},
      {11, 8, 37, 5, 0, false, Content::Flat},
      {10, 15, 37, 5, 0, false, Content::Flat},
      {10, 16, 130, 3, 0, true, Content::Photo},
      {10, 24, 37, 5, 0, false, Content::Flat},
      {10, 32, 37, 5, 0, false, Content::Photo},
      {10, 24, 3, 40, 0, false, Content::Flat},   // narrow: runs cross rows
      {2, 24, 7000, 2, 0, false, Content::Photo}, // a row wider than a fill
      {10, 32, 7000, 1, 0, false, Content::Flat},
      {1, 8, 8, 2, 7000, false, Content::Photo}, // colormap longer than a fill
      {2, 24, 0, 3, 0, false, Content::Photo},
      {10, 24, 0, 3, 0, false, Content::Photo},
      {2, 24, 4, 0, 0, false, Content::Photo},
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
  for (const Shape &s : shapes) {
    tgawriter::Picture p;
    p.imageType = s.imageType;
    p.pixelDepth = s.pixelDepth;
    p.width = s.width;
    p.height = s.height;
    p.colormapLength = s.colormapLength;
    p.topDown = s.topDown;
    p.content = s.content;
    p.seed = seed++;
    add(shapeName(s), tgawriter::writePicture(p).bytes);
  }

  // An ID field before the colormap, and data cut off in the middle.
  tgawriter::Picture p;
  p.imageType = 9;
  p.pixelDepth = 8;
  p.width = 50;
  p.height = 6;
  p.colormapLength = 20;
  tgawriter::Written g = tgawriter::writePicture(p);
  g.file.id.assign(33, 0x49);
  add("id-field", tgawriter::writeTga(g.file));
  Bytes cut = g.bytes;
  cut.resize(cut.size() - g.file.pixels.size() / 2);
  add("cut-pixels", cut);
  return seeds;
}

} // namespace tgafuzz
