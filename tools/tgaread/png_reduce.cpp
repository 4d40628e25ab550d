#include "png_reduce.h"

#include "alpha.h"

#include <algorithm>
#include <cstring>

namespace tgaread {

namespace {

constexpr std::uint8_t red(Rgba c) {
  return c & 0xFF;
}
constexpr std::uint8_t green(Rgba c) {
  return (c >> 8) & 0xFF;
}
constexpr std::uint8_t blue(Rgba c) {
  return (c >> 16) & 0xFF;
}
constexpr std::uint8_t alphaOf(Rgba c) {
  return c >> 24;
}
constexpr bool isGray(Rgba c) {
  return red(c) == green(c) && red(c) == blue(c);
}
constexpr bool isOpaque(Rgba c) {
  return alphaOf(c) == 255;
}

// The colour an 8-bit value stands for: an entry of a palette of
// `entries` (black beyond it), or a gray level.
Rgba byteColourOf(bool indexed, int entries, const std::uint8_t *palette,
                  int v) {
  const std::uint8_t level = static_cast<std::uint8_t>(v);
  if (!indexed) return rgbaOf(level, level, level);
  if (v >= entries) return rgbaOf(0, 0, 0);
  const std::uint8_t *e =
      palette + tgahost::kPaletteEntryBytes * static_cast<std::size_t>(v);
  return rgbaOf(e[0], e[1], e[2]);
}

// Bytes a delivered pixel takes: 8-bit indices or levels, or red, green,
// blue.
constexpr int kRgbBytes = 3;

// Bytes a PLTE entry takes: red, green, blue.
constexpr std::size_t kPlteEntryBytes = 3;

// Pixel x of an RGB row and its alpha (255 without).
template <bool kAlpha>
inline Rgba pixelAt(const std::uint8_t *p, const std::uint8_t *a,
                    std::size_t x) {
  return rgbaOf(p[kRgbBytes * x], p[kRgbBytes * x + 1], p[kRgbBytes * x + 2],
                kAlpha ? a[x] : std::uint8_t(255));
}

} // namespace

// ------------------------------------------------------------ the table

void ColourTable::clear() {
  for (Slot &s : slots_)
    s = {0, -1};
  size_ = 0;
}

int ColourTable::find(Rgba colour) const {
  for (unsigned i = slotOf(colour);; i = (i + 1) & (kSlots - 1)) {
    const Slot &s = slots_[i];
    if (s.number < 0) return -1;
    if (s.colour == colour) return s.number;
  }
}

bool ColourTable::add(Rgba colour, int number) {
  if (size_ >= kCapacity) return false;
  unsigned i = slotOf(colour);
  while (slots_[i].number >= 0)
    i = (i + 1) & (kSlots - 1);
  slots_[i] = {colour, number};
  ++size_;
  return true;
}

std::vector<Rgba> ColourTable::colours() const {
  std::vector<Rgba> out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const Slot &s : slots_)
    if (s.number >= 0) out.push_back(s.colour);
  return out;
}

// ----------------------------------------------------------- the census

