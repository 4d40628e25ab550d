// The process runner (proc/): what a child gets (arguments, folder,
// environment, streams, CPUs, limits, signals) and what comes back (exit
// status or signal, captures, why it could not start).
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using tgaproc::Child;
using tgaproc::Command;
using tgaproc::Result;
using tgaproc::Stream;

// /bin/sh -c SCRIPT, with `args` as its $0, $1, ...
Command shell(const std::string &script,
              const std::vector<std::string> &args = {"sh"}) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

TEST(Process, CapturesEachOutputAndTheExitStatus) {
  const Result r = tgaproc::run(
      shell("printf 'out %s' \"$1\"; printf 'err' >&2; exit 3", {"sh", "x y"}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "out x y");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(tgaproc::run(shell("true")).ok());
}

TEST(Process, AChildEndedByASignalReportsIt) {
  const Result r = tgaproc::run(shell("kill -TERM $$"));
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.status, 128 + SIGTERM);

  Command sleeper = shell("exec sleep 30");
  Child child(sleeper);
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(child.kill(SIGINT));
  const Result k = child.wait();
  EXPECT_EQ(k.signal, SIGINT);
  EXPECT_FALSE(child.kill(SIGINT)) << "a child waited for is gone";
  EXPECT_NE(child.wait().error, "") << "a child is waited for once";
}

// What cannot be started says why, and no status stands in for it.
TEST(Process, AFailedStartSaysWhy) {
  struct Case {
    const char *name;
    Command command;
    const char *error;
  };
  Command missing;
  missing.argv = {"/nonexistent/program"};
  Command inMissingDir = shell("true");
  inMissingDir.dir = "/nonexistent";
  Command notInPath;
  notInPath.argv = {"no-such-program-anywhere"};
  notInPath.searchPath = true;
  Command unreadableInput = shell("true");
  unreadableInput.in = Stream::file("/nonexistent/input");
  Command capturedInput = shell("true");
  capturedInput.in = Stream::capture();
  const Case cases[] = {
      {"missing", missing,
       "cannot run /nonexistent/program: No such file or directory"},
      {"dir", inMissingDir,
       "cannot enter /nonexistent to run /bin/sh: No such file or directory"},
      {"path", notInPath,
       "cannot run no-such-program-anywhere: No such file or directory"},
      {"input", unreadableInput,
       "cannot open /nonexistent/input: No such file or directory"},
      {"capture", capturedInput, "a child's input cannot be captured"},
      {"empty", Command(), "no program to run"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.command);
    EXPECT_FALSE(child.started());
    const Result r = child.wait();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.ok());
  }
}

TEST(Process, FolderEnvironmentPathAndInputPipe) {
  Command c = shell("pwd; cat");
  c.dir = "/";
  c.in = Stream::pipe();
  Child child(c);
  ASSERT_TRUE(child.started());
  ASSERT_GE(child.input(), 0);
  const std::string text = "through the pipe";
  ASSERT_EQ(::write(child.input(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  const Result r = child.wait(); // closes the pipe, so cat ends
  EXPECT_EQ(r.out, "/\n" + text);

  // env, found in PATH, lists every entry it was given: ours, with a name
  // replaced there once.
  ::setenv("TGAPROC_TEST_KEPT", "kept", 1);
  ::setenv("TGAPROC_TEST_REPLACED", "old", 1);
  Command env;
  env.argv = {"env"};
  env.searchPath = true;
  env.env = {"TGAPROC_TEST_REPLACED=new", "TGAPROC_TEST_NEW=added"};
  const Result e = tgaproc::run(env);
  std::vector<std::string> ours;
  std::istringstream lines(e.out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("TGAPROC_TEST_", 0) == 0) ours.push_back(l);
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"TGAPROC_TEST_KEPT=kept",
                                            "TGAPROC_TEST_NEW=added",
                                            "TGAPROC_TEST_REPLACED=new"}));
}

TEST(Process, StreamsGoWhereTheyAreSent) {
  char fileName[] = "/tmp/process_test.XXXXXX";
  char fdName[] = "/tmp/process_test.XXXXXX";
  const int old = ::mkstemp(fileName), fd = ::mkstemp(fdName);
  ASSERT_GE(old, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(old, "an older and longer text\n", 25), 25);
  ::close(old);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  Command c = shell("echo to-file; echo to-descriptor >&2; cat");
  c.out = Stream::file(fileName);
  c.err = Stream::descriptor(fd);
  c.in = Stream::null(); // cat reads nothing
  const Result r = tgaproc::run(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "not captured";
  EXPECT_EQ(r.err, "");
  // The file was emptied first; the descriptor, shared, wrote on from its
  // offset.
  auto contents = [](const char *name) {
    char buf[64] = {};
    FILE *f = std::fopen(name, "rb");
    if (!f) return std::string("(unreadable)");
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  };
  EXPECT_EQ(contents(fileName), "to-file\n");
  EXPECT_EQ(contents(fdName), "before\nto-descriptor\n");
  ::close(fd);
  ::unlink(fileName);
  ::unlink(fdName);
}

TEST(Process, CpusLimitsAndSignalDefaultsAreTheChildsOwn) {
  cpu_set_t ours;
  ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
  Command one = shell("nproc");
  one.cpus = 1;
  EXPECT_EQ(tgaproc::run(one).out, "1\n");

  Command limited = shell("ulimit -f");
  limited.limits = {{RLIMIT_FSIZE, 16 * 512}};
  EXPECT_EQ(tgaproc::run(limited).out, "16\n");

  // Ignored here, SIGPIPE is back at its default in the child (a shell
  // started with a signal ignored could not undo it).
  void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
  const Result r = tgaproc::run(shell("kill -PIPE $$"));
  std::signal(SIGPIPE, before);
  EXPECT_EQ(r.signal, SIGPIPE);
}

} // namespace
