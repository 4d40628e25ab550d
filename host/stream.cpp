#include "stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgahost {

Stream::Stream(const StreamOptions &options) : options_(options) {
  handle_.self = this;
  handle_.table.open = options.withOpen ? openSlot : nullptr;
  handle_.table.read = readSlot;
  handle_.table.seek = seekSlot;
  handle_.table.tell = tellSlot;
  handle_.table.close = options.withClose ? closeSlot : nullptr;
}

Stream::~Stream() = default;

int Stream::openSlot(SrcStream *s) {
  Stream *st = self(s);
  Recorder *rec = st->options_.recorder;
  int result = 0;
  if (!(rec && rec->enter(Op::Open))) {
    ++st->opens_;
    result = st->doOpen();
  }
  if (rec) rec->record({Op::Open, 0, 0, result});
  return result;
}

int Stream::readSlot(SrcStream *s, void *dst, int count) {
  Stream *st = self(s);
  Recorder *rec = st->options_.recorder;
  int result = st->options_.failedReadResult;
  if (!(rec && rec->enter(Op::Read))) {
    if (count < 0) count = 0;
    if (st->options_.maxRead > 0 && count > st->options_.maxRead)
      count = st->options_.maxRead;
    result = st->doRead(dst, count);
    if (result < 0) result = st->options_.failedReadResult;
  }
  if (rec) rec->record({Op::Read, count, 0, result});
  return result;
}

int Stream::seekSlot(SrcStream *s, int offset, int origin) {
  Stream *st = self(s);
  Recorder *rec = st->options_.recorder;
  int result = 0;
  if (!(rec && rec->enter(Op::Seek))) {
    std::int64_t target = -1;
    if (origin == SRC_SEEK_SET)
      target = offset;
    else if (origin == SRC_SEEK_CUR)
      target = st->doTell() + offset;
    if (target >= 0 && target <= st->doSize()) result = st->doSeek(target);
  }
  if (rec) rec->record({Op::Seek, offset, origin, result});
  return result;
}

int Stream::tellSlot(SrcStream *s) {
  Stream *st = self(s);
  Recorder *rec = st->options_.recorder;
  int result = -1;
  if (!(rec && rec->enter(Op::Tell))) result = static_cast<int>(st->doTell());
  if (rec) rec->record({Op::Tell, 0, 0, result});
  return result;
}

void Stream::closeSlot(SrcStream *s) {
  Stream *st = self(s);
  Recorder *rec = st->options_.recorder;
  if (rec) {
    rec->enter(Op::Close);
    rec->record({Op::Close, 0, 0, 0});
  }
  ++st->closes_;
  st->doClose();
}

MemoryStream::MemoryStream(std::vector<std::uint8_t> bytes,
                           const StreamOptions &options)
    : Stream(options), owned_(std::move(bytes)), data_(owned_.data()),
      size_(owned_.size()) {}

MemoryStream::MemoryStream(const std::uint8_t *data, std::size_t size,
                           const StreamOptions &options)
    : Stream(options), data_(data), size_(size) {}

int MemoryStream::doRead(void *dst, int count) {
  const std::int64_t left = static_cast<std::int64_t>(size_) - pos_;
  const int n = left < count ? static_cast<int>(left) : count;
  if (n > 0) std::memcpy(dst, data_ + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  return n;
}

int MemoryStream::doSeek(std::int64_t position) {
  pos_ = position;
  return 1;
}

FileStream::FileStream(std::string path, const StreamOptions &options)
    : Stream(options), path_(std::move(path)) {
  if (!options.withOpen) openFile();
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileStream::openFile() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    error_ = S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

int FileStream::doOpen() {
  return openFile() ? 1 : 0;
}

int FileStream::doRead(void *dst, int count) {
  if (fd_ < 0) return -1;
  int done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd_, static_cast<char *>(dst) + done,
                             static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

int FileStream::doSeek(std::int64_t position) {
  if (fd_ < 0) return 0;
  return ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0 ? 0 : 1;
}

std::int64_t FileStream::doTell() {
  if (fd_ < 0) return -1;
  return ::lseek(fd_, 0, SEEK_CUR);
}

std::int64_t FileStream::doSize() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

void FileStream::doClose() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool readFile(const std::string &path, std::vector<std::uint8_t> *bytes,
              std::string *error) {
  FileStream file(path, StreamOptions{false, true, 0, nullptr});
  if (!file.ok()) {
    if (error) *error = file.error();
    return false;
  }
  bytes->clear();
  std::uint8_t chunk[65536];
  for (;;) {
    const int n = file.table()->read(file.table(), chunk, sizeof chunk);
    if (n < 0) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  return true;
}

} // namespace tgahost
