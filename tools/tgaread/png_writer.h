// Writing PNG files: a stream that takes a picture's rows in a PngLayout
// (png_layout.h) as they are decoded, in any order, and a whole decoded
// picture written through it (indexed for colour-mapped pictures of up to
// 256 entries, 8-bit gray for gray ones, RGB otherwise, and RGBA for an
// RGB picture given with its alpha).
//
// Rows are filtered (png_filter.h) and compressed by libdeflate in slices
// of a few MiB, each an independent deflate stream, on several threads
// while the caller goes on handing rows; the slices are joined into the
// one zlib stream a PNG holds (deflate_join.h), an IDAT chunk each. The
// bytes written depend on the layout, the rows and the settings only: not
// on the threads, nor on the order the rows come in.
#ifndef TGAREAD_PNG_WRITER_H
#define TGAREAD_PNG_WRITER_H

#include "decode.h"
#include "png_layout.h"

#include <cstdint>
#include <cstdio>
#include <memory>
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
  // Threads that may compress slices of one picture, the caller's among
  // them: with 1 the caller compresses each slice once its rows are in.
  int threads = 1;
  // Written in this order after IHDR, PLTE and tRNS, before the image
  // data: where pHYs, tIME, tEXt and iTXt may stand (not chunks that must
  // come before PLTE).
  std::vector<PngChunk> chunks;
};

// Reads a --level value: "fast", "default", "best" or a number from 0 to
// 12. False, with *settings untouched, for anything else.
bool parsePngLevel(const std::string &text, PngSettings *settings);

// The order a stream's rows are expected in: the order the plug-in
// delivers a file's rows, top row first or bottom row first. Any order
// gives the same file; the memory figure below holds for these two.
enum class PngRowOrder { TopDown, BottomUp };

// What a stream keeps from one file to the next: each compressing
// thread's compressed slice, filter scratch, compressor (for the level
// last used) and slice joiner, the raw slices rows are gathered and
// filtered in, and the stream's bookkeeping. One batch worker keeps one
// for all its files, so that files of the same size allocate nothing
// after the first. It serves one stream at a time and keeps the largest
// buffers a stream took.
class PngWorkspace {
public:
  PngWorkspace();
  ~PngWorkspace();
  PngWorkspace(const PngWorkspace &) = delete;
  PngWorkspace &operator=(const PngWorkspace &) = delete;

  // The bytes it holds between streams (the largest stream's buffers;
  // thread stacks excepted, as its streams' threads end with them).
  std::uint64_t heldBytes() const;

  struct State;

private:
  friend class PngStream;
  std::unique_ptr<State> state_;
};

// One PNG file written as its rows come in. Made from the layout (which
// it checks), it writes the signature, IHDR, PLTE (layout.palette, for
// colour type 3), tRNS (layout.transparency when not empty) and the
// settings' chunks; then takes each row once, in any order; finish()
// writes the last image data and IEND. A slice is filtered and
// compressed as soon as its rows and the row above its first are in, on
// up to settings.threads threads; compressed slices are written in order,
// those finished early held until the ones above them are out.
//
// Any failure (a write, the compressor, memory, a row out of place)
// stops the stream and its threads: putRow and finish return false and
// error() says why; what was written is not a PNG then. A stream
// destroyed unfinished stops its threads and frees its slices.
class PngStream {
public:
  PngStream(PngWorkspace &workspace, const PngLayout &layout,
            const PngSettings &settings, PngRowOrder order, std::FILE *out);
  ~PngStream();
  PngStream(const PngStream &) = delete;
  PngStream &operator=(const PngStream &) = delete;

  // False once the stream has failed.
  bool ok() const;
  // Row y (0 = top) in the layout's bytes, layout.rowBytes() of them.
  // The caller may wait here while every raw slice is taken.
  bool putRow(int y, const std::uint8_t *row);
  // Where row y goes in its raw slice, for the caller to make the row in
  // place and then hand over with putRow(y, that pointer), which copies
  // nothing then; null, with error() saying why, when the stream has
  // failed or row y is not one still to come (a failure on a compressing
  // thread may show only at putRow). It may wait as putRow does.
  std::uint8_t *rowSpace(int y);
  // Waits for every slice to be written, then writes IEND and flushes.
  // False, naming the first missing row, when a row was not given.
  bool finish();
  // Why the stream failed; empty while it has not.
  std::string error() const;

private:
  PngWorkspace::State *state_;
};

// Rows in each slice a stream of this layout compresses apart (the last
// may hold fewer): as many as fit in a few MiB of filtered rows, one at
// least.
int pngSliceRows(const PngLayout &layout);

// The most bytes a stream of this layout and settings holds while rows
// come in `order`, beside the caller's own: the raw slices rows are
// gathered and filtered in (a few for each thread), each compressing
// thread's compressed slice (libdeflate's bound), filter scratch,
// compressor and joiner, the compressed slices held until those above
// them are written (at libdeflate's bound each: a few for each thread
// top-down, every slice but the top one bottom-up), the bookkeeping of
// its slices and rows, and the stacks of the threads it starts. A
// workspace that served a larger stream before holds its buffers too
// (PngWorkspace::heldBytes).
std::uint64_t pngStreamBytes(const PngLayout &layout,
                             const PngSettings &settings, PngRowOrder order);

// The most threads, settings.threads at most, that such a stream uses
// within `room` bytes; 1 when even one thread's share does not fit.
int pngStreamThreadsWithin(const PngLayout &layout, const PngSettings &settings,
                           PngRowOrder order, std::uint64_t room);

// The address space one more thread of this process takes: the stack a
// new thread gets, and its guard.
std::uint64_t threadStackBytes();

// The layout writePng writes a decoded picture in: indexed for a
// colour-mapped picture of up to 256 entries (its palette grown with
// black entries to cover every index used), gray for a gray one, RGB
// otherwise, RGBA for 24-bit pixels given with their alpha.
PngLayout pngLayoutFor(const tgahost::Image &image, bool withAlpha);

// Writes the picture as a complete PNG to `out` in pngLayoutFor's layout,
// with `alpha` (width x height bytes, straight, top row first; null:
// none) beside an RGB picture's colours; false, with the reason, when a
// write fails or memory runs short. `workspace` (null: one of its own)
// serves a batch's files.
bool writePng(const tgahost::Image &image, const std::uint8_t *alpha,
              const PngSettings &settings, std::FILE *out, std::string *error,
              PngWorkspace *workspace = nullptr);

} // namespace tgaread

#endif
