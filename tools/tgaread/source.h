// One TGA file through the plug-in: the host's own look at its header, the
// plug-in's verdict, and the decoded picture, with a reason for each way
// that can fail.
#ifndef TGAREAD_SOURCE_H
#define TGAREAD_SOURCE_H

#include "decode.h"
#include "header.h"
#include "loader.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tgaread {

enum class Outcome {
  Accepted,   // the plug-in accepted the file (and decoded it, if asked)
  Unreadable, // the file could not be opened or read
  Rejected,   // startSrcTGA returned null
  Failed,     // accepted, but the picture could not be had
};

// What the plug-in said about a file, without reading its rows.
struct Probe {
  Outcome outcome = Outcome::Unreadable;
  std::string reason;    // why, for anything but Accepted
  std::string rejection; // the refused header field, when Rejected
  FileFacts facts;       // meaningful unless Unreadable
  // From the SrcInfo and the image object, when accepted.
  int width = 0, height = 0;
  int colorModel = 0, bitsPerPixel = 0, bytesPerRow = 0, topDown = 0;
  int paletteEntries = 0; // entries of the image's palette; 0 for none
  double widthInches = 0, heightInches = 0;
};

// Starts a source on `path`, takes the image object and shuts it down.
Probe probeFile(const tgahost::Plugin &plugin, const std::string &path);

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
  Outcome outcome = Outcome::Unreadable;
  std::string reason; // "cannot read: ...", "rejected: ...", ...
  FileFacts facts;
  tgahost::Image image; // when Accepted
  Reservation memory;   // the picture's share of the budget
};

// Bytes that all decoded pictures together may take: half of the
// machine's memory, of the address space this process may use, or of what
// a pointer can address, whichever is least. A picture larger than that is
// refused; a thread whose picture does not fit beside the others' waits for
// them to be written.
std::uint64_t pictureMemoryBudget();

// Bytes that writing out a picture with this header takes beside the
// decoded picture (the encoder's buffers).
using WriterBytes = std::function<std::uint64_t(const TgaHeader &)>;

// Decodes the whole picture of `path`, with the picture and what
// `writerBytes` says its writing takes held in the memory budget. The
// reason is a phrase to follow "FILE: ".
Decoded decodeFile(const tgahost::Plugin &plugin, const std::string &path,
                   const WriterBytes &writerBytes);

// "CM_INDEXED", "CM_GRAY", "CM_RGB", or the number.
std::string colorModelName(int colorModel);

} // namespace tgaread

#endif
