// One TGA file through the plug-in: the host's own look at its header, the
// plug-in's verdict, and the decoded picture, with a reason for each way
// that can fail.
#ifndef TGAREAD_SOURCE_H
#define TGAREAD_SOURCE_H

#include "alpha_decision.h"
#include "byte_source.h"
#include "decode.h"
#include "header.h"
#include "loader.h"
#include "orientation.h"
#include "pixel_tally.h"
#include "stream.h"
#include "tga_metadata.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tgaread {

enum class Outcome {
  Accepted,   // the plug-in accepted the file (and decoded it, if asked)
  Unreadable, // the file could not be opened or read
  Rejected,   // startSrcTGA returned null
  Failed,     // accepted, but the picture could not be had
};

// What the pixel data lacked, counted from the reads of a decode.
struct Shortfall {
  std::uint64_t missingBytes = 0; // read as zero in place of the data
  std::uint64_t fillPixels = 0;   // pixels drawn from such zero bytes
  std::uint64_t pixels = 0;       // in the picture
  bool runLength = false;         // the data is run-length packets
  bool any() const { return missingBytes != 0 || fillPixels != 0; }
};

// To follow "the pixel data ": for uncompressed data "ends 6 bytes short;
// the missing bytes read as zero (2 of 12 pixels, 17 %)"; for run-length
// data, whose zero bytes (one-pixel packets) may outnumber the picture's,
// "ends 8 of 12 pixels short (67 %); the missing pixels read as zero (32
// zero bytes)". Without the part after ';' when not `readAsZero`.
std::string shortfallText(const Shortfall &s, bool readAsZero = true);

// What the tally of a decode's reads found the pixel data lacked.
Shortfall shortfallOf(const tgahost::PixelDataTally &tally);

// What a command refuses before the plug-in is asked for a picture.
struct InputLimits {
  // A picture of more pixels is refused; 0: no limit.
  std::uint64_t maxPixels = 0;
};

// A regular file as the plug-in reads it, whose end can be fixed: a later
// pass over its rows ends where the first met the end of the data, so a
// file that grows meanwhile shows every pass the same bytes.
class FileInput : public tgahost::FileStream {
public:
  using FileStream::FileStream;
  // From now on, reads end at `position` (a read there comes back short).
  void endAt(std::int64_t position) { end_ = position; }

protected:
  int doRead(void *dst, int count) override;

private:
  std::int64_t end_ = -1; // none
};

// What the plug-in reads a file through: the file itself when it is a
// regular one, else its whole content, read first and held in memory.
struct Input {
  FileFacts facts;
  std::unique_ptr<FileInput> file;
  std::unique_ptr<tgahost::MemoryStream> memory;
  std::uint64_t heldBytes = 0; // of memory, in the budget until released
  ~Input();
  tgahost::Stream &stream() {
    return file ? static_cast<tgahost::Stream &>(*file) : *memory;
  }
  // Shows its bytes to `look` through the stream, before the plug-in and
  // its observers read it, and leaves the stream at its start again, where
  // the plug-in begins.
  void look(const std::function<void(tgahost::ByteSource &)> &look);
  // The TGA 2.0 parts, read through the stream as look() reads.
  tgahost::TgaMetadata metadata(const tgahost::MetadataOptions &options = {});
  // The read that failed, once the plug-in has read.
  std::string readError() const {
    return file && file->readFailed() ? file->error() : std::string();
  }
};

// Opens `path` ("-": standard input) once: a regular file becomes the
// stream itself, its head held so that the facts shown and the header the
// plug-in judges are the same bytes; anything else is read to its end,
// within the memory budget. False with the reason ("No such file or
// directory") when it cannot be read.
bool openInput(const std::string &path, Input *in, std::string *error);

