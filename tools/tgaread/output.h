// tgaread's output formats, one row each, and writing pictures in them
// row by row: PNG, and the Netpbm formats PPM (P6), PGM (P5) and PAM (P7).
// A picture whose alpha is kept goes to PNG as RGBA (colour type 6) and to
// PAM as RGB_ALPHA; PPM holds no alpha.
#ifndef TGAREAD_OUTPUT_H
#define TGAREAD_OUTPUT_H

#include "decode.h"
#include "header.h"
#include "png_layout.h"
#include "png_reduce.h"
#include "png_writer.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tgaread {

// The colour models a picture may have, as the image object's colorModel
// bits (CM_INDEXED, CM_GRAY, CM_RGB); a format's row takes a set of them.
using ColorModels = unsigned;

// How a picture with this header is written within `room` bytes: the
// bytes its writer holds, for the memory budget, and the threads a PNG is
// compressed on (png.threads, or fewer when their share does not fit;
// when even one does not, its bytes are more than `room`).
struct WriterPlan {
  std::uint64_t bytes = 0;
  int threads = 1;
};

// A decoded picture as a whole: the plug-in's picture and, when its alpha
// is kept, the alpha beside it (straight, not premultiplied).
struct Picture {
  const tgahost::Image &image;
  // width x height bytes, row y (top row first) at y x width; null: no
  // alpha.
  const std::uint8_t *alpha = nullptr;
};

// What a format's writer is made for: the picture its rows belong to
// (the image object's description: size, colour model, palette; no
// pixels needed) and whether they come with alpha.
struct RowPicture {
  const tgahost::Image &image;
  bool alpha = false; // RGB rows each with a row of straight alpha
  // PNG: the layout its rows are made in, chosen from their census; and
  // the encoder's workspace (null: one of the writer's own).
  const PngLayout *layout = nullptr;
  PngWorkspace *workspace = nullptr;
};

// Writes a picture's rows as they come, in any order (the plug-in's: top
// row first or bottom row first). Each writer holds what it must and no
// more: a row at a time, or, where the rows of a bottom-up picture cannot
// be put at their places (a pipe), the rows until the top one is in.
class RowWriter {
public:
  virtual ~RowWriter() = default;
  // Row y (0 the top row) as delivered (palette indices, gray levels or
  // red, green, blue) and, for a picture with alpha, its alpha (width
  // bytes). False with the reason when a write fails (errno holds its
  // error).
  virtual bool row(int y, const std::uint8_t *pixels, const std::uint8_t *alpha,
                   std::string *error) = 0;
  // After every row: the rest written and flushed. False with the reason
  // (errno holding the write's error) when that fails.
  virtual bool finish(std::string *error) = 0;
  // A row failed because it is not one the census counted: the file it
  // comes from changed since the first pass (the failure is the file's).
  virtual bool rowsChanged() const { return false; }
};

// The most names a format goes by.
constexpr int kMaxExtensions = 2;

// One output format: everything that choosing, describing and writing it
// takes. Adding a format is one row of kOutputFormats and its writer.
struct OutputFormat {
  const char *name; // for --format: "png"
  // Its extensions, the first naming batch outputs (DIR/NAME.png); the
  // rest null.
  const char *extensions[kMaxExtensions];
  ColorModels models;      // the colour models it holds
  bool alpha;              // it holds an alpha channel beside RGB
  const char *description; // for --help: "binary P6, palette applied"
  // Its writer takes a PNG layout chosen from the census of the rows.
  bool layout;
  // A writer of the picture's rows to `out` (its header written first);
  // null with the reason when it cannot be made.
  std::unique_ptr<RowWriter> (*open)(const RowPicture &picture,
                                     const PngSettings &png, std::FILE *out,
                                     std::string *error);
  // What writing a picture with this header holds, with its alpha when
  // `withAlpha` (and the format holds alpha); `placeable`: the output can
  // take rows at their offsets (a regular file), so a bottom-up picture's
  // rows need not be held.
  WriterPlan (*plan)(const TgaHeader &header, bool withAlpha, bool placeable,
                     const PngSettings &png, std::uint64_t room);
};

// Every format, in the order --help and the messages list them.
const std::vector<OutputFormat> &outputFormats();

