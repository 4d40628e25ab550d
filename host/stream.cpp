/*
 * Puts memory, files and standard input behind one SrcStream table. Each static slot finds its
 * Stream through the handle's self pointer and calls the virtual doOpen, doRead, doSeek, doTell or
 * doClose. Reads are also reported to an observer if one is set, and seeks are range-checked
 * before doSeek sees them. HeldBytes is a growing anonymous mapping that readAll fills; readFile
 * copies it to a vector, and StdinStream serves it as a MemoryStream.
 */
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgahost {

void ReadObservers::set(std::initializer_list<ReadObserver *> list) {
  list_.clear();
  for (ReadObserver *o : list)
    if (o) list_.push_back(o);
}

void ReadObservers::onRead(std::int64_t position, const std::uint8_t *data,
                           int asked, int got) {
  for (ReadObserver *o : list_)
    o->onRead(position, data, asked, got);
}

// A slot the options leave out is null in the table, so the caller can see that it is missing.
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

// The position is taken before doRead moves it, so the observer learns where the bytes began. A
// negative count reads as 0, and any failure becomes -1.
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

// An unknown origin leaves the target at -1, which seekTo refuses.
int Stream::seekSlot(SrcStream *s, int offset, int origin) {
  Stream *st = self(s);
  std::int64_t target = -1;
  if (origin == SRC_SEEK_SET)
    target = offset;
  else if (origin == SRC_SEEK_CUR)
    target = st->doTell() + offset;
  return st->seekTo(target) ? 1 : 0;
}

// The end itself is a valid target: with 100 bytes, 100 is accepted and 101 refused. A size of -1,
// as a closed FileStream reports, refuses every position.
bool Stream::seekTo(std::int64_t position) {
  if (position < 0 || position > doSize()) return false;
  return doSeek(position) != 0;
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

MemoryStream::MemoryStream(HeldBytes bytes, const StreamOptions &options)
    : Stream(options), held_(std::move(bytes)), data_(held_.data()),
      size_(held_.size()) {}

// Keeps only the pointer, so the bytes must outlive the stream.
MemoryStream::MemoryStream(const std::uint8_t *data, std::size_t size,
                           const StreamOptions &options)
    : Stream(options), data_(data), size_(size) {}

// With 10 bytes and the position at 8, a read of 4 copies 2; the next one returns 0.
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

// Without an open slot nobody would open the file later, so it happens here; a failure shows in
// error_ and in reads that return -1.
FileStream::FileStream(std::string path, const StreamOptions &options)
    : Stream(options), path_(std::move(path)) {
  if (!options.withOpen) openFile();
}

// Takes over the descriptor, which the destructor closes. Its offset is unknown, and fdPos_ = -1
// makes the first read from it seek.
FileStream::FileStream(int fd, const StreamOptions &options)
    : Stream(options), fd_(fd), fdPos_(-1) {}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

// An open file is left alone, position included. Directories are refused here because open accepts
// them read-only.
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
  pos_ = fdPos_ = 0;
  atEnd_ = false;
  return true;
}

int FileStream::doOpen() {
  return openFile() ? 1 : 0;
}

int FileStream::fail(int err) {
  readFailed_ = true;
  error_ = std::strerror(err);
  fdPos_ = -1; // where a failed read left it is not known
  atEnd_ = true;
  return -1;
}

// Keeps the first bytes in memory so that later reads of them need no system call. The old head is
// dropped first, or doRead would serve it again. A short result means the whole file is held:
// asking 4096 of a 1000-byte file sets headIsFile_, while a file of exactly 4096 bytes does not.
// The caller's position is put back at the end.
bool FileStream::holdHead(std::size_t bytes) {
  std::vector<std::uint8_t> head(bytes);
  head_.clear();
  headIsFile_ = false;
  const std::int64_t at = pos_;
  pos_ = 0;
  atEnd_ = false;
  const int got = doRead(head.data(), static_cast<int>(bytes));
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  head_ = std::move(head);
  headIsFile_ = got >= 0 && static_cast<std::size_t>(got) < bytes;
  pos_ = at;
  atEnd_ = false;
  return got >= 0;
}

// Serves what it can from the head, then the rest from the descriptor. With 18 bytes held, a read
// of 20 at position 10 takes 8 from the head and 12 from file offset 18.
int FileStream::doRead(void *dst, int count) {
  if (fd_ < 0) return -1;
  if (atEnd_) return 0;
  std::uint8_t *out = static_cast<std::uint8_t *>(dst);
  int done = 0;
  const std::int64_t held = static_cast<std::int64_t>(head_.size());
  if (pos_ < held) {
    const std::int64_t left = held - pos_;
    done = left < count ? static_cast<int>(left) : count;
    std::memcpy(out, head_.data() + pos_, static_cast<std::size_t>(done));
    pos_ += done;
  }
  if (done < count && !headIsFile_) {
    // Seeks only when the descriptor is elsewhere, for instance after the head served some bytes.
    if (fdPos_ != pos_) {
      if (::lseek(fd_, static_cast<off_t>(pos_), SEEK_SET) < 0)
        return fail(errno);
      fdPos_ = pos_;
    }
    // One read may bring less than asked, as from a pipe, so only 0 counts as the end.
    while (done < count) {
      const ssize_t n =
          ::read(fd_, out + done, static_cast<std::size_t>(count - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) break;
      done += static_cast<int>(n);
      pos_ += n;
      fdPos_ += n;
    }
  }
  // The end sticks until a seek, even if the file grows meanwhile.
  if (done < count) atEnd_ = true;
  return done;
}

// Only notes the position; doRead does the lseek when it needs one.
int FileStream::doSeek(std::int64_t position) {
  if (fd_ < 0) return 0;
  pos_ = position;
  atEnd_ = false;
  return 1;
}

std::int64_t FileStream::doTell() {
  return fd_ < 0 ? -1 : pos_;
}

std::int64_t FileStream::doSize() {
  if (fd_ < 0) return -1;
  if (headIsFile_) return static_cast<std::int64_t>(head_.size());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

// The head goes too, or a reopened stream would serve bytes of the earlier opening. Setting fd_ to
// -1 keeps the destructor from closing it twice.
void FileStream::doClose() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  head_.clear();
  headIsFile_ = false;
}

StdinStream::Input::Input() {
  if (!readAll(STDIN_FILENO, &bytes, &error) && error.empty())
    error = "cannot read standard input";
}

StdinStream::StdinStream(Input input, const StreamOptions &options)
    : MemoryStream(std::move(input.bytes), options),
      error_(std::move(input.error)) {}

// Emptying the source leaves one owner, so the mapping is unmapped once.
HeldBytes::HeldBytes(HeldBytes &&other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

HeldBytes &HeldBytes::operator=(HeldBytes &&other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

HeldBytes::~HeldBytes() {
  release();
}

// Unmaps by capacity_, the mapped length, not by the bytes in use.
void HeldBytes::release() {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// Adds one kBlock. mremap may move the mapping, so earlier pointers into it go stale; if it fails,
// the old block and its size stay valid.
bool HeldBytes::grow() {
  if (capacity_ > std::numeric_limits<std::size_t>::max() - kBlock) {
    errno = ENOMEM;
    return false;
  }
  const std::size_t more = capacity_ + kBlock;
  void *p = data_ ? ::mremap(data_, capacity_, more, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, more, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<std::uint8_t *>(p);
  capacity_ = more;
  return true;
}

// Reads to the end of fd without asking for its size. *bytes stays empty unless everything
// succeeds.
bool readAll(int fd, HeldBytes *bytes, std::string *error,
             std::size_t maxBytes) {
  HeldBytes held;
  // Room for one byte past the limit tells a file of exactly maxBytes
  // from a longer one.
  const std::size_t room = maxBytes == std::numeric_limits<std::size_t>::max()
                               ? maxBytes
                               : maxBytes + 1;
  *bytes = HeldBytes();
  for (;;) {
    if (held.size_ == held.capacity_ && !held.grow()) {
      if (error)
        *error = errno == ENOMEM ? "not enough memory" : std::strerror(errno);
      return false;
    }
    // Never 0, which read would answer like an end of file: with a limit of 100 and 100 bytes
    // held, one more is asked for.
    const std::size_t want =
        std::min(held.capacity_ - held.size_, room - held.size_);
    const ssize_t n = ::read(fd, held.data_ + held.size_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    held.size_ += static_cast<std::size_t>(n);
    if (held.size_ > maxBytes) {
      if (error) *error = "more than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
  }
  *bytes = std::move(held);
  return true;
}

// The mapping is copied once its final size is known. On failure *bytes is left empty.
bool readFile(const std::string &path, std::vector<std::uint8_t> *bytes,
              std::string *error) {
  bytes->clear();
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
  HeldBytes held;
  const bool ok = readAll(fd, &held, error);
  ::close(fd);
  if (ok) bytes->assign(held.data(), held.data() + held.size());
  return ok;
}

} // namespace tgahost
