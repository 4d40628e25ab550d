// `tgaread convert IN OUT`: one file to any output format or to standard
// output; and the conversion of one file that batch mode runs for each of
// its files.
#ifndef TGAREAD_CONVERT_H
#define TGAREAD_CONVERT_H

#include "loader.h"
#include "output.h"
#include "png_writer.h"
#include "source.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tgaread {

// The most threads -j asks for: each is a file's decode and write (with
// -o) or a slice of a PNG being compressed, so beyond the cores a machine
// has more only holds more memory; this is far above the core count of any
// machine tgaread runs on and still catches a mistyped count.
constexpr int kMaxJobs = 1024;

// Where the messages about one file go.
class Reporter {
public:
  virtual ~Reporter() = default;
  // "tgaread: FILE: WHAT" on standard error.
  virtual void say(const std::string &file, const std::string &what) = 0;
  // True the first time it is asked, on any thread: a note that holds for
  // every file of a run (the output format drops the alpha) is said once.
  bool firstFormatNote() { return !formatNoted_.exchange(true); }

private:
  std::atomic<bool> formatNoted_{false};
};

// How files are converted.
struct ConvertSettings {
  PngSettings png; // its slices on up to png.threads threads
  // Pixel data that ends short fails instead of reading as zero.
  bool strict = false;
  InputLimits limits; // a picture beyond them fails
  RenderSettings render; // alpha and orientation
  // A PNG takes the smallest colour type that holds its picture exactly;
  // false: the source's (indexed, gray, RGB or RGBA).
  bool reduce = true;
};

// Decodes `in` ("-": standard input) and writes `out` (by its extension;
// "-" is P6 on standard output) as `settings` say. Returns the exit
// status, 0 or 1.
int convertOne(const tgahost::Plugin &plugin, const std::string &in,
               const std::string &out, const ConvertSettings &settings);

// Writes the postage stamp of `in` ("-": standard input) to `out` as its
// extension says ("-": P6 on standard output), the plug-in uncalled.
// Returns the exit status: 1, with a line on standard error, when the file
// has no stamp that can be read or the output cannot be written.
int convertStamp(const std::string &in, const std::string &out,
                 const ConvertSettings &settings);

// Decodes `in`, writes it to `out` as `format` (standard output when `out`
// leads there) and reports every failure and warning; true when the output
// was written. `threadBytes` is the stack of the thread that converts it,
// when that thread was made for it (in a batch), held in the budget with
// what the conversion holds; `workspace` (null: one of its own) is the PNG
// encoder's, which a batch worker keeps for all its files.
bool convertFile(const tgahost::Plugin &plugin, const std::string &in,
                 const std::string &out, const OutputFormat &format,
                 const ConvertSettings &settings, std::uint64_t threadBytes,
                 Reporter &report, PngWorkspace *workspace = nullptr);

} // namespace tgaread

#endif
