/*
 * Reads a file's TGA 2.0 data and works out where its parts lie, recording malformed ones as
 * findings and carrying on with the rest. readMetadata runs the steps: the image's own parts are
 * placed first, then the footer, the areas its offsets lead to, the tables the extension area
 * points to, and the developer fields last. The steps share one Reader, whose map of placed parts
 * settles conflicts: what was placed earlier keeps its bytes and the later claim is refused. Each
 * offset is therefore checked against the file's end and the map before the bytes it points to are
 * read. The order of the steps decides which part an overlap is blamed on.
 */
#include "tga_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <map>

namespace tgahost {

namespace {

constexpr char kSignature[] = "TRUEVISION-XFILE"; // then "." and NUL
// Leaves out the "." and NUL that follow the signature, so a footer with a wrong ending is still
// recognised and gets a footer-terminator finding.
constexpr int kSignatureBytes = 16;
constexpr int kFooterSignatureAt = 8; // within the footer
// How far from the end a signature is looked for when it is not where a
// footer's is: a footer cut or padded by a few bytes.
constexpr int kSignatureSearchBytes = 64;

// Field offsets within the extension area.
constexpr int kAuthorNameAt = 2;
// Each offset is the one before plus that field's size: 2 + 41 = 43 here, then four comment lines
// of 81 bytes give 43 + 324 = 367 for the date.
constexpr int kCommentsAt = 43;
constexpr int kDateAt = 367;
constexpr int kJobNameAt = 379;
constexpr int kJobTimeAt = 420;
constexpr int kSoftwareIdAt = 426;
constexpr int kSoftwareVersionAt = 467;
constexpr int kKeyColorAt = 470;
constexpr int kAspectAt = 474;
constexpr int kGammaAt = 478;
constexpr int kCorrectionOffsetAt = 482;
constexpr int kStampOffsetAt = 486;
constexpr int kScanLineOffsetAt = 490;
// One byte long and the last field read: 494 + 1 = 495, the size the whole area must declare
// before it is parsed.
constexpr int kAttributesTypeAt = 494;
constexpr int kShortTextBytes = 41;   // author, job, software
constexpr int kCommentLineBytes = 81; // each comment line

constexpr int kSizeFieldBytes = 2;       // extension size, directory count
constexpr int kDirectoryEntryBytes = 10; // tag 2, offset 4, size 4
constexpr int kStampDimensionBytes = 2;  // width and height, a byte each
// Four 16-bit words to an entry, so entry i begins at byte 8 * i of the table.
constexpr int kCorrectionBytes = kColorCorrectionEntries * 4 * 2;
constexpr int kScanLineEntryBytes = 4;
// The format's highest gamma.
constexpr double kMaxGamma = 10.0;
// Run-length packets are walked through a window of this many bytes.
constexpr std::size_t kWalkWindow = std::size_t(64) << 10;

// The bytes are widened to unsigned before the shift: as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
std::uint32_t le32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
         std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Takes a half-open range and prints an inclusive one: 18 and 28 give "bytes 18-27".
std::string bytesText(std::int64_t begin, std::int64_t end) {
  return "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1);
}

struct CodeInfo {
  MetaCode code;
  const char *name;
  MetaSeverity severity;
};

// The one place where a code gets its name and severity. ReadFailed must stay first, because
// codeInfo answers with the first entry for a code that is not listed, and an error is the
// cautious answer.
constexpr CodeInfo kCodes[] = {
    {MetaCode::ReadFailed, "read-failed", MetaSeverity::Error},
    {MetaCode::FooterMisplaced, "footer-misplaced", MetaSeverity::Warning},
    {MetaCode::FooterTerminator, "footer-terminator", MetaSeverity::Warning},
    {MetaCode::FooterOverlaps, "footer-overlaps", MetaSeverity::Warning},
    {MetaCode::ExtensionOutside, "extension-outside", MetaSeverity::Warning},
    {MetaCode::ExtensionOverlaps, "extension-overlaps", MetaSeverity::Warning},
    {MetaCode::ExtensionSize, "extension-size", MetaSeverity::Warning},
    {MetaCode::DirectoryOutside, "developer-directory-outside",
     MetaSeverity::Warning},
    {MetaCode::DirectoryOverlaps, "developer-directory-overlaps",
     MetaSeverity::Warning},
    {MetaCode::FieldOutside, "developer-field-outside", MetaSeverity::Warning},
    {MetaCode::FieldOverlaps, "developer-field-overlaps",
     MetaSeverity::Warning},
    {MetaCode::StampOutside, "stamp-outside", MetaSeverity::Warning},
    {MetaCode::StampOverlaps, "stamp-overlaps", MetaSeverity::Warning},
    {MetaCode::StampFormat, "stamp-format", MetaSeverity::Note},
    {MetaCode::CorrectionOutside, "color-correction-outside",
     MetaSeverity::Warning},
    {MetaCode::CorrectionOverlaps, "color-correction-overlaps",
     MetaSeverity::Warning},
    {MetaCode::ScanLinesOutside, "scan-line-table-outside",
     MetaSeverity::Warning},
    {MetaCode::ScanLinesOverlaps, "scan-line-table-overlaps",
     MetaSeverity::Warning},
    {MetaCode::ScanLineEntry, "scan-line-entry", MetaSeverity::Warning},
    {MetaCode::AttributesMismatch, "attributes-type-mismatch",
     MetaSeverity::Warning},
    {MetaCode::AttributesReserved, "attributes-type-reserved",
     MetaSeverity::Note},
    {MetaCode::TextUnterminated, "text-unterminated", MetaSeverity::Note},
    {MetaCode::DateInvalid, "date-invalid", MetaSeverity::Note},
    {MetaCode::JobTimeInvalid, "job-time-invalid", MetaSeverity::Note},
    {MetaCode::AspectRatioInvalid, "aspect-ratio-invalid", MetaSeverity::Note},
    {MetaCode::GammaInvalid, "gamma-invalid", MetaSeverity::Note},
};

const CodeInfo &codeInfo(MetaCode code) {
  for (const CodeInfo &c : kCodes)
    if (c.code == code) return c;
  return kCodes[0];
}

// Indexed by the value of TgaPart, so the names must stand in the enum's order. The assertion
// below compares the counts only and would not notice two names swapped.
constexpr const char *kPartNames[] = {
    "header",
    "ID field",
    "colormap",
    "pixel data",
    "footer",
    "extension area",
    "developer directory",
    "developer field",
    "postage stamp",
    "colour-correction table",
    "scan-line table",
};

static_assert(sizeof kPartNames / sizeof kPartNames[0] ==
                  static_cast<std::size_t>(TgaPart::ScanLineTable) + 1,
              "a name for every part");

constexpr const char *kAttributesTypeNames[] = {
    "no alpha", "undefined (ignore)",  "undefined (retain)",
    "alpha",    "premultiplied alpha",
};

// The part a region names, with its developer tag.
std::string regionName(const TgaRegion &r, int tag) {
  if (r.part == TgaPart::DeveloperField)
    return "field of developer tag " + std::to_string(tag);
  return partName(r.part);
}

// One reading of a file: the source, what has been found, and the parts
// placed so far, by their first byte. Placed parts never overlap, so a new
// range overlaps one of them exactly when the part holding its first byte,
// or the next part after that byte, reaches into it.
class Reader {
public:
  Reader(ByteSource &source, TgaMetadata &m) : source_(source), m_(m) {}

