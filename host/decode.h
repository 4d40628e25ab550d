// The decode driver: start, hand-out, every row, shutdown.
#ifndef TGAHOST_DECODE_H
#define TGAHOST_DECODE_H

#include "loader.h"
#include "services.h"
#include "stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

// A decoded picture, top row first.
struct Image {
  int width = 0, height = 0;
  int colorModel = 0;   // CM_INDEXED, CM_GRAY or CM_RGB
  int bitsPerPixel = 0; // 8 or 24
  int bytesPerRow = 0;
  int topDown = 0; // the file stored its top row first
  double widthInches = 0, heightInches = 0;
  std::vector<std::uint8_t> pixels;  // height x bytesPerRow
  std::vector<std::uint8_t> palette; // entries x 3 (red, green, blue)
};

enum class DecodeStatus {
  Ok,
  Rejected, // startSrcTGA returned null
  NoObject, // getTGAobject returned null or not an image
  BadRows,  // a row number out of range or repeated, or rows missing
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Rejected;
  std::string error; // a sentence, for anything but Ok
  Image image;
  bool ok() const { return status == DecodeStatus::Ok; }
};

struct DecodeOptions {
  // Passes over the picture: each pass after the first restarts the source
  // and must deliver the same rows.
  int passes = 1;
};

// What an image object of the reference services describes: size, pixel
// format, row order, colour model and its palette's entries (no pixels).
Image describeImage(const ImageDesc &desc);

// Decodes the stream with the plug-in, through `services`. Releases every
// object the plug-in hands out; shuts the source down in every case.
DecodeResult decode(const Plugin &plugin, Stream &stream,
                    CountingServices &services,
                    const DecodeOptions &options = {});

// Convenience: decodes bytes in memory with fresh services.
DecodeResult decodeBytes(const Plugin &plugin,
                         const std::vector<std::uint8_t> &bytes);

} // namespace tgahost

#endif