// What the plug-in said about a file, and what its pixel data lacks (its
// rows are decoded and let go; the decode stops once the data has ended,
// when the rest is known to be zero).
// What tgaread makes of a picture's alpha and orientation beyond what the
// plug-in delivers (which is RGB with the alpha dropped, rows as stored).
struct Rendering {
  // The alpha decision.
  tgahost::AlphaDecision alpha;
  // The pixels store alpha (a 15/16-bit or 32-bit true-colour file).
  bool alphaStored = false;
  tgahost::Origin origin = tgahost::Origin::BottomLeft;
  bool mirrored = false; // rows (and alpha) mirrored: stored right to left
  // The file's TGA 2.0 parts, read when the alpha decision needs its
  // attributes type (collectsAlpha; otherwise hasFooter false).
  tgahost::TgaMetadata metadata;
};

// How the alpha and the orientation are to be handled.
struct RenderSettings {
  tgahost::AlphaMode alpha = tgahost::AlphaMode::Auto;
  bool mirror = true; // mirror the rows of a right-to-left file
};

struct Probe {
  Outcome outcome = Outcome::Unreadable;
  std::string reason;    // why, for anything but Accepted
  std::string rejection; // the refused header field, when Rejected
  FileFacts facts;       // meaningful unless Unreadable
  // From the SrcInfo and the image object, when accepted (no pixels; the
  // palette's entries, none for CM_RGB).
  tgahost::Image image;
  Shortfall shortfall;
  // The TGA 2.0 parts, read before the plug-in reads (meaningful unless
  // Unreadable).
  tgahost::TgaMetadata metadata;
  Rendering rendering; // as convert would with the default settings
};

// Starts a source on `path` ("-": standard input), takes the image object,
// reads its rows and shuts it down; a picture beyond `limits` fails before
// the plug-in sees it.
Probe probeFile(const tgahost::Plugin &plugin, const std::string &path,
                const InputLimits &limits = {});

// A share of the memory budget, held from before a file is read until it
// has been written.
class Reservation {
public:
  Reservation() = default;
  explicit Reservation(std::uint64_t bytes) : bytes_(bytes) {}
  Reservation(Reservation &&other) noexcept : bytes_(other.bytes_) {
    other.bytes_ = 0;
  }
  Reservation &operator=(Reservation &&other) noexcept;
  Reservation(const Reservation &) = delete;
  Reservation &operator=(const Reservation &) = delete;
  ~Reservation();

private:
  std::uint64_t bytes_ = 0;
};

// Whether a decode with these settings may keep the alpha of this header
// (it stores alpha and the mode is not Drop): the file's TGA 2.0 parts
// are then read for the attributes type, and the alpha, a row at a time,
// when the declarations may keep it.
bool collectsAlpha(const TgaHeader &header, const RenderSettings &render);

// Bytes that all conversions together may hold (inputs held in memory,
// what their writers hold): half of the machine's memory, of the address
// space this process may use, or of what a pointer can address, whichever
// is least. A file that needs more is refused; a thread whose file does
// not fit beside the others' waits for them to be written.
std::uint64_t pictureMemoryBudget();

// Bytes that writing out a picture with this header holds while its rows
// stream through (the writer's buffers, and rows it must hold), with its
// alpha when `withAlpha`, given the room the budget has beside an input
// held in memory, within which the writer fits itself where it can.
using WriterBytes = std::function<std::uint64_t(
    const TgaHeader &, bool withAlpha, std::uint64_t room)>;

// What the first pass over a file's rows shows: the picture the image
// object describes, then each row the plug-in delivers.
class RowLearner {
public:
  virtual ~RowLearner() = default;
  // Before any row is read: the picture (no pixels) and its rendering as
  // the declarations alone decide it (the alpha read when it may be kept;
  // whether the colours are premultiplied). False, with the reason (a
  // phrase to follow "FILE: "), refuses the file.
  virtual bool begin(const tgahost::Image &image, const Rendering &tentative,
                     std::string *why) = 0;
  // A delivered row, mirrored for a right-to-left file, and its alpha row
  // as the pixels store it (mirrored with it; the colours not made
  // straight), null when the alpha is not read. False once no later row
  // can change what it has learned.
  virtual bool learn(const std::uint8_t *row, const std::uint8_t *alpha) = 0;
};

