/*
 * Reads bytes at given offsets from a memory block, a file descriptor or a stream. Each read
 * either fills the whole request or returns false with the reason in error_, by which time dst may
 * hold part of the bytes. The stream variant sends its seeks and reads to whichever of two stream
 * kinds it was built with; its size search and its reads share that stream's one position, so both
 * seek before they read.
 */
#include "byte_source.h"

#include "stream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tgahost {

namespace {

// The largest offset a SrcStream can seek to: seek takes an int.
constexpr std::int64_t kMaxStreamOffset = INT_MAX;
// The most one call of a stream's read slot is asked for (its count is an
// int).
constexpr std::size_t kMaxStreamRead = std::size_t(1) << 30;

std::string endedAt(std::int64_t offset) {
  return "the data ended at byte " + std::to_string(offset) +
         ", before its size";
}

} // namespace

bool MemorySource::readAt(std::int64_t offset, void *dst, std::size_t count) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
  // The sum is unsigned and can wrap for a negative offset: -4 with a count of 8 gives an end of
  // 4, so the sign needs its own test.
  if (offset < 0 || end > size_) {
    error_ = "a read beyond the " + std::to_string(size_) + " bytes";
    return false;
  }
  // An empty source may have a null data_, which memcpy must not be given even for 0 bytes.
  if (count > 0)
    std::memcpy(dst, data_ + static_cast<std::size_t>(offset), count);
  return true;
}

std::int64_t FdSource::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
    return -1;
  }
  return st.st_size;
}

bool FdSource::readAt(std::int64_t offset, void *dst, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, static_cast<char *>(dst) + done,
                              count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal came before any byte did: ask again for the same range.
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      error_ = endedAt(offset + static_cast<std::int64_t>(done));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool StreamSource::seek(std::int64_t offset) {
  if (sdk_) return sdk_->seekTo(offset);
  return offset <= kMaxStreamOffset &&
         stream_->seek(stream_, static_cast<int>(offset), SRC_SEEK_SET) != 0;
}

int StreamSource::read(void *dst, int count) {
  return sdk_ ? sdk_->read(dst, count) : stream_->read(stream_, dst, count);
}

bool StreamSource::byteAt(std::int64_t offset) {
  // A seek may succeed past the end, so only a byte actually read counts as proof.
  std::uint8_t b;
  return seek(offset) && read(&b, 1) == 1;
}

std::int64_t StreamSource::size() {
  if (size_ >= 0) return size_;
  if (sdk_) {
    size_ = sdk_->size();
    if (size_ >= 0) return size_;
    error_ = "the stream's size is not known";
    return -1;
  }
  if (!byteAt(0)) return size_ = 0;
  // A byte at lo, none at hi: double hi until a read finds nothing, then
  // halve the gap.
  std::int64_t lo = 0, hi = 1;
  // With 5 bytes, offsets 1, 2 and 4 answer and 8 does not; the halving then tries 6 and 5, and
  // leaves lo at 4 and hi at 5, the size.
  while (hi <= kMaxStreamOffset && byteAt(hi)) {
    lo = hi;
    hi *= 2;
  }
  if (hi > kMaxStreamOffset + 1) hi = kMaxStreamOffset + 1;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (byteAt(mid) ? lo : hi) = mid;
  }
  return size_ = hi;
}

bool StreamSource::readAt(std::int64_t offset, void *dst, std::size_t count) {
  if (offset < 0 ||
      (!sdk_ && (offset > kMaxStreamOffset ||
                 static_cast<std::uint64_t>(offset) + count >
                     static_cast<std::uint64_t>(kMaxStreamOffset) + 1))) {
    error_ = "a read beyond the reach of a stream's int offsets";
    return false;
  }
  if (!seek(offset)) {
    error_ = "the stream cannot seek to byte " + std::to_string(offset);
    return false;
  }
  std::size_t done = 0;
  while (done < count) {
    const std::size_t ask =
        count - done < kMaxStreamRead ? count - done : kMaxStreamRead;
    const int n = read(static_cast<char *>(dst) + done, static_cast<int>(ask));
    if (n < 0) {
      error_ = "the stream's read failed at byte " +
               std::to_string(offset + static_cast<std::int64_t>(done));
      return false;
    }
    done += static_cast<std::size_t>(n);
    // Unlike pread, a short count here means the end, so it is not retried.
    if (static_cast<std::size_t>(n) < ask) {
      error_ = endedAt(offset + static_cast<std::int64_t>(done));
      return false;
    }
  }
  return true;
}

} // namespace tgahost