namespace {

// Pixels a run is skipped by at a time: one compare of 48 bytes (and 16
// of alpha) with the same bytes a pixel on.
constexpr std::size_t kRunStep = 16;

// Whether the n bytes at x and y are the same (n a multiple of the word):
// a machine word at a time, with no branch and no call, which the
// compiler keeps in registers or vectors; where memcmp is not expanded
// inline (i386) its call cost more than the compare.
template <std::size_t n>
inline bool sameBytes(const std::uint8_t *x, const std::uint8_t *y) {
  constexpr std::size_t kWord = sizeof(std::size_t);
  static_assert(n % kWord == 0, "whole words");
  std::size_t diff = 0;
  for (std::size_t i = 0; i < n; i += kWord) {
    std::size_t u, v;
    std::memcpy(&u, x + i, kWord);
    std::memcpy(&v, y + i, kWord);
    diff |= u ^ v;
  }
  return diff == 0;
}

// How many pixels after x repeat pixel x, in whole steps of kRunStep.
template <bool kAlpha>
inline std::size_t runAfter(const std::uint8_t *p, const std::uint8_t *a,
                            std::size_t x, std::size_t width) {
  std::size_t n = 0;
  while (x + n + kRunStep < width &&
         sameBytes<kRgbBytes * kRunStep>(p + kRgbBytes * (x + n + 1),
                                         p + kRgbBytes * (x + n)) &&
         (!kAlpha || sameBytes<kRunStep>(a + x + n + 1, a + x + n)))
    n += kRunStep;
  return n;
}

// Adds the row's colours to `table`, and whether each new one is gray and
// opaque to *gray and *opaque; false when one more colour did not fit.
// Each colour is looked up where it differs from the pixel before: the
// same colour runs on in most pictures, and a picture of few colours
// stays in the table. Without alpha in its own loop, so that neither
// asks per pixel.
template <bool kAlpha>
bool addColours(ColourTable *table, const std::uint8_t *p,
                const std::uint8_t *a, std::size_t width, bool *gray,
                bool *opaque) {
  if (width == 0) return true;
  Rgba last = pixelAt<kAlpha>(p, a, 0) ^ 1; // not the first pixel's
  for (std::size_t x = 0; x < width; ++x) {
    const Rgba c = pixelAt<kAlpha>(p, a, x);
    if (c == last) {
      x += runAfter<kAlpha>(p, a, x, width);
      continue;
    }
    last = c;
    if (table->find(c) >= 0) continue;
    if (!table->add(c, table->size())) return false;
    *gray = *gray && isGray(c);
    *opaque = *opaque && isOpaque(c);
  }
  return true;
}

} // namespace

ColourCensus::ColourCensus(const tgahost::Image &description, bool withAlpha)
    : width_(static_cast<std::uint32_t>(std::max(0, description.width))),
      height_(static_cast<std::uint32_t>(std::max(0, description.height))),
      bytes_(description.bitsPerPixel != 24),
      indexed_(bytes_ && description.colorModel != CM_GRAY),
      entries_(indexed_ ? description.paletteEntries() : 0),
      withAlpha_(withAlpha && !bytes_) {
  const std::size_t reached =
      tgahost::kPaletteEntryBytes *
      static_cast<std::size_t>(std::min(entries_, kByteValues));
  palette_.assign(description.palette.begin(),
                  description.palette.begin() +
                      static_cast<std::ptrdiff_t>(reached));
}

Rgba ColourCensus::byteColour(int v) const {
  return byteColourOf(indexed_, entries_, palette_.data(), v);
}

void ColourCensus::addRow(const std::uint8_t *pixels,
                          const std::uint8_t *alpha) {
  if (bytes_)
    addByteRow(pixels);
  else
    addRgbRow(pixels, withAlpha_ ? alpha : nullptr);
}

void ColourCensus::addByteRow(const std::uint8_t *p) {
  // Marking each value seen is a store per pixel with no branch; the
  // count of values seen is taken from the marks after the row.
  for (std::size_t x = 0; x < width_; ++x)
    used_[p[x]] = 1;
  if (entries_ < kByteValues && indexed_) {
    const std::uint8_t entries = static_cast<std::uint8_t>(entries_);
    std::uint64_t n = 0;
    for (std::size_t x = 0; x < width_; ++x)
      n += p[x] >= entries;
    beyond_ += n;
  }
  if (usedCount_ < kByteValues) {
    int count = 0;
    for (std::uint8_t u : used_)
      count += u;
    usedCount_ = count;
  }
}