// Takes the rows of the second pass: row y (0 the top row), mirrored for
// a right-to-left file, and its straight alpha (width bytes) when the
// alpha is kept, else null. The row may be changed in place. False stops
// the pass (the taker's own failure).
using RowTaker =
    std::function<bool(int y, std::uint8_t *row, const std::uint8_t *alpha)>;

struct StreamSettings {
  // A file whose pixel data ends short fails instead of being completed
  // with zeros; an uncompressed one before any row is read.
  bool strict = false;
  InputLimits limits;
  RenderSettings render;
  // The first pass reads every row, even once the learner and the alpha
  // decision are settled, so that a file that fails to decode does so
  // before anything is written (standard output, which cannot be taken
  // back).
  bool wholeFirstPass = false;
  // What writing the picture holds, in the memory budget from before the
  // first pass until the file is let go; none when empty.
  WriterBytes writerBytes;
};

// A file opened for a conversion in two passes over the plug-in's rows:
// streamFile runs the first, which learns (the learner's census, the
// alpha's summary and so the alpha decision, what the pixel data lacks);
// deliver() runs the second, which hands each row to the writer. Nothing
// holds the picture.
class Streamed {
public:
  Streamed();
  ~Streamed();
  Streamed(const Streamed &) = delete;
  Streamed &operator=(const Streamed &) = delete;

  // The file's share of the budget. First, so that it is let go last.
  Reservation memory;
  Outcome outcome = Outcome::Unreadable;
  std::string reason; // "cannot read: ...", "rejected: ...", ...
  FileFacts facts;
  // What the pixel data lacks: known (shortfallKnown) once a pass has read
  // every row; the first may stop early.
  Shortfall shortfall;
  bool shortfallKnown = false;
  tgahost::Image image; // when Accepted: the description, no pixels
  // The TGA 2.0 parts, read before the plug-in reads (meaningful unless
  // Unreadable).
  tgahost::TgaMetadata metadata;
  Rendering rendering; // when Accepted: the alpha decision is final

  // The second pass, when Accepted: every row to `take`, in the order the
  // plug-in delivers them. False when it stops: `reason` says why when
  // the file failed (a read, a decode, --strict, a file that changed
  // since the first pass) and is empty when `take` stopped it.
  bool deliver(const RowTaker &take);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Opens `path` ("-": standard input), reserves what settings.writerBytes
// says writing takes, starts the plug-in and runs the first pass, showing
// `learner` the rows until it and the alpha decision are settled (every
// row with settings.wholeFirstPass). A regular file is read as the
// plug-in asks, through one descriptor, its head held from the start, and
// read again for the second pass; anything else (a pipe, a FIFO, a process
// substitution, a device) is read to its end first and held in memory,
// within the budget. A file that holds a header only, or a picture beyond
// settings.limits, fails before anything is held for it. The reason is a
// phrase to follow "FILE: ".
std::unique_ptr<Streamed> streamFile(const tgahost::Plugin &plugin,
                                     const std::string &path,
                                     const StreamSettings &settings,
                                     RowLearner &learner);

// Opens `path` ("-": standard input) as streamFile does and shows its
// bytes to `look`, the plug-in uncalled. False, with the reason ("cannot
// read: ..."), when it cannot be opened.
bool lookAtInput(const std::string &path,
                 const std::function<void(tgahost::ByteSource &)> &look,
                 std::string *reason);

// The name of an input in messages: "standard input" for "-".
std::string inputName(const std::string &path);

// "CM_INDEXED", "CM_GRAY", "CM_RGB", or the number.
std::string colorModelName(int colorModel);

} // namespace tgaread

#endif