  void find(MetaCode code, std::int64_t offset, std::string text) {
    m_.findings.push_back(MetaFinding{code, offset, std::move(text)});
  }

  // Reads [offset, offset + count) of the file, which the caller has
  // checked lies in it. The first failure is a finding, and every read
  // after it fails too.
  bool read(std::int64_t offset, void *dst, std::size_t count) {
    if (failed_) return false;
    if (source_.readAt(offset, dst, count)) return true;
    failed_ = true;
    find(MetaCode::ReadFailed, offset,
         "cannot read " +
             bytesText(offset, offset + static_cast<std::int64_t>(count)) +
             ": " + source_.error());
    return false;
  }

  // The first placed part that [begin, end) overlaps, or null: the one
  // holding `begin`, else the first that begins inside the range.
  const TgaRegion *overlap(std::int64_t begin, std::int64_t end) const {
    // An empty range overlaps nothing, so a zero-length claim can only fail by lying past the end
    // of the file.
    if (end <= begin) return nullptr;
    // upper_bound gives the first part that begins after `begin`, and the part before it is the
    // only one that can hold `begin`. With [18, 28) and [100, 200) placed, the range [50, 120)
    // finds the second: the first ends at 28, before 50, and the second begins at 100, before 120.
    auto it = placed_.upper_bound(begin);
    if (it != placed_.begin() && std::prev(it)->second.end > begin)
      return &std::prev(it)->second;
    return it != placed_.end() && it->first < end ? &it->second : nullptr;
  }

  void place(const TgaRegion &r) {
    // Empty parts are left out because the map is keyed by first byte and emplace keeps the entry
    // already there. With no ID field, an empty ID at byte 18 would otherwise stop a colormap at
    // byte 18 from being recorded.
    if (r.end > r.begin) placed_.emplace(r.begin, r);
  }

  // [begin, end) lies in the file and overlaps nothing placed.
  bool free(std::int64_t begin, std::int64_t end) const {
    // There is no test for a negative `begin`: the offsets asked about come from unsigned 32-bit
    // fields.
    return end <= m_.fileSize && !overlap(begin, end);
  }

  // Places `length` bytes at `begin` for `part` when they lie in the file
  // and overlap nothing placed; otherwise a finding at `fieldAt`, where
  // the offset that points there is stored.
  bool claim(TgaPart part, int index, int tag, std::int64_t begin,
             std::int64_t length, std::int64_t fieldAt, MetaCode outside,
             MetaCode overlaps) {
    // Offset and length are at most 32-bit values taken from the file, or small products, so their
    // sum cannot overflow 64 bits. A sum kept in 32 bits could wrap and pass the test against the
    // file's end.
    const TgaRegion r{part, index, begin, begin + length};
    const std::string name = "the " + regionName(r, tag);
    if (r.end > m_.fileSize) {
      find(outside, fieldAt,
           name + " at byte " + std::to_string(begin) + " (" +
               std::to_string(length) + " bytes) runs past the end of the " +
               std::to_string(m_.fileSize) + "-byte file");
      return false;
    }
    // Reached only by ranges inside the file, so a range that is both outside and overlapping gets
    // one finding, the one for outside.
    if (const TgaRegion *o = overlap(r.begin, r.end)) {
      find(overlaps, fieldAt,
           name + " (" + bytesText(r.begin, r.end) + ") overlaps the " +
               regionName(*o, tagOf(*o)) + " (" + bytesText(o->begin, o->end) +
               ")");
      return false;
    }
    place(r);
    return true;
  }

