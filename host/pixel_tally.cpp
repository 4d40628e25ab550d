#include "pixel_tally.h"

#include <algorithm>

namespace tgahost {

std::int64_t pixelDataOffset(const TgaHeader &h) {
  return kHeaderBytes + std::int64_t(h.idLength) +
         kColormapEntryBytes * std::int64_t(h.colormapLength);
}

PixelDataTally::PixelDataTally(const TgaHeader &h)
    : start_(pixelDataOffset(h)), pixelBytes_(filePixelBytes(h.pixelDepth)),
      runLength_(h.runLength()),
      pixels_(std::uint64_t(h.width) * std::uint64_t(h.height)) {
  if (pixelBytes_ == 0) pixelBytes_ = 1; // not a depth the plug-in accepts
  reset();
}

void PixelDataTally::reset() {
  next_ = start_;
  pixelsDone_ = 0;
  partial_ = packetNeeds_ = packetPixels_ = 0;
  packetRun_ = false;
  ended_ = false;
}

void PixelDataTally::onRead(std::int64_t position, const std::uint8_t *data,
                            int asked, int got) {
  if (position <= start_ && next_ > start_) reset();
  const std::int64_t end = position + (got > 0 ? got : 0);
  if (got > 0 && position <= next_ && next_ < end) {
    const std::int64_t skip = next_ - position;
    take(data + skip, std::uint64_t(end - next_));
    next_ = end;
  }
  if (got < asked && end >= next_ && !complete()) ended_ = true;
}

void PixelDataTally::startPacket(std::uint8_t h) {
  const std::uint64_t count = (h & kPacketCountMask) + 1u;
  packetPixels_ = std::min(count, pixels_ - pixelsDone_);
  packetRun_ = (h & kRunPacketBit) != 0;
  packetNeeds_ = std::uint64_t(pixelBytes_) * (packetRun_ ? 1 : packetPixels_);
  partial_ = 0;
}

namespace {

// Steps over the whole run-length packets at p (left bytes), a header
// and its pixel bytes a step, while the next packet fits and leaves the
// picture unfinished (*toCome pixels to come, counted down); returns the
// bytes stepped over. One routine per pixel size, so that a literal
// packet's size is a multiple the compiler knows: the walk is a chain of
// dependent steps, each as short as it can be.
template <std::uint32_t kPixelBytes>
std::size_t wholePackets(const std::uint8_t *p, std::size_t left,
                         std::uint32_t *toCome) {
  std::uint32_t pixels = *toCome;
  std::size_t at = 0;
  while (at < left) {
    const std::uint8_t h = p[at];
    const std::uint32_t count = (h & kPacketCountMask) + 1u;
    const std::size_t size =
        1 + kPixelBytes * ((h & kRunPacketBit) ? 1 : count);
    if (size > left - at || count >= pixels) break;
    at += size;
    pixels -= count;
  }
  *toCome = pixels;
  return at;
}

// By file pixel bytes, 1 to 4.
constexpr std::size_t (*kWholePackets[])(const std::uint8_t *, std::size_t,
                                         std::uint32_t *) = {
    wholePackets<1>, wholePackets<2>, wholePackets<3>, wholePackets<4>};

} // namespace

void PixelDataTally::take(const std::uint8_t *p, std::uint64_t n) {
  const std::uint64_t px = std::uint64_t(pixelBytes_);
  if (!runLength_) {
    const std::uint64_t bytes = partial_ + n;
    pixelsDone_ = std::min(pixels_, pixelsDone_ + bytes / px);
    partial_ = bytes % px;
    return;
  }
  const std::uint8_t *const end = p + n;
  while (p < end && !complete()) {
    if (packetPixels_ != 0) { // the rest of the packet under way
      const std::uint64_t k = std::min(std::uint64_t(end - p), packetNeeds_);
      p += k;
      packetNeeds_ -= k;
      partial_ += k;
      if (packetNeeds_ != 0) return;
      pixelsDone_ += packetPixels_;
      packetPixels_ = 0;
      partial_ = 0;
      continue;
    }
    // Whole packets that lie in these bytes, counted in locals of the
    // machine's width (a picture has fewer than 2^32 pixels: 65,535 x
    // 65,535 at most).
    std::uint32_t toCome = static_cast<std::uint32_t>(pixels_ - pixelsDone_);
    const std::size_t left = static_cast<std::size_t>(end - p);
    const std::size_t at = kWholePackets[pixelBytes_ - 1](p, left, &toCome);
    p += at;
    pixelsDone_ = pixels_ - toCome;
    if (p < end) startPacket(*p++); // one that ends the bytes or the picture
  }
}

std::uint64_t PixelDataTally::fillPixels() const {
  std::uint64_t done = pixelsDone_;
  // Whole pixels of a cut literal packet came from the file.
  if (runLength_ && !packetRun_ && packetPixels_ != 0)
    done += partial_ / std::uint64_t(pixelBytes_);
  return pixels_ - std::min(pixels_, done);
}

std::uint64_t PixelDataTally::missingBytes() const {
  const std::uint64_t px = std::uint64_t(pixelBytes_);
  if (!runLength_)
    return (pixels_ - pixelsDone_) * px -
           (pixelsDone_ < pixels_ ? partial_ : 0);
  std::uint64_t left = pixels_ - pixelsDone_;
  std::uint64_t bytes = 0;
  if (packetPixels_ != 0) { // a packet under way
    bytes += packetNeeds_;
    left -= packetPixels_;
  }
  return bytes + left * (1 + px);
}

} // namespace tgahost
