// Joining independent deflate streams into one: a PNG's slices are
// compressed apart, on several threads, and go into the one zlib stream
// its IDAT chunks hold.
#ifndef TGAREAD_DEFLATE_JOIN_H
#define TGAREAD_DEFLATE_JOIN_H

#include <cstddef>
#include <cstdint>

namespace tgaread {

// An empty stored block's length and its complement, which end zlib's
// Z_SYNC_FLUSH: a deflate stream ended with it stops on a byte boundary
// and may go on with the next stream's blocks.
constexpr std::uint8_t kEmptyStoredLength[4] = {0x00, 0x00, 0xFF, 0xFF};
// The most ending a slice adds: a byte for the stored block's 3 header
// bits when the last byte has no room for them, and the length.
constexpr std::size_t kSliceEndBytes = 1 + sizeof kEmptyStoredLength;

// Where a complete deflate stream's last block lies, in bits from the
// start of its first byte (bits go into bytes from the least significant
// up).
struct DeflateEnd {
  std::uint64_t lastHeader = 0; // the final block's header
  std::uint64_t end = 0;        // just past the final block
};

// What one thread needs to make complete deflate streams continuable;
// made once, used for any number of streams.
class DeflateJoiner {
public:
  DeflateJoiner();
  ~DeflateJoiner();
  DeflateJoiner(const DeflateJoiner &) = delete;
  DeflateJoiner &operator=(const DeflateJoiner &) = delete;

  // False when its memory could not be had.
  bool ready() const { return ready_; }

  // Makes the complete deflate stream in data (*size bytes, with room for
  // kSliceEndBytes more) one that another stream may follow: clears the
  // final-block bit of its last block and ends it with an empty stored
  // block, as a zlib sync flush would. False when the stream is not valid
  // deflate or does not end where *size says.
  bool continueStream(std::uint8_t *data, std::size_t *size);

  // Walks the deflate stream in data (size bytes) block by block up to its
  // final block, checking every code and length as inflate would but
  // producing nothing; false when the stream is not valid deflate or runs
  // past `size`. What it reads past the final block is not looked at.
  bool findEnd(const std::uint8_t *data, std::size_t size, DeflateEnd *end);

  // The bytes one joiner takes.
  static std::uint64_t bytes();

private:
  struct State;
  State *state_ = nullptr;
  bool ready_ = false;
};

} // namespace tgaread

#endif