  std::vector<TgaRegion> regions() const {
    // The map is ordered by first byte, so the list comes out in file order, whatever order the
    // parts were placed in.
    std::vector<TgaRegion> out;
    for (const auto &p : placed_)
      out.push_back(p.second);
    return out;
  }

private:
  int tagOf(const TgaRegion &r) const {
    // The index means something for developer fields only; other parts carry 0, which would
    // wrongly name the first entry. developerEntries must already be filled when a field is
    // placed, which is why readDirectory runs before placeDeveloperFields.
    if (r.part != TgaPart::DeveloperField) return 0;
    return m_.developerEntries[static_cast<std::size_t>(r.index)].tag;
  }

  ByteSource &source_;
  // Held by reference and read as it stands at each call: readMetadata makes the Reader first and
  // sets fileSize afterwards, but before the first claim.
  TgaMetadata &m_;
  bool failed_ = false;
  std::map<std::int64_t, TgaRegion> placed_;
};

// Where run-length data that begins at `begin` ends: after the packet that
// completes `pixels` pixels, or at the end of the file when the packets
// run out first (the data is short). One step per packet, each at least a
// byte of the file, read through a window of kWalkWindow bytes.
std::int64_t walkPackets(Reader &reader, std::int64_t begin,
                         std::uint64_t pixels, int pixelBytes,
                         std::int64_t fileSize) {
  std::vector<std::uint8_t> window;
  std::int64_t windowAt = 0;
  std::int64_t pos = begin;
  std::uint64_t covered = 0;
  while (covered < pixels && pos < fileSize) {
    // Only packet header bytes are looked at, so a packet's pixels need not be in the window. When
    // a packet ends beyond it, the next window starts at the following header. The empty window
    // makes the first pass load one too.
    if (pos >= windowAt + static_cast<std::int64_t>(window.size())) {
      const std::int64_t left = fileSize - pos;
      window.resize(left < static_cast<std::int64_t>(kWalkWindow)
                        ? static_cast<std::size_t>(left)
                        : kWalkWindow);
      windowAt = pos;
      if (!reader.read(pos, window.data(), window.size())) return fileSize;
    }
    const std::uint8_t h = window[static_cast<std::size_t>(pos - windowAt)];
    const int n = (h & 0x7F) + 1;
    // At 3 bytes a pixel, header 0x83 is a run of 4 pixels and takes 1 + 3 = 4 bytes, while 0x03
    // holds 4 separate pixels and takes 1 + 12 = 13. The 1 for the header keeps the loop moving
    // even when a pixel depth of 0 makes pixelBytes 0.
    pos += 1 + std::int64_t(pixelBytes) * ((h & 0x80) ? 1 : n);
    covered += static_cast<std::uint64_t>(n);
  }
  return covered < pixels ? fileSize : pos;
}

// Whether the file ends in a footer's signature (the footer itself is
// read, and judged, with the rest).
bool endsInFooter(Reader &reader, const TgaMetadata &m) {
  std::uint8_t footer[kFooterBytes];
  // The size is tested first so that the read offset cannot be negative. A failed read counts as
  // no footer.
  return m.fileSize >= kFooterBytes &&
         reader.read(m.fileSize - kFooterBytes, footer, kFooterBytes) &&
         std::memcmp(footer + kFooterSignatureAt, kSignature,
                     kSignatureBytes) == 0;
}

// The header, ID field, colormap and pixel data, placed as declared
// (pixel data past the file's end included).
void layOutImage(Reader &reader, TgaMetadata &m,
                 const MetadataOptions &options) {
  std::uint8_t h[kHeaderBytes];
  // Returning here leaves hasHeader false, and readMetadata then skips all later steps, which need
  // the header's fields.
  if (m.fileSize < kHeaderBytes || !reader.read(0, h, kHeaderBytes)) return;
  m.hasHeader = true;
  m.header = parseHeader(h);
  const TgaHeader &t = m.header;
  const std::int64_t idEnd = kHeaderBytes + std::int64_t(t.idLength);
  // The colormap is stored whenever its length is not 0, as the plug-in
  // reads it.
  const std::int64_t mapEnd =
      idEnd + std::int64_t(t.colormapLength) * ((t.colormapEntrySize + 7) / 8);
  // These parts follow one another directly, so they are placed without an overlap test. Entry
  // bits are rounded up to whole bytes: 256 entries of 15 bits take 256 * 2 = 512 bytes.
  reader.place({TgaPart::Header, 0, 0, kHeaderBytes});
  reader.place({TgaPart::Id, 0, kHeaderBytes, idEnd});
  reader.place({TgaPart::Colormap, 0, idEnd, mapEnd});
  // Both ends start at the same byte, so the pixel data is an empty range on the paths that return
  // before its extent is worked out.
  m.pixelDataBegin = m.pixelDataEnd = mapEnd;
  const int base = t.baseType();
  // Type 0 has no image data, so its extent is known to be empty. For types outside 1 to 3 and 9
  // to 11 the extent is unknown, and readScanLines then does not judge its entries.
  m.pixelDataKnown = t.imageType == 0 || (base >= 1 && base <= 3);
  if (t.imageType == 0 || !m.pixelDataKnown) return;
  const int pixelBytes = (t.pixelDepth + 7) / 8;
  const std::uint64_t pixels = std::uint64_t(t.width) * std::uint64_t(t.height);
  // A caller that already walked the packets passes their end here and saves a second walk. A
  // value before the colormap's end cannot be right for pixel data and is ignored.
  if (options.pixelDataEnd >= mapEnd)
    m.pixelDataEnd = options.pixelDataEnd;
  else if (!t.runLength())
    m.pixelDataEnd = mapEnd + static_cast<std::int64_t>(pixels) * pixelBytes;
  else if (!options.walkWithoutFooter && !endsInFooter(reader, m)) {
    // Without a footer there are no offsets to check against the pixel data, so the walk through
    // the file is skipped unless the options ask for it. The extent is then marked unknown, not
    // empty.
    m.pixelDataKnown = false;
    return;
  } else
    m.pixelDataEnd =
        walkPackets(reader, mapEnd, pixels, pixelBytes, m.fileSize);
  reader.place({TgaPart::PixelData, 0, mapEnd, m.pixelDataEnd});
}

// Finds the footer in the last bytes of the file.
void readFooter(Reader &reader, TgaMetadata &m) {
  if (m.fileSize < kFooterBytes) return;
  const std::int64_t tailBytes =
      std::min<std::int64_t>(m.fileSize, kSignatureSearchBytes);
  const std::int64_t tailAt = m.fileSize - tailBytes;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailBytes));
  if (!reader.read(tailAt, tail.data(), tail.size())) return;
  // Stays inside `tail`: the file holds at least a footer, as tested above, and the search
  // distance is longer than one.
  const std::uint8_t *footer = tail.data() + tailBytes - kFooterBytes;
  const std::int64_t footerAt = m.fileSize - kFooterBytes;
  if (std::memcmp(footer + kFooterSignatureAt, kSignature, kSignatureBytes) !=
      0) {
    // A signature found elsewhere in the tail only earns a finding. Its offsets are not used,
    // since a file cut or padded at its end gives no assurance of where they lie.
    const auto found = std::search(tail.begin(), tail.end(), kSignature,
                                   kSignature + kSignatureBytes);
    if (found != tail.end())
      reader.find(MetaCode::FooterMisplaced, tailAt + (found - tail.begin()),
                  "the signature TRUEVISION-XFILE lies at byte " +
                      std::to_string(tailAt + (found - tail.begin())) +
                      ", not at byte " +
                      std::to_string(footerAt + kFooterSignatureAt) +
                      " where a footer ending the file has it: no footer is "
                      "read");
    return;
  }
  m.hasFooter = true;
  const std::uint8_t *end = footer + kFooterSignatureAt + kSignatureBytes;
  if (end[0] != '.' || end[1] != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%02X 0x%02X", end[0], end[1]);
    reader.find(MetaCode::FooterTerminator, m.fileSize - 2,
                std::string("the footer's signature ends in ") + buf +
                    ", not \".\" and NUL");
  }
  // The extension area's offset comes first and the developer directory's 4 bytes later.
  // readMetadata takes 0 in either as absent.
  m.extensionOffset = le32(footer);
  m.developerOffset = le32(footer + 4);
  // The footer's bytes that an earlier part claims stay with that part.
  std::int64_t begin = footerAt;
  if (const TgaRegion *o = reader.overlap(begin, m.fileSize))
    reader.find(MetaCode::FooterOverlaps, footerAt,
                "the footer (" + bytesText(footerAt, m.fileSize) +
                    ") overlaps the " + partName(o->part) + " (" +
                    bytesText(o->begin, o->end) + ")");
  // Each pass moves past one part, and an overlapping part ends after `begin`, so the loop
  // finishes. In a 1000-byte file with the footer at 974 and pixel data up to 980, the footer is
  // placed as [980, 1000). If nothing is left, the range is empty and place drops it.
  while (const TgaRegion *o = reader.overlap(begin, m.fileSize))
    begin = o->end;
  reader.place({TgaPart::Footer, 0, begin, m.fileSize});
}

