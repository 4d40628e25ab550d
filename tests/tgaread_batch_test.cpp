// End to end: tgaread convert -o DIR on many files: bad files reported
// and the others converted, names that meet, a progress bar on a
// terminal, an interrupted batch leaving no temporary file, and as many
// threads as CPUs by default.
#include "tgaread_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

// Runs the program as a child process on TGA files written into the test's own folder, then judges
// it from outside by exit status, the text on standard error and the output files. The fixture
// adds nothing to its base, so it only gives these tests a suite name. Most tests go through
// run(), which returns when the program has ended; the interruption test needs a live process, so
// it spawns, signals and waits in separate steps. One failed input is enough for exit status 1,
// even when others are converted.
class TgareadBatch : public Tgaread {};

TEST_F(TgareadBatch, BatchGoesOnPastBadFiles) {
  std::vector<std::string> files;
  std::vector<Generated> gens;
  for (int i = 0; i < 6; ++i) {
    // The index goes 0, 2, 4 up to 10, so the six files are of six different kinds. The generated
    // pictures are kept to compare pixels with after the run.
    gens.push_back(make(kKinds[static_cast<std::size_t>(i) * 2], 11, 5));
    files.push_back(put("f" + std::to_string(i) + ".tga", gens.back().bytes));
  }
  TgaFile bad = validRgb();
  bad.colormapType = 7;
  files.insert(files.begin() + 2, put("bad.tga", writeTga(bad)));
  // Nothing is written under this name. The order is now f0, f1, bad, f2, missing, f3, f4, f5, so
  // good files follow each bad one.
  files.insert(files.begin() + 4, path("missing.tga"));
  for (const char *jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> args{"convert", "-o", "out/pngs", "-j", jobs};
    args.insert(args.end(), files.begin(), files.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);
    const auto err = lines(r.err);
    // One line for each of the two bad inputs and the summary last. The two error lines are looked
    // for anywhere in the text, so their order is left open.
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tgaread: " + path("bad.tga") +
                         ": rejected: colormap type 7"),
              std::string::npos);
    EXPECT_NE(r.err.find("tgaread: " + path("missing.tga") +
                         ": cannot read: No such file or directory"),
              std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos); // no bar off a terminal
    // Position 0 pins the start of the line; the text stops at "in " because the time that follows
    // varies.
    EXPECT_EQ(
        err.back().find("tgaread: 6 of 8 files converted to out/pngs in "), 0u)
        << r.err;
    EXPECT_NE(err.back().find(", 2 failed (" + std::string(jobs) +
                              (jobs[0] == '1' ? " thread)" : " threads)")),
              std::string::npos)
        << r.err;
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i)
      want.push_back("f" + std::to_string(i) + ".png");
    EXPECT_EQ(listing("out/pngs"), want);
    for (int i = 0; i < 6; ++i) {
      const Png p = readPng(path("out/pngs/f" + std::to_string(i) + ".png"));
      EXPECT_TRUE(pngRgb(p) == expectedRgb(gens[static_cast<std::size_t>(i)]))
          << i;
    }
    // Without this the PNGs of the first round could satisfy the checks of the second.
    fs::remove_all(path("out"));
  }
}

TEST_F(TgareadBatch, BatchOfGoodFilesExitsZero) {
  std::vector<std::string> args{"convert", "--output-dir", "pngs"};
  for (const Kind &k : kKinds)
    args.push_back(put(std::string(k.name) + ".tga", make(k).bytes));
  const Result r = run(args); // as many threads as cores
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.find("tgaread: 11 of 11 files converted to pngs in "), 0u);
  EXPECT_EQ(r.err.find("failed"), std::string::npos);
  EXPECT_EQ(listing("pngs").size(), 11u);
}

TEST_F(TgareadBatch, BatchRefusesASecondFileOfTheSameName) {
  fs::create_directories(path("a"));
  fs::create_directories(path("b"));
  const std::string a = put("a/x.tga", make(kKinds[0]).bytes);
  const std::string b = put("b/x.tga", make(kKinds[3]).bytes);
  const Result r = run({"convert", "-o", "pngs", "--jobs", "2", a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err).at(0), "tgaread: " + b +
                                    ": not converted: pngs/x.png is already "
                                    "the output of " +
                                    a);
  // The colour type tells whose picture was kept: the palette one comes from the first argument,
  // even with two threads at work.
  EXPECT_EQ(readPng(path("pngs/x.png")).colorType, PNG_COLOR_TYPE_PALETTE);
}

