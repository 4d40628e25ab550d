#include "outfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tgaread {

namespace {

// The signals that end the program; their waiting thread cleans up first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Symbolic links followed from an output name before giving up, as the
// system's own limit for a path (ELOOP).
constexpr int kMaxLinkHops = 40;

// A new output's mode before the umask, as the shell makes a file.
constexpr mode_t kNewFileMode = 0666;

// This process's open descriptors as links: an unnamed file is linked into
// place through its own, and an output name that leads here is written
// through the descriptor.
constexpr const char kOwnDescriptors[] = "/proc/self/fd";

// Hidden files on record. A name is put on record and made under the
// lock; the signal thread takes it, removes them all and never gives it
// back.
std::mutex gTempsMutex;
std::set<std::string> gTemps;
std::atomic<unsigned long> gTempCount{0};

sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals)
    sigaddset(&set, sig);
  return set;
}

// Ends the program by `sig` with its default action; the exit status the
// shell shows is 128 + sig either way.
[[noreturn]] void dieBy(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void waitForEndingSignals() {
  const sigset_t set = endingSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  gTempsMutex.lock(); // kept: no worker names or renames a file after this
  for (const std::string &name : gTemps)
    ::unlink(name.c_str());
  std::fflush(stderr);
  dieBy(sig);
}

// The longest file name the file system of `dir` (empty: the current
// folder) takes.
std::size_t nameMax(const std::string &dir) {
  const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

// A hidden name in `dir` for the output `base`: ".BASE.tmp-PID-N", with
// BASE cut short (between UTF-8 characters) when the whole would not fit
// the longest file name the folder takes.
std::string hiddenName(const std::string &dir, const std::string &base) {
  const std::string tail =
      ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(gTempCount++);
  const std::size_t limit = nameMax(dir);
  std::size_t keep = base.size();
  if (1 + keep + tail.size() > limit) {
    keep = limit > 1 + tail.size() ? limit - 1 - tail.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
      --keep; // a UTF-8 continuation byte: the character starts earlier
  }
  return dir + "." + base.substr(0, keep) + tail;
}

// Unnamed files are linked into place through /proc (linkat's
// AT_EMPTY_PATH would do without it, but needs CAP_DAC_READ_SEARCH).
bool canLinkUnnamed() {
  static const bool can = ::access(kOwnDescriptors, X_OK) == 0;
  return can;
}

// The file an output is written to until it is put in place: unnamed
// where the file system has unnamed files, else under a hidden name on
// record from before it exists until it has been renamed into place or
// removed.
class PendingFile {
public:
  PendingFile() = default;
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  ~PendingFile() {
    if (!name_.empty()) {
      std::lock_guard<std::mutex> lock(gTempsMutex);
      ::unlink(name_.c_str());
      gTemps.erase(name_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Makes it in `dir` (empty or ending in '/') for the output `base`.
  bool create(const std::string &dir, const std::string &base,
              std::string *error) {
    dir_ = dir;
    base_ = base;
    if (canLinkUnnamed()) {
      fd_ = ::open(dir.empty() ? "." : dir.c_str(),
                   O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
      // Else the file system has no unnamed files (EOPNOTSUPP; EISDIR
      // from a kernel older than them); a reason that holds for any file
      // is met again below.
      if (fd_ >= 0) return true;
    }
    std::lock_guard<std::mutex> lock(gTempsMutex);
    for (;;) {
      name_ = hiddenName(dir, base);
      gTemps.insert(name_);
      fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   kNewFileMode);
      if (fd_ >= 0) return true;
      const int err = errno;
      gTemps.erase(name_);
      name_.clear();
      if (err != EEXIST) { // one left by an earlier run of this pid: next
        *error = std::strerror(err);
        return false;
      }
    }
  }
  int fd() const { return fd_; }

  // Puts it at `path`, replacing the file there; false with the reason.
  bool commit(const std::string &path, std::string *error) {
    std::lock_guard<std::mutex> lock(gTempsMutex);
    if (name_.empty()) {
      // Unnamed: linked at `path` when nothing is there; else linked under
      // a hidden name and renamed over it, as a name cannot be linked over.
      if (linkAt(path)) return true;
      int err = errno;
      while (err == EEXIST) {
        name_ = hiddenName(dir_, base_);
        gTemps.insert(name_);
        if (linkAt(name_)) break;
        err = errno;
        gTemps.erase(name_);
        name_.clear();
      }
      if (name_.empty()) {
        *error = std::strerror(err);
        return false;
      }
    }
    if (std::rename(name_.c_str(), path.c_str()) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    gTemps.erase(name_);
    name_.clear();
    return true;
  }

private:
  bool linkAt(const std::string &path) const {
    const std::string self =
        std::string(kOwnDescriptors) + "/" + std::to_string(fd_);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(),
                    AT_SYMLINK_FOLLOW) == 0;
  }

  std::string dir_, base_;
  std::string name_; // the hidden name, while it has one
  int fd_ = -1;
};

// Where an output name leads once its symbolic links are followed.
struct Destination {
  std::string path; // the last link's target, which need not exist
  // A link in /proc was met (to a descriptor's open file, which is
  // written in place), and when it is one of this process's descriptors,
  // that descriptor; else -1.
  bool procLink = false;
  int descriptor = -1;
};

// "dir/" of "dir/name", "" of "name".
std::string folderOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The descriptor a link in /proc names, when it lies among this process's
// own (/proc/self/fd/N, /dev/fd/N); else -1.
int ownDescriptor(const std::string &link) {
  const std::string folder = folderOf(link);
  const std::string name = link.substr(folder.size());
  struct stat at, own;
  if (name.empty() || name.size() > 9 ||
      name.find_first_not_of("0123456789") != std::string::npos ||
      ::stat(folder.c_str(), &at) != 0 || ::stat(kOwnDescriptors, &own) != 0 ||
      at.st_dev != own.st_dev || at.st_ino != own.st_ino)
    return -1;
  return std::stoi(name);
}

// Follows the symbolic links of `path`; false with the reason.
bool follow(std::string path, Destination *to, std::string *error) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      to->path = path;
      return true;
    }
    // The links of /proc name open files, not paths: "pipe:[1234]", or a
    // file whose shell holds it open at its own offset.
    struct statfs fs;
    const std::string folder = folderOf(path);
    if (::statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 &&
        fs.f_type == PROC_SUPER_MAGIC) {
      to->path = path;
      to->procLink = true;
      to->descriptor = ownDescriptor(path);
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    const std::string link(buf, static_cast<std::size_t>(n));
    path = link[0] == '/' ? link : folder + link;
  }
  *error = std::strerror(ELOOP);
  return false;
}

// A copy of descriptor `fd` (closed on exec, as every descriptor of
// tgaread is), or -1.
int copyOf(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Fills the stream on descriptor `fd`, which it closes; false with the
// reason.
bool writeStream(int fd,
                 const std::function<bool(std::FILE *, std::string *)> &write,
                 std::string *error) {
  std::FILE *out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!out) {
    *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool ok = write(out, error);
  if (std::fclose(out) != 0 && ok) {
    *error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

} // namespace

void prepareOutput() {
  const sigset_t set = endingSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(waitForEndingSignals).detach();
  } catch (const std::system_error &) {
    // No thread to wait for them: they keep their default action (a
    // hidden file may then be left behind).
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  // A closed pipe and a file size limit make the write fail instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void endIfPipeClosed(int error) {
  if (error == EPIPE) dieBy(SIGPIPE);
}

bool leadsToStandardOutput(const std::string &path) {
  Destination to;
  std::string error;
  return follow(path, &to, &error) && to.descriptor == STDOUT_FILENO;
}

bool writeOutputFile(
    const std::string &path,
    const std::function<bool(std::FILE *, std::string *)> &write,
    std::string *error) {
  Destination to;
  if (!follow(path, &to, error)) return false;
  // Through the descriptor itself (a copy of it), at its offset, as a
  // shell's `>>` left it.
  if (to.descriptor >= 0)
    return writeStream(copyOf(to.descriptor), write, error);
  struct stat st;
  const bool exists = ::stat(to.path.c_str(), &st) == 0;
  // Written in place: what is not a regular file, or is one only a link of
  // /proc leads to.
  if (to.procLink || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
    return writeStream(::open(to.path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              kNewFileMode),
                       write, error);
  const std::string dir = folderOf(to.path);
  PendingFile file;
  if (!file.create(dir, to.path.substr(dir.size()), error)) return false;
  if (exists && S_ISREG(st.st_mode)) ::fchmod(file.fd(), st.st_mode & 07777);
  // The stream writes through a copy of the descriptor, so that an unnamed
  // file stays open to be linked once the stream is closed.
  return writeStream(copyOf(file.fd()), write, error) &&
         file.commit(to.path, error);
}

} // namespace tgaread
