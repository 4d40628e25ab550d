// `tgaread convert -o DIR`: many files into one folder, several at a time,
// with a progress bar and a summary.
#ifndef TGAREAD_BATCH_H
#define TGAREAD_BATCH_H

#include "convert.h"
#include "loader.h"
#include "output.h"
#include "png_writer.h"
#include "source.h"

#include <string>
#include <vector>

namespace tgaread {

// Decodes each file of `args` to dir/NAME.EXT in `format` (EXT its first
// extension), and each folder's TGA files (".tga" in any case) to
// dir/PATH.EXT, PATH the file's path below that folder (folders made as
// needed; names that begin with '.' and links to folders passed over);
// `jobs` files at a time (threads left over when there are fewer files
// than jobs compress slices of each PNG), with a progress bar on standard
// error when it is a terminal and a summary line on standard error; alpha
// and orientation, PNG and the rest as `settings` say; each worker keeps
// one PNG encoder workspace for all its files. Returns 0 when every file
// was written and every folder read, else 1.
int convertBatch(const tgahost::Plugin &plugin, const std::string &dir,
                 int jobs, const std::vector<std::string> &args,
                 const OutputFormat &format, const ConvertSettings &settings);

// DIR/NAME.EXT for `file`: its last path component less its extension,
// and the format's first extension (DIR/stdin.png for "-").
std::string batchOutputName(const std::string &dir, const std::string &file,
                            const OutputFormat &format);

} // namespace tgaread

#endif
