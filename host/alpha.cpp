#include "alpha.h"

#include "orientation.h"
#include "pixel_tally.h"

#include <algorithm>
#include <cstring>

namespace tgahost {

namespace {

// Image type 2 (10 run-length): true-colour, the only pixels with alpha.
constexpr int kTrueColourType = 2;
// The longest packet: its header and 128 pixels of the widest layout.
constexpr std::size_t kMaxPacketBytes = 1 + 128 * 4;
constexpr std::uint8_t kOpaque = 255;
// Bit 15 of a 2-byte pixel: bit 7 of its second byte.
constexpr std::uint8_t kAttributeBit = 0x80;

// The values of a run of alpha bytes, noted in the summary.
void noteAlpha(unsigned any, unsigned all, AlphaSummary &s) {
  if (any != 0) s.anyNonZero = true;
  if (all != kOpaque) s.allOpaque = false;
}

// One routine per pixel layout: the alpha of `n` pixels at `p`, noted in
// the summary.
void alphaOf16(const std::uint8_t *p, std::size_t n, std::uint8_t *a,
               AlphaSummary &s) {
  unsigned any = 0, all = kOpaque;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = (p[2 * i + 1] & kAttributeBit) ? kOpaque : 0;
    any |= a[i];
    all &= a[i];
  }
  noteAlpha(any, all, s);
}

void alphaOf32(const std::uint8_t *p, std::size_t n, std::uint8_t *a,
               AlphaSummary &s) {
  unsigned any = 0, all = kOpaque;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = p[4 * i + 3];
    any |= a[i];
    all &= a[i];
  }
  noteAlpha(any, all, s);
}

using Extract = void (*)(const std::uint8_t *, std::size_t, std::uint8_t *,
                         AlphaSummary &);

struct Layout {
  int depth;
  Extract extract;
};

const Layout kLayouts[] = {
    {15, alphaOf16},
    {16, alphaOf16},
    {32, alphaOf32},
};

Extract extractFor(const TgaHeader &h) {
  if (h.baseType() != kTrueColourType) return nullptr;
  for (const Layout &l : kLayouts)
    if (l.depth == h.pixelDepth) return l.extract;
  return nullptr;
}

} // namespace

AlphaContent AlphaSummary::content() const {
  if (allOpaque) return AlphaContent::AllOpaque;
  if (!anyNonZero) return AlphaContent::AllZero;
  return AlphaContent::Mixed;
}

bool storesAlpha(const TgaHeader &header) {
  return extractFor(header) != nullptr;
}

AlphaTap::AlphaTap(const TgaHeader &h)
    : extract_(extractFor(h)), start_(pixelDataOffset(h)),
      pixelBytes_(static_cast<std::size_t>(filePixelBytes(h.pixelDepth))),
      runLength_(h.runLength()), topDown_(h.topDown()),
      width_(static_cast<std::size_t>(h.width)), height_(h.height) {
  if (pixelBytes_ == 0) pixelBytes_ = 1; // not a depth the plug-in accepts
  // A row's bytes: its pixels, and in run-length data at worst a header
  // byte before each; then the rest of a packet that crosses its end,
  // which the plug-in decodes whole before it delivers the row.
  rowBytesBound_ = width_ * (pixelBytes_ + (runLength_ ? 1 : 0)) +
                   (runLength_ ? kMaxPacketBytes : 0);
  if (!extract_) height_ = 0; // nothing to walk
  reset();
}

void AlphaTap::reset() {
  pending_.clear();
  head_ = 0;
  next_ = start_;
  dry_ = false;
  rowsWalked_ = 0;
  packetLeft_ = 0;
  packetRun_ = false;
  runAlpha_ = 0;
  summary_ = AlphaSummary();
}

void AlphaTap::onRead(std::int64_t position, const std::uint8_t *data,
                      int asked, int got) {
  if (asked > 0 && static_cast<std::size_t>(asked) > largestRead_)
    largestRead_ = static_cast<std::size_t>(asked);
  if (position <= start_) reset();
  if (dry_ || rowsWalked_ >= height_ || got <= 0) return;
  const std::int64_t end = position + got;
  if (position > next_ || end <= next_) return;
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  pending_.insert(pending_.end(), data + (next_ - position), data + got);
  next_ = end;
  // The plug-in holds at most one read of bytes it has not decoded (it
  // reads only when its buffer runs low). Beyond those, and the row under
  // way with the packet crossing its end, the bytes held belong to rows
  // it has delivered that the caller did not take: they are walked past,
  // so that what is held stays bounded.
  while (rowsWalked_ < height_ && avail() > largestRead_ + rowBytesBound_)
    walkRow(scratch());
}

