// How a picture's rows go into a PNG: the colour type, the bytes a pixel
// takes in a row, and a palette's entries. The encoder writes whatever
// layout it is given; choosing one (and making rows in it) is apart.
#ifndef TGAREAD_PNG_LAYOUT_H
#define TGAREAD_PNG_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgaread {

// PNG colour types (IHDR byte 9), every one at bit depth 8.
constexpr std::uint8_t kPngGray = 0, kPngRgb = 2, kPngPalette = 3,
                       kPngGrayAlpha = 4, kPngRgba = 6;

// A PNG palette holds 256 entries at most.
constexpr int kMaxPngPalette = 256;

struct PngLayout {
  std::uint8_t colorType = kPngRgb;
  int channels = 3; // bytes a pixel in a PNG row: 1, 2, 3 or 4
  std::uint32_t width = 0, height = 0;
  // kPngPalette: PLTE's entries, red, green, blue (3 x entries bytes).
  std::vector<std::uint8_t> palette;
  // kPngPalette: tRNS, the alpha of the first entries (none: opaque).
  std::vector<std::uint8_t> transparency;

  std::size_t rowBytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  }
};

} // namespace tgaread

#endif
