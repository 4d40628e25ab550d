// Streams: the host side of SrcStream, over memory, a file or standard
// input.
#ifndef TGAHOST_STREAM_H
#define TGAHOST_STREAM_H

#include "tgasrc.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tgahost {

// Sees every read a stream serves: where it began, what was asked and
// what came back (the bytes at `data`; got is -1 for a failed read).
class ReadObserver {
public:
  virtual ~ReadObserver() = default;
  virtual void onRead(std::int64_t position, const std::uint8_t *data,
                      int asked, int got) = 0;
};

// Shows each read to every observer of a list, in its order; a null
// entry is left out.
class ReadObservers : public ReadObserver {
public:
  ReadObservers() = default;
  ReadObservers(std::initializer_list<ReadObserver *> list) { set(list); }
  void set(std::initializer_list<ReadObserver *> list);
  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override;

private:
  std::vector<ReadObserver *> list_;
};

struct StreamOptions {
  bool withOpen = true;  // the open slot is filled
  bool withClose = true; // the close slot is filled
};

// A SrcStream whose slots call the virtual operations below. seek fails
// outside [0, size]; a failed read (an I/O error) returns -1.
class Stream {
public:
  explicit Stream(const StreamOptions &options);
  virtual ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  SrcStream *table() { return &handle_.table; }
  // Shows every later read to `observer` (null: none), which must outlive
  // the reads.
  void observe(ReadObserver *observer) { observer_ = observer; }

  // The slots' seek and read with a 64-bit position, for the SDK's own
  // readers (StreamSource), which reach past the 2 GiB of the seek slot's
  // int: seekTo fails outside [0, size()]; read is the read slot's, the
  // observer shown.
  bool seekTo(std::int64_t position);
  int read(void *dst, int count) { return readSlot(table(), dst, count); }
  // The stream's size as it shows it (-1 when unknown).
  std::int64_t size() { return doSize(); }

protected:
  virtual int doOpen() = 0;
  virtual int doRead(void *dst, int count) = 0;
  virtual int doSeek(std::int64_t position) = 0; // absolute; 1 on success
  virtual std::int64_t doTell() = 0;
  virtual std::int64_t doSize() = 0;
  virtual void doClose() = 0;

private:
  struct Handle {
    SrcStream table;
    Stream *self;
  };
  static Stream *self(SrcStream *s) {
    return reinterpret_cast<Handle *>(s)->self;
  }
  static int openSlot(SrcStream *s);
  static int readSlot(SrcStream *s, void *dst, int count);
  static int seekSlot(SrcStream *s, int offset, int origin);
  static int tellSlot(SrcStream *s);
  static void closeSlot(SrcStream *s);

  Handle handle_{};
  ReadObserver *observer_ = nullptr;
};

// Bytes read from a descriptor of unknown length (a pipe), held in one
// anonymous mapping that grows in place a block at a time: mremap moves
// its pages instead of copying them, so holding n bytes never takes more
// than n and one block of address space, not even while it grows.
class HeldBytes {
public:
  HeldBytes() = default;
  HeldBytes(HeldBytes &&other) noexcept;
  HeldBytes &operator=(HeldBytes &&other) noexcept;
  HeldBytes(const HeldBytes &) = delete;
  HeldBytes &operator=(const HeldBytes &) = delete;
  ~HeldBytes();

  const std::uint8_t *data() const { return data_; }
  std::size_t size() const { return size_; }
  // Address space taken: the size rounded up to whole blocks.
  std::size_t capacity() const { return capacity_; }

