// The alpha that true-colour pixels store, read host-side. The plug-in
// delivers red, green and blue and drops the alpha; AlphaTap reads it from
// the same bytes, as the stream's reads return them to the plug-in, and
// gives one alpha row (0 to 255 a pixel) for each row the plug-in
// delivers.
//
// Where a file pixel keeps its alpha (pixels little-endian, as stored):
//
//   depth  bytes  layout                          alpha
//   15/16  2      A RRRRR GGGGG BBBBB             bit 15 (byte 1, bit 7):
//                                                 0 or 255
//   32     4      blue, green, red, alpha         the fourth byte
//
// Run-length data is a chain of packets, each a header byte h and then
// one pixel (h & 0x80: a run of (h & 0x7F) + 1 pixels) or (h & 0x7F) + 1
// pixels (a literal packet); packets may run on across row ends. Where the
// data ends short, the bytes the plug-in needs beyond the end read as
// zero, and so does their alpha: a zero header byte is a literal packet of
// one pixel, and the alpha byte is a pixel's last, so a pixel cut anywhere
// has alpha 0.
//
// Streaming: the tap keeps the bytes read but not yet walked, which the
// plug-in's own buffering bounds (one read, the row under way and the
// packet that crosses its end), however tall the picture.
#ifndef TGAHOST_ALPHA_H
#define TGAHOST_ALPHA_H

#include "decode.h"
#include "stream.h"
#include "tga_header.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgahost {

// What the alpha values of a picture hold.
enum class AlphaContent {
  AllZero,   // every pixel's alpha is 0
  AllOpaque, // every pixel's alpha is 255 (and a picture of no pixels)
  Mixed,     // anything else
};

// The alpha values read so far, accumulated over the rows.
struct AlphaSummary {
  std::uint64_t pixels = 0; // alpha values read
  bool anyNonZero = false;  // some pixel's alpha is not 0
  bool allOpaque = true;    // every pixel's alpha is 255 (true of none)
  AlphaContent content() const;
};

// Whether pixels of this header store alpha the tap reads: true-colour
// (image type 2 or 10) of 15, 16 or 32 bits.
bool storesAlpha(const TgaHeader &header);

class AlphaTap : public ReadObserver {
public:
  // For a header the plug-in accepts. The tap must observe the stream
  // before the source is started (the first pixel bytes come with the
  // start's own read).
  explicit AlphaTap(const TgaHeader &header);

  // The header's pixels store alpha (storesAlpha); without it takeRow
  // gives nothing.
  bool stores() const { return extract_ != nullptr; }

  // Keeps the bytes of a read that fall at the data's next position. A
  // read from the first pixel byte or before it (the plug-in's restart)
  // starts over: rows, summary and all.
  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override;

  // Writes the alpha of the row the plug-in has just delivered with this
  // number (width bytes, left to right as stored) to `dst`. Rows come in
  // file order, as the plug-in delivers them; one the caller did not take
  // is walked past (and counted in the summary) when a later one is taken.
  // False, `dst` untouched, when the pixels store no alpha, the number is
  // out of range or its row has been passed in this pass.
  bool takeRow(int number, std::uint8_t *dst);

  // The rows walked since the last restart (every row of a pass that
  // took its last row).
  const AlphaSummary &summary() const { return summary_; }
  // Bytes of the reads the tap holds (those walked are let go at the next
  // read).
  std::size_t heldBytes() const { return pending_.size(); }

private:
  void reset();
  std::size_t avail() const { return pending_.size() - head_; }
  void walkRow(std::uint8_t *dst);
  void walkPixels(std::uint8_t *dst, std::size_t count);
  void walkPastTheEnd(std::uint8_t *dst, std::size_t count);
  void walkPackets(std::uint8_t *dst, std::size_t count);
  void runDry();
  std::uint8_t *scratch();

  // The pixel layout's alpha: of `count` pixels at `pixels`, noted in
  // the summary (all but its pixel count).
  void (*extract_)(const std::uint8_t *pixels, std::size_t count,
                   std::uint8_t *alpha, AlphaSummary &summary) = nullptr;
  std::int64_t start_; // stream position of the first pixel byte
  std::size_t pixelBytes_;
  // The byte of a pixel that holds its alpha, and the bit of it that does
  // (0: the whole byte).
  std::size_t alphaByte_ = 0;
  std::uint8_t attributeBit_ = 0;
  bool runLength_;
  bool topDown_;
  std::size_t width_;
  int height_;
  // The most bytes one row takes in this form, with the rest of a packet
  // that crosses its end; and the largest read asked for. Bytes held past
  // both belong to rows the plug-in has delivered (see onRead).
  std::size_t rowBytesBound_;
  std::size_t largestRead_ = 0;

  std::vector<std::uint8_t> pending_; // bytes read, walked up to head_
  std::size_t head_ = 0;
  std::vector<std::uint8_t> scratch_; // a row walked past
  std::int64_t next_ = 0; // stream position of the byte after pending_
  bool dry_ = false;      // the data has ended: the rest reads as zero
  int rowsWalked_ = 0;    // file rows walked in this pass
  // The packet under way: pixels left, a run, and a run's alpha.
  std::size_t packetLeft_ = 0;
  bool packetRun_ = false;
  std::uint8_t runAlpha_ = 0;
  AlphaSummary summary_;
};

// A row hook that puts the alpha of each row the reader delivers, from
// `tap`, in its place in `plane` (width x height bytes, row n at n x
// width), mirrored when `mirrorRightToLeft` and the header says right to
// left (as MirrorRows mirrors the colours), then passes each call on to
// `next` (null: none).
class AlphaPlane : public RowHook {
public:
  AlphaPlane(AlphaTap *tap, const TgaHeader &header, std::uint8_t *plane,
             bool mirrorRightToLeft, RowHook *next = nullptr);
  // Rows whose alpha has been put in the plane.
  int rows() const { return rows_; }
  bool beforeRow(RowCall &c) override { return next_->beforeRow(c); }
  void afterRow(RowCall &c) override { next_->afterRow(c); }
  bool rowDelivered(const RowCall &c) override;

private:
  AlphaTap *tap_;
  std::uint8_t *plane_;
  std::size_t width_;
  int height_;
  bool mirror_;
  RowHook *next_;
  RowHook none_;
  int rows_ = 0;
};

// A delivered row of red, green, blue and its alpha row, as `width` pixels
// of red, green, blue, alpha.
void interleaveAlpha(const std::uint8_t *rgb, const std::uint8_t *alpha,
                     std::size_t width, std::uint8_t *rgba);

// Premultiplied colours of a row to straight ones, in place: each of red,
// green and blue c with alpha a becomes c * 255 / a rounded to nearest
// (halves up), at most 255: c' = min(255, (c * 255 + a / 2) / a); where a
// is 0 the colour is lost and becomes 0.
void straightenRow(std::uint8_t *rgb, const std::uint8_t *alpha,
                   std::size_t width);

} // namespace tgahost

#endif
