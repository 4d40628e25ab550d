/*
 * Turns a TgaFile into bytes and generates whole test pictures from a short description.
 * writePicture drives the rest: it fills the header and colormap, has makePixels draw the raw
 * pixels, folds colormap indices into range, packs them with encodeRle if asked, and serialises
 * the result with writeTga. All randomness comes from the seed, so the same Picture gives the same
 * bytes.
 */
#include "tga_writer.h"

#include <algorithm>

namespace tgawriter {

namespace {
void put16(Bytes &b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
} // namespace

Bytes writeTga(const TgaFile &f) {
  Bytes b;
  b.reserve(18 + f.id.size() + f.colormap.size() + f.pixels.size() +
            f.trailer.size());
  b.push_back(static_cast<std::uint8_t>(f.id.size()));
  b.push_back(f.colormapType);
  b.push_back(f.imageType);
  put16(b, f.firstEntry);
  put16(b, f.colormapLength);
  b.push_back(f.colormapEntrySize);
  put16(b, f.xOrigin);
  put16(b, f.yOrigin);
  put16(b, f.width);
  put16(b, f.height);
  b.push_back(f.pixelDepth);
  b.push_back(f.descriptor);
  b.insert(b.end(), f.id.begin(), f.id.end());
  b.insert(b.end(), f.colormap.begin(), f.colormap.end());
  b.insert(b.end(), f.pixels.begin(), f.pixels.end());
  b.insert(b.end(), f.trailer.begin(), f.trailer.end());
  return b;
}

int bytesPerPixel(int pixelDepth) {
  // Rounds up to whole bytes, so 15 and 16 bits both take 2.
  return (pixelDepth + 7) / 8;
}

Bytes encodeRle(const Bytes &raw, int pixelBytes, int width, int height,
                RleSplit split) {
  Bytes out;
  const std::size_t pb = static_cast<std::size_t>(pixelBytes);
  const long total = static_cast<long>(width) * height;
  auto same = [&](long i, long j) {
    return std::equal(raw.begin() + i * pb, raw.begin() + (i + 1) * pb,
                      raw.begin() + j * pb);
  };
  long i = 0;
  while (i < total) {
    // Packets end at the row end, or at the image end.
    const long limit = split == RleSplit::AtRowEnds
                           ? (i / width + 1) * static_cast<long>(width)
                           : total;
    // A packet stores its count less one in 7 bits, hence 128. With AtRowEnds, width 50 and i =
    // 120, the limit is 150 and maxN is 30.
    const long maxN = std::min<long>(128, limit - i);
    long run = 1;
    while (run < maxN && same(i, i + run))
      ++run;
    if (run >= 2) {
      // The top bit marks a run packet: 5 equal pixels give 0x84 and one copy of the pixel.
      out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
      out.insert(out.end(), raw.begin() + i * pb, raw.begin() + (i + 1) * pb);
      i += run;
      continue;
    }
    long n = 1;
    // A literal stops before a pixel that equals its successor, leaving that pair to start a run:
    // A B C C becomes a literal of 2, then a run of 2. The test against `limit` comes first so
    // that `same` never looks past the row or image end.
    while (n < maxN && !(i + n + 1 < limit && same(i + n, i + n + 1)))
      ++n;
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), raw.begin() + i * pb, raw.begin() + (i + n) * pb);
    i += n;
  }
  return out;
}

Bytes makePixels(Content content, int pixelDepth, int width, int height,
                 std::uint64_t seed) {
  const int pb = bytesPerPixel(pixelDepth);
  Rng rng(seed);
  Bytes raw(static_cast<std::size_t>(width) * height * pb);
  // Flat content: blocks of 64 x 32 pixels of one random value each.
  Bytes block(static_cast<std::size_t>(pb));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t *p = &raw[(static_cast<std::size_t>(y) * width + x) * pb];
      switch (content) {
      case Content::Noise:
        for (int k = 0; k < pb; ++k)
          p[k] = rng.byte();
        break;
      case Content::Photo:
        // Each channel gets its own slope, and noise of -1, 0 or 1 is drawn per byte. The cast
        // below wraps the ramp modulo 256.
        for (int k = 0; k < pb; ++k) {
          const int base = (x * (k + 1) + y * (3 - k % 3)) / 8;
          // Mostly a smooth ramp; one pixel in four carries noise.
          const int noise = rng.below(4) == 0 ? rng.below(3) - 1 : 0;
          p[k] = static_cast<std::uint8_t>(base + noise);
        }
        break;
      case Content::Flat: {
        // Reseeding from the block's position gives its pixels the same bytes without storing
        // them: with seed 1, (0, 0) and (63, 31) both use 7920, while (64, 0) uses 7921.
        Rng cell(seed * 7919 + static_cast<std::uint64_t>(y / 32) * 1031 +
                 static_cast<std::uint64_t>(x / 64) + 1);
        for (int k = 0; k < pb; ++k)
          p[k] = cell.byte();
        break;
      }
      }
    }
  return raw;
}

Written writePicture(const Picture &pic) {
  Written g;
  TgaFile &f = g.file;
  const int base = pic.imageType > 8 ? pic.imageType - 8 : pic.imageType;
  const bool rle = pic.imageType > 8;
  f.imageType = static_cast<std::uint8_t>(pic.imageType);
  f.pixelDepth = static_cast<std::uint8_t>(pic.pixelDepth);
  f.width = static_cast<std::uint16_t>(pic.width);
  f.height = static_cast<std::uint16_t>(pic.height);
  f.descriptor = pic.topDown ? 0x20 : 0;
  if (pic.pixelDepth == 32) f.descriptor |= 8; // 8 alpha bits
  int mapLength = pic.colormapLength;
  if (base == 1 && mapLength == 0) mapLength = 256;
  if (mapLength > 0) {
    f.colormapType = 1;
    f.colormapLength = static_cast<std::uint16_t>(mapLength);
    f.colormapEntrySize = 24;
    // The altered seed keeps the colormap from repeating the byte sequence makePixels draws from
    // `pic.seed`.
    Rng rng(pic.seed ^ 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < mapLength * 3; ++i)
      f.colormap.push_back(rng.byte());
  }
  g.raw =
      makePixels(pic.content, pic.pixelDepth, pic.width, pic.height, pic.seed);
  // Indices must stay below the colormap length: with 20 entries, 47 becomes 7. This comes before
  // packing so that `raw` matches what the packets decode to.
  if (base == 1 && mapLength < 256)
    for (auto &v : g.raw)
      v = static_cast<std::uint8_t>(v % mapLength);
  f.pixels = rle ? encodeRle(g.raw, bytesPerPixel(pic.pixelDepth), pic.width,
                             pic.height, pic.split)
                 : g.raw;
  // A snapshot: after changing `file`, for instance its trailer, a caller has to run writeTga
  // again.
  g.bytes = writeTga(f);
  return g;
}

} // namespace tgawriter
