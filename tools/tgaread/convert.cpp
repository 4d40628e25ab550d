#include "convert.h"

#include "header.h"
#include "output.h"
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
#include <thread>
#include <unistd.h>

namespace tgaread {

namespace {

using Clock = std::chrono::steady_clock;

// Where messages about one file go: plain lines on standard error, or,
// while a progress bar is shown, lines printed above it.
class Reporter {
public:
  explicit Reporter(bool progress) : progress_(progress) {}

  void say(const std::string &file, const std::string &what) {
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

  // "[=====>      ] 12/40 done, 1 failed, 0:03 elapsed, about 0:07 left"
  void drawLocked() {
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

// Decodes `in`, writes it and reports every failure and warning; true
// when the output was written.
bool convertFile(const tgahost::Plugin &plugin, const std::string &in,
                 const std::string &out, Format format, const PngSettings &png,
                 Reporter &report) {
  try {
    const Decoded d = decodeFile(plugin, in, [&](const TgaHeader &h) {
      return writerBytes(h, out == "-" ? Format::Ppm : format, png);
    });
    if (d.outcome != Outcome::Accepted) {
      report.say(in, d.reason);
      return false;
    }
    const std::uint64_t missing = missingPixelBytes(d.facts);
    if (missing)
      report.say(in, "warning: the pixel data ends " + std::to_string(missing) +
                         " bytes short; the missing bytes read as zero");
    const long beyond = countOutOfPalette(d.image);
    if (beyond)
      report.say(in, "warning: " + std::to_string(beyond) +
                         (beyond == 1 ? " pixel has" : " pixels have") +
                         " an index beyond the " +
                         std::to_string(d.image.palette.size() / 3) +
                         "-entry palette, drawn black");
    std::string error;
    const bool ok = out == "-"
                        ? writePpm(d.image, stdout, &error)
                        : writeImageFile(d.image, format, png, out, &error);
    if (!ok) {
      const std::string where = out == "-" ? "standard output" : out;
      report.say(in, "cannot write " + where + ": " + error);
    }
    return ok;
  } catch (const std::bad_alloc &) {
    report.say(in, "not enough memory to convert the picture");
    return false;
  }
}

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

std::string batchOutputName(const std::string &dir, const std::string &file) {
  std::string name = file;
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string base = dir;
  if (base.empty()) base = ".";
  if (base.back() != '/') base += '/';
  return base + name + ".png";
}

int convertOne(const tgahost::Plugin &plugin, const std::string &in,
               const std::string &out, const PngSettings &png) {
  Format format = Format::Ppm;
  if (out != "-" && !formatForName(out, &format)) return 2; // checked before
  Reporter report(false);
  return convertFile(plugin, in, out, format, png, report) ? 0 : 1;
}

int convertBatch(const tgahost::Plugin &plugin, const std::string &dir,
                 int jobs, const std::vector<std::string> &files,
                 const PngSettings &png) {
  std::string error;
  if (!makeFolder(dir, &error)) {
    std::fprintf(stderr, "tgaread: %s: cannot make the output folder: %s\n",
                 dir.c_str(), error.c_str());
    return 1;
  }
  const int total = static_cast<int>(files.size());
  Reporter report(::isatty(STDERR_FILENO) == 1);
  report.setTotals(total);

  // Two inputs of the same name would write the same PNG: the later one
  // is refused instead.
  std::vector<std::string> outputs(files.size());
  std::vector<std::string> clash(files.size());
  std::map<std::string, std::string> owner;
  for (std::size_t i = 0; i < files.size(); ++i) {
    outputs[i] = batchOutputName(dir, files[i]);
    auto it = owner.emplace(outputs[i], files[i]);
    if (!it.second) clash[i] = it.first->second;
  }

  std::atomic<std::size_t> next{0};
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  int running = jobs < total ? jobs : total;
  // Fewer files than jobs: each file's slices share the threads left.
  PngSettings filePng = png;
  filePng.threads = running > 0 ? std::max(1, jobs / running) : 1;
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next++;
      if (i >= files.size()) break;
      bool ok = false;
      if (!clash[i].empty())
        report.say(files[i], "not converted: " + outputs[i] +
                                 " is already the output of " + clash[i]);
      else
        ok = convertFile(plugin, files[i], outputs[i], Format::Png, filePng,
                         report);
      report.finished(ok);
    }
    std::lock_guard<std::mutex> lock(doneMutex);
    --running;
    doneSignal.notify_all();
  };
  std::vector<std::thread> threads;
  const int started = running;
  report.draw();
  for (int t = 0; t < started; ++t)
    threads.emplace_back(worker);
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

  const int failed = report.failed();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", report.elapsed());
  std::printf("tgaread: %d of %d %s converted to %s in %s s", total - failed,
              total, total == 1 ? "file" : "files", dir.c_str(), seconds);
  if (failed) std::printf(", %d failed", failed);
  std::printf(" (%d %s)\n", started, started == 1 ? "thread" : "threads");
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tgaread: cannot write standard output: %s\n",
                 std::strerror(errno ? errno : EIO));
    return 1;
  }
  return failed ? 1 : 0;
}

} // namespace tgaread
