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
#include <map>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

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
                 int jobs, const std::vector<std::string> &files,
                 const OutputFormat &format, const PngSettings &png,
                 bool strict, const InputLimits &limits) {
  std::string error;
  if (!makeFolder(dir, &error)) {
    std::fprintf(stderr, "tgaread: %s: cannot make the output folder: %s\n",
                 dir.c_str(), error.c_str());
    return 1;
  }
  const int total = static_cast<int>(files.size());
  BatchReporter report(::isatty(STDERR_FILENO) == 1);
  report.setTotals(total);

  // Two inputs of the same name would write the same output: the later
  // one is refused instead.
  std::vector<std::string> outputs(files.size());
  std::vector<std::string> clash(files.size());
  std::map<std::string, std::string> owner;
  for (std::size_t i = 0; i < files.size(); ++i) {
    outputs[i] = batchOutputName(dir, files[i], format);
    auto it = owner.emplace(outputs[i], files[i]);
    if (!it.second) clash[i] = it.first->second;
  }

  std::atomic<std::size_t> next{0};
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  int running = 0;
  // Fewer files than jobs: each file's slices share the threads left.
  const int wanted = jobs < total ? jobs : total;
  PngSettings filePng = png;
  filePng.threads = wanted > 0 ? std::max(1, jobs / wanted) : 1;
  // Each worker's stack is held in the budget with the picture it
  // converts.
  std::uint64_t workerStack = threadStackBytes();
  auto work = [&] {
    for (;;) {
      const std::size_t i = next++;
      if (i >= files.size()) break;
      bool ok = false;
      try {
        if (!clash[i].empty())
          report.say(inputName(files[i]), "not converted: " + outputs[i] +
                                              " is already the output of " +
                                              inputName(clash[i]));
        else
          ok = convertFile(plugin, files[i], outputs[i], format, filePng,
                           strict, limits, workerStack, report);
      } catch (const std::bad_alloc &) {
        // Even a message may not fit: said without taking memory, and the
        // batch goes on.
        std::fprintf(stderr, "tgaread: %s: not enough memory to convert it\n",
                     files[i] == "-" ? "standard input" : files[i].c_str());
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
  std::fprintf(stderr, " (%d %s)\n", started,
               started == 1 ? "thread" : "threads");
  return failed ? 1 : 0;
}

} // namespace tgaread
