// Where a stored picture starts, and rows mirrored for files stored right
// to left. The descriptor (header byte 17) names the corner of the first
// pixel: bit 5 (0x20) the top row first, bit 4 (0x10) each row right to
// left. The plug-in honours bit 5 in its row numbers and delivers each row
// as stored; a host that wants the picture as it is meant to be seen
// mirrors the rows of a right-to-left file, and their alpha rows.
#ifndef TGAHOST_ORIENTATION_H
#define TGAHOST_ORIENTATION_H

#include "decode.h"
#include "tga_header.h"

#include <cstddef>
#include <cstdint>

namespace tgahost {

enum class Origin { BottomLeft, BottomRight, TopLeft, TopRight };

// The corner of the first stored pixel.
Origin originOf(const TgaHeader &header);
// "bottom left", "bottom right", "top left", "top right".
const char *originName(Origin origin);

// Reverses, in place, the order of the `width` pixels of `pixelBytes`
// bytes at `row`: 1 (indices, gray levels, alpha), 3 (red, green, blue) or
// 4 (red, green, blue, alpha). False, the row untouched, for another size.
bool mirrorRow(std::uint8_t *row, std::size_t width, int pixelBytes);

// A row hook that mirrors every row the reader delivers, in place, when
// the header says right to left, before anything after the reader sees it
// (the loop's checks, a decode's copy, the hook `next`); otherwise it only
// passes each call on to `next` (null: none). The pixel size is the row's
// bytes over the header's width.
class MirrorRows : public RowHook {
public:
  explicit MirrorRows(const TgaHeader &header, RowHook *next = nullptr);
  bool mirrors() const { return mirror_; }
  bool beforeRow(RowCall &c) override;
  void afterRow(RowCall &c) override;
  bool rowDelivered(const RowCall &c) override;

private:
  bool mirror_;
  std::size_t width_;
  RowHook *next_;
  RowHook none_;
};

} // namespace tgahost

#endif
