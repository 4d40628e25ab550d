/*
 * Builds small TGA files that seed the metadata fuzzing: well-formed pictures with full, partial
 * or absent TGA 2.0 trailers, then copies damaged in one place. A picture's pixel data is written
 * first, the trailer parts are laid out behind it while their offsets are collected, and the
 * extension area and footer then record those offsets. The damaged seeds are patched at fixed
 * distances from the extension area or the file's end, so they depend on the order in which the
 * parts are placed.
 */
#include "metadata_fuzz.h"

#include "tga_trailer.h"
#include "tga_writer.h"

namespace tgafuzz_metadata {

namespace {

using tgawriter::Bytes;

// What a seed's file carries after its pixel data.
struct Parts {
  bool stamp = true, correction = true, scanLines = true, directory = true;
  std::uint8_t attributesType = 0;
};

// A small picture of `picture`'s shape followed by the TGA 2.0 parts, and
// where its extension area went.
Bytes withParts(const tgawriter::Picture &picture, std::uint8_t descriptorBits,
                const Parts &parts, std::uint32_t *extensionAt = nullptr) {
  tgawriter::TgaFile f = tgawriter::writePicture(picture).file;
  // Bits are added to the descriptor the writer chose: 8 or 1 declares that many alpha bits, 0x30
  // a right-to-left, top-down picture.
  f.descriptor |= descriptorBits;
  f.id = {'s', 'e', 'e', 'd'};
  tgawriter::TrailerLayout t(f);
  tgawriter::Extension e;
  e.authorName = "tgafuzz";
  e.authorComments[0] = "a seed";
  e.date[0] = 1, e.date[1] = 2, e.date[2] = 2026;
  e.softwareId = "tgafuzz_metadata";
  e.softwareVersion = 100;
  e.pixelAspect[0] = e.pixelAspect[1] = 1;
  e.gamma[0] = 22, e.gamma[1] = 10;
  e.attributesType = parts.attributesType;
  const int pixelBytes = tgawriter::bytesPerPixel(picture.pixelDepth);
  if (parts.stamp) {
    // Width and height bytes, then raw pixels: 2 + 3 x 2 x 3 = 20 bytes at 24 bits.
    Bytes stamp{3, 2};
    for (int i = 0; i < 3 * 2 * pixelBytes; ++i)
      stamp.push_back(static_cast<std::uint8_t>(i * 37));
    e.stampOffset = t.place(stamp);
  }
  if (parts.correction) e.colorCorrectionOffset = t.place(Bytes(2048, 0x40));
  if (parts.scanLines) {
    Bytes rows;
    // Where the pixel data starts, so the ID must already be set: 18 + 4 = 22 without a colormap.
    // Each row's entry gets this same offset.
    const std::uint32_t first =
        static_cast<std::uint32_t>(18 + f.id.size() + f.colormap.size());
    for (int r = 0; r < picture.height; ++r) {
      Bytes entry(4);
      tgawriter::patch32(entry, 0, first);
      rows.insert(rows.end(), entry.begin(), entry.end());
    }
    e.scanLineOffset = t.place(rows);
  }
  std::uint32_t directory = 0;
  if (parts.directory) {
    const std::uint32_t field = t.place({'d', 'e', 'v'});
    // One entry: tag 1, the field's offset and its 3 bytes.
    directory = t.place(tgawriter::developerDirectory({{1, field, 3}}));
  }
  // Placed after the parts whose offsets it holds, and directly behind the directory, which the
  // directory-count seed relies on.
  const std::uint32_t extension = t.place(tgawriter::extensionArea(e));
  t.place(tgawriter::footer(extension, directory));
  f.trailer = t.trailer();
  if (extensionAt) *extensionAt = extension;
  return tgawriter::writeTga(f);
}

tgawriter::Picture shape(int imageType, int pixelDepth,
                         int colormapLength = 0) {
  tgawriter::Picture p;
  p.imageType = imageType;
  p.pixelDepth = pixelDepth;
  p.width = 5;
  p.height = 3;
  p.colormapLength = colormapLength;
  return p;
}

} // namespace

std::vector<Seed> generatedSeeds() {
  std::vector<Seed> seeds;
  const Parts all;
  seeds.push_back({"every-part-t2-d24", withParts(shape(2, 24), 0, all)});
  seeds.push_back({"every-part-t10-d24", withParts(shape(10, 24), 0, all)});
  Parts alpha = all;
  alpha.attributesType = 3;
  seeds.push_back(
      {"every-part-t2-d32-alpha", withParts(shape(2, 32), 8, alpha)});
  seeds.push_back(
      {"every-part-t2-d16-alpha", withParts(shape(2, 16), 1, alpha)});
  seeds.push_back(
      {"every-part-t9-d8-m7-right-top", withParts(shape(9, 8, 7), 0x30, all)});
  seeds.push_back({"every-part-t3-d8", withParts(shape(3, 8), 0, all)});
  Parts bare;
  bare.stamp = bare.correction = bare.scanLines = bare.directory = false;
  seeds.push_back({"extension-only-t11-d8", withParts(shape(11, 8), 0, bare)});

  tgawriter::TgaFile plain = tgawriter::writePicture(shape(2, 24)).file;
  seeds.push_back({"no-footer-t2-d24", tgawriter::writeTga(plain)});
  plain.trailer = tgawriter::footer(0, 0);
  seeds.push_back({"footer-only-t2-d24", tgawriter::writeTga(plain)});

  // One malformation of each kind: an extension area of another size,
  // offsets at the end of the address space, an extension area over the
  // header, a directory whose count runs past the file.
  std::uint32_t at = 0;
  // Each damaged seed starts from a fresh file, so it carries a single kind of fault.
  Bytes b = withParts(shape(2, 24), 0, all, &at);
  tgawriter::patch16(b, at, 494);
  seeds.push_back({"extension-size-494", b});
  b = withParts(shape(2, 24), 0, all, &at);
  for (std::size_t field : {482, 486, 490})
    tgawriter::patch32(b, at + field, 0xFFFFFFFF);
  seeds.push_back({"offsets-0xffffffff", b});
  b = withParts(shape(2, 24), 0, all, &at);
  // The footer is the last 26 bytes and opens with the extension offset; 5 falls inside the
  // 18-byte header.
  tgawriter::patch32(b, b.size() - 26, 5);
  seeds.push_back({"extension-over-header", b});
  b = withParts(shape(2, 24), 0, all, &at);
  // A one-entry directory takes 2 + 10 = 12 bytes, so its count lies 12 before the extension area.
  tgawriter::patch16(b, at - 12, 65535); // the directory's count
  seeds.push_back({"directory-count-65535", b});
  // A table that begins where the file ends, overlapping nothing.
  b = withParts(shape(2, 24), 0, all, &at);
  tgawriter::patch32(b, at + 490, static_cast<std::uint32_t>(b.size()));
  seeds.push_back({"scan-lines-at-end", b});
  // An author name in Latin-1, which shows as hex.
  b = withParts(shape(2, 24), 0, all, &at);
  // Past the 2-byte size field, the fourth letter of "tgafuzz" is replaced; 0xE9 followed by 'u'
  // is not valid UTF-8.
  b[at + 2 + 3] = 0xE9;
  seeds.push_back({"author-latin1", b});
  return seeds;
}

} // namespace tgafuzz_metadata
