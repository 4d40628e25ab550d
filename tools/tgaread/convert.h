// `tgaread convert`: one file to PNG, PPM, PGM or standard output, or many
// files to PNGs in a folder on several threads.
#ifndef TGAREAD_CONVERT_H
#define TGAREAD_CONVERT_H

#include "loader.h"
#include "png_writer.h"
#include "source.h"

#include <string>
#include <vector>

namespace tgaread {

// The most threads -j asks for: each is a file's decode and write (with
// -o) or a slice of a PNG being compressed, so beyond the cores a machine
// has more only holds more memory; this is far above the core count of any
// machine tgaread runs on and still catches a mistyped count.
constexpr int kMaxJobs = 1024;

// Decodes `in` ("-": standard input) and writes `out` (by its extension;
// "-" is P6 on standard output); a PNG as `png` says, its slices on up to
// png.threads threads; with `strict`, pixel data that ends short fails; a
// picture beyond `limits` fails. Returns the exit status, 0 or 1.
int convertOne(const tgahost::Plugin &plugin, const std::string &in,
               const std::string &out, const PngSettings &png, bool strict,
               const InputLimits &limits = {});

// Decodes each file to dir/NAME.png, `jobs` files at a time (threads left
// over when there are fewer files than jobs compress slices of each), with
// a progress bar on standard error when it is a terminal and a summary
// line on standard error. Returns 0 when every file was written, else 1.
int convertBatch(const tgahost::Plugin &plugin, const std::string &dir,
                 int jobs, const std::vector<std::string> &files,
                 const PngSettings &png, bool strict,
                 const InputLimits &limits = {});

// DIR/NAME.png for `file`: its last path component less its extension
// (DIR/stdin.png for "-").
std::string batchOutputName(const std::string &dir, const std::string &file);

} // namespace tgaread

#endif