void ColourCensus::addRgbRow(const std::uint8_t *p, const std::uint8_t *a) {
  if (settled()) return;
  if (!many_) {
    if (a ? addColours<true>(&table_, p, a, width_, &gray_, &opaque_)
          : addColours<false>(&table_, p, a, width_, &gray_, &opaque_))
      return;
    many_ = true;
  }
  // More colours than a palette holds: only whether they are gray and
  // opaque is still open, each a loop the compiler vectorises over the
  // whole row (the pixels before x included, which is no harm).
  if (gray_) {
    unsigned diff = 0;
    for (std::size_t i = 0; i < width_; ++i)
      diff |= unsigned(p[kRgbBytes * i] ^ p[kRgbBytes * i + 1]) |
              unsigned(p[kRgbBytes * i] ^ p[kRgbBytes * i + 2]);
    gray_ = diff == 0;
  }
  if (a && opaque_) {
    unsigned all = 255;
    for (std::size_t i = 0; i < width_; ++i)
      all &= a[i];
    opaque_ = all == 255;
  }
}

bool ColourCensus::settled(bool reduce) const {
  if (bytes_) {
    // Gray levels are written as gray whichever are used: nothing to
    // learn from the rows.
    if (!indexed_) return true;
    // Pixels beyond a short palette are counted to the last row.
    if (entries_ < kByteValues) return false;
    return !reduce || usedCount_ == kByteValues;
  }
  if (!reduce) return true;
  return many_ && !gray_ && (!withAlpha_ || !opaque_);
}

bool ColourCensus::opaque() const {
  return bytes_ || opaque_;
}

bool ColourCensus::grayValued() const {
  if (!bytes_) return gray_;
  for (int v = 0; v < kByteValues; ++v)
    if (used_[v] && !isGray(byteColour(v))) return false;
  return true;
}

bool ColourCensus::manyColours() const {
  return !bytes_ && many_;
}

