#include "outfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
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

// Temporary files on record. A file is put on record and made under the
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
  gTempsMutex.lock(); // kept: no worker makes or renames a file after this
  for (const std::string &name : gTemps)
    ::unlink(name.c_str());
  std::fflush(stderr);
  dieBy(sig);
}

// A temporary file beside the output, on record from before it exists
// until it has been renamed into place or removed.
class TempFile {
public:
  // Makes it in `dir` (empty or ending in '/') for the output `base`.
  bool create(const std::string &dir, const std::string &base, mode_t mode,
              std::string *error) {
    std::lock_guard<std::mutex> lock(gTempsMutex);
    for (;;) {
      name_ = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
              std::to_string(gTempCount++);
      gTemps.insert(name_);
      fd_ =
          ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) return true;
      const int err = errno;
      gTemps.erase(name_);
      if (err != EEXIST) { // one left by an earlier run of this pid: next
        *error = std::strerror(err);
        return false;
      }
    }
  }
  int fd() const { return fd_; }
  // Renames it to `path`; false with the reason.
  bool commit(const std::string &path, std::string *error) {
    std::lock_guard<std::mutex> lock(gTempsMutex);
    if (std::rename(name_.c_str(), path.c_str()) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    gTemps.erase(name_);
    name_.clear();
    return true;
  }
  ~TempFile() {
    if (name_.empty()) return;
    std::lock_guard<std::mutex> lock(gTempsMutex);
    ::unlink(name_.c_str());
    gTemps.erase(name_);
  }

private:
  std::string name_;
  int fd_ = -1;
};

// The file that `path` names once its symbolic links are followed (the
// last one's target, which need not exist); false with the reason.
bool followLinks(std::string path, std::string *target, std::string *error) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    const std::string link(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (link[0] == '/' || slash == std::string::npos)
      path = link;
    else
      path = path.substr(0, slash + 1) + link;
  }
  *error = std::strerror(ELOOP);
  return false;
}

// Writes into an existing file that is not a regular one (a FIFO, a
// device) as it stands.
bool writeInPlace(const std::string &path,
                  const std::function<bool(std::FILE *, std::string *)> &write,
                  std::string *error) {
  std::FILE *out = std::fopen(path.c_str(), "wb");
  if (!out) {
    *error = std::strerror(errno);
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
    // temporary file may then be left behind).
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  // A closed pipe and a file size limit make the write fail instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void endIfPipeClosed(int error) {
  if (error == EPIPE) dieBy(SIGPIPE);
}

bool writeOutputFile(
    const std::string &path,
    const std::function<bool(std::FILE *, std::string *)> &write,
    std::string *error) {
  std::string target;
  if (!followLinks(path, &target, error)) return false;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return writeInPlace(target, write, error);
  const std::size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? target : target.substr(slash + 1);
  TempFile temp;
  // A new file gets 0666 less the umask, as the shell makes one.
  if (!temp.create(dir, base, 0666, error)) return false;
  if (exists && S_ISREG(st.st_mode)) ::fchmod(temp.fd(), st.st_mode & 07777);
  std::FILE *out = ::fdopen(temp.fd(), "wb");
  if (!out) {
    *error = std::strerror(errno);
    ::close(temp.fd());
    return false;
  }
  bool ok = write(out, error);
  if (std::fclose(out) != 0 && ok) {
    *error = std::strerror(errno);
    ok = false;
  }
  return ok && temp.commit(target, error);
}

} // namespace tgaread