void checkTexts(Reader &reader, const TgaExtension &e, std::int64_t at) {
  struct Field {
    const TgaText *text;
    int offset;
    const char *name;
  };
  // The offsets are relative to the extension area. Adding `at` makes each finding point at the
  // field's own byte in the file.
  const Field fields[] = {
      {&e.authorName, kAuthorNameAt, "author name"},
      {&e.authorComments[0], kCommentsAt, "comment line 1"},
      {&e.authorComments[1], kCommentsAt + kCommentLineBytes, "comment line 2"},
      {&e.authorComments[2], kCommentsAt + 2 * kCommentLineBytes,
       "comment line 3"},
      {&e.authorComments[3], kCommentsAt + 3 * kCommentLineBytes,
       "comment line 4"},
      {&e.jobName, kJobNameAt, "job name"},
      {&e.softwareId, kSoftwareIdAt, "software ID"},
  };
  for (const Field &f : fields)
    if (!f.text->terminated)
      reader.find(MetaCode::TextUnterminated, at + f.offset,
                  std::string("the ") + f.name + " fills its " +
                      std::to_string(f.text->raw.size()) +
                      "-byte field with no NUL to end it");
}

// Only adds findings: the values stay in the extension as read, so a caller that uses them must
// still ask valid() or gammaValid().
void checkValues(Reader &reader, const TgaMetadata &m) {
  const TgaExtension &e = m.extension;
  const std::int64_t at = m.extensionOffset;
  checkTexts(reader, e, at);
  const TgaDate &d = e.date;
  // A date of all zeros means none was given and earns no finding; only a partly filled or
  // impossible one does.
  if (d.given() && !d.valid()) {
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "the date %d-%02d-%02d %02d:%02d:%02d is not a real date "
                  "and time",
                  d.year, d.month, d.day, d.hour, d.minute, d.second);
    reader.find(MetaCode::DateInvalid, at + kDateAt, buf);
  }
  if (!e.jobTime.valid())
    reader.find(MetaCode::JobTimeInvalid, at + kJobTimeAt,
                "the job time " + std::to_string(e.jobTime.hours) + ":" +
                    std::to_string(e.jobTime.minutes) + ":" +
                    std::to_string(e.jobTime.seconds) +
                    " has minutes or seconds above 59");
  const TgaRatio &a = e.pixelAspect;
  // 0:0 stands for no ratio and passes, as does a ratio with both words set. 1:0 and 0:1 are
  // reported, because a single zero gives no usable shape.
  if ((a.numerator == 0) != (a.denominator == 0))
    reader.find(MetaCode::AspectRatioInvalid, at + kAspectAt,
                "the pixel aspect ratio " + std::to_string(a.numerator) + ":" +
                    std::to_string(a.denominator) +
                    " has one word 0 and the other not");
  const TgaRatio &g = e.gamma;
  // The second half catches a ratio that does not count as given although its numerator was filled
  // in.
  if ((g.given() && !e.gammaValid()) || (!g.given() && g.numerator != 0)) {
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "the gamma %d/%d is not a value above 0 and at most 10",
                  g.numerator, g.denominator);
    reader.find(MetaCode::GammaInvalid, at + kGammaAt, buf);
  }
  const int bits = m.header.attributeBits();
  const int type = e.attributesType;
  const bool saysAlpha =
      type == TGA_ATTR_ALPHA || type == TGA_ATTR_PREMULTIPLIED;
  // Compares the extension area with the descriptor's low four bits. A descriptor of 0x28 declares
  // 8 attribute bits, so it contradicts type 0 but agrees with alpha or premultiplied alpha. The
  // two undefined types are not reported with any bit count.
  if ((saysAlpha && bits == 0) || (type == TGA_ATTR_NO_ALPHA && bits != 0))
    reader.find(MetaCode::AttributesMismatch, at + kAttributesTypeAt,
                "the attributes type " + std::to_string(type) + " (" +
                    attributesTypeName(type) + ") contradicts the " +
                    std::to_string(bits) +
                    " attribute bits the header's descriptor declares");
  else if (type > TGA_ATTR_PREMULTIPLIED)
    reader.find(MetaCode::AttributesReserved, at + kAttributesTypeAt,
                "the attributes type " + std::to_string(type) +
                    " is not one the format defines (0-4)");
}

