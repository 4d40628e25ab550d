// A TGA writer for the tests, the benchmark, the fuzz seeds and the demo:
// builds any header, ID field, colormap and pixel stream, valid or not,
// and generated pictures. What a reader must make of a file is the test
// rig's model (testing/model.h), not the writer's business.
#ifndef TGAWRITER_TGA_WRITER_H
#define TGAWRITER_TGA_WRITER_H

#include <cstdint>
#include <vector>

namespace tgawriter {

using Bytes = std::vector<std::uint8_t>;

// Every header field as stored, plus what follows the header.
struct TgaFile {
  std::uint8_t colormapType = 0;
  std::uint8_t imageType = 2;
  std::uint16_t firstEntry = 0;
  std::uint16_t colormapLength = 0;
  std::uint8_t colormapEntrySize = 0;
  std::uint16_t xOrigin = 0, yOrigin = 0;
  std::uint16_t width = 0, height = 0;
  std::uint8_t pixelDepth = 24;
  std::uint8_t descriptor = 0;
  Bytes id;       // the ID field; its length is the header's first byte
  Bytes colormap; // as stored: colormapLength entries of blue, green, red
  Bytes pixels;   // pixel data as stored (raw, or packets)
  Bytes trailer;  // anything after the pixel data
};

// The file's bytes: header, ID, colormap, pixels, trailer.
Bytes writeTga(const TgaFile &file);

// Bytes one file pixel takes at a pixel depth (8, 15, 16, 24, 32).
int bytesPerPixel(int pixelDepth);

// How the run-length encoder splits packets.
enum class RleSplit {
  AtRowEnds,  // no packet crosses a row end
  AcrossRows, // packets run on across row ends
};

// Encodes `pixelCount` raw file pixels of `pixelBytes` bytes each into
// run-length packets: runs of 2 or more identical pixels become run
// packets, the rest literal packets, at most 128 pixels a packet.
Bytes encodeRle(const Bytes &raw, int pixelBytes, int width, int height,
                RleSplit split);

// Deterministic pseudo-random bytes (xorshift), for pixels and noise.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : state_(seed ? seed : 1) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_);
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 24); }
  int below(int n) {
    return static_cast<int>(next() % static_cast<unsigned>(n));
  }

private:
  std::uint64_t state_;
};

// Kinds of generated picture content.
enum class Content {
  Noise, // every byte random: literal packets
  Photo, // smooth gradients with per-pixel noise: short runs
  Flat,  // large flat blocks: long runs
};

// Raw file pixels (file order) of the given content.
Bytes makePixels(Content content, int pixelDepth, int width, int height,
                 std::uint64_t seed);

// A complete valid file. imageType 1, 2, 3 or 9, 10, 11; colour-mapped
// files (type 1/9, or 8-bit with colormapLength > 0) get a generated
// colormap of `colormapLength` entries (256 when 0 for type 1/9).
//
// The one way to describe one: the aggregate, its fields in this order,
// the leading ones given in braces and the rest left at their defaults or
// set by name: Picture{10, 24, 130, 4} is a 130 x 4 run-length 24-bit
// photo; Picture{9, 8, 50, 6, 20, Content::Flat} a flat colour-mapped one
// of 20 entries.
struct Picture {
  int imageType = 2;
  int pixelDepth = 24;
  int width = 16, height = 8;
  int colormapLength = 0;
  Content content = Content::Photo;
  RleSplit split = RleSplit::AcrossRows;
  bool topDown = false;
  std::uint64_t seed = 1;
};

struct Written {
  TgaFile file;
  Bytes bytes; // writeTga(file)
  Bytes raw;   // the raw file pixels before any packing
};

Written writePicture(const Picture &picture);

} // namespace tgawriter

#endif