std::vector<Rgba> ColourCensus::colours() const {
  std::vector<Rgba> out;
  if (manyColours()) return out;
  if (bytes_) {
    for (int v = 0; v < kByteValues; ++v)
      if (used_[v]) out.push_back(byteColour(v));
  } else {
    out = table_.colours();
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool ColourCensus::indexUsed(int index) const {
  return indexed_ && index >= 0 && index < kByteValues && used_[index];
}

int ColourCensus::highestIndex() const {
  if (!indexed_) return -1;
  for (int v = kByteValues - 1; v >= 0; --v)
    if (used_[v]) return v;
  return -1;
}

std::uint64_t ColourCensus::beyondPalette() const {
  return beyond_;
}

// ----------------------------------------------------------- the layout

namespace {

struct TypeChannels {
  std::uint8_t colorType;
  int channels;
};
constexpr TypeChannels kTypeChannels[] = {
    {kPngGray, 1},      {kPngRgb, 3},  {kPngPalette, 1},
    {kPngGrayAlpha, 2}, {kPngRgba, 4},
};

int channelsOf(std::uint8_t colorType) {
  for (const TypeChannels &t : kTypeChannels)
    if (t.colorType == colorType) return t.channels;
  return 0;
}

// The colour type of a reduced picture without a palette: [gray
// valued][opaque].
constexpr std::uint8_t kDirectType[2][2] = {{kPngRgba, kPngRgb},
                                            {kPngGrayAlpha, kPngGray}};

// Where more than one reduction applies, which one, as measured at the
// default level on the PNG benchmark's set, the corpus and the 4,923 PNG
// pictures the build machine's Debian packages install (icons, mostly
// with alpha, and documents' figures) taken as RGB and alpha:
// - Gray-valued colours go to gray (or gray and alpha), never to a
//   palette, however few: gray rows are filtered and palette rows are
//   not, and on smooth levels that decides it. Gray came out 34 % smaller
//   over the 22 opaque pictures where both applied and never larger;
//   gray and alpha 23 % smaller over 3,727 pictures, larger in 189.
// - Colours of RGB rows go to a palette only where the picture has at
//   least kPixelsPerPaletteEntry pixels per colour: below it (small icons,
//   their edges antialiased into a colour a pixel) PLTE and tRNS, up to 4 bytes
//   an entry, and the rows' lost filters cost more than 1 byte a pixel
//   instead of 3 or 4 saves. Over 702 translucent pictures of at most 256
//   colours the rule gave 557 kB, a palette always 598 kB, RGBA always
//   568 kB; 8 and 32 pixels a colour did within 0.4 % of 16. Over 14
//   opaque ones it gave 23.4 kB, a palette always 23.6 kB, RGB 35.0 kB.
// - An indexed picture keeps a palette (cut to the entries used) unless
//   its colours are gray-valued: its source chose one.

// `colours` as PLTE's entries and tRNS's alphas, in that order.
void putPalette(const std::vector<Rgba> &colours, PngLayout *l) {
  l->palette.clear();
  l->transparency.clear();
  for (Rgba c : colours) {
    l->palette.push_back(red(c));
    l->palette.push_back(green(c));
    l->palette.push_back(blue(c));
  }
  std::size_t translucent = 0;
  for (std::size_t i = 0; i < colours.size(); ++i)
    if (!isOpaque(colours[i])) translucent = i + 1;
  for (std::size_t i = 0; i < translucent; ++i)
    l->transparency.push_back(alphaOf(colours[i]));
}

} // namespace

PngLayout choosePngLayout(const ColourCensus &census, bool reduce) {
  PngLayout l;
  l.width = census.width_;
  l.height = census.height_;
  std::vector<Rgba> entries;
  if (!reduce) {
    // The source's own type.
    if (!census.bytes_)
      l.colorType = census.withAlpha_ ? kPngRgba : kPngRgb;
    else if (!census.indexed_)
      l.colorType = kPngGray;
    else if (census.entries_ <= kMaxPngPalette) {
      l.colorType = kPngPalette;
      // Grown with black to cover every index used, so that the PNG is
      // valid and those pixels come out black.
      const int size = std::max(census.entries_, census.highestIndex() + 1);
      for (int v = 0; v < size; ++v)
        entries.push_back(census.byteColour(v));
    } else {
      l.colorType = kPngRgb;
    }
  } else {
    const std::vector<Rgba> colours = census.colours();
    const bool gray = census.grayValued();
    const std::uint64_t pixels = std::uint64_t(l.width) * l.height;
    const bool palette =
        !gray && !census.manyColours() &&
        (census.indexed_ || pixels >= kPixelsPerPaletteEntry * colours.size());
    l.colorType = palette ? kPngPalette : kDirectType[gray][census.opaque()];
    if (l.colorType == kPngPalette) {
      if (census.indexed_) {
        // The entries used, in the source palette's order (an artist's
        // ramps stay together), each colour once; indices beyond the
        // palette show black, an entry of its own when none is black.
        for (int v = 0; v < kByteValues; ++v) {
          const Rgba c = census.byteColour(v);
          if (census.used_[v] &&
              std::find(entries.begin(), entries.end(), c) == entries.end())
            entries.push_back(c);
        }
      } else {
        // Ascending: alpha first, so the translucent entries lead and
        // tRNS stops where they end; independent of the rows' order.
        entries = colours;
      }
    }
  }
  l.channels = channelsOf(l.colorType);
  if (l.colorType == kPngPalette) putPalette(entries, &l);
  return l;
}

// ---------------------------------------------------------- the rows

namespace {

// A pixel's bytes in a layout of `colorType` from its colour; false when
// the layout has no such colour (not gray, not opaque).
bool pixelOf(std::uint8_t colorType, Rgba c, std::uint32_t *bytes) {
  switch (colorType) {
  case kPngGray:
    *bytes = red(c);
    return isGray(c) && isOpaque(c);
  case kPngGrayAlpha:
    *bytes = red(c) | std::uint32_t(alphaOf(c)) << 8;
    return isGray(c);
  case kPngRgb:
    *bytes = c & 0xFFFFFF;
    return isOpaque(c);
  case kPngRgba:
    *bytes = c;
    return true;
  default:
    return false;
  }
}

// The layout's palette entries as colours, tRNS applied.
std::vector<Rgba> entryColours(const PngLayout &l) {
  std::vector<Rgba> out;
  const std::size_t n = l.palette.size() / kPlteEntryBytes;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(rgbaOf(l.palette[kPlteEntryBytes * i],
                         l.palette[kPlteEntryBytes * i + 1],
                         l.palette[kPlteEntryBytes * i + 2],
                         i < l.transparency.size() ? l.transparency[i] : 255));
  return out;
}

// How RGB rows go into each colour type.
struct RgbMaker {
  std::uint8_t colorType;
  bool (PngRowMaker::*make)(const std::uint8_t *, const std::uint8_t *,
                            std::uint8_t *);
};

} // namespace

PngRowMaker::PngRowMaker(const tgahost::Image &description,
                         const PngLayout &layout)
    : maker_(nullptr),
      width_(static_cast<std::size_t>(std::max(0, description.width))),
      channels_(layout.channels) {
  // A layout of another width, or whose bytes a pixel are not its colour
  // type's, makes no row (make() says false): the rows it would write
  // are not the size the caller holds.
  if (layout.width != width_ || channels_ != channelsOf(layout.colorType))
    return;
  const std::vector<Rgba> entries = entryColours(layout);
  // The first entry of each colour is the one a pixel of it gets.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (table_.find(entries[i]) < 0)
      table_.add(entries[i], static_cast<int>(i));
  if (description.bitsPerPixel == 24) {
    static const RgbMaker kRgbMakers[] = {
        {kPngGray, &PngRowMaker::rgbToGray},
        {kPngGrayAlpha, &PngRowMaker::rgbToGrayAlpha},
        {kPngRgb, &PngRowMaker::rgbToRgb},
        {kPngRgba, &PngRowMaker::rgbToRgba},
        {kPngPalette, &PngRowMaker::rgbToPalette},
    };
    for (const RgbMaker &m : kRgbMakers)
      if (m.colorType == layout.colorType) maker_ = m.make;
    return;
  }
  // 8-bit values: each value's bytes in the layout, looked up per pixel.
  const bool indexed = description.colorModel != CM_GRAY;
  const int sourceEntries = indexed ? description.paletteEntries() : 0;
  bool identity = channels_ == 1;
  for (int v = 0; v < kByteValues; ++v) {
    const Rgba c =
        byteColourOf(indexed, sourceEntries, description.palette.data(), v);
    std::uint32_t bytes = 0;
    bool shown;
    if (layout.colorType == kPngPalette) {
      // An index keeps its number where its entry is the same colour.
      const bool same = static_cast<std::size_t>(v) < entries.size() &&
                        entries[static_cast<std::size_t>(v)] == c;
      const int n = same ? v : table_.find(c);
      bytes = static_cast<std::uint32_t>(n < 0 ? 0 : n);
      shown = n >= 0;
    } else {
      shown = pixelOf(layout.colorType, c, &bytes);
    }
    byteMap_[v] = bytes;
    byteBad_[v] = !shown;
    identity = identity && shown && bytes == static_cast<std::uint32_t>(v);
  }
  maker_ = identity         ? &PngRowMaker::copyBytes
           : channels_ == 1 ? &PngRowMaker::mapBytes1
                            : &PngRowMaker::mapBytes;
}

bool PngRowMaker::make(const std::uint8_t *pixels, const std::uint8_t *alpha,
                       std::uint8_t *dst) {
  if (!maker_) return false;
  return (this->*maker_)(pixels, alpha, dst);
}

bool PngRowMaker::copyBytes(const std::uint8_t *p, const std::uint8_t *,
                            std::uint8_t *dst) {
  std::memcpy(dst, p, width_);
  return true;
}

bool PngRowMaker::mapBytes1(const std::uint8_t *p, const std::uint8_t *,
                            std::uint8_t *dst) {
  unsigned bad = 0;
  for (std::size_t x = 0; x < width_; ++x) {
    dst[x] = static_cast<std::uint8_t>(byteMap_[p[x]]);
    bad |= byteBad_[p[x]];
  }
  return bad == 0;
}

bool PngRowMaker::mapBytes(const std::uint8_t *p, const std::uint8_t *,
                           std::uint8_t *dst) {
  unsigned bad = 0;
  const std::size_t n = static_cast<std::size_t>(channels_);
  for (std::size_t x = 0; x < width_; ++x, dst += n) {
    const std::uint32_t b = byteMap_[p[x]];
    for (std::size_t c = 0; c < n; ++c)
      dst[c] = static_cast<std::uint8_t>(b >> (8 * c));
    bad |= byteBad_[p[x]];
  }
  return bad == 0;
}

bool PngRowMaker::rgbToGray(const std::uint8_t *p, const std::uint8_t *a,
                            std::uint8_t *dst) {
  unsigned diff = 0, all = 255;
  for (std::size_t x = 0; x < width_; ++x, p += kRgbBytes) {
    dst[x] = p[0];
    diff |= unsigned(p[0] ^ p[1]) | unsigned(p[0] ^ p[2]);
  }
  if (a)
    for (std::size_t x = 0; x < width_; ++x)
      all &= a[x];
  return diff == 0 && all == 255;
}

bool PngRowMaker::rgbToGrayAlpha(const std::uint8_t *p, const std::uint8_t *a,
                                 std::uint8_t *dst) {
  unsigned diff = 0;
  for (std::size_t x = 0; x < width_; ++x, p += kRgbBytes, dst += 2) {
    dst[0] = p[0];
    dst[1] = a ? a[x] : 255;
    diff |= unsigned(p[0] ^ p[1]) | unsigned(p[0] ^ p[2]);
  }
  return diff == 0;
}

bool PngRowMaker::rgbToRgb(const std::uint8_t *p, const std::uint8_t *a,
                           std::uint8_t *dst) {
  std::memcpy(dst, p, kRgbBytes * width_);
  unsigned all = 255;
  if (a)
    for (std::size_t x = 0; x < width_; ++x)
      all &= a[x];
  return all == 255;
}

bool PngRowMaker::rgbToRgba(const std::uint8_t *p, const std::uint8_t *a,
                            std::uint8_t *dst) {
  if (a) {
    tgahost::interleaveAlpha(p, a, width_, dst);
    return true;
  }
  for (std::size_t x = 0; x < width_; ++x, p += kRgbBytes, dst += 4) {
    std::memcpy(dst, p, kRgbBytes);
    dst[3] = 255;
  }
  return true;
}

namespace {

// An RGB row as palette indices; false when a colour is not in `table`
// (its pixels get entry 0).
template <bool kAlpha>
bool paletteRow(const ColourTable &table, const std::uint8_t *p,
                const std::uint8_t *a, std::size_t width, std::uint8_t *dst) {
  if (width == 0) return true;
  bool ok = true;
  Rgba last = pixelAt<kAlpha>(p, a, 0) ^ 1; // not the first pixel's
  std::uint8_t number = 0;
  for (std::size_t x = 0; x < width; ++x) {
    const Rgba c = pixelAt<kAlpha>(p, a, x);
    if (c != last) {
      last = c;
      const int n = table.find(c);
      ok = ok && n >= 0;
      number = static_cast<std::uint8_t>(n < 0 ? 0 : n);
    }
    dst[x] = number;
  }
  return ok;
}

} // namespace

bool PngRowMaker::rgbToPalette(const std::uint8_t *p, const std::uint8_t *a,
                               std::uint8_t *dst) {
  return a ? paletteRow<true>(table_, p, a, width_, dst)
           : paletteRow<false>(table_, p, a, width_, dst);
}

} // namespace tgaread
