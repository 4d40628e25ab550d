// Lossless colour-type reduction for PNG: what a picture's delivered rows
// hold (ColourCensus), a smaller PNG layout that shows them exactly
// (choosePngLayout) and each row in that layout (PngRowMaker).
//
// The plug-in delivers rows of 8-bit palette indices (CM_INDEXED), 8-bit
// gray levels (CM_GRAY) or red, green, blue (CM_RGB), and beside an RGB
// row, when the alpha is kept, a row of straight alpha bytes. A census is
// fed every row of a first pass, in any order; the layout it leads to
// does not depend on that order. A second pass turns each row into the
// layout's row bytes, which decode (palette and tRNS applied) to exactly
// the red, green, blue (and alpha) of the row as delivered.
#ifndef TGAREAD_PNG_REDUCE_H
#define TGAREAD_PNG_REDUCE_H

#include "decode.h"
#include "png_layout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgaread {

// A colour as the census and the row maker key it: red in the low byte,
// then green, blue and alpha (255 where there is no alpha).
using Rgba = std::uint32_t;

constexpr Rgba rgbaOf(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                      std::uint8_t a = 255) {
  return Rgba(r) | Rgba(g) << 8 | Rgba(b) << 16 | Rgba(a) << 24;
}

// The values an 8-bit row's byte may take.
constexpr int kByteValues = 256;

// RGB rows go to a palette only from this many pixels a colour: below it
// PLTE, tRNS and the palette rows' lack of filtering cost more than the
// narrower rows save (png_reduce.cpp has the measurements).
constexpr std::uint64_t kPixelsPerPaletteEntry = 16;

// An open-addressing table of distinct colours, each with its number (its
// entry in a palette), 32 KiB of which a palette's colours touch a few.
class ColourTable {
public:
  // Room for a palette's colours (the census learns that there are more
  // when one more does not fit), in sixteen times as many slots: a
  // colour then seldom finds its slot taken, which on pixels of colours
  // that change at random costs a mispredicted branch each (a table of
  // 1,024 slots took half as long again over such a picture).
  static constexpr int kCapacity = kMaxPngPalette;
  static constexpr int kSlots = 4096;
  static_assert(kSlots >= 16 * kCapacity && (kSlots & (kSlots - 1)) == 0,
                "a power of two, at most a sixteenth full");

  ColourTable() { clear(); }
  void clear();
  // The colour's number, or -1 when it is not in the table.
  int find(Rgba colour) const;
  // Adds a colour not yet in the table, with its number; false (and
  // nothing added) when the table holds kCapacity colours already.
  bool add(Rgba colour, int number);
  int size() const { return size_; }
  // Every colour in the table, in no particular order.
  std::vector<Rgba> colours() const;

private:
  static unsigned slotOf(Rgba colour) {
    // Fibonacci hashing: the top bits of the product spread nearby colours.
    return (colour * 0x9E3779B1u) >> (32 - kSlotBits);
  }
  static constexpr int kSlotBits = 12;
  static_assert(1 << kSlotBits == kSlots, "kSlotBits names kSlots");
  struct Slot {
    Rgba colour;
    std::int32_t number; // -1: empty
  };
  Slot slots_[kSlots];
  int size_ = 0;
};

// What the rows of one picture hold, as far as choosing its PNG layout and
// warning about it go. Built from the plug-in's description of the image
// (its size, colour model and palette; no pixels) and whether an RGB
// picture's alpha is kept; fed each delivered row once, in any order.
class ColourCensus {
public:
  ColourCensus(const tgahost::Image &description, bool withAlpha);

  // One delivered row: `pixels` the plug-in's bytesPerRow bytes, `alpha`
  // width bytes of straight alpha beside an RGB row (null: opaque).
  void addRow(const std::uint8_t *pixels, const std::uint8_t *alpha);

  // No further row can change the layout choosePngLayout(*this, reduce)
  // gives, nor the figures of indices beyond the palette: a first pass
  // may stop here. Where the palette is short of 256 entries, never: its
  // pixels beyond the palette are counted to the end. Otherwise, without
  // reduction at once; with it, an RGB photograph within its first rows
  // (more colours than a palette holds, one that is not gray, and no
  // alpha or one below 255), a picture of 8-bit indices or levels once
  // every value has been seen.
  bool settled(bool reduce = true) const;