// Decodes without judging; checkValues does that later. Needs the full kExtensionBytes at `p`,
// which readExtension has claimed and read before it calls this.
TgaExtension parseExtension(const std::uint8_t *p) {
  TgaExtension e;
  e.size = le16(p);
  e.authorName = textField(p + kAuthorNameAt, kShortTextBytes);
  for (int i = 0; i < kCommentLines; ++i)
    e.authorComments[i] =
        textField(p + kCommentsAt + i * kCommentLineBytes, kCommentLineBytes);
  const std::uint8_t *d = p + kDateAt;
  e.date = TgaDate{le16(d),     le16(d + 2), le16(d + 4),
                   le16(d + 6), le16(d + 8), le16(d + 10)};
  e.jobName = textField(p + kJobNameAt, kShortTextBytes);
  const std::uint8_t *j = p + kJobTimeAt;
  e.jobTime = TgaJobTime{le16(j), le16(j + 2), le16(j + 4)};
  e.softwareId = textField(p + kSoftwareIdAt, kShortTextBytes);
  e.softwareVersion = le16(p + kSoftwareVersionAt);
  e.softwareLetter = p[kSoftwareVersionAt + 2];
  e.keyColor = le32(p + kKeyColorAt);
  e.pixelAspect = TgaRatio{le16(p + kAspectAt), le16(p + kAspectAt + 2)};
  e.gamma = TgaRatio{le16(p + kGammaAt), le16(p + kGammaAt + 2)};
  e.colorCorrectionOffset = le32(p + kCorrectionOffsetAt);
  e.stampOffset = le32(p + kStampOffsetAt);
  e.scanLineOffset = le32(p + kScanLineOffsetAt);
  e.attributesType = p[kAttributesTypeAt];
  return e;
}

