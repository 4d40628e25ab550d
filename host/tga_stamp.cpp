/*
 * Turns the stored bytes of a stamp into RGBA pixels, with one converter function for each stored
 * pixel layout. decodeStamp picks a converter by image type and depth; for a colour-mapped image
 * it first has readPalette run the colormap through the true-colour converters, then copies
 * entries by index. The metadata must already hold the stamp's position and size. Checks and reads
 * that can fail come before the first pixel is written, so a false return leaves no partial
 * picture.
 */
#include "tga_stamp.h"

#include <algorithm>

namespace tgahost {

namespace {

constexpr int kStampDimensionBytes = 2;
constexpr std::uint8_t kOpaque = 0xFF;

// Repeats the top three bits at the bottom so that the full range is reached: 31 gives 248 | 7 =
// 255, 16 gives 128 | 4 = 132, and 0 stays 0.
std::uint8_t widen5(unsigned v) {
  return static_cast<std::uint8_t>((v << 3) | (v >> 2));
}

// One stored pixel (or colormap entry) to red, green, blue, alpha.
using Convert = void (*)(const std::uint8_t *p, std::uint8_t *rgba);

void put(std::uint8_t *o, unsigned r, unsigned g, unsigned b, unsigned a) {
  o[0] = static_cast<std::uint8_t>(r);
  o[1] = static_cast<std::uint8_t>(g);
  o[2] = static_cast<std::uint8_t>(b);
  o[3] = static_cast<std::uint8_t>(a);
}

// Bit 15 is masked away. Bytes 00 7C make w = 0x7C00, whose red field is 31, so the pixel is 255,
// 0, 0, 255.
void from15(const std::uint8_t *p, std::uint8_t *o) {
  const unsigned w = unsigned(p[0]) | unsigned(p[1]) << 8;
  put(o, widen5((w >> 10) & 0x1F), widen5((w >> 5) & 0x1F), widen5(w & 0x1F),
      kOpaque);
}

void from16(const std::uint8_t *p, std::uint8_t *o) {
  from15(p, o);
  // Replaces the opaque alpha that from15 wrote; the top bit of the second byte is bit 15 of the
  // pixel.
  o[3] = (p[1] & 0x80) ? kOpaque : 0;
}

void from24(const std::uint8_t *p, std::uint8_t *o) {
  put(o, p[2], p[1], p[0], kOpaque);
}

void from32(const std::uint8_t *p, std::uint8_t *o) {
  put(o, p[2], p[1], p[0], p[3]);
}

void fromGray(const std::uint8_t *p, std::uint8_t *o) {
  put(o, p[0], p[0], p[0], kOpaque);
}

void fromGrayAlpha(const std::uint8_t *p, std::uint8_t *o) {
  put(o, p[0], p[0], p[0], p[1]);
}

struct Format {
  int bits;
  Convert convert;
  bool alpha; // the format stores alpha
};

constexpr Format kTrueColour[] = {
    {15, from15, false},
    {16, from16, true},
    {24, from24, false},
    {32, from32, true},
};
constexpr Format kGray[] = {
    {8, fromGray, false},
    {16, fromGrayAlpha, true},
};
// Colour-mapped pixels are 8- or 16-bit indices.
constexpr int kIndexBits[] = {8, 16};

template <std::size_t N>
const Format *findFormat(const Format (&table)[N], int bits) {
  for (const Format &f : table)
    if (f.bits == bits) return &f;
  return nullptr;
}

// Always false, so a caller can report and return in one statement; a null error just drops the
// reason.
bool fail(std::string *error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

// The colormap as red, green, blue, alpha, 4 bytes an entry.
bool readPalette(ByteSource &source, const TgaMetadata &m,
                 std::vector<std::uint8_t> *palette, bool *alpha,
                 std::string *error) {
  const TgaHeader &h = m.header;
  const Format *entry = findFormat(kTrueColour, h.colormapEntrySize);
  // An empty colormap is accepted whatever its entry size; the palette stays empty and every index
  // then counts as beyond it.
  if (h.colormapLength == 0) return true;
  if (!entry)
    return fail(error, "colormap entries of " +
                           std::to_string(h.colormapEntrySize) +
                           " bits are not decoded");
  // Rounds up to whole bytes: 15 bits take 2, 24 bits take 3.
  const std::int64_t entryBytes = (entry->bits + 7) / 8;
  const std::int64_t at = kHeaderBytes + std::int64_t(h.idLength);
  const std::int64_t bytes = entryBytes * h.colormapLength;
  if (at + bytes > m.fileSize)
    return fail(error, "the colormap runs past the end of the file");
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(bytes));
  if (!source.readAt(at, stored.data(), stored.size()))
    return fail(error, "cannot read the colormap: " + source.error());
  palette->resize(4 * static_cast<std::size_t>(h.colormapLength));
  for (int i = 0; i < h.colormapLength; ++i)
    entry->convert(stored.data() + i * entryBytes, palette->data() + 4 * i);
  *alpha = entry->alpha;
  return true;
}

} // namespace

bool decodeStamp(ByteSource &source, const TgaMetadata &m, TgaStamp *stamp,
                 std::string *error, bool honourRightToLeft) {
  *stamp = TgaStamp();
  if (!m.stamp.placed) return fail(error, "the file has no postage stamp");
  const TgaHeader &h = m.header;
  const int base = h.baseType();
  const bool mapped = base == 1;
  const Format *format = base == 2   ? findFormat(kTrueColour, h.pixelDepth)
                         : base == 3 ? findFormat(kGray, h.pixelDepth)
                                     : nullptr;
  bool indexed = false;
  for (int bits : kIndexBits)
    indexed = indexed || (mapped && h.pixelDepth == bits);
  // At most one of the two is set: format for types 2 and 3, indexed for type 1. The pixel loop
  // chooses its branch by that.
  if (!format && !indexed)
    return fail(error, "a postage stamp of image type " +
                           describeImageType(h.imageType) + " at " +
                           std::to_string(h.pixelDepth) +
                           " bits a pixel is not decoded");
  std::vector<std::uint8_t> palette;
  if (indexed && !readPalette(source, m, &palette, &stamp->alphaStored, error))
    return false;
  if (format) stamp->alphaStored = format->alpha;

  const int w = m.stamp.width, ht = m.stamp.height;
  const std::size_t pixelBytes = static_cast<std::size_t>(h.pixelDepth + 7) / 8;
  // The recorded size includes the width and height bytes, which the read offset skips too. What
  // remains must cover width x height x pixelBytes, since the loop indexes that far.
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(m.stamp.bytes) -
                                   kStampDimensionBytes);
  if (!source.readAt(m.stamp.offset + kStampDimensionBytes, stored.data(),
                     stored.size()))
    return fail(error, "cannot read the postage stamp: " + source.error());
  // Set after the last step that can fail; on an earlier failure only alphaStored may differ from
  // its default.
  stamp->width = w;
  stamp->height = ht;
  stamp->rgba.resize(4 * static_cast<std::size_t>(w) * ht);
  const std::size_t entries = palette.size() / 4;
  const bool mirror = honourRightToLeft && h.rightToLeft();
  for (int r = 0; r < ht; ++r) {
    // r counts stored rows, y output rows: with 4 rows stored bottom first, r = 0 lands on y = 3.
    const int y = h.topDown() ? r : ht - 1 - r;
    for (int c = 0; c < w; ++c) {
      const int x = mirror ? w - 1 - c : c;
      const std::uint8_t *p =
          stored.data() + (std::size_t(r) * w + c) * pixelBytes;
      std::uint8_t *o = stamp->rgba.data() + (std::size_t(y) * w + x) * 4;
      if (format) {
        format->convert(p, o);
        continue;
      }
      const std::size_t index =
          pixelBytes == 1 ? p[0] : std::size_t(p[0]) | std::size_t(p[1]) << 8;
      if (index < entries) {
        std::copy(palette.begin() + 4 * index, palette.begin() + 4 * index + 4,
                  o);
      } else {
        put(o, 0, 0, 0, kOpaque);
        ++stamp->beyondPalette;
      }
    }
  }
  return true;
}

} // namespace tgahost
