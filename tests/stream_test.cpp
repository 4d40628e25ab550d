// The SDK's file stream and readAll: a file stream keeps the end it met
// until the next seek and serves a held head from memory whatever the file
// does meanwhile; readAll takes exactly its limit, refuses one byte more,
// and holds what it read in the data's size and at most one block more of
// address space.
#include "sanitizers.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The sanitizers' shadow memory does not fit under an address-space limit.
using tgarig::kSanitized;

// A scratch file, removed with the object.
class ScratchFile {
public:
  explicit ScratchFile(const Bytes &bytes) {
    fd_ = ::mkstemp(name_);
    EXPECT_GE(fd_, 0);
    append(bytes);
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(name_);
  }
  const char *name() const { return name_; }
  void append(const Bytes &bytes) {
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void overwrite(const Bytes &bytes) {
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  }

private:
  off_t size() const { return ::lseek(fd_, 0, SEEK_END); }
  char name_[32] = "/tmp/stream_test.XXXXXX";
  int fd_ = -1;
};

Bytes filled(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

Bytes readSome(SrcStream *s, int count) {
  Bytes out(static_cast<std::size_t>(count));
  const int n = s->read(s, out.data(), count);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(FileStream, AShortReadIsTheEndUntilTheNextSeek) {
  ScratchFile file(filled(10, 'a'));
  tgahost::FileStream stream(file.name());
  SrcStream *s = stream.table();
  ASSERT_EQ(s->open(s), 1);
  EXPECT_EQ(readSome(s, 20), filled(10, 'a'));
  file.append(filled(5, 'b'));
  EXPECT_EQ(readSome(s, 20), Bytes());
  EXPECT_EQ(s->tell(s), 10);
  ASSERT_EQ(s->seek(s, 10, SRC_SEEK_SET), 1);
  EXPECT_EQ(readSome(s, 20), filled(5, 'b'));
  s->close(s);
}

// A file past 2 GiB (here, of holes) opens and shows its size on either
// ABI: the SDK reads files with 64-bit offsets.
TEST(FileStream, AFileBeyondTwoGibibytesOpens) {
  constexpr std::int64_t kSize = (std::int64_t(3) << 30) + 18;
  ScratchFile file(filled(18, 'h'));
  const int fd = ::open(file.name(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  tgahost::FileStream stream(file.name());
  SrcStream *s = stream.table();
  ASSERT_EQ(s->open(s), 1) << stream.error();
  EXPECT_EQ(stream.size(), kSize);
  EXPECT_EQ(readSome(s, 18), filled(18, 'h'));
  s->close(s);
}

// The head is read once: rewriting the file does not change it, and a
// file that ended inside it ends there, though it grows.
TEST(FileStream, AHeldHeadIsWhatTheReadsServe) {
  ScratchFile file(filled(30, 'a'));
  tgahost::FileStream stream(file.name(), {false, true});
  ASSERT_TRUE(stream.holdHead(20));
  EXPECT_EQ(stream.head(), filled(20, 'a'));
  file.overwrite(filled(30, 'b'));
  SrcStream *s = stream.table();
  Bytes want = filled(20, 'a');
  want.insert(want.end(), 10, 'b');
  EXPECT_EQ(readSome(s, 40), want);
  EXPECT_EQ(stream.size(), 30);

  ScratchFile shorter(filled(10, 'a'));
  tgahost::FileStream whole(shorter.name(), {false, true});
  ASSERT_TRUE(whole.holdHead(20));
  shorter.append(filled(30, 'b'));
  EXPECT_EQ(whole.size(), 10);
  SrcStream *w = whole.table();
  EXPECT_EQ(readSome(w, 40), filled(10, 'a'));
  EXPECT_EQ(w->seek(w, 15, SRC_SEEK_SET), 0);
  ASSERT_EQ(w->seek(w, 5, SRC_SEEK_SET), 1);
  EXPECT_EQ(readSome(w, 40), filled(5, 'a'));
}

// A descriptor the stream takes over; a read of it that fails (here, of a
// folder) is recorded, and the data ends there.
TEST(FileStream, AFailedReadIsRecordedAndEndsTheData) {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  tgahost::FileStream stream(fd, {false, true});
  EXPECT_FALSE(stream.holdHead(20));
  EXPECT_TRUE(stream.readFailed());
  EXPECT_FALSE(stream.error().empty());
  SrcStream *s = stream.table();
  EXPECT_EQ(readSome(s, 20), Bytes());
}

// Writes `bytes` into a pipe from a thread and reads it with readAll.
struct PipeRead {
  bool ok = false;
  tgahost::HeldBytes held;
  std::string error;
};

PipeRead readPipe(const Bytes &bytes, std::size_t maxBytes) {
  int fds[2];
  PipeRead r;
  if (::pipe(fds) != 0) return r;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break; // the reader gave up
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  r.ok = tgahost::readAll(fds[0], &r.held, &r.error, maxBytes);
  ::close(fds[0]);
  writer.join();
  return r;
}

TEST(ReadAll, TakesExactlyItsLimitAndRefusesOneByteMore) {
  constexpr std::size_t kBlock = tgahost::HeldBytes::kBlock;
  for (std::size_t n : {std::size_t(0), std::size_t(1000), kBlock, kBlock + 1,
                        3 * kBlock + 7}) {
    SCOPED_TRACE(n);
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    PipeRead at = readPipe(bytes, n);
    ASSERT_TRUE(at.ok) << at.error;
    ASSERT_EQ(at.held.size(), n);
    EXPECT_TRUE(n == 0 || Bytes(at.held.data(), at.held.data() + n) == bytes);
    EXPECT_LE(at.held.capacity(), n + kBlock);
    if (n == 0) continue;
    const PipeRead over = readPipe(bytes, n - 1);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "more than " + std::to_string(n - 1) + " bytes");
    EXPECT_EQ(over.held.size(), 0u);
  }
}

// Current address space of this process, in bytes (VmSize).
std::size_t addressSpace() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
  std::fclose(f);
  return std::size_t(kib) * 1024;
}

// Under an address-space limit of what the process has, the data and half
// of it again, readAll reads the data: a second copy would not fit.
TEST(ReadAll, HoldsTheDataInItsOwnSizeOfAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  constexpr std::size_t kData = std::size_t(64) << 20;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fds[2];
    if (::pipe(fds) != 0) _exit(10);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(fds[0]);
      static const std::uint8_t chunk[65536] = {};
      for (std::size_t done = 0; done < kData; done += sizeof chunk)
        if (::write(fds[1], chunk, sizeof chunk) != sizeof chunk) _exit(1);
      _exit(0);
    }
    ::close(fds[1]);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = addressSpace() + kData + kData / 2;
    if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
    tgahost::HeldBytes held;
    std::string error;
    const bool ok = tgahost::readAll(fds[0], &held, &error);
    if (!ok) std::fprintf(stderr, "readAll: %s\n", error.c_str());
    _exit(ok && held.size() == kData ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
