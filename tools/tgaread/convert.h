// `tgaread convert`: one file to PNG, PPM, PGM or standard output, or many
// files to PNGs in a folder on several threads.
#ifndef TGAREAD_CONVERT_H
#define TGAREAD_CONVERT_H

#include "loader.h"
#include "png_writer.h"

#include <string>
#include <vector>

namespace tgaread {

// Decodes `in` and writes `out` (by its extension; "-" is P6 on standard
// output); a PNG as `png` says, its slices on up to png.threads threads.
// Returns the exit status, 0 or 1.
int convertOne(const tgahost::Plugin &plugin, const std::string &in,
               const std::string &out, const PngSettings &png);

// Decodes each file to dir/NAME.png, `jobs` files at a time (threads left
// over when there are fewer files than jobs compress slices of each), with
// a progress bar on standard error when it is a terminal and a summary
// line on standard output. Returns 0 when every file was written, else 1.
int convertBatch(const tgahost::Plugin &plugin, const std::string &dir,
                 int jobs, const std::vector<std::string> &files,
                 const PngSettings &png);

// DIR/NAME.png for `file`: its last path component less its extension.
std::string batchOutputName(const std::string &dir, const std::string &file);

} // namespace tgaread

#endif
