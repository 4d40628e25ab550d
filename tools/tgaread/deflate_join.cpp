#include "deflate_join.h"

#include <zlib.h>

#include <cstring>
#include <new>

namespace tgaread {

namespace {

// Bytes inflate's output goes to while it looks for block boundaries.
constexpr std::size_t kScanSinkBytes = 64u << 10;

// zlib's inflate state and window, rounded up.
constexpr std::uint64_t kScanStateBytes = 64u << 10;

} // namespace

// libdeflate compresses whole buffers only and marks its last block final
// without saying where that block starts; zlib's inflate, asked to stop at
// each block boundary (Z_BLOCK), finds it.
struct DeflateJoiner::State {
  z_stream scan{};
  std::uint8_t sink[kScanSinkBytes];
};

DeflateJoiner::DeflateJoiner() {
  state_ = new (std::nothrow) State;
  if (state_ && inflateInit2(&state_->scan, -MAX_WBITS) == Z_OK) ready_ = true;
}

DeflateJoiner::~DeflateJoiner() {
  if (ready_) inflateEnd(&state_->scan);
  delete state_;
}

std::uint64_t DeflateJoiner::bytes() {
  return sizeof(State) + kScanStateBytes;
}

bool DeflateJoiner::continueStream(std::uint8_t *data, std::size_t *size) {
  if (!ready_) return false;
  z_stream &z = state_->scan;
  if (inflateReset(&z) != Z_OK) return false;
  z.next_in = data;
  z.avail_in = static_cast<uInt>(*size);
  std::uint64_t lastHeader = 0; // bit offset of the last block's header
  std::uint64_t end = 0;        // bit offset just past the last block
  for (;;) {
    z.next_out = state_->sink;
    z.avail_out = static_cast<uInt>(kScanSinkBytes);
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) return false;
    // Bit 128: stopped at a block boundary; bit 64: the block just ended
    // was the last; the low 6 bits: bits inflate holds but has not used.
    if (z.data_type & 128) {
      const std::uint64_t at =
          std::uint64_t(z.total_in) * 8 - std::uint64_t(z.data_type & 63);
      if (z.data_type & 64)
        end = at;
      else
        lastHeader = at;
    }
  }
  if (z.total_in != *size || end == 0 || end > std::uint64_t(*size) * 8 ||
      end + 8 <= std::uint64_t(*size) * 8)
    return false;
  // Bits go into bytes from the least significant up; a block header's
  // first bit is its final-block flag.
  data[lastHeader / 8] &= static_cast<std::uint8_t>(~(1u << (lastHeader % 8)));
  const unsigned used = static_cast<unsigned>(end % 8); // in the last byte
  if (used) data[*size - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
  // The stored block's header is 3 zero bits, then the rest of its byte.
  const unsigned room = used ? 8 - used : 0;
  if (room < 3) data[(*size)++] = 0;
  std::memcpy(data + *size, kEmptyStoredLength, sizeof kEmptyStoredLength);
  *size += sizeof kEmptyStoredLength;
  return true;
}

} // namespace tgaread
