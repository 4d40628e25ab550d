// `tgaread check`: whether each file will load here and elsewhere, as the
// SDK's validator (tga_check.h) finds it, with the metadata reader's and
// the alpha reader's findings and the plug-in's verdict.
#ifndef TGAREAD_CHECK_H
#define TGAREAD_CHECK_H

#include "loader.h"

#include <string>
#include <vector>

namespace tgaread {

// Exit statuses of check: the worst file's, unreadable before errors
// before warnings before clean. 2 is the usage error of every command.
constexpr int kCheckClean = 0;      // no error or warning (notes allowed)
constexpr int kCheckErrors = 1;     // a file will not load here, or loses data
constexpr int kCheckWarnings = 3;   // loads, but other readers may disagree
constexpr int kCheckUnreadable = 4; // a file could not be read to the end

struct CheckOptions {
  bool json = false;  // one JSON object per file and line
  bool quiet = false; // the verdict lines only
};

// Prints each file's findings and verdict to standard output, and a line
// on standard error for each file that cannot be read. Returns the exit
// status.
int runCheck(const tgahost::Plugin &plugin,
             const std::vector<std::string> &files,
             const CheckOptions &options);

} // namespace tgaread

#endif
