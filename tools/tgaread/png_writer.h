// Writing a decoded picture as PNG: indexed for colour-mapped pictures of
// up to 256 entries, 8-bit gray for gray ones, RGB otherwise, and RGBA
// (colour type 6) for an RGB picture given with its alpha.
//
// Each row's PNG filter is chosen here, and libdeflate compresses the
// filtered rows in slices of a few MiB, on several threads for a large
// picture, joined into the one zlib stream a PNG holds.
#ifndef TGAREAD_PNG_WRITER_H
#define TGAREAD_PNG_WRITER_H

#include "decode.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tgaread {

// libdeflate's compression levels: 0 stores the rows uncompressed, 1 is the
// fastest, 12 the smallest. What the named levels stand for was chosen by
// measuring the PNG benchmark's pictures (bench/RESULTS.md).
constexpr int kPngMinLevel = 0;
constexpr int kPngMaxLevel = 12;
constexpr int kPngFastLevel = 1;
constexpr int kPngDefaultLevel = 5;
constexpr int kPngBestLevel = 12;

// An ancillary chunk: its four-letter type ("tEXt") and its data, the
// length and CRC added when it is written.
struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

struct PngSettings {
  int level = kPngDefaultLevel; // libdeflate's
  int threads = 1; // threads that may compress slices of one picture
  // Written in this order after IHDR and PLTE, before the image data:
  // where pHYs, tIME, tEXt and iTXt may stand (not chunks that must come
  // before PLTE).
  std::vector<PngChunk> chunks;
};

// Reads a --level value: "fast", "default", "best" or a number from 0 to
// 12. False, with *settings untouched, for anything else.
bool parsePngLevel(const std::string &text, PngSettings *settings);

// Bytes that writing a PNG of width x height pixels, each `pixelBytes`
// bytes (1, 3 or 4) in the PNG's rows, takes beside the decoded picture: the
// buffers of each thread that compresses its slices, and the stacks of
// those it makes.
std::uint64_t pngWriterBytes(std::uint64_t width, std::uint64_t height,
                             int pixelBytes, const PngSettings &settings);

// The most threads, settings.threads at most, that a PNG of this picture
// is written on within `room` bytes beside the decoded picture; 1 when
// even one thread's share does not fit.
int pngThreadsWithin(std::uint64_t width, std::uint64_t height, int pixelBytes,
                     const PngSettings &settings, std::uint64_t room);

// The address space one more thread of this process takes: the stack a
// new thread gets, and its guard.
std::uint64_t threadStackBytes();

// Writes the picture as a complete PNG to `out`, with `alpha` (width x
// height bytes, straight, top row first; null: none) beside an RGB
// picture's colours; false, with the reason, when a write fails or memory
// runs short.
bool writePng(const tgahost::Image &image, const std::uint8_t *alpha,
              const PngSettings &settings, std::FILE *out, std::string *error);

} // namespace tgaread

#endif