std::uint8_t *AlphaTap::scratch() {
  if (scratch_.size() < width_) scratch_.resize(width_);
  return scratch_.data();
}

bool AlphaTap::takeRow(int number, std::uint8_t *dst) {
  if (!extract_ || number < 0 || number >= height_) return false;
  const int row = topDown_ ? number : height_ - 1 - number;
  if (row < rowsWalked_) return false;
  while (rowsWalked_ < row)
    walkRow(scratch());
  walkRow(dst);
  return true;
}

void AlphaTap::walkRow(std::uint8_t *dst) {
  ++rowsWalked_;
  if (width_ == 0) return;
  if (runLength_)
    walkPackets(dst, width_);
  else
    walkPixels(dst, width_);
  summary_.pixels += width_;
}

void AlphaTap::runDry() {
  dry_ = true;
  pending_.clear();
  head_ = 0;
}

// Whole pixels as far as the bytes go; past the end of the data, alpha 0.
void AlphaTap::walkPixels(std::uint8_t *dst, std::size_t count) {
  const std::size_t bytes = count * pixelBytes_;
  if (avail() >= bytes) {
    extract_(pending_.data() + head_, count, dst, summary_);
    head_ += bytes;
    return;
  }
  const std::size_t whole = avail() / pixelBytes_;
  if (whole != 0) extract_(pending_.data() + head_, whole, dst, summary_);
  runDry();
  std::memset(dst + whole, 0, count - whole);
  noteAlpha(0, 0, summary_);
}

void AlphaTap::walkPackets(std::uint8_t *dst, std::size_t count) {
  while (count > 0) {
    if (packetLeft_ == 0) {
      if (avail() == 0) { // zero headers from here: one zero pixel each
        runDry();
        std::memset(dst, 0, count);
        noteAlpha(0, 0, summary_);
        return;
      }
      const std::uint8_t h = pending_[head_++];
      packetLeft_ = (h & kPacketCountMask) + 1u;
      packetRun_ = (h & kRunPacketBit) != 0;
      if (packetRun_) walkPixels(&runAlpha_, 1);
    }
    const std::size_t n = std::min(packetLeft_, count);
    if (packetRun_)
      std::memset(dst, runAlpha_, n);
    else
      walkPixels(dst, n);
    dst += n;
    count -= n;
    packetLeft_ -= n;
  }
}

AlphaPlane::AlphaPlane(AlphaTap *tap, const TgaHeader &header,
                       std::uint8_t *plane, bool mirrorRightToLeft,
                       RowHook *next)
    : tap_(tap), plane_(plane), width_(static_cast<std::size_t>(header.width)),
      height_(header.height),
      mirror_(mirrorRightToLeft && header.rightToLeft()),
      next_(next ? next : &none_) {}

bool AlphaPlane::rowDelivered(const RowCall &c) {
  if (c.number >= 0 && c.number < height_) {
    std::uint8_t *row = plane_ + static_cast<std::size_t>(c.number) * width_;
    if (tap_->takeRow(c.number, row)) {
      ++rows_;
      if (mirror_) mirrorRow(row, width_, 1);
    }
  }
  return next_->rowDelivered(c);
}

void interleaveAlpha(const std::uint8_t *rgb, const std::uint8_t *alpha,
                     std::size_t width, std::uint8_t *rgba) {
  for (std::size_t i = 0; i < width; ++i) {
    rgba[4 * i] = rgb[3 * i];
    rgba[4 * i + 1] = rgb[3 * i + 1];
    rgba[4 * i + 2] = rgb[3 * i + 2];
    rgba[4 * i + 3] = alpha[i];
  }
}

void straightenRow(std::uint8_t *rgb, const std::uint8_t *alpha,
                   std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    const unsigned a = alpha[i];
    for (std::size_t c = 3 * i; c < 3 * i + 3; ++c) {
      const unsigned v = a == 0 ? 0 : (rgb[c] * 255u + a / 2) / a;
      rgb[c] = static_cast<std::uint8_t>(std::min(v, 255u));
    }
  }
}

} // namespace tgahost
