// How much of an image's pixel data a file holds, counted from the bytes
// its stream's reads return while the plug-in decodes it.
//
// The plug-in reads pixel data in chunks and takes a short read as the end
// of the data; bytes it needs beyond that end read as zero. So the shortfall
// cannot be seen in what it asks for, only in what the bytes that came back
// cover: uncompressed data holds width x height pixels of the file's pixel
// size; run-length data is a chain of packets, each a header byte h and
// then one pixel (h & 0x80: a run of (h & 0x7F) + 1 pixels) or
// (h & 0x7F) + 1 pixels (a literal packet).
//
// The count comes from the reads, not from the file's size, so a file that
// shrinks while it is read, or a pipe, is judged by what it delivered. It
// takes a short read for the end of the data, as the plug-in does; the
// SDK's streams keep that end until the next seek, so a file that grows
// afterwards brings neither of them more bytes in that pass.
#ifndef TGAHOST_PIXEL_TALLY_H
#define TGAHOST_PIXEL_TALLY_H

#include "stream.h"
#include "tga_header.h"

#include <cstdint>

namespace tgahost {

// Stream position of the first pixel byte: after the header, the ID field
// and the colormap (3 bytes an entry; read whenever its length is not 0).
std::int64_t pixelDataOffset(const TgaHeader &header);

class PixelDataTally : public ReadObserver {
public:
  // For a header the plug-in accepts.
  explicit PixelDataTally(const TgaHeader &header);

  // Takes the bytes of a read that fall at the data's next position; a
  // read from the first pixel byte again (a restart) starts the count over.
  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override;

  // Every pixel's bytes have come.
  bool complete() const { return pixelsDone_ == pixels_; }
  // A read came back short (or failed) before the data was complete: the
  // data has ended and the figures below are final.
  bool ended() const { return ended_; }

  // The data is run-length packets.
  bool runLength() const { return runLength_; }
  // Pixels in the picture, and those whose bytes did not all come (drawn
  // from zero bytes).
  std::uint64_t pixels() const { return pixels_; }
  std::uint64_t fillPixels() const;
  // Bytes the plug-in reads as zero in place of the missing data: the zero
  // bytes that, appended to the data so far, complete the picture (for
  // run-length data, the rest of the packet under way, then a one-pixel
  // literal packet per pixel still to come).
  std::uint64_t missingBytes() const;

private:
  void reset();
  void take(const std::uint8_t *p, std::uint64_t n);
  // Pixels the packet that starts with header byte h covers in the
  // picture, and the bytes after h it needs for them.
  void startPacket(std::uint8_t h);

  std::int64_t start_; // stream position of the first pixel byte
  int pixelBytes_;     // bytes one file pixel takes
  bool runLength_;
  std::uint64_t pixels_;         // width x height
  std::int64_t next_ = 0;        // stream position of the next byte counted
  std::uint64_t pixelsDone_ = 0; // pixels whose bytes have all come
  // Uncompressed: bytes of the pixel under way. Run-length: the packet
  // under way (packetPixels_ 0 between packets): the picture's pixels it
  // covers, the bytes after its header it still needs, those that came,
  // and whether it is a run.
  std::uint64_t partial_ = 0;
  std::uint64_t packetNeeds_ = 0;
  std::uint64_t packetPixels_ = 0;
  bool packetRun_ = false;
  bool ended_ = false;
};

} // namespace tgahost

#endif
