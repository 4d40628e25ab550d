// `tgaread info`: each file's stored header and the plug-in's verdict, as
// text blocks or as one JSON object per line.
#ifndef TGAREAD_INFO_H
#define TGAREAD_INFO_H

#include "loader.h"
#include "source.h"

#include <string>
#include <vector>

namespace tgaread {

// Prints one block (or JSON object) per file to standard output and a line
// on standard error for each file that is rejected, unreadable or beyond
// `limits`. Returns the exit status: 0 when every file was accepted, else
// 1.
int runInfo(const tgahost::Plugin &plugin,
            const std::vector<std::string> &files, bool json,
            const InputLimits &limits = {});

} // namespace tgaread

#endif