void readExtension(Reader &reader, TgaMetadata &m) {
  const std::int64_t at = m.extensionOffset;
  const std::int64_t field = m.fileSize - kFooterBytes; // the offset's place
  // The size field first: it says how much to claim. When its own two
  // bytes cannot be read, neither can the 495 the area would take, which
  // the finding names.
  if (!reader.free(at, at + kSizeFieldBytes)) {
    // This claim cannot succeed, since its range takes in the two bytes just found not to be free.
    // It is made for the finding it leaves.
    reader.claim(TgaPart::ExtensionArea, 0, 0, at, kExtensionBytes, field,
                 MetaCode::ExtensionOutside, MetaCode::ExtensionOverlaps);
    return;
  }
  std::uint8_t sizeField[kSizeFieldBytes];
  if (!reader.read(at, sizeField, kSizeFieldBytes)) return;
  const int size = le16(sizeField);
  if (size != kExtensionBytes) {
    reader.find(MetaCode::ExtensionSize, at,
                "the extension area's size field says " + std::to_string(size) +
                    ", not " + std::to_string(kExtensionBytes) +
                    ": its fields are not read");
    // The bytes it says it takes are its own, when they are free.
    const std::int64_t end = at + std::max(size, kSizeFieldBytes);
    // A size field of 0 or 1 still covers its own two bytes, hence the maximum above. If the
    // stated range is not free, nothing is placed and no second finding is added, the size having
    // been reported already.
    if (reader.free(at, end))
      reader.place({TgaPart::ExtensionArea, 0, at, end});
    return;
  }
  if (!reader.claim(TgaPart::ExtensionArea, 0, 0, at, kExtensionBytes, field,
                    MetaCode::ExtensionOutside, MetaCode::ExtensionOverlaps))
    return;
  std::uint8_t area[kExtensionBytes];
  if (!reader.read(at, area, kExtensionBytes)) return;
  // Set only once the whole area has been read. readMetadata tests it before following the stamp
  // and table offsets, which would otherwise be defaults.
  m.hasExtension = true;
  m.extension = parseExtension(area);
}

void readDirectory(Reader &reader, TgaMetadata &m) {
  const std::int64_t at = m.developerOffset;
  // The developer offset is the footer's second 32-bit word, 4 bytes after the extension offset.
  const std::int64_t field = m.fileSize - kFooterBytes + 4;
  // The count first: it says how much to claim.
  if (!reader.free(at, at + kSizeFieldBytes)) {
    reader.claim(TgaPart::DeveloperDirectory, 0, 0, at, kSizeFieldBytes, field,
                 MetaCode::DirectoryOutside, MetaCode::DirectoryOverlaps);
    return;
  }
  std::uint8_t countField[kSizeFieldBytes];
  if (!reader.read(at, countField, kSizeFieldBytes)) return;
  const int count = le16(countField);
  const std::int64_t entriesBytes = std::int64_t(count) * kDirectoryEntryBytes;
  if (!reader.claim(TgaPart::DeveloperDirectory, 0, 0, at,
                    kSizeFieldBytes + entriesBytes, field,
                    MetaCode::DirectoryOutside, MetaCode::DirectoryOverlaps))
    return;
  // Allocated only after the claim has shown that the entries lie in the file. With a 16-bit count
  // they take at most 65535 * 10 = 655350 bytes.
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(entriesBytes));
  if (!reader.read(at + kSizeFieldBytes, entries.data(), entries.size()))
    return;
  m.hasDeveloperDirectory = true;
  m.developerEntries.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::uint8_t *p = entries.data() + i * kDirectoryEntryBytes;
    TgaDeveloperEntry &e = m.developerEntries[static_cast<std::size_t>(i)];
    e.tag = le16(p);
    e.offset = le32(p + 2);
    e.size = le32(p + 6);
    // Kept so that a finding about a field can point at its entry. With the directory at byte 500,
    // entry 1 begins at 500 + 2 + 10 = 512 and its offset field at 514.
    e.entryOffset =
        at + kSizeFieldBytes + std::int64_t(i) * kDirectoryEntryBytes;
  }
}

// Each developer entry's field, claimed once the parts the format defines
// are placed.
void placeDeveloperFields(Reader &reader, TgaMetadata &m) {
  for (std::size_t i = 0; i < m.developerEntries.size(); ++i) {
    TgaDeveloperEntry &e = m.developerEntries[i];
    // An empty field takes no bytes, so it cannot overlap anything. It counts as placed when its
    // offset is in the file or exactly at its end.
    if (e.size == 0) {
      e.placed = e.offset <= m.fileSize;
      continue;
    }
    // The index lets a later overlap finding name this field's tag. When two entries point at the
    // same bytes, the first in the directory gets them and the second is reported. The offset sits
    // 2 bytes into the entry, after the tag.
    e.placed = reader.claim(TgaPart::DeveloperField, static_cast<int>(i), e.tag,
                            e.offset, e.size, e.entryOffset + 2,
                            MetaCode::FieldOutside, MetaCode::FieldOverlaps);
  }
}