  // The mapping grows by this much when full.
  static constexpr std::size_t kBlock = std::size_t(1) << 20;

private:
  friend bool readAll(int fd, HeldBytes *bytes, std::string *error,
                      std::size_t maxBytes);
  bool grow(); // one block more; false (errno set) when refused
  void release();
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A stream over bytes in memory, owned or borrowed.
class MemoryStream : public Stream {
public:
  MemoryStream(std::vector<std::uint8_t> bytes,
               const StreamOptions &options = {});
  MemoryStream(HeldBytes bytes, const StreamOptions &options = {});
  // Borrows `size` bytes at `data`, which must outlive the stream.
  MemoryStream(const std::uint8_t *data, std::size_t size,
               const StreamOptions &options = {});

protected:
  int doOpen() override { return 1; }
  int doRead(void *dst, int count) override;
  int doSeek(std::int64_t position) override;
  std::int64_t doTell() override { return pos_; }
  std::int64_t doSize() override { return static_cast<std::int64_t>(size_); }
  void doClose() override {}

private:
  std::vector<std::uint8_t> owned_;
  HeldBytes held_;
  const std::uint8_t *data_;
  std::size_t size_;
  std::int64_t pos_ = 0;
};

// A stream over a file, read with the OS's calls. With an open slot the
// file is opened by open(); without one, when the stream is made.
// Closed by close() or, failing that, by the destructor.
//
// A read that comes back short has met the end of the file, and the end
// stays there until the next seek (a restart seeks): a file that grows
// meanwhile (a download or render still under way) cannot hand later
// bytes to a reader that has already taken the end for the end of its
// data, so what the plug-in decodes and what an observer counts are the
// same bytes.
class FileStream : public Stream {
public:
  explicit FileStream(std::string path, const StreamOptions &options = {});
  // Reads an open descriptor of a regular file from its start, and closes
  // it with the stream.
  explicit FileStream(int fd, const StreamOptions &options = {});
  ~FileStream() override;
  // False when the file could not be opened (errno-style message in
  // error()); only meaningful for a stream without an open slot or after
  // open() has been called.
  bool ok() const { return fd_ >= 0; }
  // True once a read has failed (an I/O error, the reason in error()); the
  // plug-in takes a failed read as the end of the data.
  bool readFailed() const { return readFailed_; }
  const std::string &error() const { return error_; }

  // Reads the first `bytes` bytes of the file (all of it, when it is
  // shorter) and serves those positions from memory from then on, so that
  // what a host learns from them (the header it judges, the picture size
  // it makes room for) is what the plug-in reads, however the file
  // changes meanwhile; a file that ends inside them ends there for this
  // stream. False on a read error (the reason in error()).
  bool holdHead(std::size_t bytes);
  const std::vector<std::uint8_t> &head() const { return head_; }

protected:
  int doOpen() override;
  int doRead(void *dst, int count) override;
  int doSeek(std::int64_t position) override;
  std::int64_t doTell() override;
  std::int64_t doSize() override;
  void doClose() override;

private:
  bool openFile();
  int fail(int err); // records a failed read; -1
  std::string path_;
  std::string error_;
  int fd_ = -1;
  bool readFailed_ = false;
  std::int64_t pos_ = 0;   // the stream's position
  std::int64_t fdPos_ = 0; // the descriptor's (-1: to be set before a read)
  bool atEnd_ = false;     // a read met the end since the last seek
  std::vector<std::uint8_t> head_;
  bool headIsFile_ = false; // the file ended inside the held head
};

// Standard input, which may be a pipe: the plug-in seeks back to the first
// pixel for every pass, so the bytes are read to the end when the stream
// is made and served from memory.
class StdinStream : public MemoryStream {
public:
  explicit StdinStream(const StreamOptions &options = {})
      : StdinStream(Input(), options) {}
  // False when standard input could not be read (the reason in error()).
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

private:
  struct Input { // standard input read to its end
    Input();
    HeldBytes bytes;
    std::string error;
  };
  StdinStream(Input input, const StreamOptions &options);
  std::string error_;
};

// Everything left to read on an open file descriptor, or false with the
// reason (and *bytes empty); the descriptor stays open. More than
// `maxBytes` is refused with the reason "more than N bytes"; exactly
// `maxBytes` is read. Takes the data's size and at most one block more of
// address space while it reads (HeldBytes); when the system refuses that
// much, the reason is "not enough memory".
bool readAll(int fd, HeldBytes *bytes, std::string *error,
             std::size_t maxBytes = static_cast<std::size_t>(-1));

// The whole content of a file, or false with a message. Meant for small
// files: it takes twice the file's size while it copies.
bool readFile(const std::string &path, std::vector<std::uint8_t> *bytes,
              std::string *error);

} // namespace tgahost

#endif
