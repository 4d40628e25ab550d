#include "batch.h"

#include "convert.h"
#include "output.h"
#include "png_writer.h"
#include "source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tgaread {

namespace {

using Clock = std::chrono::steady_clock;

// Messages about the files of a batch: plain lines on standard error, or,
// while a progress bar is shown, lines printed above it.
class BatchReporter : public Reporter {
public:
  explicit BatchReporter(bool progress) : progress_(progress) {}

  void say(const std::string &file, const std::string &what) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "tgaread: %s: %s\n", file.c_str(), what.c_str());
    if (progress_) drawLocked();
  }

  void setTotals(int total) { total_ = total; }
  void finished(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (!ok) ++failed_;
    if (progress_) drawLocked();
  }
  void draw() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) drawLocked();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  int failed() const { return failed_; }
  double elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

private:
  static std::string clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
  }

  // "[=====>      ] 12/40 done, 1 failed, 0:03 elapsed, about 0:07 left";
  // not drawn when there is no memory to draw it with.
  void drawLocked() {
    try {
      drawBar();
    } catch (const std::bad_alloc &) {
    }
  }
  void drawBar() {
    const double t = elapsed();
    std::string tail =
        " " + std::to_string(done_) + "/" + std::to_string(total_) + " done, " +
        std::to_string(failed_) + " failed, " + clock(t) + " elapsed";
    if (done_ > 0 && done_ < total_)
      tail += ", about " + clock(t / done_ * (total_ - done_)) + " left";
    int columns = 80;
    struct winsize ws;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
      columns = ws.ws_col;
    int width = columns - 3 - static_cast<int>(tail.size());
    if (width > 40) width = 40;
    std::string bar;
    if (width >= 10) {
      const int filled = total_ ? width * done_ / total_ : width;
      bar = "[" + std::string(static_cast<std::size_t>(filled), '=') +
            (filled < width ? ">" : "") +
            std::string(static_cast<std::size_t>(
                            filled < width ? width - filled - 1 : 0),
                        ' ') +
            "]";
    }
    std::fprintf(stderr, "\r%s%s\033[K", bar.c_str(), tail.c_str());
    std::fflush(stderr);
  }

  bool progress_;
  std::mutex mutex_;
  int total_ = 0, done_ = 0, failed_ = 0;
  Clock::time_point start_ = Clock::now();
};

// Makes `dir` and any missing parents; false with the reason.
bool makeFolder(const std::string &dir, std::string *error) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = std::strerror(ENOTDIR);
    return false;
  }
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = std::strerror(errno);
      return false;
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

// The extension that marks a TGA file in a folder, in any case.
constexpr char kTgaExtension[] = ".tga";
constexpr std::size_t kTgaExtensionLength = sizeof kTgaExtension - 1;

// A name with a stem before an extension that is ".tga" in any case
// (".TGA", ".Tga"); ASCII only, whatever the locale.
bool isTgaName(const std::string &name) {
  if (name.size() <= kTgaExtensionLength) return false;
  const char *ext = name.c_str() + name.size() - kTgaExtensionLength;
  for (std::size_t i = 0; i < kTgaExtensionLength; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTgaExtension[i]) return false;
  }
  return true;
}

