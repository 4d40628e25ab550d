// Streams: the host side of SrcStream, over memory, a file or standard
// input.
#ifndef TGAHOST_STREAM_H
#define TGAHOST_STREAM_H

#include "tgasrc.h"

#include <cstddef>
#include <cstdint>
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

// A stream over bytes in memory, owned or borrowed.
class MemoryStream : public Stream {
public:
  MemoryStream(std::vector<std::uint8_t> bytes,
               const StreamOptions &options = {});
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
  const std::uint8_t *data_;
  std::size_t size_;
  std::int64_t pos_ = 0;
};

// A stream over a file, read with the OS's calls. With an open slot the
// file is opened by open(); without one, when the stream is made.
// Closed by close() or, failing that, by the destructor.
class FileStream : public Stream {
public:
  explicit FileStream(std::string path, const StreamOptions &options = {});
  ~FileStream() override;
  // False when the file could not be opened (errno-style message in
  // error()); only meaningful for a stream without an open slot or after
  // open() has been called.
  bool ok() const { return fd_ >= 0; }
  // True once a read has failed (an I/O error, the reason in error()); the
  // plug-in takes a failed read as the end of the data.
  bool readFailed() const { return readFailed_; }
  const std::string &error() const { return error_; }

protected:
  int doOpen() override;
  int doRead(void *dst, int count) override;
  int doSeek(std::int64_t position) override;
  std::int64_t doTell() override;
  std::int64_t doSize() override;
  void doClose() override;

private:
  bool openFile();
  std::string path_;
  std::string error_;
  int fd_ = -1;
  bool readFailed_ = false;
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
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  StdinStream(Input input, const StreamOptions &options);
  std::string error_;
};

// Everything left to read on an open file descriptor, or false with the
// reason (and *bytes empty); the descriptor stays open. More than
// `maxBytes` is refused with the reason "more than N bytes".
// Takes about the data's size in memory while it reads, not more.
bool readAll(int fd, std::vector<std::uint8_t> *bytes, std::string *error,
             std::size_t maxBytes = static_cast<std::size_t>(-1));

// The whole content of a file, or false with a message.
bool readFile(const std::string &path, std::vector<std::uint8_t> *bytes,
              std::string *error);

} // namespace tgahost

#endif