TEST_F(TgareadBatch, BatchIntoAFileFails) {
  // A plain file takes the name of the output folder, so the whole run fails; the exact match
  // below also rules out a summary line.
  put("plain", Bytes{1});
  const std::string in = put("in.tga", make(kKinds[0]).bytes);
  const Result r = run({"convert", "-o", "plain", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: plain: cannot make the output folder: Not a "
                   "directory\n");
}

// With standard error on a terminal, the bar shows done, failed, elapsed
// and (while files remain) the time left.
TEST_F(TgareadBatch, BatchShowsProgressOnATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt have both succeeded.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::vector<std::string> args{"convert", "-o", "pngs", "-j", "1"};
  for (int i = 0; i < 4; ++i)
    args.push_back(
        put("f" + std::to_string(i) + ".tga", make(kKinds[7], 64, 64).bytes));
  // Last in line and on one thread, so the failure cannot be counted before the first good file:
  // the bar must pass through "1/5 done, 0 failed".
  args.push_back(path("missing.tga"));
  RunOptions tty;
  tty.stderrFd = slave;
  const Result r = run(args, tty);
  ::close(slave);
  std::string screen;
  char buf[4096];
  // Our own slave descriptor is closed by now. With no slave open, read fails once the buffer is
  // drained, which ends the loop; with it still open, read would block.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    screen.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  EXPECT_EQ(r.status, 1);
  const std::size_t first = screen.find("1/5 done, 0 failed, ");
  ASSERT_NE(first, std::string::npos) << screen;
  // Cuts out one state of the bar, up to the next carriage return. If none follows, the count is
  // huge and substr stops at the end of the text.
  const std::string bar =
      screen.substr(first, screen.find('\r', first) - first);
  EXPECT_NE(bar.find(" elapsed, about "), std::string::npos) << bar;
  EXPECT_NE(bar.find(" left"), std::string::npos) << bar;
  // Failed files count as done too: four converted and one missing make 5/5.
  EXPECT_NE(screen.find("5/5 done, 1 failed, "), std::string::npos) << screen;
  EXPECT_NE(screen.find("missing.tga: cannot read"), std::string::npos);
  EXPECT_NE(screen.find("tgaread: 4 of 5 files converted"), std::string::npos)
      << screen;
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- interrupted

// A batch of thousands of small files, stopped by SIGINT or SIGTERM at
// several moments, on 16 threads and on one: no temporary file is left,
// every PNG left is complete, and the program ends by the signal.
TEST_F(TgareadBatch, AnInterruptedBatchLeavesNoTemporaryFile) {
  constexpr int kFiles = 3000;
  std::vector<std::string> args{"convert", "-o", "out", "-j", "16"};
  Picture p;
  p.width = p.height = 24;
  p.content = Content::Noise;
  const Bytes bytes = generate(p).bytes;
  for (int i = 0; i < kFiles; ++i)
    args.push_back(put("f" + std::to_string(i) + ".tga", bytes));
  const struct {
    int delayMs, sig;
    const char *jobs;
  } moments[] = {{5, SIGINT, "16"},  {30, SIGTERM, "16"},
                 {80, SIGINT, "16"}, {200, SIGTERM, "16"},
                 {30, SIGINT, "1"},  {150, SIGTERM, "1"}};
  // Counts the runs that a signal ended with fewer than kFiles outputs. At least one is required,
  // or the test would pass without having stopped a batch midway.
  int interrupted = 0;
  for (const auto &m : moments) {
    SCOPED_TRACE(std::to_string(m.delayMs) + " ms, signal " +
                 std::to_string(m.sig) + ", -j " + m.jobs);
    fs::remove_all(path("out"));
    // Index 4 is the value after -j.
    args[4] = m.jobs;
    const auto child = spawnIn(dir_, args);
    ASSERT_TRUE(child->started()) << child->wait().error;
    ::usleep(static_cast<useconds_t>(m.delayMs * 1000));
    child->kill(m.sig);
    const Result r = child->wait();
    std::vector<std::string> left;
    // The signal may come before the output folder is made; the list then stays empty.
    if (fs::exists(path("out"))) left = listing("out");
    if (r.signal) {
      EXPECT_EQ(r.signal, m.sig);
      if (static_cast<int>(left.size()) < kFiles) ++interrupted;
    } else {
      EXPECT_EQ(r.status, 0); // done before the signal came
    }
    for (const std::string &name : left) {
      ASSERT_EQ(name.find(".tmp-"), std::string::npos) << name;
      const Png png = readPng(path("out/" + name));
      ASSERT_TRUE(png.ok) << name;
      EXPECT_EQ(png.width, 24);
    }
  }
  EXPECT_GT(interrupted, 0) << "no batch was stopped midway";
}

// ---------------------------------------------------------------- jobs

// Without -j, as many threads as CPUs the process may run on.
TEST_F(TgareadBatch, DefaultJobsFollowTheCpuAffinity) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<std::string> args{"convert", "-o", "pngs"};
  for (int i = 0; i < 4; ++i)
    args.push_back(
        put("f" + std::to_string(i) + ".tga", make(kKinds[0]).bytes));
  for (int cpus : {1, 2}) {
    // A round is skipped when this process may not use that many CPUs itself.
    if (CPU_COUNT(&set) < cpus) continue;
    SCOPED_TRACE(cpus);
    RunOptions limited;
    limited.cpus = cpus;
    // The outputs of the first round are still in place for the second, which must exit with 0 all
    // the same.
    const Result r = run(args, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(cpus == 1 ? "(1 thread)" : "(2 threads)"),
              std::string::npos)
        << r.err;
  }
}

} // namespace