// `folder` + "/" + `name`, with no doubled slash and no "./" before the
// names below ".".
std::string joinPath(const std::string &folder, const std::string &name) {
  if (folder == ".") return name;
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// One file of a batch: the file read and the output written.
struct BatchItem {
  std::string input, output;
};

// What the arguments of a batch name: every file to convert, in order, and
// how many folders could not be read.
struct BatchPlan {
  std::vector<BatchItem> items;
  int foldersNotRead = 0;
};

// Adds every TGA file below the folder `root` (a named argument, followed
// if it is a link) to `plan`, each to `outRoot` + its path below `root`
// with the format's extension. A folder's files come in name order, then
// its folders, each in name order. Names that begin with '.' are passed
// over. Links to files are taken (as the files they lead to); links to
// folders are not walked, so the walk stays inside the tree and cannot
// loop, and a folder met again in one walk (a bind mount of its parent)
// is not walked twice. A folder that cannot be read is reported and the
// rest goes on.
void walkTree(const std::string &root, const std::string &outRoot,
              const OutputFormat &format, BatchPlan &plan) {
  std::set<std::pair<dev_t, ino_t>> seen;
  struct Folder {
    std::string path, output;
  };
  std::vector<Folder> pending{{root, outRoot}};
  bool top = true;
  while (!pending.empty()) {
    const Folder folder = std::move(pending.back());
    pending.pop_back();
    // A folder below the root is opened without following a link: one put
    // in its place since it was listed is refused, not walked.
    const int fd =
        ::open(folder.path.c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    top = false;
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 &&
        !seen.emplace(st.st_dev, st.st_ino).second) {
      ::close(fd);
      std::fprintf(stderr,
                   "tgaread: %s: not walked again: a folder already "
                   "walked\n",
                   folder.path.c_str());
      continue;
    }
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "tgaread: %s: cannot read the folder: %s\n",
                   folder.path.c_str(), std::strerror(err));
      ++plan.foldersNotRead;
      continue;
    }
    std::vector<std::string> files, folders;
    errno = 0;
    for (struct dirent *e; (e = ::readdir(d)) != nullptr; errno = 0) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.') continue; // hidden, "." and ".."
      struct stat es;
      const bool known =
          ::fstatat(::dirfd(d), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0;
      if (known && S_ISDIR(es.st_mode)) {
        folders.push_back(name);
        continue;
      }
      if (known && S_ISLNK(es.st_mode) &&
          ::fstatat(::dirfd(d), name.c_str(), &es, 0) == 0 &&
          S_ISDIR(es.st_mode)) {
        std::fprintf(stderr, "tgaread: %s: not followed: a link to a folder\n",
                     joinPath(folder.path, name).c_str());
        continue;
      }
      // A link that leads nowhere is taken, to be reported as unreadable;
      // a FIFO or device is not, as reading it could wait for ever.
      if (isTgaName(name) &&
          (!known || S_ISREG(es.st_mode) || S_ISLNK(es.st_mode)))
        files.push_back(name);
    }
    const int readError = errno;
    ::closedir(d);
    if (readError) {
      std::fprintf(stderr, "tgaread: %s: cannot read the folder: %s\n",
                   folder.path.c_str(), std::strerror(readError));
      ++plan.foldersNotRead;
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const std::string &name : files)
      plan.items.push_back(
          {joinPath(folder.path, name),
           joinPath(folder.output,
                    name.substr(0, name.size() - kTgaExtensionLength) +
                        format.extensions[0])});
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      pending.push_back(
          {joinPath(folder.path, *it), joinPath(folder.output, *it)});
  }
}

// The files the arguments name: a folder (not "-") stands for the TGA
// files below it, mirrored below `dir`; anything else is one file, to
// DIR/NAME.EXT.
BatchPlan planBatch(const std::string &dir,
                    const std::vector<std::string> &args,
                    const OutputFormat &format) {
  BatchPlan plan;
  for (const std::string &arg : args) {
    struct stat st;
    if (arg != "-" && ::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string root = arg;
      while (root.size() > 1 && root.back() == '/')
        root.pop_back();
      const std::size_t before = plan.items.size();
      walkTree(root, dir.empty() ? "." : dir, format, plan);
      if (plan.items.size() == before)
        std::fprintf(stderr, "tgaread: %s: no %s files below it\n", arg.c_str(),
                     kTgaExtension);
    } else {
      plan.items.push_back({arg, batchOutputName(dir, arg, format)});
    }
  }
  return plan;
}

// The folder an output goes into.
std::string parentOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string batchOutputName(const std::string &dir, const std::string &file,
                            const OutputFormat &format) {
  std::string name = file;
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "-") name = "stdin";
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string base = dir;
  if (base.empty()) base = ".";
  if (base.back() != '/') base += '/';
  return base + name + format.extensions[0];
}