void readStamp(Reader &reader, TgaMetadata &m) {
  TgaPostageStamp &s = m.stamp;
  s.offset = m.extension.stampOffset;
  s.present = s.offset != 0;
  if (!s.present) return;
  const std::int64_t field = m.extensionOffset + kStampOffsetAt;
  const int base = m.header.baseType();
  const int pixelBytes = (m.header.pixelDepth + 7) / 8;
  // The stamp stores only its width and height, so its pixel size is taken from the main image's
  // header. Without a known type and a depth above 0 its length cannot be worked out.
  if (base < 1 || base > 3 || pixelBytes == 0) {
    reader.find(MetaCode::StampFormat, field,
                "a postage stamp of image type " +
                    std::to_string(m.header.imageType) + " at pixel depth " +
                    std::to_string(m.header.pixelDepth) +
                    " has no known size: it is not read");
    return;
  }
  const std::int64_t at = s.offset;
  // Its width and height first: they say how much to claim.
  if (!reader.free(at, at + kStampDimensionBytes)) {
    reader.claim(TgaPart::PostageStamp, 0, 0, at, kStampDimensionBytes, field,
                 MetaCode::StampOutside, MetaCode::StampOverlaps);
    return;
  }
  std::uint8_t wh[kStampDimensionBytes];
  if (!reader.read(at, wh, kStampDimensionBytes)) return;
  s.width = wh[0];
  s.height = wh[1];
  // A 64 by 48 stamp at 24 bits takes 2 + 64 * 48 * 3 = 9218 bytes. The pixels are only claimed
  // here, not read.
  s.bytes =
      kStampDimensionBytes + std::int64_t(s.width) * s.height * pixelBytes;
  s.placed = reader.claim(TgaPart::PostageStamp, 0, 0, at, s.bytes, field,
                          MetaCode::StampOutside, MetaCode::StampOverlaps);
}

void readColorCorrection(Reader &reader, TgaMetadata &m) {
  TgaColorCorrection &c = m.colorCorrection;
  c.offset = m.extension.colorCorrectionOffset;
  c.present = c.offset != 0;
  // The offset is tested first: a claim at byte 0 would report an overlap with the header for a
  // table the file does not have.
  if (!c.present ||
      !reader.claim(TgaPart::ColorCorrectionTable, 0, 0, c.offset,
                    kCorrectionBytes, m.extensionOffset + kCorrectionOffsetAt,
                    MetaCode::CorrectionOutside, MetaCode::CorrectionOverlaps))
    return;
  std::uint8_t table[kCorrectionBytes];
  if (!reader.read(c.offset, table, kCorrectionBytes)) return;
  // Set after the read succeeds, so a table marked as placed has all its entries filled in.
  c.placed = true;
  c.entries.resize(kColorCorrectionEntries);
  for (int i = 0; i < kColorCorrectionEntries; ++i)
    for (int k = 0; k < 4; ++k)
      c.entries[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] =
          static_cast<std::uint16_t>(le16(table + 8 * i + 2 * k));
}

void readScanLines(Reader &reader, TgaMetadata &m) {
  TgaScanLineTable &t = m.scanLines;
  t.offset = m.extension.scanLineOffset;
  t.present = t.offset != 0;
  const std::int64_t field = m.extensionOffset + kScanLineOffsetAt;
  // One 32-bit offset for each row the header declares, since the table stores no count of its
  // own.
  const std::int64_t bytes =
      std::int64_t(m.header.height) * kScanLineEntryBytes;
  if (!t.present ||
      !reader.claim(TgaPart::ScanLineTable, 0, 0, t.offset, bytes, field,
                    MetaCode::ScanLinesOutside, MetaCode::ScanLinesOverlaps))
    return;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(bytes));
  if (!reader.read(t.offset, table.data(), table.size())) return;
  t.placed = true;
  // With no known extent there is nothing to compare the entries with: the table stays placed, but
  // no entry is judged.
  if (!m.pixelDataKnown) return;
  int bad = 0, first = -1;
  for (int i = 0; i < m.header.height; ++i) {
    const std::int64_t row = le32(table.data() + i * kScanLineEntryBytes);
    // The end is exclusive: a row that begins exactly at pixelDataEnd has no pixel data and counts
    // as bad.
    if (row >= m.pixelDataBegin && row < m.pixelDataEnd) continue;
    // Bad entries are counted and only the first is remembered, so a broken table gives one
    // finding and not one for each of up to 65535 rows.
    if (bad++ == 0) first = i;
  }
  t.entriesValid = bad == 0;
  if (bad > 0)
    reader.find(MetaCode::ScanLineEntry,
                t.offset + std::int64_t(first) * kScanLineEntryBytes,
                std::to_string(bad) + " of the scan-line table's " +
                    std::to_string(m.header.height) +
                    " entries point outside the pixel data (" +
                    bytesText(m.pixelDataBegin, m.pixelDataEnd) +
                    "), the first of them entry " + std::to_string(first));
}

} // namespace

// Converts the text from UTF-8 to UTF-8 and looks only at whether iconv objects. It also answers
// false when no converter can be opened, and textField then shows the text as hex.
bool isUtf8(const std::string &s) {
  if (s.empty()) return true;
  iconv_t cd = ::iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // iconv takes a pointer to non-const input, so it works on a copy. The output buffer is larger
  // than valid UTF-8 needs, so lack of room cannot be mistaken for bad text.
  std::string copy = s;
  std::string out(4 * s.size() + 8, '\0');
  char *in = &copy[0];
  char *to = &out[0];
  std::size_t inLeft = copy.size(), outLeft = out.size();
  const std::size_t r = ::iconv(cd, &in, &inLeft, &to, &outLeft);
  ::iconv_close(cd);
  return r != static_cast<std::size_t>(-1) && inLeft == 0;
}

