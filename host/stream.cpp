#include "stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgahost {

Stream::Stream(const StreamOptions &options) {
  handle_.self = this;
  handle_.table.open = options.withOpen ? openSlot : nullptr;
  handle_.table.read = readSlot;
  handle_.table.seek = seekSlot;
  handle_.table.tell = tellSlot;
  handle_.table.close = options.withClose ? closeSlot : nullptr;
}

Stream::~Stream() = default;

int Stream::openSlot(SrcStream *s) {
  return self(s)->doOpen();
}

int Stream::readSlot(SrcStream *s, void *dst, int count) {
  Stream *st = self(s);
  const int asked = count < 0 ? 0 : count;
  const std::int64_t at = st->observer_ ? st->doTell() : 0;
  int n = st->doRead(dst, asked);
  if (n < 0) n = -1;
  if (st->observer_)
    st->observer_->onRead(at, static_cast<const std::uint8_t *>(dst), asked, n);
  return n;
}

int Stream::seekSlot(SrcStream *s, int offset, int origin) {
  Stream *st = self(s);
  std::int64_t target = -1;
  if (origin == SRC_SEEK_SET)
    target = offset;
  else if (origin == SRC_SEEK_CUR)
    target = st->doTell() + offset;
  if (target < 0 || target > st->doSize()) return 0;
  return st->doSeek(target);
}

int Stream::tellSlot(SrcStream *s) {
  return static_cast<int>(self(s)->doTell());
}

void Stream::closeSlot(SrcStream *s) {
  self(s)->doClose();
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
      readFailed_ = true;
      error_ = std::strerror(errno);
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

StdinStream::Input::Input() {
  if (!readAll(STDIN_FILENO, &bytes, &error) && error.empty())
    error = "cannot read standard input";
}

StdinStream::StdinStream(Input input, const StreamOptions &options)
    : MemoryStream(std::move(input.bytes), options),
      error_(std::move(input.error)) {}

bool readAll(int fd, std::vector<std::uint8_t> *bytes, std::string *error,
             std::size_t maxBytes) {
  // Read in blocks, then joined block by block, each let go once copied:
  // the peak is the data and one block, not the twice (or thrice) of a
  // vector that grows as it is read.
  constexpr std::size_t kBlock = std::size_t(1) << 20;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::size_t total = 0;
  bool ok = true;
  for (;;) {
    if (blocks.empty() || blocks.back().size() == kBlock) {
      blocks.emplace_back();
      blocks.back().reserve(kBlock);
    }
    std::vector<std::uint8_t> &b = blocks.back();
    const std::size_t have = b.size();
    b.resize(kBlock);
    const ssize_t n = ::read(fd, b.data() + have, kBlock - have);
    b.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > maxBytes) {
      if (error) *error = "more than " + std::to_string(maxBytes) + " bytes";
      ok = false;
      break;
    }
  }
  bytes->clear();
  if (!ok) return false;
  bytes->reserve(total);
  for (std::vector<std::uint8_t> &b : blocks) {
    bytes->insert(bytes->end(), b.begin(), b.end());
    std::vector<std::uint8_t>().swap(b);
  }
  return true;
}

bool readFile(const std::string &path, std::vector<std::uint8_t> *bytes,
              std::string *error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error) *error = "is a directory";
    ::close(fd);
    return false;
  }
  const bool ok = readAll(fd, bytes, error);
  ::close(fd);
  return ok;
}

} // namespace tgahost
