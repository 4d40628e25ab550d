// How tgaread writes a file, and what happens to the files it is writing
// when it is stopped.
//
// An output is written to an unnamed file in the folder it goes to
// (O_TMPFILE) and linked into place once complete; a file it replaces is
// replaced by a rename. Where the folder's file system has no unnamed
// files (or /proc is not mounted, which linking one needs), it is written
// under a hidden name beside it (.NAME.tmp-PID-N) and renamed into place.
// Either way a failure or an interruption leaves no partial file and an
// older file of that name untouched; a SIGKILL leaves nothing of an
// unnamed file (but for the instant between the link under a hidden name
// and the rename that replace a file), but a hidden one stays where it
// was.
//
// A file it replaces keeps its mode; a symbolic link is followed and its
// target replaced (the link stays), as a shell's redirection does; an
// existing output that is not a regular file (a FIFO, /dev/null) is
// written in place, and one reached through a link to an open descriptor
// (/dev/stdout, /dev/fd/N) is written through that descriptor.
//
// The ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are blocked in
// every thread; one thread waits for them, removes every hidden file on
// record (none can be named while it does: a name is put on record and
// made under one lock, which it takes and keeps) and ends the program by
// the same signal, so the shell sees 128 + signal. SIGPIPE and SIGXFSZ are
// ignored: a closed pipe and a file size limit fail the write, and the
// failure goes the normal way.
#ifndef TGAREAD_OUTFILE_H
#define TGAREAD_OUTFILE_H

#include <cstdio>
#include <functional>
#include <string>

namespace tgaread {

// Called once at start-up, before any thread is made.
void prepareOutput();

// Writes `path` through `write`, which fills the open stream and returns
// false with *error set when it fails; false with the reason when the
// file cannot be made, written or put in place, and then nothing is left.
bool writeOutputFile(
    const std::string &path,
    const std::function<bool(std::FILE *, std::string *)> &write,
    std::string *error);

// Whether `path` leads, through its symbolic links, to this process's
// standard output (/dev/stdout, /dev/fd/1, /proc/self/fd/1).
bool leadsToStandardOutput(const std::string &path);

// After a write to standard output failed: when the reader has gone (a
// closed pipe, as `| head` leaves), ends the program quietly, by SIGPIPE,
// as cat and the netpbm tools end; otherwise returns.
void endIfPipeClosed(int error);

} // namespace tgaread

#endif
