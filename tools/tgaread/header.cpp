#include "header.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgaread {

namespace {

int le16(const std::uint8_t *p) {
  return p[0] | p[1] << 8;
}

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

std::string typePhrase(int imageType) {
  return "image type " + describeImageType(imageType);
}

std::string depthPhrase(int depth) {
  return "pixel depth " + std::to_string(depth);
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
    t.idLength = h[0];
    t.colormapType = h[1];
    t.imageType = h[2];
    t.colormapFirst = le16(h + 3);
    t.colormapLength = le16(h + 5);
    t.colormapEntrySize = h[7];
    t.xOrigin = le16(h + 8);
    t.yOrigin = le16(h + 10);
    t.width = le16(h + 12);
    t.height = le16(h + 14);
    t.pixelDepth = h[16];
    t.descriptor = h[17];
    t.id.resize(static_cast<std::size_t>(t.idLength));
    const long got = readFully(fd, t.id.data(), t.idLength);
    t.id.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return true;
}

const char *imageKind(int imageType) {
  switch (imageType > 8 ? imageType - 8 : imageType) {
  case 0:
    return imageType == 0 ? "no image data" : "unknown";
  case 1:
    return "colour-mapped";
  case 2:
    return "true-colour";
  case 3:
    return "grayscale";
  default:
    return "unknown";
  }
}

std::string describeImageType(int imageType) {
  const int base = imageType > 8 ? imageType - 8 : imageType;
  std::string s = std::to_string(imageType) + " (" + imageKind(imageType);
  if (base >= 1 && base <= 3)
    s += imageType > 8 ? ", run-length" : ", uncompressed";
  return s + ")";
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

int filePixelBytes(int pixelDepth) {
  switch (pixelDepth) {
  case 8:
    return 1;
  case 15:
  case 16:
    return 2;
  case 24:
    return 3;
  case 32:
    return 4;
  default:
    return 0;
  }
}

// The checks come in the order the plug-in makes them, so the first one
// that fails is the one that stopped it.
std::string rejectionReason(const FileFacts &facts) {
  if (!facts.hasHeader)
    return "the file holds " + std::to_string(facts.size) +
           " bytes, fewer than the 18-byte TGA header";
  const TgaHeader &h = facts.header;
  const std::uint64_t afterId = kHeaderBytes + std::uint64_t(h.idLength);
  if (afterId > facts.size)
    return "ID length " + std::to_string(h.idLength) +
           ": the ID field runs past the end of the file";
  if (h.colormapType > 1)
    return "colormap type " + std::to_string(h.colormapType) +
           ": only colormap types 0 and 1 are read";
  if (h.colormapLength != 0 && h.colormapEntrySize != 24)
    return "colormap entry size " + std::to_string(h.colormapEntrySize) +
           ": only 24-bit colormap entries are read";
  const int bytes = filePixelBytes(h.pixelDepth);
  if (bytes == 0)
    return depthPhrase(h.pixelDepth) +
           ": only depths 8, 15, 16, 24 and 32 are read";
  switch (h.baseType()) {
  case 1:
    if (bytes != 1)
      return typePhrase(h.imageType) + " at " + depthPhrase(h.pixelDepth) +
             ": colour-mapped pixels must be 8-bit";
    if (h.colormapLength == 0)
      return typePhrase(h.imageType) +
             " with colormap length 0: a colour-mapped image needs a colormap";
    break;
  case 2:
    if (bytes == 1)
      return typePhrase(h.imageType) + " at " + depthPhrase(h.pixelDepth) +
             ": true-colour pixels are 15, 16, 24 or 32 bits";
    break;
  case 3:
    if (bytes != 1)
      return typePhrase(h.imageType) + " at " + depthPhrase(h.pixelDepth) +
             ": grayscale pixels must be 8-bit";
    break;
  default:
    return typePhrase(h.imageType) +
           ": only types 1, 2, 3 and their run-length forms 9, 10, 11 are "
           "read";
  }
  const std::uint64_t mapBytes = 3 * std::uint64_t(h.colormapLength);
  if (h.colormapLength != 0 && afterId + mapBytes > facts.size)
    return "colormap length " + std::to_string(h.colormapLength) +
           ": the colormap (" + std::to_string(mapBytes) +
           " bytes) runs past the end of the file";
  return "";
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
