// Runs a program as a child process: its arguments, working folder,
// environment, CPUs and resource limits; where each of its standard
// streams goes (this process's, /dev/null, a capture, a file, a
// descriptor, or for its input a pipe this process writes); and how it
// ended (exit status or signal, time taken, peak memory).
//
// Everything the child needs is prepared before the fork, so the child
// only makes system calls between fork and exec; a failure there (a
// folder it cannot enter, a program it cannot run) comes back to this
// process as Result::error, never as a made-up exit status. The child
// starts with no signal blocked and SIGPIPE and SIGXFSZ at their defaults,
// whatever this process does with them.
#ifndef TGAPROC_PROCESS_H
#define TGAPROC_PROCESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tgaproc {

// Where one of the child's standard streams goes.
struct Stream {
  enum class Kind {
    Inherit,    // this process's own
    Null,       // /dev/null
    Capture,    // output only: kept whole, in Result::out or Result::err
    File,       // output: created or emptied (mode 0644); input: read
    Descriptor, // a descriptor of this process, shared with the child
    Pipe,       // input only: Child::input() is its write end
  };
  Kind kind = Kind::Inherit;
  std::string path; // File
  int fd = -1;      // Descriptor

  static Stream inherit() { return {Kind::Inherit, {}, -1}; }
  static Stream null() { return {Kind::Null, {}, -1}; }
  static Stream capture() { return {Kind::Capture, {}, -1}; }
  static Stream file(std::string path) {
    return {Kind::File, std::move(path), -1};
  }
  static Stream descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
  static Stream pipe() { return {Kind::Pipe, {}, -1}; }
};

// A resource limit the child starts under (setrlimit: RLIMIT_FSIZE,
// RLIMIT_DATA, RLIMIT_AS, ...), soft and hard alike.
struct Limit {
  int resource;
  long long value;
};

struct Command {
  // argv[0] is the program: a path, or with searchPath a name looked up
  // in PATH as a shell does.
  std::vector<std::string> argv;
  bool searchPath = false;
  std::string dir;              // the child's working folder; empty: ours
  std::vector<std::string> env; // NAME=VALUE, added to (or replacing in)
                                // this process's environment
  Stream in = Stream::null();
  Stream out = Stream::capture();
  Stream err = Stream::capture();
  int cpus = 0; // > 0: the child may run on the first `cpus` CPUs of ours
  std::vector<Limit> limits;
};

struct Result {
  // Why the child could not be started or waited for; empty when it ran.
  std::string error;
  // Its exit status, or 128 + the signal that ended it, as a shell shows
  // it; -1 when it did not run.
  int status = -1;
  int signal = 0;       // the signal that ended it; 0 when it exited
  std::string out, err; // what it wrote to a captured stream
  double seconds = 0;   // from its start to its end
  long maxRssKiB = 0;   // its peak resident memory
  bool ok() const { return error.empty() && status == 0; }
};

// A running child. Destroyed before wait(), it is killed and reaped.
class Child {
public:
  explicit Child(const Command &command);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // False when it could not be started (wait() says why).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // With Stream::pipe() for its input: the end to write to, until
  // closeInput() (or wait()); -1 otherwise.
  int input() const { return input_; }
  void closeInput();
  // Sends it `signal`; false when it is not running.
  bool kill(int signal);
  // Waits for its end (closing its input first) and collects its
  // captures. Once only: a second call returns an error.
  Result wait();

private:
  void start(const Command &command);
  pid_t pid_ = -1;
  int input_ = -1;
  int outCapture_ = -1, errCapture_ = -1;
  double startTime_ = 0;
  std::string error_;
  bool waited_ = false;
};

// Runs `command` to its end.
Result run(const Command &command);

} // namespace tgaproc

#endif
