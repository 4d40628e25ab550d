// Rows of a right-to-left file mirrored by the SDK: mirrorRow for each
// pixel size it takes, and the corner a descriptor names.
#include "model.h"
#include "orientation.h"

#include <gtest/gtest.h>

#include <string>

using namespace tgatest;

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

} // namespace
