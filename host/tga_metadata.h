// The TGA 2.0 additions to a file, read host-side from a ByteSource: the
// footer, the extension area, the developer directory, and the postage
// stamp, colour-correction table and scan-line table the extension area
// points at. The plug-in reads none of them.
//
// Footer: the last 26 bytes of the file; a file without its signature is a
// TGA 1.0 file and has none of the rest.
//
//   byte  size  field
//   0     4     extension area offset (0: none)
//   4     4     developer directory offset (0: none)
//   8     16    signature "TRUEVISION-XFILE"
//   24    1     "."
//   25    1     NUL
//
// Extension area, 495 bytes (its size field says 495 in TGA 2.0; the
// fields are read only then). Texts are ASCII, NUL-terminated, the rest of
// the field NULs or spaces; numbers little-endian.
//
//   0     2     extension size (495)
//   2     41    author name
//   43    324   author comments: 4 lines of 81 bytes
//   367   12    date/time stamp: month, day, year, hour, minute, second
//   379   41    job name/ID
//   420   6     job time: hours, minutes, seconds
//   426   41    software ID
//   467   2     software version x 100 (4.10: 410)
//   469   1     software version letter (a space: none)
//   470   4     key colour, A:R:G:B (bytes blue, green, red, alpha)
//   474   4     pixel aspect ratio: numerator, denominator (pixel width
//                 over height; denominator 0: not given)
//   478   4     gamma: numerator, denominator (denominator 0: not given)
//   482   4     colour-correction table offset (0: none)
//   486   4     postage stamp offset (0: none)
//   490   4     scan-line table offset (0: none)
//   494   1     attributes type: what the alpha (attribute) bits hold
//
// Developer directory: an entry count (2 bytes), then per entry a tag (2),
// the offset of its field (4) and the field's size in bytes (4).
// Colour-correction table: 256 entries of alpha, red, green, blue, 2 bytes
// each (2,048 bytes). Postage stamp: its width (1 byte) and height (1),
// then width x height pixels uncompressed in the image's pixel format (a
// colour-mapped image's stamp indexes its colormap). Scan-line table: for
// each row, in the order the rows are stored, the file offset of its first
// byte (4 bytes; height x 4 bytes).
//
// Every offset and size is checked against the file's size and against
// the header, ID field, colormap, pixel data, footer and every part
// already placed before a byte of it is read; a part that fails is not
// read, and says why in a finding. Nothing is allocated or looped over by
// a count from the file beyond the bytes the file holds for it.
#ifndef TGAHOST_METADATA_H
#define TGAHOST_METADATA_H

#include "byte_source.h"
#include "tga_header.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

constexpr int kFooterBytes = 26;
constexpr int kExtensionBytes = 495;
constexpr int kCommentLines = 4;
constexpr int kColorCorrectionEntries = 256;

// A fixed-size text field. Its content is the bytes before the first NUL
// with trailing spaces taken off; it shows as the ID field does in
// tgaread: as text when the content is valid UTF-8, else as hex digits.
struct TgaText {
  std::vector<std::uint8_t> raw; // the whole field as stored
  bool utf8 = true;              // the content is valid UTF-8
  std::string value;      // the content as text, or its bytes as hex ("41FF")
  bool terminated = true; // a NUL ends the content inside the field
  bool empty() const { return value.empty(); }
};

// The text of `size` bytes at `p`.
TgaText textField(const std::uint8_t *p, std::size_t size);

// Whether `s` is valid UTF-8 (no malformed, overlong or surrogate
// sequence).
bool isUtf8(const std::string &s);

struct TgaDate {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Any field is not zero (all zero: no date given).
  bool given() const;
  // Given, and a real date and time: month 1-12, a day of that month
  // (leap years counted), hour 0-23, minute and second 0-59.
  bool valid() const;
};

struct TgaJobTime {
  int hours = 0, minutes = 0, seconds = 0;
  bool valid() const { return minutes < 60 && seconds < 60; }
};

