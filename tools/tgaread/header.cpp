#include "header.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgaread {

namespace {

// Reads up to `count` bytes, retrying short reads; -1 on an error.
long readFully(int fd, std::uint8_t *dst, long count) {
  long done = 0;
  while (done < count) {
    const ssize_t n =
        ::read(fd, dst + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

} // namespace

bool readFacts(const std::string &path, FileFacts *facts, std::string *error) {
  *facts = FileFacts();
  // Non-blocking, so that opening a FIFO with no writer returns at once;
  // only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
    ::close(fd);
    return false;
  }
  facts->size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t h[kHeaderBytes];
  const long n = readFully(fd, h, kHeaderBytes);
  if (n < 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (n == kHeaderBytes) {
    facts->hasHeader = true;
    TgaHeader &t = facts->header;
    t = tgahost::parseHeader(h);
    t.id.resize(static_cast<std::size_t>(t.idLength));
    const long got = readFully(fd, t.id.data(), t.idLength);
    t.id.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return true;
}

std::string idText(const TgaHeader &header, bool *printable) {
  std::size_t end = header.id.size();
  while (end > 0 && header.id[end - 1] == 0)
    --end;
  for (std::size_t i = 0; i < end; ++i)
    if (header.id[i] < 0x20 || header.id[i] > 0x7E) {
      *printable = false;
      return "";
    }
  *printable = true;
  return std::string(header.id.begin(),
                     header.id.begin() + static_cast<long>(end));
}

std::string rejectionReason(const FileFacts &facts) {
  const long long size = static_cast<long long>(facts.size);
  if (!facts.hasHeader) return tgahost::explainHeader(TgaHeader(), size).reason;
  return tgahost::explainHeader(facts.header, size).reason;
}

std::uint64_t missingPixelBytes(const FileFacts &facts) {
  const TgaHeader &h = facts.header;
  if (!facts.hasHeader || h.runLength()) return 0;
  const std::uint64_t need = kHeaderBytes + std::uint64_t(h.idLength) +
                             3 * std::uint64_t(h.colormapLength) +
                             std::uint64_t(h.width) * std::uint64_t(h.height) *
                                 std::uint64_t(filePixelBytes(h.pixelDepth));
  return need > facts.size ? need - facts.size : 0;
}

} // namespace tgaread
