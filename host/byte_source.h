// Random access to a file's bytes for readers that look at more than the
// plug-in's one pass: the TGA 2.0 footer sits at the end of a file and
// points back into it. Every read names its offset and count; a reader
// checks both against size() before it asks, so nothing reads past the
// end and nothing is read that the file does not hold.
#ifndef TGAHOST_BYTE_SOURCE_H
#define TGAHOST_BYTE_SOURCE_H

#include "tgasrc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

class Stream;

class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Bytes in the source, or -1 when that cannot be known (the reason in
  // error()).
  virtual std::int64_t size() = 0;
  // Places the `count` bytes at `offset` at `dst`: true when all of them
  // came; false (the reason in error()) when the source could not give
  // them: an I/O error, or the source shrank.
  virtual bool readAt(std::int64_t offset, void *dst, std::size_t count) = 0;
  const std::string &error() const { return error_; }

protected:
  std::string error_;
};

// Bytes in memory, borrowed: they must outlive the source.
class MemorySource : public ByteSource {
public:
  MemorySource(const std::uint8_t *data, std::size_t size)
      : data_(data), size_(size) {}
  explicit MemorySource(const std::vector<std::uint8_t> &bytes)
      : MemorySource(bytes.data(), bytes.size()) {}
  std::int64_t size() override { return static_cast<std::int64_t>(size_); }
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override;

private:
  const std::uint8_t *data_;
  std::size_t size_;
};

// An open file descriptor of a regular file, read with pread, so the
// descriptor's position is left alone. The descriptor is borrowed: the
// caller closes it. A pipe has no size and cannot be read at an offset:
// read it into memory first (readAll) and use a MemorySource.
class FdSource : public ByteSource {
public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::int64_t size() override;
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override;

private:
  int fd_;
};

// A host stream (SrcStream), read through its seek and read slots; the
// stream must already be open, and its position is left wherever the last
// read ended. A SrcStream says nothing of its size: give it when known;
// otherwise size() finds it once by seeking and reading single bytes (about
// 64 of each), which any stream that honours the read slot's contract (a
// full count whenever that many bytes remain) answers truly. A SrcStream
// reaches at most INT_MAX bytes (seek takes an int); one of the SDK's own
// streams (Stream), read with 64-bit positions, reaches all of its bytes.
class StreamSource : public ByteSource {
public:
  explicit StreamSource(SrcStream *stream, std::int64_t size = -1)
      : stream_(stream), size_(size) {}
  explicit StreamSource(Stream &stream, std::int64_t size = -1)
      : stream_(nullptr), sdk_(&stream), size_(size) {}
  std::int64_t size() override;
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override;

private:
  bool byteAt(std::int64_t offset); // a byte is there to read
  bool seek(std::int64_t offset);
  int read(void *dst, int count);
  SrcStream *stream_;
  Stream *sdk_ = nullptr; // instead of stream_
  std::int64_t size_;
};

} // namespace tgahost

#endif
