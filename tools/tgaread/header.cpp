#include "header.h"

#include "pixel_tally.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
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

// Whether `s` is valid UTF-8: iconv from UTF-8 refuses a malformed,
// overlong or surrogate sequence.
bool isUtf8(const std::string &s) {
  if (s.empty()) return true;
  iconv_t cd = ::iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string copy = s;
  std::string out(4 * s.size() + 8, '\0');
  char *in = &copy[0];
  char *to = &out[0];
  std::size_t inLeft = copy.size(), outLeft = out.size();
  const std::size_t r = ::iconv(cd, &in, &inLeft, &to, &outLeft);
  ::iconv_close(cd);
  return r != static_cast<std::size_t>(-1) && inLeft == 0;
}

} // namespace

bool readFacts(const std::string &path, FileFacts *facts, std::string *error) {
  *facts = FileFacts();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

FileFacts factsOf(const std::uint8_t *bytes, std::size_t size) {
  FileFacts facts;
  facts.size = size;
  if (size < static_cast<std::size_t>(kHeaderBytes)) return facts;
  facts.hasHeader = true;
  facts.header = tgahost::parseHeader(bytes);
  const std::size_t n = std::min(
      static_cast<std::size_t>(facts.header.idLength), size - kHeaderBytes);
  facts.header.id.assign(bytes + kHeaderBytes, bytes + kHeaderBytes + n);
  return facts;
}

IdField idField(const TgaHeader &header) {
  std::size_t end = header.id.size();
  while (end > 0 && header.id[end - 1] == 0)
    --end;
  IdField f;
  f.value.assign(header.id.begin(), header.id.begin() + static_cast<long>(end));
  if (isUtf8(f.value)) return f;
  static const char kHex[] = "0123456789ABCDEF";
  f.text = false;
  f.value.clear();
  for (std::uint8_t b : header.id) {
    f.value += kHex[b >> 4];
    f.value += kHex[b & 0x0F];
  }
  return f;
}

std::string escapeControls(const std::string &utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    char buf[8];
    switch (c) {
    case '\n':
      out += "\\n";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls: C2 80 to C2 9F.
      std::snprintf(buf, sizeof buf, "\\u%04X",
                    static_cast<unsigned char>(utf8[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string rejectionReason(const FileFacts &facts) {
  const long long size = static_cast<long long>(facts.size);
  if (!facts.hasHeader) return tgahost::explainHeader(TgaHeader(), size).reason;
  return tgahost::explainHeader(facts.header, size).reason;
}

std::uint64_t foretoldMissingBytes(const FileFacts &facts) {
  const TgaHeader &h = facts.header;
  if (!facts.hasHeader || h.runLength()) return 0;
  const std::uint64_t need = std::uint64_t(tgahost::pixelDataOffset(h)) +
                             std::uint64_t(h.width) * std::uint64_t(h.height) *
                                 std::uint64_t(filePixelBytes(h.pixelDepth));
  return need > facts.size ? need - facts.size : 0;
}

} // namespace tgaread
