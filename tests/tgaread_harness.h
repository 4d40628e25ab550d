// What the tests of the tgaread program share: running it as a child
// process in a folder of the test's own, with limits, and reading back the
// PNGs it writes (with libpng).
#ifndef TESTS_TGAREAD_HARNESS_H
#define TESTS_TGAREAD_HARNESS_H

#include "sanitizers.h"
#include "tga_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef TGAREAD_PATH
#error "TGAREAD_PATH names the tgaread program under test"
#endif

namespace tgareadtest {

using tgawriter::Bytes;

// The sanitizers' shadow memory does not fit under a data limit.
using tgarig::kSanitized;

// ---------------------------------------------------------------- running

struct Result {
  int status = -1; // exit status; 128 + signal when killed
  std::string out, err;
};

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct RunOptions {
  std::string stdoutPath; // empty: a capture file
  int stderrFd = -1;      // -1: a capture file
  long fileSizeLimit = 0; // RLIMIT_FSIZE for the child; 0: none
  long dataLimit = 0;     // RLIMIT_DATA for the child; 0: none
  long addressLimit = 0;  // RLIMIT_AS for the child; 0: none
  int cpus = 0;           // CPUs the child may run on; 0: all it may now
  // A bash script run instead, with tgaread's path in $T and `args` as
  // its $0, $1, ...
  const char *script = nullptr;
};

// The first `n` CPUs of this process's affinity mask, for a child.
inline void limitCpus(int n) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  ::sched_setaffinity(0, sizeof some, &some);
}

// Runs tgaread with `args` in `dir`, standard input from /dev/null.
inline Result runIn(const std::string &dir,
                    const std::vector<std::string> &args,
                    const RunOptions &options = {}) {
  const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  std::vector<std::string> argv{TGAREAD_PATH};
  if (options.script) argv = {"/bin/bash", "-c", options.script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (std::string &a : argv)
    cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  const std::string outTarget =
      options.stdoutPath.empty() ? outPath : options.stdoutPath;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out =
        ::open(outTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        options.stderrFd >= 0
            ? options.stderrFd
            : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.cpus > 0) limitCpus(options.cpus);
    if (options.script) ::setenv("T", TGAREAD_PATH, 1);
    if (options.fileSizeLimit > 0) {
      // tgaread itself makes the write past the limit fail with EFBIG
      // instead of being killed.
      struct rlimit lim;
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    for (const auto &limit : {std::make_pair(RLIMIT_DATA, options.dataLimit),
                              std::make_pair(RLIMIT_AS, options.addressLimit)})
      if (limit.second > 0) {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limit.second);
        ::setrlimit(limit.first, &lim);
      }
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  Result r;
  int ws = 0;
  if (pid < 0 || ::waitpid(pid, &ws, 0) != pid) return r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (options.stdoutPath.empty()) r.out = slurp(outPath);
  if (options.stderrFd < 0) r.err = slurp(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

inline int countOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// Each test works in a folder of its own, removed afterwards.
class Tgaread : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tgaread_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string put(const std::string &name, const Bytes &bytes) const {
    spit(path(name), bytes);
    return path(name);
  }
  Result run(const std::vector<std::string> &args,
             const RunOptions &options = {}) const {
    return runIn(dir_, args, options);
  }
  // Every name in the folder, hidden ones (temporary files) too, sorted.
  std::vector<std::string> listing(const std::string &sub = "") const {
    std::vector<std::string> names;
    for (const auto &e :
         std::filesystem::directory_iterator(sub.empty() ? dir_ : path(sub)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// ---------------------------------------------------------------- PNG

struct Png {
  bool ok = false;
  int width = 0, height = 0, colorType = -1, bitDepth = 0;
  Bytes pixels;  // rows as stored, top first
  Bytes palette; // PLTE entries, red green blue
};

inline Png readPng(const std::string &file) {
  Png p;
  std::FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return p;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    p.ok = false;
    return p;
  }
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  p.width = static_cast<int>(png_get_image_width(png, info));
  p.height = static_cast<int>(png_get_image_height(png, info));
  p.colorType = png_get_color_type(png, info);
  p.bitDepth = png_get_bit_depth(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  for (int y = 0; y < p.height; ++y)
    p.pixels.insert(p.pixels.end(), rows[y], rows[y] + rowBytes);
  png_colorp plte = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &plte, &entries) & PNG_INFO_PLTE)
    for (int i = 0; i < entries; ++i) {
      p.palette.push_back(plte[i].red);
      p.palette.push_back(plte[i].green);
      p.palette.push_back(plte[i].blue);
    }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  p.ok = true;
  return p;
}

// Starts tgaread with `args` in `dir`, output to /dev/null.
inline pid_t spawnIn(const std::string &dir,
                     const std::vector<std::string> &args) {
  std::vector<std::string> argv{TGAREAD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (std::string &a : argv)
    cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

} // namespace tgareadtest

#endif