// A ratio stored as two 16-bit words; a denominator of 0 means not given.
struct TgaRatio {
  int numerator = 0, denominator = 0;
  bool given() const { return denominator != 0; }
  double value() const {
    return given() ? double(numerator) / double(denominator) : 0.0;
  }
};

// The extension area's attributes type.
enum TgaAttributesType {
  TGA_ATTR_NO_ALPHA = 0,         // no alpha data
  TGA_ATTR_UNDEFINED_IGNORE = 1, // undefined data, may be ignored
  TGA_ATTR_UNDEFINED_RETAIN = 2, // undefined data, to be kept
  TGA_ATTR_ALPHA = 3,            // alpha
  TGA_ATTR_PREMULTIPLIED = 4,    // premultiplied alpha
};
// "no alpha", "undefined (ignore)", "undefined (retain)", "alpha",
// "premultiplied alpha", or "reserved" (5-255).
const char *attributesTypeName(int attributesType);

struct TgaExtension {
  int size = 0; // the size field
  TgaText authorName;
  TgaText authorComments[kCommentLines];
  TgaDate date;
  TgaText jobName;
  TgaJobTime jobTime;
  TgaText softwareId;
  int softwareVersion = 0;         // x 100
  std::uint8_t softwareLetter = 0; // ' ': none
  std::uint32_t keyColor = 0;      // A:R:G:B
  TgaRatio pixelAspect;
  TgaRatio gamma;
  std::uint32_t colorCorrectionOffset = 0;
  std::uint32_t stampOffset = 0;
  std::uint32_t scanLineOffset = 0;
  int attributesType = 0;

  // The comment lines joined by "\n", empty lines at the end left out
  // (what a PNG Comment chunk would carry); hex lines stay hex.
  std::string comments() const;
  // "4.10b", "2.00"; empty when the version is 0 and no letter is given.
  std::string softwareVersionText() const;
  // Gamma given, above 0 and at most 10.0, the range the format allows.
  bool gammaValid() const;
  // The pixel aspect ratio as a PNG pHYs chunk's pixels per unit (unit
  // unknown): x is the denominator, y the numerator, as a pixel's width
  // over its height is y / x. False when no ratio is given or either
  // word is 0.
  bool physPixelsPerUnit(std::uint32_t *x, std::uint32_t *y) const;
};

struct TgaDeveloperEntry {
  int tag = 0;
  std::uint32_t offset = 0, size = 0;
  std::int64_t entryOffset = 0; // where the entry is stored
  bool placed = false; // its field lies in the file, overlapping nothing
};

// A part an offset points at: `present` when its offset is not 0,
// `placed` when it also lies in the file and overlaps nothing (only then
// is any of it read).
struct TgaPostageStamp {
  bool present = false, placed = false;
  std::uint32_t offset = 0;
  int width = 0, height = 0; // read when its two bytes lie in the file
  std::int64_t bytes = 0;    // 2 + width x height x pixel bytes
};

struct TgaColorCorrection {
  bool present = false, placed = false;
  std::uint32_t offset = 0;
  // When placed: kColorCorrectionEntries entries of alpha, red, green,
  // blue, 0-65535 each.
  std::vector<std::array<std::uint16_t, 4>> entries;
};

struct TgaScanLineTable {
  bool present = false, placed = false;
  std::uint32_t offset = 0;
  // When placed: every entry points into the pixel data.
  bool entriesValid = false;
};

// The parts of a file, each a byte range [begin, end) as declared (the
// pixel data's end may lie past the file's).
enum class TgaPart {
  Header,
  Id,
  Colormap,
  PixelData,
  Footer,
  ExtensionArea,
  DeveloperDirectory,
  DeveloperField, // one entry's field
  PostageStamp,
  ColorCorrectionTable,
  ScanLineTable,
};
// "header", "ID field", "colormap", "pixel data", "footer", "extension
// area", "developer directory", "developer field", "postage stamp",
// "colour-correction table", "scan-line table".
const char *partName(TgaPart part);

