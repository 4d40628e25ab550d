/*
 * Turns the rows of a right-to-left picture round in place and tells which corner its first pixel
 * belongs to. MirrorRows stands in front of another row hook: beforeRow and rowDelivered go
 * straight through, while afterRow mirrors the row before it forwards the call. The routine that
 * does the swapping is looked up by pixel size.
 */
#include "orientation.h"

#include <algorithm>

namespace tgahost {

namespace {

// One routine per pixel size: swaps pixel i with pixel width - 1 - i.
template <std::size_t N> void mirrorPixels(std::uint8_t *row, std::size_t n) {
  // With n = 0 the start of r would wrap round. For three pixels of 3 bytes, offsets 0 and 6 swap,
  // then both pointers meet at 3 and the middle pixel stays.
  if (n < 2) return;
  for (std::uint8_t *l = row, *r = row + (n - 1) * N; l < r; l += N, r -= N)
    std::swap_ranges(l, l + N, r);
}

void mirror1(std::uint8_t *row, std::size_t n) {
  std::reverse(row, row + n);
}

struct Mirror {
  int pixelBytes;
  void (*mirror)(std::uint8_t *row, std::size_t width);
};

const Mirror kMirrors[] = {
    {1, mirror1},
    {3, mirrorPixels<3>},
    {4, mirrorPixels<4>},
};

// Indexed by the value of Origin, so the order must follow that enum.
const char *const kOriginNames[] = {"bottom left", "bottom right", "top left",
                                    "top right"};

} // namespace

Origin originOf(const TgaHeader &h) {
  if (h.topDown()) return h.rightToLeft() ? Origin::TopRight : Origin::TopLeft;
  return h.rightToLeft() ? Origin::BottomRight : Origin::BottomLeft;
}

const char *originName(Origin origin) {
  return kOriginNames[static_cast<int>(origin)];
}

bool mirrorRow(std::uint8_t *row, std::size_t width, int pixelBytes) {
  for (const Mirror &m : kMirrors)
    if (m.pixelBytes == pixelBytes) {
      m.mirror(row, width);
      return true;
    }
  return false;
}

MirrorRows::MirrorRows(const TgaHeader &header, RowHook *next)
    : mirror_(header.rightToLeft()),
      width_(static_cast<std::size_t>(header.width)),
      next_(next ? next : &none_) {}

bool MirrorRows::beforeRow(RowCall &c) {
  return next_->beforeRow(c);
}

// The row's byte count gives the pixel size: 300 bytes at width 100 are 3-byte pixels.
void MirrorRows::afterRow(RowCall &c) {
  // A call that delivered a row; after the last one the row must stay as
  // the loop filled it.
  if (mirror_ && !c.last && c.number >= 0 && width_ != 0 &&
      c.bytes % width_ == 0)
    mirrorRow(c.row, width_, static_cast<int>(c.bytes / width_));
  next_->afterRow(c);
}

bool MirrorRows::rowDelivered(const RowCall &c) {
  return next_->rowDelivered(c);
}

} // namespace tgahost
