/*
 * Runs a program as a child process with chosen streams, directory, environment, CPUs and limits,
 * and collects its exit status, time, memory use and captured output. The Child constructor does
 * all the starting: it opens the streams and builds the argument arrays, forks, then reads a
 * status pipe until exec succeeds or the child reports where it stopped. A failed start is kept as
 * text for wait to return. Captured output goes to in-memory files that wait reads once the child
 * has ended. The destructor kills and reaps a child that was not waited for.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tgaproc {

namespace {

// The child's standard streams: input, output, error.
constexpr int kStreamCount = 3;
// What a child that exec never reached exits with, as a shell's "cannot
// execute"; the parent reports the cause instead.
constexpr int kNotRun = 127;

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where the child stopped short of exec, as it tells the parent through
// the status pipe (which exec closes).
enum class Stage : int { Streams, Dir, Cpus, Limit, Exec };
// Travels through the status pipe as raw bytes, so its members must stay plain values; a
// std::string would not survive the trip.
struct Failure {
  Stage stage;
  int error; // errno
};

std::string failureText(const Failure &f, const Command &c) {
  const std::string why = std::strerror(f.error);
  const std::string &program = c.argv[0];
  switch (f.stage) {
  case Stage::Streams:
    return "cannot set up the standard streams of " + program + ": " + why;
  case Stage::Dir:
    return "cannot enter " + c.dir + " to run " + program + ": " + why;
  case Stage::Cpus:
    return "cannot set the CPUs of " + program + ": " + why;
  case Stage::Limit:
    return "cannot set a resource limit of " + program + ": " + why;
  case Stage::Exec:
    break;
  }
  return "cannot run " + program + ": " + why;
}

// Only system calls from here to exec: the parent may have threads, whose
// locks the child's copy of the C library could hold.
[[noreturn]] void failChild(int statusFd, Stage stage) {
  const Failure f{stage, errno};
  ssize_t n;
  do
    n = ::write(statusFd, &f, sizeof f);
  while (n < 0 && errno == EINTR);
  ::_exit(kNotRun);
}

// Marks the descriptor closed with -1, so a second call on it does nothing instead of closing a
// number that has been reused.
void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// `fd`, or a copy of it above the standard streams (closing it) when it is
// one of them (this process had that one closed): a child's stream is
// set from a descriptor that setting up another cannot overwrite.
int aboveStandard(int fd) {
  if (fd < 0 || fd >= kStreamCount) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kStreamCount);
  ::close(fd);
  return moved;
}

// The environment for the child: ours, with each NAME=VALUE of `extra`
// added or replacing ours of that NAME.
std::vector<std::string>
childEnvironment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string &entry) {
    return entry.substr(0, entry.find('='));
  };
  // Ours are dropped by name and extra is then appended whole: with HOME=/a here and HOME=/b in
  // extra, only HOME=/b is left.
  for (char **e = environ; e && *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string &x : extra)
      replaced |= nameOf(x) == nameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into the given strings, which must stay alive and unchanged while it is used;
// exec needs the null at its end.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings)
    p.push_back(&s[0]);
  p.push_back(nullptr);
  return p;
}

std::string readAllFrom(int fd) {
  std::string text;
  // The child wrote through the same open file, so the shared offset stands where its output
  // ended; without the rewind nothing would be read.
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

} // namespace

Child::Child(const Command &command) {
  // Taken before the streams are opened, so the reported seconds include the cost of starting.
  startTime_ = now();
  start(command);
}

void Child::start(const Command &command) {
  if (command.argv.empty()) {
    error_ = "no program to run";
    return;
  }
  // The descriptor each standard stream gets in the child (-1: ours); the
  // ones opened here for the child alone are closed after the fork.
  int childFd[kStreamCount] = {-1, -1, -1};
  std::vector<int> opened;
  // Undoes a partial start. pid_ is not set on this path, so wait hands back the text stored here.
  auto fail = [&](const std::string &why) {
    error_ = why;
    for (int &fd : opened)
      closeFd(fd);
    closeFd(input_);
    closeFd(outCapture_);
    closeFd(errCapture_);
  };
  const Stream *streams[kStreamCount] = {&command.in, &command.out,
                                         &command.err};
  const char *const names[kStreamCount] = {"input", "output", "error"};
  for (int t = 0; t < kStreamCount; ++t) {
    const Stream &s = *streams[t];
    const bool input = t == 0;
    int fd = -1;
    switch (s.kind) {
    case Stream::Kind::Inherit:
      continue;
    case Stream::Kind::Null:
      fd = aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (fd < 0)
        return fail(std::string("cannot open /dev/null: ") +
                    std::strerror(errno));
      opened.push_back(fd);
      break;
    case Stream::Kind::Capture:
      if (input) return fail("a child's input cannot be captured");
      // A file in memory, unlike a pipe, cannot fill up and block the child while the parent only
      // waits. It is kept out of opened because wait reads it later.
      fd = aboveStandard(::memfd_create(names[t], MFD_CLOEXEC));
      if (fd < 0)
        return fail(std::string("cannot make a capture of standard ") +
                    names[t] + ": " + std::strerror(errno));
      (t == 1 ? outCapture_ : errCapture_) = fd;
      break;
    case Stream::Kind::File:
      fd = aboveStandard(
          input ? ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC)
                : ::open(s.path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd < 0)
        return fail("cannot open " + s.path + ": " + std::strerror(errno));
      opened.push_back(fd);
      break;
    case Stream::Kind::Descriptor:
      // A copy above the standard streams (see aboveStandard).
      fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, kStreamCount);
      if (fd < 0)
        return fail("cannot pass descriptor " + std::to_string(s.fd) + ": " +
                    std::strerror(errno));
      opened.push_back(fd);
      break;
    case Stream::Kind::Pipe: {
      if (!input) return fail("a child's output cannot be a pipe we write");
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
      fd = aboveStandard(fds[0]);
      // The writing end stays with the parent. Close-on-exec keeps it out of the program itself,
      // which would otherwise hold its own input open and never see the end.
      input_ = fds[1];
      if (fd < 0)
        return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
      opened.push_back(fd);
      break;
    }
    }
    childFd[t] = fd;
  }

  std::vector<std::string> argvStrings = command.argv;
  std::vector<char *> argv = pointers(argvStrings);
  std::vector<std::string> envStrings = childEnvironment(command.env);
  std::vector<char *> envp = pointers(envStrings);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (command.cpus > 0) {
    cpu_set_t ours;
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0)
      return fail(std::string("cannot read this process's CPUs: ") +
                  std::strerror(errno));
    // Takes the lowest CPUs this process may use: with 2, 3, 6 and 7 allowed and two asked for,
    // the child gets 2 and 3. When fewer are allowed than asked for, it gets them all.
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < command.cpus; ++c)
      if (CPU_ISSET(c, &ours)) {
        CPU_SET(c, &cpus);
        ++taken;
      }
  }
  std::vector<struct rlimit> limits;
  for (const Limit &l : command.limits) {
    struct rlimit r;
    // Soft and hard limit alike, so an unprivileged child cannot raise it again.
    r.rlim_cur = r.rlim_max = static_cast<rlim_t>(l.value);
    limits.push_back(r);
  }

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0)
    return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A signal mask and ignored signals survive exec, so the program would otherwise inherit
    // whatever this process blocks, and its ignoring of these two.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    // Descriptors set in childFd lie above 2, so no dup2 overwrites a source still needed, and the
    // copies lose close-on-exec and stay open in the program.
    for (int t = 0; t < kStreamCount; ++t)
      if (childFd[t] >= 0 && ::dup2(childFd[t], t) < 0)
        failChild(status[1], Stage::Streams);
    if (!command.dir.empty() && ::chdir(command.dir.c_str()) != 0)
      failChild(status[1], Stage::Dir);
    if (command.cpus > 0 && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0)
      failChild(status[1], Stage::Cpus);
    for (std::size_t i = 0; i < limits.size(); ++i)
      if (::setrlimit(command.limits[i].resource, &limits[i]) != 0)
        failChild(status[1], Stage::Limit);
    // The directory has changed by now, so a relative path in argv[0] is taken from command.dir.
    // execvpe searches the PATH of this process, not the one in envp.
    if (command.searchPath)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    failChild(status[1], Stage::Exec);
  }
  ::close(status[1]);
  for (int &fd : opened)
    closeFd(fd);
  if (pid < 0) {
    const int e = errno;
    ::close(status[0]);
    return fail("cannot start " + command.argv[0] + ": " + std::strerror(e));
  }
  // Exec closes the status pipe; anything read from it is a failure.
  Failure f;
  // Blocks until exec or a report. The parent closed its own writing end above; with that still
  // open, the end of the pipe would never come.
  ssize_t n;
  do
    n = ::read(status[0], &f, sizeof f);
  while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // A whole record means the program did not run. The child is reaped here because pid_ stays
  // unset and nothing later would wait for it.
  if (n == static_cast<ssize_t>(sizeof f)) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return fail(failureText(f, command));
  }
  pid_ = pid;
}

Child::~Child() {
  closeFd(input_);
  closeFd(outCapture_);
  closeFd(errCapture_);
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    int ws;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::closeInput() {
  closeFd(input_);
}

// Refuses once the child has been waited for, as its number may by then belong to another process.
bool Child::kill(int signal) {
  return pid_ > 0 && !waited_ && ::kill(pid_, signal) == 0;
}

Result Child::wait() {
  Result r;
  if (pid_ <= 0) {
    r.error = error_;
    return r;
  }
  if (waited_) {
    r.error = "the child was waited for already";
    return r;
  }
  // A child that reads a piped input to its end would otherwise never finish, and neither would
  // the wait.
  closeInput();
  int ws = 0;
  struct rusage usage;
  pid_t got;
  while ((got = ::wait4(pid_, &ws, 0, &usage)) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (got != pid_) {
    r.error = std::string("cannot wait for the child: ") + std::strerror(errno);
    return r;
  }
  r.seconds = now() - startTime_;
  r.maxRssKiB = usage.ru_maxrss;
  if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
    // As shells report it: a child ended by signal 9 gets status 137.
    r.status = 128 + r.signal;
  } else {
    r.status = WEXITSTATUS(ws);
  }
  if (outCapture_ >= 0) r.out = readAllFrom(outCapture_);
  if (errCapture_ >= 0) r.err = readAllFrom(errCapture_);
  closeFd(outCapture_);
  closeFd(errCapture_);
  return r;
}

// With a piped input nothing is written before wait closes it, so the child reads an empty input.
Result run(const Command &command) {
  Child child(command);
  return child.wait();
}

} // namespace tgaproc