// The format written to standard output (P6).
const OutputFormat &standardOutputFormat();

// The format batch mode writes unless --format names another.
const OutputFormat &defaultBatchFormat();

// The format named `name` (as --format takes it), or null.
const OutputFormat *formatNamed(const std::string &name);

// The format an output name asks for, by its extension (any case), or
// null for any other name.
const OutputFormat *formatForName(const std::string &name);

// Whether an output name is standard output, written as P6: "-", or a
// name without a format's extension that leads to it (/dev/stdout).
bool isStandardOutput(const std::string &name);

// "png, ppm, pgm or pam" ("png|ppm|pgm|pam" with `separator` "|"): the
// formats' names.
std::string formatNames(const char *separator = nullptr);

// ".png, .ppm, .pgm or .pam": every extension.
std::string formatExtensions();

// What OUT's extension chooses, for --help: ".png (indexed for ...),
// .ppm (binary P6, palette applied), ...".
std::string formatDescriptions();

// Row y of the picture as red, green, blue; indices beyond the palette
// become black.
void rgbRow(const tgahost::Image &image, int y, std::uint8_t *dst);

// Row y of an RGB picture and its alpha as red, green, blue, alpha.
void rgbaRow(const Picture &picture, int y, std::uint8_t *dst);

// What a first pass over a picture's rows learns for its output: the
// census of its colours that a PNG layout is chosen from (kept with the
// alpha and without it until the alpha is seen to hold something other
// than 0, when either may be written), and, of a picture of palette
// indices, the pixels beyond the palette.
class RowCensus {
public:
  // For the picture `image` describes, written as `format`; `alpha`: its
  // rows come with alpha that may be kept, `premultiplied` colours to be
  // made straight where it is; `reduce`: the PNG's colour type may be
  // reduced.
  RowCensus(const tgahost::Image &image, const OutputFormat &format,
            bool alpha, bool premultiplied, bool reduce);
  // A delivered row and its alpha as stored (null: none). False once no
  // later row can change what the census says.
  bool add(const std::uint8_t *row, const std::uint8_t *alpha);
  // The PNG layout, the alpha kept or not.
  PngLayout layout(bool alphaKept) const;
  // Pixels with an index beyond the palette, drawn black, and the highest
  // index (-1: none, or a picture not of indices).
  std::uint64_t beyondPalette() const;
  int highestIndex() const;

private:
  const ColourCensus &chosen(bool alphaKept) const;
  bool settled() const;
  std::size_t width_;
  bool reduce_, premultiplied_;
  std::unique_ptr<ColourCensus> plain_, withAlpha_;
  bool plainOpen_ = true; // every alpha so far 0: plain_ is fed too
  std::vector<std::uint8_t> straight_;
};

// Refuses what a format cannot hold before any file is made: an empty
// picture, or one of a colour model it does not take ("a .pgm file holds
// gray images only, and this one is RGB (write .png, .ppm or .pam
// instead)"). False with that reason.
bool checkWritable(const tgahost::Image &image, const OutputFormat &format,
                   std::string *error);

// Whether the rows are written with their alpha: it is kept, the format
// holds alpha and the picture is RGB.
bool writesAlpha(const tgahost::Image &image, const OutputFormat &format,
                 bool alphaKept);

// Whether an output written to `path` (standard output when
// `toStandardOutput`) can take rows at their offsets: a regular file, not
// opened for appending. A name that does not exist yet will be a new
// regular file.
bool outputPlaceable(const std::string &path, bool toStandardOutput);

// Writes the picture to `path` as `format` (its alpha only where the
// format holds alpha; as outfile.h says: through a
// temporary file put in place once complete); on failure nothing is left
// behind and *error says why. `png` says how a PNG is encoded, `reduce`
// whether its colour type may be reduced.
bool writeImageFile(const Picture &picture, const OutputFormat &format,
                    const PngSettings &png, bool reduce,
                    const std::string &path, std::string *error);

// Writes the picture as `format` to an open stream (standard output); on
// failure errno holds the write's error.
bool writeImageStream(const Picture &picture, const OutputFormat &format,
                      const PngSettings &png, bool reduce, std::FILE *out,
                      std::string *error);

} // namespace tgaread

#endif
