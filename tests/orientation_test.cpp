// Rows of a right-to-left file mirrored by the SDK: mirrorRow for each
// pixel size it takes, the corner a descriptor names, and one picture
// stored from each of the four corners, raw and run-length, giving the
// same rows and alpha once mirrored and put in row-number order.
#include "alpha_rows.h"

#include <gtest/gtest.h>

#include <string>

using namespace tgarig;

namespace {

TEST(Orientation, MirrorRowReversesThePixelsOfEachSize) {
  for (int size : {1, 3, 4})
    for (std::size_t width : {0, 1, 2, 5, 6}) {
      SCOPED_TRACE(std::to_string(size) + "-byte pixels, width " +
                   std::to_string(width));
      const std::size_t bytes = width * std::size_t(size);
      Bytes row(bytes + 2, 0xEE); // two bytes behind the row stay
      for (std::size_t i = 0; i < bytes; ++i)
        row[i] = std::uint8_t(i + 1);
      Bytes expected = row;
      for (std::size_t x = 0; x < width; ++x)
        for (int k = 0; k < size; ++k)
          expected[x * size + k] = row[(width - 1 - x) * size + k];
      EXPECT_TRUE(tgahost::mirrorRow(row.data(), width, size));
      EXPECT_TRUE(row == expected);
    }
  for (int size : {0, 2, 5}) {
    Bytes row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes before = row;
    EXPECT_FALSE(tgahost::mirrorRow(row.data(), 2, size)) << size;
    EXPECT_TRUE(row == before);
  }
}

TEST(Orientation, TheDescriptorNamesTheFirstPixelsCorner) {
  struct Case {
    std::uint8_t descriptor;
    tgahost::Origin origin;
    const char *name;
  };
  const Case cases[] = {
      {0x00, tgahost::Origin::BottomLeft, "bottom left"},
      {0x18, tgahost::Origin::BottomRight, "bottom right"},
      {0x2F, tgahost::Origin::TopLeft, "top left"},
      {0xF0, tgahost::Origin::TopRight, "top right"},
  };
  for (const Case &c : cases) {
    TgaFile f;
    f.descriptor = c.descriptor;
    const tgahost::Origin o =
        tgahost::originOf(tgahost::parseHeader(writeTga(f).data()));
    EXPECT_EQ(o, c.origin) << int(c.descriptor);
    EXPECT_STREQ(tgahost::originName(o), c.name);
  }
}

// `display` (top row first, left to right) as a file stores it from the
// corner that topDown and rightToLeft name.
Bytes storedFrom(const Bytes &display, int size, int width, int height,
                 bool topDown, bool rightToLeft) {
  Bytes out(display.size());
  const std::size_t px = std::size_t(size);
  for (int r = 0; r < height; ++r) {
    const int y = topDown ? r : height - 1 - r;
    for (int x = 0; x < width; ++x) {
      const int from = rightToLeft ? width - 1 - x : x;
      std::copy_n(display.begin() + long((std::size_t(y) * width + from) * px),
                  px, out.begin() + long((std::size_t(r) * width + x) * px));
    }
  }
  return out;
}

// What a host that honours the corner shows: gray levels as they are, and
// 32-bit pixels (blue, green, red, alpha) as red, green, blue, alpha.
Bytes shown(const Bytes &display, int depth) {
  if (depth == 8) return display;
  Bytes rgba(display.size());
  for (std::size_t i = 0; i < display.size(); i += 4) {
    rgba[i] = display[i + 2];
    rgba[i + 1] = display[i + 1];
    rgba[i + 2] = display[i];
    rgba[i + 3] = display[i + 3];
  }
  return rgba;
}

TEST(Orientation, OnePictureFromEachCornerGivesTheSameRows) {
  struct Form {
    const char *name;
    bool rle;
    RleSplit split;
  };
  const Form forms[] = {
      {"raw", false, RleSplit::AtRowEnds},
      {"run-length, packets end at rows", true, RleSplit::AtRowEnds},
      {"run-length, packets cross rows", true, RleSplit::AcrossRows},
  };
  const int height = 40;
  for (int depth : {8, 32})
    for (const Form &form : forms)
      for (int width : {5, 150})
        for (Content content : {Content::Photo, Content::Flat}) {
          const Bytes display =
              makePixels(content, depth, width, height, std::uint64_t(width));
          const Bytes expected = shown(display, depth);
          for (int corner = 0; corner < 4; ++corner) {
            const bool topDown = corner & 2, rightToLeft = corner & 1;
            SCOPED_TRACE(std::to_string(depth) + "-bit " + form.name +
                         ", width " + std::to_string(width) + ", content " +
                         std::to_string(static_cast<int>(content)) +
                         ", corner " + std::to_string(corner));
            TgaFile f;
            f.imageType =
                std::uint8_t((depth == 8 ? 3 : 2) + (form.rle ? 8 : 0));
            f.pixelDepth = std::uint8_t(depth);
            f.width = std::uint16_t(width);
            f.height = std::uint16_t(height);
            f.descriptor =
                std::uint8_t((topDown ? 0x20 : 0) | (rightToLeft ? 0x10 : 0) |
                             (depth == 32 ? 8 : 0));
            const int size = bytesPerPixel(depth);
            const Bytes pixels =
                storedFrom(display, size, width, height, topDown, rightToLeft);
            f.pixels = form.rle
                           ? encodeRle(pixels, size, width, height, form.split)
                           : pixels;
            const AlphaDecode d = decodeAlpha(writeTga(f), true);
            ASSERT_TRUE(d.result.ok()) << d.result.error;
            EXPECT_EQ(d.mirrored, rightToLeft);
            const Bytes got = depth == 8 ? d.result.image.pixels : rgbaOf(d);
            EXPECT_TRUE(got == expected);
          }
        }
}

} // namespace
