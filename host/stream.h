// Reference streams: the host side of SrcStream, over memory or a file.
#ifndef TGAHOST_STREAM_H
#define TGAHOST_STREAM_H

#include "recorder.h"
#include "tgasrc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

struct StreamOptions {
  bool withOpen = true;         // the open slot is filled
  bool withClose = true;        // the close slot is filled
  int maxRead = 0;              // > 0: no read returns more bytes than this
  Recorder *recorder = nullptr; // logs calls and injects faults
  // What a failed read returns: -1, or any other negative count a broken
  // host might report.
  int failedReadResult = -1;
};

// A SrcStream whose slots call the virtual operations below. seek fails
// outside [0, size]; a failed read (injected, or an I/O error) returns
// options.failedReadResult (-1).
class Stream {
public:
  explicit Stream(const StreamOptions &options);
  virtual ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  SrcStream *table() { return &handle_.table; }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  const StreamOptions &options() const { return options_; }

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
  StreamOptions options_;
  int opens_ = 0, closes_ = 0;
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
};

// The whole content of a file, or false with a message.
bool readFile(const std::string &path, std::vector<std::uint8_t> *bytes,
              std::string *error);

} // namespace tgahost

#endif
