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

// What a command refuses before the plug-in is asked for a picture.
struct InputLimits {
  // A picture of more pixels is refused; 0: no limit.
  std::uint64_t maxPixels = 0;
};

// What the plug-in reads a file through: the file itself when it is a
// regular one, else its whole content, read first and held in memory.
struct Input {
  FileFacts facts;
  std::unique_ptr<tgahost::FileStream> file;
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
  tgahost::TgaMetadata metadata();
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
  // The alpha decision; with keep, Decoded::alpha holds the plane.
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

// A share of the memory that decoded pictures may take at once, held from
// before a picture is decoded until it has been written.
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

struct Decoded {
  // The picture's share of the budget. First, so that it is let go last,
  // once the picture's memory has been given back.
  Reservation memory;
  Outcome outcome = Outcome::Unreadable;
  std::string reason; // "cannot read: ...", "rejected: ...", ...
  FileFacts facts;
  Shortfall shortfall;  // when Accepted
  tgahost::Image image; // when Accepted
  // The TGA 2.0 parts, read before the plug-in reads (meaningful unless
  // Unreadable).
  tgahost::TgaMetadata metadata;
  Rendering rendering; // when Accepted
  // When rendering.alpha.keep: width x height bytes, row y (top row
  // first) at y x width, mirrored with the rows.
  std::vector<std::uint8_t> alpha;
};

// Whether a decode with these settings may keep the alpha of this header
// (it stores alpha and the mode is not Drop): the file's TGA 2.0 parts
// are then read for the attributes type, and the alpha, with its plane
// held beside the picture, when the declarations may keep it.
bool collectsAlpha(const TgaHeader &header, const RenderSettings &render);

// Bytes that all decoded pictures together may take: half of the
// machine's memory, of the address space this process may use, or of what
// a pointer can address, whichever is least. A picture larger than that is
// refused; a thread whose picture does not fit beside the others' waits for
// them to be written.
std::uint64_t pictureMemoryBudget();

// Bytes that writing out a picture with this header takes beside the
// decoded picture (the encoder's buffers), with its alpha when
// `withAlpha`, given the room the budget has beside the picture and its
// alpha plane (and an input held in memory), within which the writer fits
// itself where it can.
using WriterBytes = std::function<std::uint64_t(
    const TgaHeader &, bool withAlpha, std::uint64_t room)>;

struct DecodeSettings {
  // A file whose pixel data ends short fails instead of being completed
  // with zeros; an uncompressed one before its picture is held.
  bool strict = false;
  InputLimits limits;
  // What writing the picture takes, held in the budget with it; none when
  // empty.
  WriterBytes writerBytes;
  RenderSettings render;
};

// Decodes the whole picture of `path` ("-": standard input), with the
// picture and what settings.writerBytes says its writing takes held in the
// memory budget. A regular file is read as the plug-in asks, through one
// descriptor, its head held from the start (what the facts, the budget and
// the plug-in see is the same); anything else (a pipe, a FIFO, a process
// substitution, a device) is read to its end first and held in memory,
// within the budget. A file that holds a header only, or a picture beyond
// settings.limits, fails before anything is held for its picture. The
// reason is a phrase to follow "FILE: ".
Decoded decodeFile(const tgahost::Plugin &plugin, const std::string &path,
                   const DecodeSettings &settings = {});

// Opens `path` ("-": standard input) as decodeFile does and shows its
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