int convertBatch(const tgahost::Plugin &plugin, const std::string &dir,
                 int jobs, const std::vector<std::string> &args,
                 const OutputFormat &format, const ConvertSettings &settings) {
  std::string error;
  if (!makeFolder(dir, &error)) {
    std::fprintf(stderr, "tgaread: %s: cannot make the output folder: %s\n",
                 dir.c_str(), error.c_str());
    return 1;
  }
  const BatchPlan plan = planBatch(dir, args, format);
  const std::vector<BatchItem> &items = plan.items;
  const int total = static_cast<int>(items.size());
  BatchReporter report(::isatty(STDERR_FILENO) == 1);
  report.setTotals(total);

  // Two inputs that would write the same output (files of one name from
  // two places, "a.tga" and "a.TGA" in one folder): the first is
  // converted, each later one refused, naming the first, and the rest goes
  // on; numbering them would make the outputs' names depend on the order.
  std::vector<std::string> clash(items.size());
  std::map<std::string, std::string> owner;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto it = owner.emplace(items[i].output, items[i].input);
    if (!it.second) clash[i] = it.first->second;
  }

  std::atomic<std::size_t> next{0};
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  int running = 0;
  // Fewer files than jobs: each file's slices share the threads left.
  const int wanted = jobs < total ? jobs : total;
  ConvertSettings fileSettings = settings;
  fileSettings.png.threads = wanted > 0 ? std::max(1, jobs / wanted) : 1;
  // Each worker's stack is held in the budget with the picture it
  // converts.
  std::uint64_t workerStack = threadStackBytes();
  auto work = [&] {
    // The PNG encoder's buffers, kept from one file to the next.
    PngWorkspace workspace;
    for (;;) {
      const std::size_t i = next++;
      if (i >= items.size()) break;
      const BatchItem &item = items[i];
      bool ok = false;
      try {
        std::string why;
        const std::string folder = parentOf(item.output);
        if (!clash[i].empty())
          report.say(inputName(item.input), "not converted: " + item.output +
                                                " is already the output of " +
                                                inputName(clash[i]));
        else if (!makeFolder(folder, &why))
          report.say(inputName(item.input),
                     "cannot make the folder " + folder + ": " + why);
        else
          ok = convertFile(plugin, item.input, item.output, format,
                           fileSettings, workerStack, report, &workspace);
      } catch (const std::bad_alloc &) {
        // Even a message may not fit: said without taking memory, and the
        // batch goes on.
        std::fprintf(stderr, "tgaread: %s: not enough memory to convert it\n",
                     item.input == "-" ? "standard input" : item.input.c_str());
      }
      report.finished(ok);
    }
  };
  auto worker = [&] {
    work();
    std::lock_guard<std::mutex> lock(doneMutex);
    --running;
    doneSignal.notify_all();
  };
  std::vector<std::thread> threads;
  report.draw();
  for (int t = 0; t < wanted; ++t) {
    std::lock_guard<std::mutex> lock(doneMutex);
    try {
      threads.emplace_back(worker);
      ++running;
    } catch (const std::system_error &) {
      break; // the system has no more threads to give: go on with these
    }
  }
  const int started = threads.empty() ? 1 : static_cast<int>(threads.size());
  if (threads.empty()) {
    workerStack = 0; // no worker was made: this thread converts them
    work();
  }
  {
    // The bar's clock moves on while a long file is decoded.
    std::unique_lock<std::mutex> lock(doneMutex);
    while (running > 0)
      if (!doneSignal.wait_for(lock, std::chrono::milliseconds(250),
                               [&] { return running == 0; }))
        report.draw();
  }
  for (std::thread &t : threads)
    t.join();
  report.clear();

  // The summary goes with the messages, to standard error: standard output
  // carries only data.
  const int failed = report.failed();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", report.elapsed());
  std::fprintf(stderr, "tgaread: %d of %d %s converted to %s in %s s",
               total - failed, total, total == 1 ? "file" : "files",
               dir.c_str(), seconds);
  if (failed) std::fprintf(stderr, ", %d failed", failed);
  if (plan.foldersNotRead)
    std::fprintf(stderr, ", %d %s not read", plan.foldersNotRead,
                 plan.foldersNotRead == 1 ? "folder" : "folders");
  std::fprintf(stderr, " (%d %s)\n", started,
               started == 1 ? "thread" : "threads");
  return failed || plan.foldersNotRead ? 1 : 0;
}

} // namespace tgaread