struct TgaRegion {
  TgaPart part;
  int index = 0; // the developer entry, for a developer field
  std::int64_t begin = 0, end = 0;
};

// What a finding means. Error: the source could not be read; warning: a
// part breaks the format's layout or contradicts the header, so it is not
// read (or readers may disagree about it); note: a field holds a value out
// of its range, shown as stored.
enum class MetaSeverity { Error, Warning, Note };

// Each finding's code: stable, for scripts (metaCodeName).
enum class MetaCode {
  ReadFailed,         // read-failed
  FooterMisplaced,    // footer-misplaced
  FooterTerminator,   // footer-terminator
  FooterOverlaps,     // footer-overlaps
  ExtensionOutside,   // extension-outside
  ExtensionOverlaps,  // extension-overlaps
  ExtensionSize,      // extension-size
  DirectoryOutside,   // developer-directory-outside
  DirectoryOverlaps,  // developer-directory-overlaps
  FieldOutside,       // developer-field-outside
  FieldOverlaps,      // developer-field-overlaps
  StampOutside,       // stamp-outside
  StampOverlaps,      // stamp-overlaps
  StampFormat,        // stamp-format
  CorrectionOutside,  // color-correction-outside
  CorrectionOverlaps, // color-correction-overlaps
  ScanLinesOutside,   // scan-line-table-outside
  ScanLinesOverlaps,  // scan-line-table-overlaps
  ScanLineEntry,      // scan-line-entry
  AttributesMismatch, // attributes-type-mismatch
  AttributesReserved, // attributes-type-reserved
  TextUnterminated,   // text-unterminated
  DateInvalid,        // date-invalid
  JobTimeInvalid,     // job-time-invalid
  AspectRatioInvalid, // aspect-ratio-invalid
  GammaInvalid,       // gamma-invalid
};
const char *metaCodeName(MetaCode code);
MetaSeverity metaSeverity(MetaCode code);
// "error", "warning", "note".
const char *metaSeverityName(MetaSeverity severity);

struct MetaFinding {
  MetaCode code;
  std::int64_t offset; // the file offset of the bytes that say so
  std::string text;    // one line, no full stop
};

struct MetadataOptions {
  // Where the pixel data ends, when the caller knows (a decode's count):
  // otherwise it follows from the header for uncompressed data, and for
  // run-length data the packets are walked to where they cover the
  // picture (or the file ends).
  std::int64_t pixelDataEnd = -1;
  // False: the run-length packets of a file that has no footer are not
  // walked, and its pixel data's extent is left unknown (pixelDataKnown
  // false), for a reader that wants only what a footer leads to.
  bool walkWithoutFooter = true;
};

struct TgaMetadata {
  std::int64_t fileSize = -1; // -1: the source could not say
  bool hasHeader = false;     // the file holds the 18 header bytes
  TgaHeader header;           // its ID left empty
  std::int64_t pixelDataBegin = 0, pixelDataEnd = 0;
  // False for an image type whose data's extent is not known (types other
  // than 0-3 and 9-11): then no part is checked against the pixel data.
  bool pixelDataKnown = false;

  bool hasFooter = false;
  std::uint32_t extensionOffset = 0, developerOffset = 0;
  bool hasExtension = false; // placed, 495 bytes, its fields read
  TgaExtension extension;
  bool hasDeveloperDirectory = false; // placed and its entries read
  std::vector<TgaDeveloperEntry> developerEntries;
  TgaPostageStamp stamp;
  TgaColorCorrection colorCorrection;
  TgaScanLineTable scanLines;

  std::vector<TgaRegion> regions;    // every part placed, by begin
  std::vector<MetaFinding> findings; // in the order they were seen
};

// Reads the footer and everything it leads to. Never fails: a source that
// cannot be read yields a ReadFailed finding and what was read before.
TgaMetadata readMetadata(ByteSource &source,
                         const MetadataOptions &options = {});

} // namespace tgahost

#endif