  // Every alpha seen is 255 (so with no alpha kept).
  bool opaque() const;
  // Every colour seen, palette applied, has red == green == blue.
  bool grayValued() const;
  // More distinct colours (red, green, blue, alpha) than a palette holds.
  bool manyColours() const;
  // The distinct colours seen, palette applied (indices beyond it as
  // black), in ascending order; empty when manyColours().
  std::vector<Rgba> colours() const;

  // Of a picture of palette indices (otherwise false, -1 and 0): whether
  // an index was seen, the highest seen (-1: none), and how many pixels
  // have an index beyond the palette, which are drawn black.
  bool indexUsed(int index) const;
  int highestIndex() const;
  std::uint64_t beyondPalette() const;

private:
  friend PngLayout choosePngLayout(const ColourCensus &, bool);
  void addByteRow(const std::uint8_t *pixels);
  void addRgbRow(const std::uint8_t *pixels, const std::uint8_t *alpha);
  // The colour an 8-bit value stands for: a palette entry, black beyond
  // the palette, or a gray level.
  Rgba byteColour(int value) const;

  std::uint32_t width_, height_;
  bool bytes_;   // rows of 8-bit values, not red, green, blue
  bool indexed_; // those values palette indices, not gray levels
  int entries_;  // the palette's entries, all of them
  // The entries an 8-bit index reaches (red, green, blue each).
  std::vector<std::uint8_t> palette_;
  bool withAlpha_;
  // 8-bit rows: which values were seen, how many, and how many pixels lay
  // beyond the palette.
  std::uint8_t used_[kByteValues] = {};
  int usedCount_ = 0;
  std::uint64_t beyond_ = 0;
  // RGB rows: the distinct colours while there are few, and what every
  // pixel so far has shown.
  ColourTable table_;
  bool many_ = false;
  bool gray_ = true;
  bool opaque_ = true;
};

// The PNG layout of a picture whose rows a census has counted. `reduce`
// false keeps the source's type: indexed for a palette of up to 256
// entries (grown with black entries to cover the highest index seen),
// gray for gray, RGB otherwise (a larger palette applied), RGBA for RGB
// with its alpha. `reduce` true takes a smaller lossless layout: an
// alpha of 255 everywhere dropped; gray-valued colours as gray (with
// alpha where it is kept and not 255 everywhere); an indexed picture's
// palette cut to the entries its pixels use; RGB rows of at most 256
// colours as a palette where the picture has kPixelsPerPaletteEntry
// pixels a colour or more (translucent entries first, so that tRNS is
// as short as it can be). Where gray and a palette both could, gray.
PngLayout choosePngLayout(const ColourCensus &census, bool reduce);

// Turns delivered rows into the rows of a layout chosen for the picture.
class PngRowMaker {
public:
  PngRowMaker(const tgahost::Image &description, const PngLayout &layout);

  // Row `pixels` (and `alpha` beside an RGB row; null: opaque) as
  // layout.rowBytes() bytes at `dst`. False when the row holds a colour
  // the layout cannot show (a row that is not the one the census counted:
  // the file changed between the passes); `dst` then holds the row with
  // those pixels wrong.
  bool make(const std::uint8_t *pixels, const std::uint8_t *alpha,
            std::uint8_t *dst);

private:
  using Maker = bool (PngRowMaker::*)(const std::uint8_t *,
                                      const std::uint8_t *, std::uint8_t *);
  bool copyBytes(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);
  bool mapBytes(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);
  bool mapBytes1(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);
  bool rgbToGray(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);
  bool rgbToGrayAlpha(const std::uint8_t *, const std::uint8_t *,
                      std::uint8_t *);
  bool rgbToRgb(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);
  bool rgbToRgba(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);
  bool rgbToPalette(const std::uint8_t *, const std::uint8_t *, std::uint8_t *);

  Maker maker_;
  std::size_t width_;
  int channels_;
  // Bytes: each 8-bit value's bytes in the layout (channels_ of them, the
  // low byte first) and whether the layout shows it at all.
  std::uint32_t byteMap_[kByteValues] = {};
  std::uint8_t byteBad_[kByteValues] = {};
  // Palette from red, green, blue: each entry's colour and number.
  ColourTable table_;
};

} // namespace tgaread

#endif
