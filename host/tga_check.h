// The validator: what a file's bytes say about whether it will load here
// and elsewhere, as a list of findings and a verdict.
//
// It walks the file itself, without the plug-in, whose answer (a source,
// or null) is its one outside input: the header, the ID field, the
// colormap's extent and the pixel data, packet by packet for run-length
// data, through a bounded read buffer, so it takes time linear in the
// file's size and memory independent of the picture's. Every count comes
// from the file and is trusted for nothing: no read goes past the file's
// end, and the data's end is where the file ends.
//
// Two other readers add what they know through the calls below: the
// TGA 2.0 metadata reader (where its data begins, so that bytes between
// the pixel data and it are told from it; the attributes type; its own
// findings for a malformed footer or extension area) and the alpha reader
// (whether the stored alpha is zero or opaque everywhere).
#ifndef TGAHOST_TGA_CHECK_H
#define TGAHOST_TGA_CHECK_H

#include "byte_source.h"
#include "tga_header.h"
#include "tga_metadata.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tgahost {

// The walk reads the file through one buffer of this many bytes: reads
// stay few, and the check's memory small whatever the picture's size.
constexpr std::size_t kCheckChunkBytes = 64 * 1024;

enum class Severity {
  Note,    // worth knowing; loads here and elsewhere alike
  Warning, // loads here, but other readers refuse it or disagree about it
  Error,   // will not load here, or loses data
};
// "note", "warning", "error".
const char *severityName(Severity severity);

struct Finding {
  Severity severity = Severity::Note;
  // Stable, for scripts: lower-case words joined by '-' ("pixel-data-short").
  std::string code;
  std::int64_t offset = 0; // the byte of the file where it was seen
  std::string text;        // one line, no newline
};

enum class CheckVerdict {
  Clean,    // no error or warning (notes allowed)
  Warnings, // warnings, no error
  Errors,   // at least one error
};
// "clean", "warnings", "errors".
const char *verdictName(CheckVerdict verdict);
CheckVerdict verdictOf(const std::vector<Finding> &findings);

// What the TGA 2.0 metadata reader found.
struct MetadataFacts {
  // The first byte after the pixel data that belongs to the metadata (the
  // footer, the extension area, the developer area and what they point
  // to); -1 when the file has none.
  std::int64_t start = -1;
  // The extension area's attributes type (0 no alpha, 1 and 2 undefined
  // data, 3 alpha, 4 premultiplied alpha) and the byte it was read from;
  // absent without an extension area.
  std::optional<int> attributesType;
  std::int64_t attributesTypeOffset = 0;
  std::vector<Finding> findings; // the reader's own
};

// The facts of the metadata reader's answer: the TGA 2.0 data begins at
// the lowest byte of the parts the footer leads to that it placed (the
// footer, the extension and developer areas, the developer fields, the
// postage stamp and the two tables); the attributes type when the
// extension area was read; its findings, all but attributes-type-mismatch,
// which the check's attributes-type-contradiction says as well, judging
// also whether the pixels have room for alpha.
MetadataFacts metadataFacts(const TgaMetadata &metadata);

// What the alpha reader found in the alpha of a true-colour file's
// pixels: the fourth byte at 32 bits, bit 15 at 15 and 16 bits.
struct AlphaFacts {
  bool anyNonZero = false; // some pixel's alpha is not 0
  bool allOpaque = false;  // every pixel's alpha is full (255, or bit set)
};

// Where the file's parts lie, as the walk found them.
struct CheckLayout {
  std::int64_t fileSize = 0;
  bool hasHeader = false; // all 18 header bytes are there
  TgaHeader header;       // meaningful when hasHeader; id holds the ID field
  // The pixel data was walked: the header describes a layout TGA defines
  // (types 1 to 3 and 9 to 11, pixel depths of 8 to 32 bits, colormap
  // entries of 15 to 32 bits) and the colormap lies within the file.
  bool walked = false;
  std::int64_t colormapOffset = 0;
  std::int64_t pixelDataOffset = 0;
  // Just past the last byte of the pixel data that the file holds: the end
  // of the last pixel, or packet, of the picture, or the file's end when
  // the data is cut short.
  std::int64_t pixelDataEnd = 0;
};

class TgaCheck {
public:
  // Walks the bytes; `pluginAccepted` says whether startSrcTGA returned a
  // source for them. Reads through `bytes` only while it is made.
  TgaCheck(ByteSource &bytes, bool pluginAccepted);

  // Where the parts lie: pixelDataEnd is the end of the pixel data that
  // the metadata reader checks its offsets against, so that run-length
  // packets are walked once.
  const CheckLayout &layout() const { return layout_; }
  // Non-empty when the source could not be read (its reason: an I/O
  // error, no size, a file that shrank under the walk): the walk stopped
  // there and the findings are those made before it.
  const std::string &readError() const { return readError_; }

  // What the other readers found; each call replaces the last.
  void addMetadata(MetadataFacts facts) { metadata_ = std::move(facts); }
  void addAlpha(const AlphaFacts &facts) { alpha_ = facts; }

  // Every finding, in the order of their offsets in the file.
  std::vector<Finding> findings() const;
  CheckVerdict verdict() const { return verdictOf(findings()); }

private:
  void walk(ByteSource &bytes, bool pluginAccepted);
  void judgeAlpha(std::vector<Finding> *out) const;

  CheckLayout layout_;
  std::string readError_;
  std::vector<Finding> found_; // the walk's own
  std::optional<MetadataFacts> metadata_;
  std::optional<AlphaFacts> alpha_;
};

} // namespace tgahost

#endif