TgaText textField(const std::uint8_t *p, std::size_t size) {
  TgaText t;
  t.raw.assign(p, p + size);
  // The search is limited to the field, which may hold no NUL at all; the text then takes the full
  // size and is marked as not terminated.
  const std::uint8_t *nul =
      static_cast<const std::uint8_t *>(std::memchr(p, 0, size));
  t.terminated = nul != nullptr;
  std::size_t n = nul ? static_cast<std::size_t>(nul - p) : size;
  // Drops the spaces that pad a field, so "Ann" followed by blanks becomes "Ann" and a field of
  // blanks only becomes empty. `raw` keeps them.
  while (n > 0 && p[n - 1] == ' ')
    --n;
  t.value.assign(reinterpret_cast<const char *>(p), n);
  if (isUtf8(t.value)) return t;
  static const char kHex[] = "0123456789ABCDEF";
  // Bytes that are not UTF-8 are written as two hex digits each, so the value stays printable and
  // loses nothing: 0xE9 0x41 becomes "E941". The flag tells such a value from ordinary text.
  t.utf8 = false;
  t.value.clear();
  for (std::size_t i = 0; i < n; ++i) {
    t.value += kHex[p[i] >> 4];
    t.value += kHex[p[i] & 0x0F];
  }
  return t;
}

bool TgaDate::given() const {
  return month || day || year || hour || minute || second;
}

bool TgaDate::valid() const {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range must be settled before kDays is indexed with month - 1 below.
  if (!given() || month < 1 || month > 12 || day < 1) return false;
  // By this rule 2000 and 2024 are leap years and 1900 is not, so 29 February 1900 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days && hour < 24 && minute < 60 && second < 60;
}

const char *attributesTypeName(int type) {
  // Keeps the index inside the five names. The type is a byte from the file and can be as high as
  // 255.
  if (type < 0 || type > TGA_ATTR_PREMULTIPLIED) return "reserved";
  return kAttributesTypeNames[type];
}

std::string TgaExtension::comments() const {
  int lines = kCommentLines;
  // Only empty lines at the end are dropped. Those between filled lines stay, so "A", "", "B", ""
  // gives A, a blank line and B.
  while (lines > 0 && authorComments[lines - 1].empty())
    --lines;
  std::string s;
  for (int i = 0; i < lines; ++i) {
    if (i > 0) s += '\n';
    s += authorComments[i].value;
  }
  return s;
}

std::string TgaExtension::softwareVersionText() const {
  const bool letter = softwareLetter != ' ' && softwareLetter != 0;
  // Zero with no letter means no version was given. A letter alone still counts: version 0 with
  // letter b gives "0.00b".
  if (softwareVersion == 0 && !letter) return "";
  char buf[16];
  // The number holds hundredths: 417 becomes "4.17" and 105 becomes "1.05", which is why the
  // remainder is padded to two digits.
  std::snprintf(buf, sizeof buf, "%d.%02d", softwareVersion / 100,
                softwareVersion % 100);
  std::string s = buf;
  if (letter) s += static_cast<char>(softwareLetter);
  return s;
}

bool TgaExtension::gammaValid() const {
  // given() is tested first, so value() is asked only of a ratio that has one.
  return gamma.given() && gamma.numerator > 0 && gamma.value() <= kMaxGamma;
}

// The two words change places because a wider pixel means fewer of them in a unit of length. An
// aspect of 2:1 gives x = 1 and y = 2. When either word is 0 the outputs are left untouched.
bool TgaExtension::physPixelsPerUnit(std::uint32_t *x, std::uint32_t *y) const {
  if (pixelAspect.numerator == 0 || pixelAspect.denominator == 0) return false;
  *x = static_cast<std::uint32_t>(pixelAspect.denominator);
  *y = static_cast<std::uint32_t>(pixelAspect.numerator);
  return true;
}

const char *partName(TgaPart part) {
  return kPartNames[static_cast<int>(part)];
}

const char *metaCodeName(MetaCode code) {
  return codeInfo(code).name;
}

MetaSeverity metaSeverity(MetaCode code) {
  return codeInfo(code).severity;
}

const char *metaSeverityName(MetaSeverity severity) {
  switch (severity) {
  case MetaSeverity::Error:
    return "error";
  case MetaSeverity::Warning:
    return "warning";
  case MetaSeverity::Note:
    return "note";
  }
  return "note";
}

TgaMetadata readMetadata(ByteSource &source, const MetadataOptions &options) {
  TgaMetadata m;
  Reader reader(source, m);
  m.fileSize = source.size();
  // Without a size no offset can be checked, so nothing is read. The result holds this one finding
  // and no regions.
  if (m.fileSize < 0) {
    reader.find(MetaCode::ReadFailed, 0,
                "cannot tell the size of the data: " + source.error());
    return m;
  }
  layOutImage(reader, m, options);
  if (m.hasHeader) {
    readFooter(reader, m);
    // Both areas are claimed before anything they point to, so a bad stamp or table offset cannot
    // take their bytes.
    if (m.hasFooter && m.extensionOffset != 0) readExtension(reader, m);
    if (m.hasFooter && m.developerOffset != 0) readDirectory(reader, m);
    if (m.hasExtension) {
      readStamp(reader, m);
      readColorCorrection(reader, m);
      readScanLines(reader, m);
      checkValues(reader, m);
    }
    // Runs even without an extension area, and after the tables, so a developer entry that points
    // into one of them is the one reported.
    placeDeveloperFields(reader, m);
  }
  // Copied after the last claim; a part placed later than this would be missing from the result.
  m.regions = reader.regions();
  return m;
}

} // namespace tgahost
