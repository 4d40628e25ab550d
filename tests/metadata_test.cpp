// The SDK's reader of the TGA 2.0 footer, extension area, developer
// directory, postage stamp and tables (host/tga_metadata.h, tga_stamp.h):
// every field of a well-formed file, the same through each byte source,
// each malformation raising its finding and only it, hostile offsets read
// no byte outside the file and cost no more than the file's bytes, the
// stamp in every pixel format and orientation, and the files of the shared
// corpus and of other writers (Pillow, ImageMagick, GraphicsMagick) read
// with no finding.
#include "byte_source.h"
#include "stream.h"
#include "tga_metadata.h"
#include "tga_stamp.h"
#include "tga_trailer.h"
#include "tga_writer.h"

#include "corpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds TGA files in memory, reads them with the metadata reader and checks the findings, fields
// and regions it reports. wellFormed or a small TgaFile supplies the bytes, and readChecked reads
// them through CheckedSource, which holds the reader to the data's bounds and counts the bytes it
// asks for. Layout keeps the offset of each placed part, so the malformation table can patch one
// field and predict where its finding points. The stamp tests store one set of pixels in four
// orientations and expect the same RGBA from them. The last tests read real files: the corpus
// folder, then files that child processes write into a temporary directory.
extern char **environ;

using namespace tgawriter;
using tgahost::MetaCode;
using tgahost::TgaMetadata;
using tgahost::TgaPart;

namespace {

// Wraps a source: every read must lie inside the data (a failure of the
// test otherwise), and the bytes read are counted.
class CheckedSource : public tgahost::ByteSource {
public:
  // Keeps a reference only, so the wrapped source must outlive this one.
  explicit CheckedSource(tgahost::ByteSource &inner) : inner_(inner) {}
  std::int64_t size() override { return inner_.size(); }
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override {
    // The checks are non-fatal: a read out of bounds is recorded as a failure and still passed on,
    // so the inner source decides what it returns.
    EXPECT_GE(offset, 0);
    // A read that ends exactly at the end of the data passes; one byte more fails.
    EXPECT_LE(offset + static_cast<std::int64_t>(count), inner_.size())
        << "a read of " << count << " bytes at " << offset;
    // Counted before the read and by the size asked for, so a read that fails still weighs against
    // the cost bound.
    bytesRead += count;
    const bool ok = inner_.readAt(offset, dst, count);
    // Copied on each read, so a caller holding only the wrapper can still learn why the inner
    // source failed.
    error_ = inner_.error();
    return ok;
  }
  std::uint64_t bytesRead = 0;

private:
  tgahost::ByteSource &inner_;
};

// What reading a file may cost: the header, the last bytes searched for
// the signature, and each part once; the walk of run-length packets reads
// the file once more.
std::uint64_t costBound(std::size_t fileSize) {
  // Twice the file size covers the parts plus the packet walk, 18 is the header and 64 the tail
  // searched for the signature. A 50-byte file may cost 182 bytes, an empty one 82.
  return 2 * static_cast<std::uint64_t>(fileSize) + 18 + 64;
}

// Reads `file` with both checks on: bounds by CheckedSource, cost by costBound. The sources end
// with this call, so a test that goes on to decodeStamp makes a new source over the same bytes.
// The result is returned even when a check has failed.
TgaMetadata readChecked(const Bytes &file,
                        const tgahost::MetadataOptions &options = {}) {
  tgahost::MemorySource memory(file);
  CheckedSource source(memory);
  TgaMetadata m = tgahost::readMetadata(source, options);
  EXPECT_LE(source.bytesRead, costBound(file.size()));
  return m;
}

// Keeps the findings' order and any repeats, so comparing the result with a one-element vector
// proves that there was that finding and no other.
std::vector<std::string> codes(const TgaMetadata &m) {
  std::vector<std::string> out;
  for (const tgahost::MetaFinding &f : m.findings)
    out.push_back(tgahost::metaCodeName(f.code));
  return out;
}

// One line for each finding, with its code, offset and text; empty when there is none. Used as the
// message of failed checks and as the first part of summary.
std::string findingsText(const TgaMetadata &m) {
  std::string s;
  for (const tgahost::MetaFinding &f : m.findings)
    s += std::string(tgahost::metaCodeName(f.code)) + " @" +
         std::to_string(f.offset) + ": " + f.text + "\n";
  return s;
}

// A 4 x 3 24-bit picture, bottom row first, with an ID field, and after
// its pixel data every TGA 2.0 part: a 2 x 2 postage stamp, the
// colour-correction table, the scan-line table, two developer fields and
// their directory, the extension area and the footer. Where each went.
struct Layout {
  // Offsets count from the start of the file. With the picture below they come to 24, 60, 74,
  // 2122, 2134, 2139, 2142 and 2164.
  std::uint32_t pixels, stamp, correction, scanLines, fieldA, fieldB, directory,
      extension;
  // Length of the whole file, 2685 bytes here; the footer takes the last 26, so it starts at 2659.
  std::size_t size;
};

// Four pixels of 3 bytes, in the picture's own 24-bit format; the two size bytes are put in front
// when the stamp is placed.
constexpr std::uint8_t kStampPixels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// An extension area whose values are all in range, so that a finding in a patched file comes from
// the patch. The offsets of the stamp and the tables are left for wellFormed to fill in.
Extension everyField() {
  Extension e;
  e.authorName = "Ricky Author";
  e.authorComments[0] = "line one";
  e.authorComments[2] = "line three   "; // space-padded
  // The order is month, day, year, then hour, minute, second.
  e.date[0] = 12, e.date[1] = 31, e.date[2] = 2024;
  e.date[3] = 23, e.date[4] = 59, e.date[5] = 58;
  e.jobName = "job 7";
  // The hours of a job time are a duration, so 100 is valid; the minutes and seconds are not free
  // in this way, as the 60-minute case below shows.
  e.jobTime[0] = 100, e.jobTime[1] = 2, e.jobTime[2] = 3;
  e.softwareId = "tgasrc tests";
  e.softwareVersion = 410;
  e.softwareLetter = 'b';
  e.keyColor = 0x80FF0102;
  e.pixelAspect[0] = 2, e.pixelAspect[1] = 3;
  e.gamma[0] = 22, e.gamma[1] = 10;
  // Type 0 agrees with a descriptor that has no attribute bits. Types 3 and 4 would raise a
  // mismatch on this picture.
  e.attributesType = 0;
  return e;
}

// Places the parts in dependency order: whatever stores an offset comes after the part it points
// to, so tables and fields precede the directory and extension area, and the footer is last. `e`
// is taken by value because its three offsets are filled in here. A null `layout` is accepted by
// callers that need only the bytes.
Bytes wellFormed(Layout *layout = nullptr, Extension e = everyField()) {
  TgaFile f;
  f.width = 4;
  f.height = 3;
  f.id = {'t', 'g', 'a', 's', 'r', 'c'};
  // 4 x 3 pixels of 3 bytes make 36 bytes, with the values 100 to 135.
  for (int i = 0; i < 36; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(100 + i));
  Layout l;
  // The 18-byte header and the 6-byte ID; there is no colormap in between, so the pixels start at
  // 24.
  l.pixels = 18 + 6;
  // The ID and the pixels must be set by now, because the offsets that place returns count from
  // after them.
  TrailerLayout t(f);
  // A stamp starts with one byte of width and one of height, then its pixels: 14 bytes in all.
  Bytes stamp{2, 2};
  stamp.insert(stamp.end(), std::begin(kStampPixels), std::end(kStampPixels));
  l.stamp = t.place(stamp);
  Bytes correction;
  // 256 entries of four 16-bit values, low byte first: 2,048 bytes. Each value is its own index,
  // so entry n, channel c holds 4n + c; entry 1, channel 2 is 6 and entry 255, channel 3 is 1023.
  for (int i = 0; i < 256 * 4; ++i) {
    correction.push_back(static_cast<std::uint8_t>(i));
    correction.push_back(static_cast<std::uint8_t>(i >> 8));
  }
  l.correction = t.place(correction);
  Bytes rows;
  for (std::uint32_t r = 0; r < 3; ++r) {
    Bytes entry(4);
    // A row is 4 pixels of 3 bytes, so the three entries are 24, 36 and 48.
    patch32(entry, 0, l.pixels + 12 * r);
    rows.insert(rows.end(), entry.begin(), entry.end());
  }
  l.scanLines = t.place(rows);
  l.fieldA = t.place({'h', 'e', 'l', 'l', 'o'});
  l.fieldB = t.place({1, 2, 3});
  // Each entry is tag, offset, size. The fields had to be placed first to have offsets; the
  // directory takes 2 + 2 x 10 = 22 bytes.
  l.directory =
      t.place(developerDirectory({{7, l.fieldA, 5}, {40000, l.fieldB, 3}}));
  // The offsets must be in `e` before extensionArea turns it into bytes; set later, they would not
  // reach the file.
  e.stampOffset = l.stamp;
  e.colorCorrectionOffset = l.correction;
  e.scanLineOffset = l.scanLines;
  l.extension = t.place(extensionArea(e));
  // The footer has to be the last part placed, since the reader looks for it at the end of the
  // file.
  t.place(footer(l.extension, l.directory));
  f.trailer = t.trailer();
  const Bytes bytes = writeTga(f);
  l.size = bytes.size();
  if (layout) *layout = l;
  return bytes;
}

// Reads back each value that everyField and wellFormed stored, then checks that the regions tile
// the file from byte 0 to its end.
TEST(Metadata, EveryFieldOfAWellFormedFile) {
  Layout l;
  const Bytes file = wellFormed(&l);
  const TgaMetadata m = readChecked(file);
  EXPECT_TRUE(m.findings.empty()) << findingsText(m);
  EXPECT_EQ(m.fileSize, static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(m.pixelDataBegin, l.pixels);
  EXPECT_EQ(m.pixelDataEnd, l.pixels + 36);
  ASSERT_TRUE(m.hasFooter);
  EXPECT_EQ(m.extensionOffset, l.extension);
  EXPECT_EQ(m.developerOffset, l.directory);
  ASSERT_TRUE(m.hasExtension);
  const tgahost::TgaExtension &e = m.extension;
  EXPECT_EQ(e.size, 495);
  EXPECT_EQ(e.authorName.value, "Ricky Author");
  // The raw text keeps the full width of the stored field, NUL and padding included, while the
  // value stops at the text.
  EXPECT_EQ(e.authorName.raw.size(), 41u);
  EXPECT_EQ(e.comments(), "line one\n\nline three");
  EXPECT_EQ(e.date.year, 2024);
  EXPECT_EQ(e.date.month, 12);
  EXPECT_EQ(e.date.day, 31);
  EXPECT_EQ(e.date.hour, 23);
  EXPECT_EQ(e.date.minute, 59);
  EXPECT_EQ(e.date.second, 58);
  EXPECT_TRUE(e.date.valid());
  EXPECT_EQ(e.jobName.value, "job 7");
  EXPECT_EQ(e.jobTime.hours, 100);
  EXPECT_EQ(e.jobTime.minutes, 2);
  EXPECT_EQ(e.jobTime.seconds, 3);
  EXPECT_EQ(e.softwareId.value, "tgasrc tests");
  // 410 counts hundredths, so it reads 4.10, and the letter follows directly.
  EXPECT_EQ(e.softwareVersionText(), "4.10b");
  EXPECT_EQ(e.keyColor, 0x80FF0102u);
  EXPECT_EQ(e.pixelAspect.numerator, 2);
  EXPECT_EQ(e.pixelAspect.denominator, 3);
  std::uint32_t x = 0, y = 0;
  ASSERT_TRUE(e.physPixelsPerUnit(&x, &y));
  EXPECT_EQ(x, 3u); // a pixel 2 wide for 3 high: 3 per unit across, 2 down
  EXPECT_EQ(y, 2u);
  // Stored as the ratio 22:10.
  EXPECT_DOUBLE_EQ(e.gamma.value(), 2.2);
  EXPECT_TRUE(e.gammaValid());
  EXPECT_EQ(e.attributesType, 0);

  ASSERT_TRUE(m.hasDeveloperDirectory);
  ASSERT_EQ(m.developerEntries.size(), 2u);
  EXPECT_EQ(m.developerEntries[0].tag, 7);
  EXPECT_EQ(m.developerEntries[0].offset, l.fieldA);
  EXPECT_EQ(m.developerEntries[0].size, 5u);
  EXPECT_EQ(m.developerEntries[1].tag, 40000);
  EXPECT_TRUE(m.developerEntries[0].placed && m.developerEntries[1].placed);

  EXPECT_TRUE(m.stamp.placed);
  EXPECT_EQ(m.stamp.width, 2);
  EXPECT_EQ(m.stamp.height, 2);
  ASSERT_TRUE(m.colorCorrection.placed);
  EXPECT_EQ(m.colorCorrection.entries[0][0], 0);
  EXPECT_EQ(m.colorCorrection.entries[1][2], 6); // entry 1, green
  EXPECT_EQ(m.colorCorrection.entries[255][3], 1023);
  EXPECT_TRUE(m.scanLines.placed);
  EXPECT_TRUE(m.scanLines.entriesValid);

  // Every part in file order, none overlapping, the file covered whole.
  const std::vector<std::pair<TgaPart, std::int64_t>> parts = {
      {TgaPart::Header, 0},
      {TgaPart::Id, 18},
      {TgaPart::PixelData, l.pixels},
      {TgaPart::PostageStamp, l.stamp},
      {TgaPart::ColorCorrectionTable, l.correction},
      {TgaPart::ScanLineTable, l.scanLines},
      {TgaPart::DeveloperField, l.fieldA},
      {TgaPart::DeveloperField, l.fieldB},
      {TgaPart::DeveloperDirectory, l.directory},
      {TgaPart::ExtensionArea, l.extension},
      {TgaPart::Footer, static_cast<std::int64_t>(l.size) - 26},
  };
  // Fatal, because the loop indexes both lists by the same number.
  ASSERT_EQ(m.regions.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(tgahost::partName(parts[i].first));
    EXPECT_EQ(m.regions[i].part, parts[i].first);
    EXPECT_EQ(m.regions[i].begin, parts[i].second);
    // Each region must end where the next one begins, and the last at the file's size, so one
    // comparison rules out both gaps and overlaps.
    const std::int64_t next = i + 1 < parts.size()
                                  ? parts[i + 1].second
                                  : static_cast<std::int64_t>(l.size);
    EXPECT_EQ(m.regions[i].end, next);
  }
}

// Everything a reading found, for comparing the sources.
std::string summary(const TgaMetadata &m) {
  // Two readings give the same text when their findings, file size, end of pixel data, author,
  // comments, directory length, stamp width, table size and region bounds agree. Dates and ratios
  // are not in it.
  std::string s = findingsText(m);
  s += std::to_string(m.fileSize) + " " + std::to_string(m.pixelDataEnd) + " " +
       m.extension.authorName.value + " " + m.extension.comments() + " " +
       std::to_string(m.developerEntries.size()) + " " +
       std::to_string(m.stamp.width) + " " +
       std::to_string(m.colorCorrection.entries.size());
  // The region bounds catch a part that one source places differently even where the values read
  // from it agree.
  for (const tgahost::TgaRegion &r : m.regions)
    s += " " + std::to_string(r.begin) + "-" + std::to_string(r.end);
  return s;
}

// A temporary file holding `bytes`, removed at the end.
struct TempFile {
  explicit TempFile(const Bytes &bytes) {
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array
    // and `path` is copied from it only after the call.
    char name[] = "/tmp/tgametaXXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    // Non-fatal, because googletest's fatal checks return from the function and cannot be used in
    // a constructor.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string path;
};

// The memory reading sets the expected summary; a file descriptor, a stream of unknown size and a
// stream of given size must each reproduce it.
TEST(Metadata, EverySourceReadsTheSame) {
  const Bytes file = wellFormed();
  const std::string expected = summary(readChecked(file));
  TempFile temp(file);

  const int fd = ::open(temp.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  tgahost::FdSource fdSource(fd);
  EXPECT_EQ(summary(tgahost::readMetadata(fdSource)), expected);
  ::close(fd);

  tgahost::MemoryStream memory(file);
  tgahost::StreamSource unsized(memory.table()); // its size found by probing
  EXPECT_EQ(summary(tgahost::readMetadata(unsized)), expected);

  tgahost::FileStream stream(temp.path);
  // A FileStream has to be opened through its table before it is read, and the table is passed to
  // its own callback; 1 means it opened.
  ASSERT_EQ(stream.table()->open(stream.table()), 1);
  tgahost::StreamSource sized(stream.table(),
                              static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(summary(tgahost::readMetadata(sized)), expected);
}

// Zero, the smallest sizes, and sizes at or just past a power of two (4096, 4097, 65537), where a
// size found by probing is most easily one off.
TEST(Metadata, StreamSourceFindsTheSizeOfAnyStream) {
  for (std::size_t n : {0, 1, 2, 3, 26, 1000, 4096, 4097, 65537}) {
    SCOPED_TRACE(n);
    tgahost::MemoryStream stream(Bytes(n, 7));
    tgahost::StreamSource source(stream.table());
    EXPECT_EQ(source.size(), static_cast<std::int64_t>(n));
  }
}

TEST(Metadata, ASourceWithoutASizeIsAFindingNotAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe cannot be seeked and so has no size. Its write end stays open and nothing is written,
  // so a reader that tried to read anyway would block here instead of seeing an end of file.
  tgahost::FdSource pipe(fds[0]);
  const TgaMetadata m = tgahost::readMetadata(pipe);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(codes(m), std::vector<std::string>{"read-failed"});
  EXPECT_FALSE(m.hasHeader);
}

// One malformation of the well-formed file, and the one finding it must
// raise, with the offset of the bytes that say so and, for an overlap, the
// part its text names.
struct Malformation {
  // Shown as the trace of a failing case.
  const char *name;
  // Changes a fresh copy of the file in place and may also change its length, as the last two
  // cases do.
  std::function<void(Bytes &, const Layout &)> mutate;
  MetaCode code;
  // Worked out from the layout of the file before the change, because the offset depends on where
  // wellFormed put the part.
  std::function<std::int64_t(const Layout &)> at;
  // Null for a finding that is not an overlap; the text is then not searched.
  const char *overlapped = nullptr;
};

// The footer is 26 bytes: the extension offset at +0, the directory offset at +4 and the signature
// at +8. This counts from the unchanged length, so it does not follow a mutation that grows or
// cuts the file.
std::int64_t footerAt(const Layout &l) {
  return static_cast<std::int64_t>(l.size) - 26;
}

// The patches rely on fixed positions. In the extension area these are the author at 2, date at
// 367, job time at 420, aspect at 474, gamma at 478, correction table at 482, stamp at 486,
// scan-line table at 490 and attributes at 494. The directory is a 2-byte count and 10-byte
// entries (tag, offset at +2, size at +6), so the second entry starts at 12. A new case must raise
// a single finding.
const Malformation kMalformations[] = {
    {"extension size 494",
     [](Bytes &b, const Layout &l) { patch16(b, l.extension, 494); },
     MetaCode::ExtensionSize, [](const Layout &l) { return l.extension; }},
    {"extension offset at the end of the file",
     [](Bytes &b, const Layout &l) {
       // The first offset with no byte left to read behind it.
       patch32(b, footerAt(l), static_cast<std::uint32_t>(l.size));
     },
     MetaCode::ExtensionOutside, footerAt},
    {"extension offset 0xFFFFFFFF",
     [](Bytes &b, const Layout &l) { patch32(b, footerAt(l), 0xFFFFFFFF); },
     MetaCode::ExtensionOutside, footerAt},
    {"extension area over the header",
     [](Bytes &b, const Layout &l) { patch32(b, footerAt(l), 5); },
     MetaCode::ExtensionOverlaps, footerAt, "overlaps the header ("},
    {"extension area over the pixel data",
     [](Bytes &b, const Layout &l) {
       // Offset 54 is 6 bytes before the pixels end at 60. The correct size, 495, is written there
       // too, so that the position alone is at fault.
       patch32(b, footerAt(l), l.pixels + 30);
       patch16(b, l.pixels + 30, 495);
     },
     MetaCode::ExtensionOverlaps, footerAt, "overlaps the pixel data ("},
    {"developer directory whose count runs past the file",
     [](Bytes &b, const Layout &l) { patch16(b, l.directory, 65535); },
     MetaCode::DirectoryOutside,
     [](const Layout &l) { return footerAt(l) + 4; }},
    {"developer directory offset 0xFFFFFFFF",
     [](Bytes &b, const Layout &l) { patch32(b, footerAt(l) + 4, 0xFFFFFFFF); },
     MetaCode::DirectoryOutside,
     [](const Layout &l) { return footerAt(l) + 4; }},
    {"developer directory over the extension area",
     [](Bytes &b, const Layout &l) {
       // Read as a count, the extension area's leading 495 would claim 4,952 bytes, far past the
       // end of the file; the finding expected is the overlap all the same.
       patch32(b, footerAt(l) + 4, l.extension);
     },
     MetaCode::DirectoryOverlaps,
     [](const Layout &l) { return footerAt(l) + 4; },
     "overlaps the extension area ("},
    {"developer field of 0xFFFFFFFF bytes",
     [](Bytes &b, const Layout &l) {
       // Patches the first entry's size, yet the finding points at the entry's offset field, 4
       // bytes earlier.
       patch32(b, l.directory + 2 + 6, 0xFFFFFFFF);
     },
     MetaCode::FieldOutside,
     [](const Layout &l) { return std::int64_t(l.directory) + 2 + 2; }},
    {"developer field over the pixel data",
     [](Bytes &b, const Layout &l) {
       patch32(b, l.directory + 2 + 2, l.pixels);
     },
     MetaCode::FieldOverlaps,
     [](const Layout &l) { return std::int64_t(l.directory) + 2 + 2; },
     "overlaps the pixel data ("},
    {"developer fields over each other",
     [](Bytes &b, const Layout &l) {
       // Moves the second field, 3 bytes long, to one byte into the 5-byte first field. The
       // finding belongs to the second entry and names the first by its tag.
       patch32(b, l.directory + 12 + 2, l.fieldA + 1);
     },
     MetaCode::FieldOverlaps,
     [](const Layout &l) { return std::int64_t(l.directory) + 12 + 2; },
     "overlaps the field of developer tag 7 ("},
    {"postage stamp larger than the file",
     [](Bytes &b, const Layout &l) { b[l.stamp] = b[l.stamp + 1] = 255; },
     MetaCode::StampOutside,
     [](const Layout &l) { return std::int64_t(l.extension) + 486; }},
    {"postage stamp offset 0xFFFFFFFF",
     [](Bytes &b, const Layout &l) {
       patch32(b, l.extension + 486, 0xFFFFFFFF);
     },
     MetaCode::StampOutside,
     [](const Layout &l) { return std::int64_t(l.extension) + 486; }},
    {"postage stamp over the ID field",
     [](Bytes &b, const Layout &l) { patch32(b, l.extension + 486, 20); },
     MetaCode::StampOverlaps,
     [](const Layout &l) { return std::int64_t(l.extension) + 486; },
     "overlaps the ID field ("},
    {"colour-correction table over the postage stamp",
     [](Bytes &b, const Layout &l) { patch32(b, l.extension + 482, l.stamp); },
     MetaCode::CorrectionOverlaps,
     [](const Layout &l) { return std::int64_t(l.extension) + 482; },
     "overlaps the postage stamp ("},
    {"colour-correction table past the end",
     [](Bytes &b, const Layout &l) {
       // The table needs 2,048 bytes and only 100 are left. It would also start inside the
       // extension area, but running past the end is the finding expected.
       patch32(b, l.extension + 482, static_cast<std::uint32_t>(l.size) - 100);
     },
     MetaCode::CorrectionOutside,
     [](const Layout &l) { return std::int64_t(l.extension) + 482; }},
    {"scan-line table offset 0xFFFFFFFF",
     [](Bytes &b, const Layout &l) {
       patch32(b, l.extension + 490, 0xFFFFFFFF);
     },
     MetaCode::ScanLinesOutside,
     [](const Layout &l) { return std::int64_t(l.extension) + 490; }},
    {"scan-line table over the footer",
     [](Bytes &b, const Layout &l) {
       // The table's 12 bytes fit within the footer's 26, so this is an overlap and does not run
       // past the end.
       patch32(b, l.extension + 490, static_cast<std::uint32_t>(footerAt(l)));
     },
     MetaCode::ScanLinesOverlaps,
     [](const Layout &l) { return std::int64_t(l.extension) + 490; },
     "overlaps the footer ("},
    {"scan-line entry outside the pixel data",
     [](Bytes &b, const Layout &l) { patch32(b, l.scanLines + 4, l.stamp); },
     MetaCode::ScanLineEntry,
     [](const Layout &l) { return std::int64_t(l.scanLines) + 4; }},
    {"attributes type alpha with no attribute bits",
     [](Bytes &b, const Layout &l) { b[l.extension + 494] = 3; },
     MetaCode::AttributesMismatch,
     [](const Layout &l) { return std::int64_t(l.extension) + 494; }},
    {"attributes type premultiplied with no attribute bits",
     [](Bytes &b, const Layout &l) { b[l.extension + 494] = 4; },
     MetaCode::AttributesMismatch,
     [](const Layout &l) { return std::int64_t(l.extension) + 494; }},
    {"attributes type no alpha with 8 attribute bits",
     [](Bytes &b, const Layout &) { b[17] = 0x08; },
     MetaCode::AttributesMismatch,
     [](const Layout &l) { return std::int64_t(l.extension) + 494; }},
    {"attributes type reserved",
     [](Bytes &b, const Layout &l) { b[l.extension + 494] = 9; },
     MetaCode::AttributesReserved,
     [](const Layout &l) { return std::int64_t(l.extension) + 494; }},
    {"author name without its NUL",
     [](Bytes &b, const Layout &l) {
       // Fills bytes 2 to 42, the full 41 of the name, so no NUL is left in the field.
       std::fill(b.begin() + l.extension + 2, b.begin() + l.extension + 43,
                 'A');
     },
     MetaCode::TextUnterminated,
     [](const Layout &l) { return std::int64_t(l.extension) + 2; }},
    {"date 2023-02-29",
     [](Bytes &b, const Layout &l) {
       // Month, day and year are separate 16-bit values in that order. 2023 is no leap year, and
       // the finding points at the month, where the date begins.
       patch16(b, l.extension + 367, 2);
       patch16(b, l.extension + 369, 29);
       patch16(b, l.extension + 371, 2023);
     },
     MetaCode::DateInvalid,
     [](const Layout &l) { return std::int64_t(l.extension) + 367; }},
    {"job time of 60 minutes",
     [](Bytes &b, const Layout &l) { patch16(b, l.extension + 422, 60); },
     MetaCode::JobTimeInvalid,
     [](const Layout &l) { return std::int64_t(l.extension) + 420; }},
    {"aspect ratio 0:3",
     [](Bytes &b, const Layout &l) { patch16(b, l.extension + 474, 0); },
     MetaCode::AspectRatioInvalid,
     [](const Layout &l) { return std::int64_t(l.extension) + 474; }},
    {"gamma 11.0",
     [](Bytes &b, const Layout &l) {
       // 11:1 is 11.0, above the limit of 10.0 that gammaValid still accepts.
       patch16(b, l.extension + 478, 11);
       patch16(b, l.extension + 480, 1);
     },
     MetaCode::GammaInvalid,
     [](const Layout &l) { return std::int64_t(l.extension) + 478; }},
    {"footer signature without its full stop",
     [](Bytes &b, const Layout &l) { b[l.size - 2] = '!'; },
     MetaCode::FooterTerminator,
     [](const Layout &l) { return std::int64_t(l.size) - 2; }},
    {"footer followed by a stray byte",
     [](Bytes &b, const Layout &) { b.push_back(0); },
     MetaCode::FooterMisplaced,
     [](const Layout &l) { return std::int64_t(l.size) - 18; }},
    {"footer inside pixel data that the file cuts short",
     [](Bytes &b, const Layout &l) {
       // Keeps 20 of the 36 pixel bytes and the footer, 70 bytes in all. The footer now starts at
       // 44, while the header still claims pixels up to 60.
       b.erase(b.begin() + l.pixels + 20, b.end() - 26);
       // The two offsets are found from the new length and set to 0, meaning no such part; left as
       // they were, they would point past the shortened file and add findings.
       patch32(b, b.size() - 26, 0);
       patch32(b, b.size() - 22, 0);
     },
     MetaCode::FooterOverlaps,
     [](const Layout &l) { return std::int64_t(l.pixels) + 20; },
     "overlaps the pixel data ("},
};

// Each case starts from a newly built file, so no mutation sees another's.
TEST(Metadata, EachMalformationRaisesItsFinding) {
  for (const Malformation &c : kMalformations) {
    SCOPED_TRACE(c.name);
    Layout l;
    Bytes file = wellFormed(&l);
    c.mutate(file, l);
    const TgaMetadata m = readChecked(file);
    // Fatal, because the checks after it use findings[0].
    ASSERT_EQ(codes(m), std::vector<std::string>{tgahost::metaCodeName(c.code)})
        << findingsText(m);
    EXPECT_EQ(m.findings[0].offset, c.at(l)) << m.findings[0].text;
    // findingsText prints one line for each finding, so a finding's text may not contain a line
    // break.
    EXPECT_EQ(m.findings[0].text.find('\n'), std::string::npos);
    if (c.overlapped) {
      EXPECT_NE(m.findings[0].text.find(c.overlapped), std::string::npos)
          << m.findings[0].text;
    }
  }
}

// A part that fails its size or range check must leave its fields at their defaults, and the
// offsets it holds must not be followed.
TEST(Metadata, APartThatIsNotPlacedIsNotRead) {
  Layout l;
  Bytes file = wellFormed(&l);
  patch16(file, l.extension, 494);
  TgaMetadata m = readChecked(file);
  EXPECT_FALSE(m.hasExtension);
  EXPECT_FALSE(m.stamp.present); // the offsets behind it are not followed
  EXPECT_TRUE(m.extension.authorName.value.empty());

  file = wellFormed(&l);
  patch16(file, l.directory, 65535);
  m = readChecked(file);
  EXPECT_FALSE(m.hasDeveloperDirectory);
  EXPECT_TRUE(m.developerEntries.empty());

  file = wellFormed(&l);
  // 255 x 255 pixels of 3 bytes and the two size bytes come to 195,077 in a file of 2,685. The
  // stamp is then present, as its offset was given, but not placed.
  file[l.stamp] = file[l.stamp + 1] = 255;
  m = readChecked(file);
  EXPECT_TRUE(m.stamp.present);
  EXPECT_FALSE(m.stamp.placed);
  tgahost::MemorySource source(file);
  tgahost::TgaStamp stamp;
  std::string error;
  // Decoding must refuse a stamp that was not placed, and say why, instead of trusting its size
  // bytes.
  EXPECT_FALSE(tgahost::decodeStamp(source, m, &stamp, &error));
  EXPECT_FALSE(error.empty());
}

// A file of `packets` of run-length data for a 24-bit picture (4 x 3
// unless said), then an extension area and the footer.
Bytes runLengthFile(const Bytes &packets, std::uint32_t *extension,
                    std::uint16_t width = 4, std::uint16_t height = 3) {
  TgaFile f;
  // Type 10 is run-length true colour. The packets are stored exactly as given, so a test can make
  // them too long or too short; `extension` receives an offset and must not be null.
  f.imageType = 10;
  f.width = width;
  f.height = height;
  f.pixels = packets;
  TrailerLayout t(f);
  *extension = t.place(extensionArea(Extension()));
  t.place(footer(*extension, 0));
  f.trailer = t.trailer();
  return writeTga(f);
}

TEST(Metadata, RunLengthDataEndsWhereItsPacketsCoverThePicture) {
  // A run of 8 pixels (4 bytes), then a literal of 4 (13 bytes).
  const Bytes packets = {0x87, 1, 2, 3, 0x03, 1,  2,  3, 4,
                         5,    6, 7, 8, 9,    10, 11, 12};
  // A packet's first byte holds the count less one, with the top bit set for a run: 0x87 is a run
  // of 8, 0x03 a literal of 4, together the 12 pixels of a 4 x 3 picture.
  std::uint32_t ext = 0;
  const Bytes file = runLengthFile(packets, &ext);
  TgaMetadata m = readChecked(file);
  EXPECT_TRUE(m.findings.empty()) << findingsText(m);
  EXPECT_EQ(m.pixelDataEnd, 18 + 17);
  EXPECT_TRUE(m.hasExtension);

  // The caller's figure is taken as it is.
  tgahost::MetadataOptions options;
  // One byte into the extension area is enough for the overlap.
  options.pixelDataEnd = ext + 1;
  m = readChecked(file, options);
  EXPECT_EQ(codes(m), std::vector<std::string>{"extension-overlaps"});

  // A literal whose pixels run past the picture still ends after them.
  const Bytes past = {0x87, 1, 2,  3,  0x05, 1,  2,  3,  4,  5,  6, 7,
                      8,    9, 10, 11, 12,   13, 14, 15, 16, 17, 18};
  // 0x05 is a literal of 6 pixels, or 19 bytes with its count; after the run that makes 14 pixels
  // for a picture of 12. The end comes after the whole packet, 4 + 19 = 23 bytes in.
  m = readChecked(runLengthFile(past, &ext));
  EXPECT_TRUE(m.findings.empty()) << findingsText(m);
  EXPECT_EQ(m.pixelDataEnd, 18 + 23);

  // Packets that run out before the picture is covered take the rest of
  // the file: the extension area and the footer are read as pixels (none
  // of their 521 bytes' packets can cover 200 x 200 pixels).
  m = readChecked(runLengthFile({0x80, 1, 2, 3}, &ext, 200, 200));
  EXPECT_EQ(codes(m),
            (std::vector<std::string>{"footer-overlaps", "extension-overlaps"}))
      << findingsText(m);
  // The extension area starts at 22, so the pixel data is taken to end at 543, the file's length.
  EXPECT_EQ(m.pixelDataEnd, static_cast<std::int64_t>(ext) + 495 + 26);
}

// A reader that wants only what a footer leads to leaves a footerless
// file's packets unwalked; a file with a footer is read in full.
TEST(Metadata, WithoutAFooterThePacketsMayBeLeftUnwalked) {
  const Bytes packets = {0x87, 1, 2, 3, 0x03, 1,  2,  3, 4,
                         5,    6, 7, 8, 9,    10, 11, 12};
  tgahost::MetadataOptions footerOnly;
  // Affects only files without a footer, as the comparison below shows for one that has it.
  footerOnly.walkWithoutFooter = false;
  std::uint32_t ext = 0;
  const Bytes withFooter = runLengthFile(packets, &ext);
  EXPECT_EQ(summary(readChecked(withFooter, footerOnly)),
            summary(readChecked(withFooter)));

  TgaFile f;
  f.imageType = 10;
  f.width = 4;
  f.height = 3;
  f.pixels = packets;
  const Bytes plain = writeTga(f);
  const TgaMetadata walked = readChecked(plain);
  // With the default options the packets are walked even though no footer was found.
  EXPECT_TRUE(walked.pixelDataKnown);
  EXPECT_EQ(walked.pixelDataEnd, 18 + 17);
  const TgaMetadata m = readChecked(plain, footerOnly);
  EXPECT_FALSE(m.pixelDataKnown);
  EXPECT_FALSE(m.hasFooter);
  EXPECT_TRUE(m.findings.empty()) << findingsText(m);
  // When the end of the pixel data is unknown, no region is reported for it at all, not even one
  // with a guessed end.
  for (const tgahost::TgaRegion &r : m.regions)
    EXPECT_NE(r.part, tgahost::TgaPart::PixelData);
}

// The findings are checked here; the cost is checked by readChecked, which allows 182 bytes for
// this 50-byte file whatever its sizes claim.
TEST(Metadata, HostileSizesCostNoMoreThanTheFile) {
  // A 65,535 x 65,535 run-length header over a few bytes, every offset
  // pointing at the end of the address space, a directory of 65,535
  // entries in a 60-byte file.
  TgaFile f;
  f.imageType = 10;
  f.width = f.height = 65535;
  // 0x7F announces a literal of 128 pixels, 384 bytes, of which 3 follow. The pixel data therefore
  // takes the rest of the file, which is why the footer and the directory overlap it.
  f.pixels = {0x7F, 1, 2, 3};
  Bytes file = writeTga(f);
  // The size is taken before the two count bytes are added, so the directory offset, 22, points at
  // exactly those bytes.
  const Bytes tail =
      footer(0xFFFFFFF0, static_cast<std::uint32_t>(file.size()));
  file.push_back(0xFF); // the directory's count: 65,535 entries
  file.push_back(0xFF);
  file.insert(file.end(), tail.begin(), tail.end());
  const TgaMetadata m = readChecked(file);
  EXPECT_EQ(codes(m),
            (std::vector<std::string>{"footer-overlaps", "extension-outside",
                                      "developer-directory-overlaps"}))
      << findingsText(m);

  // A file too short for a header has no parts; one too short for a footer
  // is not searched for one.
  for (std::size_t n : {0, 5, 18, 25}) {
    // At 18 bytes there is a header, all zero; it must raise no finding either.
    const TgaMetadata s = readChecked(Bytes(n, 0));
    EXPECT_TRUE(s.findings.empty());
    EXPECT_FALSE(s.hasFooter);
  }
  // A footer that is the whole file overlaps the header.
  const TgaMetadata s = readChecked(footer(0, 0));
  EXPECT_EQ(codes(s), std::vector<std::string>{"footer-overlaps"});
}

TEST(Metadata, TextFieldsShowAsTheIdDoes) {
  struct Case {
    std::string stored;
    std::string value;
    bool utf8, terminated;
  };
  // The explicit lengths keep the embedded and trailing NULs, which a plain string literal would
  // cut off. Bytes that are not UTF-8 are shown as hex digits, so FF FE becomes "FFFE"; a field
  // filled to its end without a NUL still gives its text but counts as unterminated.
  const Case cases[] = {
      {std::string("Ricky True\0\0\0\0", 14), "Ricky True", true, true},
      {std::string("padded    \0", 11), "padded", true, true},
      {std::string("ab\0cd", 5), "ab", true, true}, // after the NUL: not text
      {"caf\xC3\xA9", "caf\xC3\xA9", true, false},
      {std::string("\xFF\xFE\0", 3), "FFFE", false, true},
      {std::string("\0\0\0", 3), "", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    const tgahost::TgaText t = tgahost::textField(
        reinterpret_cast<const std::uint8_t *>(c.stored.data()),
        c.stored.size());
    EXPECT_EQ(t.value, c.value);
    EXPECT_EQ(t.utf8, c.utf8);
    EXPECT_EQ(t.terminated, c.terminated);
    // The raw bytes are kept in full, including what follows the NUL.
    EXPECT_EQ(t.raw.size(), c.stored.size());
  }
}

TEST(Metadata, DatesVersionsAndRatios) {
  struct DateCase {
    tgahost::TgaDate date;
    bool given, valid;
  };
  // All zeros means no date was given, which differs from a wrong one. 2000 is a leap year because
  // 400 divides it; 1900 is not. Hour 24 and second 60 are just past their ranges.
  const DateCase dates[] = {
      {{0, 0, 0, 0, 0, 0}, false, false},
      {{2, 29, 2024, 0, 0, 0}, true, true},
      {{2, 29, 2023, 0, 0, 0}, true, false},
      {{2, 29, 2000, 0, 0, 0}, true, true},
      {{2, 29, 1900, 0, 0, 0}, true, false},
      {{4, 31, 1990, 0, 0, 0}, true, false},
      {{13, 1, 1990, 0, 0, 0}, true, false},
      {{3, 24, 1990, 24, 0, 0}, true, false},
      {{3, 24, 1990, 23, 59, 60}, true, false},
  };
  for (const DateCase &c : dates) {
    SCOPED_TRACE(std::to_string(c.date.year) + "-" +
                 std::to_string(c.date.month) + "-" +
                 std::to_string(c.date.day));
    EXPECT_EQ(c.date.given(), c.given);
    EXPECT_EQ(c.date.valid(), c.valid);
  }
  struct VersionCase {
    int version;
    std::uint8_t letter;
    const char *text;
  };
  // Version 0 with a blank or NUL letter means none was given and shows as empty text. 5 shows as
  // 0.05, so the hundredths keep two digits.
  const VersionCase versions[] = {
      {410, 'b', "4.10b"}, {200, ' ', "2.00"}, {0, ' ', ""},
      {0, 0, ""},          {5, 'a', "0.05a"},
  };
  for (const VersionCase &c : versions) {
    tgahost::TgaExtension e;
    e.softwareVersion = c.version;
    e.softwareLetter = c.letter;
    EXPECT_EQ(e.softwareVersionText(), c.text);
  }
  tgahost::TgaExtension e;
  std::uint32_t x, y;
  EXPECT_FALSE(e.physPixelsPerUnit(&x, &y)); // not given
  // A zero denominator counts as no ratio given, so no pixel density can be derived.
  e.pixelAspect = {1, 0};
  EXPECT_FALSE(e.physPixelsPerUnit(&x, &y));
  e.gamma = {0, 1};
  EXPECT_FALSE(e.gammaValid());
  // 10.0 is the top of the valid range and belongs to it.
  e.gamma = {10, 1};
  EXPECT_TRUE(e.gammaValid());
}

// A 2 x 2 stamp stored in a format, and the RGBA it decodes to, top-left
// pixel first; stored bottom row first.
struct StampCase {
  const char *name;
  // Used for the file's header, since a stamp has no format of its own and shares the picture's.
  std::uint8_t imageType, depth;
  std::uint8_t entryBits; // colormap entries; 0: none
  // The entries as stored in the file, one after the other.
  Bytes colormap;
  Bytes stored; // bottom-left, bottom-right, top-left, top-right
  Bytes rgba;   // top-left, top-right, bottom-left, bottom-right
  // Whether the format stores an alpha value; where it does not, the RGBA holds 255.
  bool alpha;
  // How many of the stamp's pixels have an index past the end of the colormap.
  std::uint64_t beyond;
};

// Colours are stored blue first: the 24-bit top-left pixel is 7, 8, 9 and decodes to 9, 8, 7, 255.
// In 16-bit data bit 15 is the alpha, while 15-bit data ignores it; a 5-bit 16 widens to 132. An
// index past the colormap gives opaque black and is counted. Later tests pick cases 0 and 6 by
// number, so new cases belong at the end.
const StampCase kStamps[] = {
    {"24-bit",
     2,
     24,
     0,
     {},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
     {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255},
     false,
     0},
    {"32-bit",
     2,
     32,
     0,
     {},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8},
     true,
     0},
    // 0x7FFF white; 0x8000 black with bit 15; 0x7C00 red; 0x001F blue.
    {"16-bit",
     2,
     16,
     0,
     {},
     {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x7C, 0x1F, 0x00},
     {255, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0, 0, 0, 255},
     true,
     0},
    {"15-bit",
     2,
     15,
     0,
     {},
     {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x7C, 0x10, 0x00},
     {255, 0, 0, 255, 0, 0, 132, 255, 255, 255, 255, 255, 0, 0, 0, 255},
     false,
     0},
    {"8-bit gray",
     3,
     8,
     0,
     {},
     {1, 2, 3, 4},
     {3, 3, 3, 255, 4, 4, 4, 255, 1, 1, 1, 255, 2, 2, 2, 255},
     false,
     0},
    {"gray with alpha",
     3,
     16,
     0,
     {},
     {1, 10, 2, 20, 3, 30, 4, 40},
     {3, 3, 3, 30, 4, 4, 4, 40, 1, 1, 1, 10, 2, 2, 2, 20},
     true,
     0},
    {"colour-mapped, 24-bit entries",
     1,
     8,
     24,
     {1, 2, 3, 4, 5, 6},
     {0, 1, 1, 0},
     {6, 5, 4, 255, 3, 2, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255},
     false,
     0},
    {"colour-mapped, 32-bit entries",
     1,
     8,
     32,
     {1, 2, 3, 4, 5, 6, 7, 8},
     {0, 1, 1, 0},
     {7, 6, 5, 8, 3, 2, 1, 4, 3, 2, 1, 4, 7, 6, 5, 8},
     true,
     0},
    {"colour-mapped, 16-bit entries",
     1,
     8,
     16,
     {0x00, 0x7C, 0x1F, 0x80},
     {0, 1, 1, 0},
     {0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255},
     true,
     0},
    {"colour-mapped, an index past the colormap",
     1,
     8,
     24,
     {1, 2, 3},
     {0, 5, 0, 0},
     {3, 2, 1, 255, 3, 2, 1, 255, 3, 2, 1, 255, 0, 0, 0, 255},
     false,
     1},
};

// A file whose extension area points at a stamp of `c`, stored in the
// order `descriptor` says (its stored bytes rearranged from bottom-up).
Bytes stampFile(const StampCase &c, std::uint8_t descriptor) {
  TgaFile f;
  f.imageType = c.imageType;
  f.pixelDepth = c.depth;
  f.width = f.height = 2;
  f.descriptor = descriptor;
  // Without entry bits the file gets no colormap. The length is counted in entries, with their
  // size rounded up to whole bytes: 6 bytes of 24-bit entries are 2.
  if (c.entryBits) {
    f.colormapType = 1;
    f.colormapEntrySize = c.entryBits;
    f.colormap = c.colormap;
    f.colormapLength =
        static_cast<std::uint16_t>(c.colormap.size() / ((c.entryBits + 7) / 8));
  }
  // Rounded up to whole bytes, so 15-bit pixels take 2.
  const std::size_t pb = (c.depth + 7) / 8;
  // The main picture is four zero pixels; only the stamp's contents matter here.
  f.pixels.assign(4 * pb, 0);
  Bytes stamp{2, 2};
  for (int r = 0; r < 2; ++r) {
    for (int col = 0; col < 2; ++col) {
      // Stored position (r, col) holds the picture's pixel at row y from
      // the bottom, column x from the left.
      const int y = (descriptor & 0x20) ? 1 - r : r;
      const int x = (descriptor & 0x10) ? 1 - col : col;
      // Index into the bottom-up `stored` bytes. With descriptor 0x30 the first stored position
      // takes y = 1, x = 1, the fourth pixel, which is the picture's top right.
      const std::size_t from = (static_cast<std::size_t>(y) * 2 + x) * pb;
      stamp.insert(stamp.end(), c.stored.begin() + static_cast<long>(from),
                   c.stored.begin() + static_cast<long>(from + pb));
    }
  }
  TrailerLayout t(f);
  Extension e;
  // The stamp goes in first, because the extension area written next must already hold its offset.
  e.stampOffset = t.place(stamp);
  // The inner call places the extension area and gives its offset to the footer, which is then
  // placed after it.
  t.place(footer(t.place(extensionArea(e)), 0));
  f.trailer = t.trailer();
  return writeTga(f);
}

// Reads the metadata, then decodes the stamp from a second checked source, so the decoder's reads
// are held to the file's bounds as well.
tgahost::TgaStamp decoded(const Bytes &file, bool honourRightToLeft = true) {
  const TgaMetadata m = readChecked(file);
  EXPECT_TRUE(m.findings.empty()) << findingsText(m);
  tgahost::MemorySource source(file);
  CheckedSource checked(source);
  tgahost::TgaStamp stamp;
  std::string error;
  EXPECT_TRUE(
      tgahost::decodeStamp(checked, m, &stamp, &error, honourRightToLeft))
      << error;
  return stamp;
}

// Ten formats in four orientations make 40 files. Bit 0x10 of the descriptor stores rows right to
// left and 0x20 top row first; the expected RGBA is the same in all four.
TEST(Metadata, PostageStampInEveryFormatAndOrientation) {
  for (const StampCase &c : kStamps) {
    for (std::uint8_t descriptor : {0x00, 0x10, 0x20, 0x30}) {
      SCOPED_TRACE(std::string(c.name) + ", descriptor " +
                   std::to_string(descriptor));
      const tgahost::TgaStamp s = decoded(stampFile(c, descriptor));
      EXPECT_EQ(s.width, 2);
      EXPECT_EQ(s.height, 2);
      EXPECT_EQ(s.rgba, c.rgba);
      EXPECT_EQ(s.alphaStored, c.alpha);
      EXPECT_EQ(s.beyondPalette, c.beyond);
    }
  }
  // Left as stored, a right-to-left stamp's rows run right to left.
  const tgahost::TgaStamp s = decoded(stampFile(kStamps[0], 0x10), false);
  // The rows still come top first, but each keeps its stored order: the top-right pixel 12, 11, 10
  // comes before 9, 8, 7.
  const Bytes mirrored = {12, 11, 10, 255, 9, 8, 7, 255,
                          6,  5,  4,  255, 3, 2, 1, 255};
  EXPECT_EQ(s.rgba, mirrored);
}

// Covers three refusals: no stamp, colormap entries of an unsupported size, and a picture type
// without pixels. The last is already found while reading the metadata, not by decodeStamp.
TEST(Metadata, PostageStampThatCannotBeDecoded) {
  std::string error;
  tgahost::TgaStamp stamp;
  // No stamp at all.
  const Bytes plain = writeTga(TgaFile());
  tgahost::MemorySource plainSource(plain);
  EXPECT_FALSE(
      tgahost::decodeStamp(plainSource, readChecked(plain), &stamp, &error));
  EXPECT_EQ(error, "the file has no postage stamp");
  // Colormap entries of a size the format has no pixels of.
  StampCase c = kStamps[6];
  // The same 6 colormap bytes now count as 6 entries, so the stamp's indices 0 and 1 stay in range
  // and the entry size is the only obstacle.
  c.entryBits = 8;
  Bytes file = stampFile(c, 0);
  tgahost::MemorySource source(file);
  EXPECT_FALSE(tgahost::decodeStamp(source, readChecked(file), &stamp, &error));
  EXPECT_NE(error.find("8 bits"), std::string::npos) << error;
  // An image type without pixels has no stamp size.
  TgaFile none;
  none.imageType = 0;
  TrailerLayout t(none);
  Extension e;
  // An offset must be given, since 0 would mean there is no stamp to complain about.
  e.stampOffset = 18;
  t.place(footer(t.place(extensionArea(e)), 0));
  none.trailer = t.trailer();
  EXPECT_EQ(codes(readChecked(writeTga(none))),
            std::vector<std::string>{"stamp-format"});
}

// The shared corpus folder, found when the test runs; empty when there is
// none beside the tree (the tests that need it skip).
std::string corpusDir() {
  // A lookup error fails the test, while a folder that is simply absent gives an empty path and
  // lets the caller skip.
  const tgarig::CorpusPlace place = tgarig::findCorpus();
  EXPECT_TRUE(place.error.empty()) << place.error;
  return place.dir;
}

// Lists one directory without descending into others. A directory that cannot be opened gives an
// empty list, which the corpus test takes as a reason to skip.
std::vector<std::string> tgaFilesIn(const std::string &dir) {
  std::vector<std::string> files;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (const dirent *e = ::readdir(d)) {
      const std::string name = e->d_name;
      // The length test comes first because size() - 4 is unsigned and would wrap for a shorter
      // name. The match is case-sensitive.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tga") == 0)
        files.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  // readdir returns names in no fixed order; sorting keeps the order of the cases the same from
  // run to run.
  std::sort(files.begin(), files.end());
  return files;
}

TgaMetadata readPath(const std::string &path) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(tgahost::readFile(path, &bytes, &error)) << path << ": " << error;
  return readChecked(bytes);
}

TEST(Metadata, CorpusFilesHaveNoFinding) {
  const std::string dir = corpusDir();
  const std::vector<std::string> truevision = tgaFilesIn(dir + "/truevision");
  std::vector<std::string> files = tgaFilesIn(dir + "/gimp");
  // Both folders must have files, so a partly filled corpus skips instead of failing the count at
  // the end.
  if (truevision.empty() || files.empty())
    GTEST_SKIP() << "no shared corpus at " << dir << " (set TGA_CORPUS_DIR)";
  files.insert(files.end(), truevision.begin(), truevision.end());
  int extensions = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const TgaMetadata m = readPath(path);
    EXPECT_TRUE(m.findings.empty()) << findingsText(m);
    // The checks below hold only for files with an extension area; the others need no more than to
    // be free of findings.
    if (!m.hasExtension) continue;
    // The conformance samples: each with its author, software and a 64 x
    // 64 stamp in its own format.
    ++extensions;
    EXPECT_EQ(m.extension.authorName.value, "Ricky True");
    EXPECT_EQ(m.extension.softwareId.value, "TGAEdit");
    EXPECT_TRUE(m.extension.date.valid());
    EXPECT_EQ(m.extension.date.year, 1990);
    EXPECT_NE(m.extension.comments().find("Sample"), std::string::npos);
    EXPECT_EQ(m.stamp.width, 64);
    EXPECT_EQ(m.stamp.height, 64);
    Bytes bytes;
    std::string error;
    // The file is read again because readPath returns the metadata and not the bytes, which
    // decodeStamp needs.
    ASSERT_TRUE(tgahost::readFile(path, &bytes, &error));
    tgahost::MemorySource source(bytes);
    tgahost::TgaStamp stamp;
    EXPECT_TRUE(tgahost::decodeStamp(source, m, &stamp, &error)) << error;
    EXPECT_EQ(stamp.rgba.size(), 64u * 64 * 4);
  }
  // Without this count the test would also pass if the reader found no extension area in any file.
  EXPECT_EQ(extensions, 8); // cbw8, ccm8, ctc24, ubw8, ucm8, utc16/24/32
}

// Runs `argv` (found on PATH) in `dir`, its output discarded; its exit
// status, or -1 when it could not be started.
int run(const std::vector<std::string> &argv, const std::string &dir) {
  std::vector<char *> args;
  // posix_spawnp takes pointers to writable characters. They point into this copy, which therefore
  // has to live and stay unchanged until the call is done.
  std::vector<std::string> copy = argv;
  for (std::string &a : copy)
    args.push_back(&a[0]);
  // The argument array has to end with a null pointer.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child starts in `dir`, so the bare file names in its arguments land there while the test's
  // own working directory stays as it is.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  // Returns an error number directly, 0 for success, and does not report through errno. The child
  // inherits this process's environment.
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1, so callers treat it as a failure
  // too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TempDir {
  TempDir() {
    // mkdtemp fills in the X characters in place, so the array must be writable.
    char name[] = "/tmp/tgapeersXXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Files another program writes, each read with no finding; `footers`:
// whether the writer ends its files with a TGA 2.0 footer.
void expectPeerFilesClean(const std::vector<std::string> &probe,
                          const std::vector<std::vector<std::string>> &writes,
                          std::size_t fileCount, bool footers) {
  // Declared first, so the directory and its files are removed on each way out, including the skip
  // and the fatal checks.
  TempDir dir;
  // A probe that cannot start or exits non-zero means the writer is unavailable, and the test
  // skips. The skip returns from this function only, so callers make this call their last
  // statement.
  if (run(probe, dir.path) != 0)
    GTEST_SKIP() << probe[0] << " is not installed";
  for (const std::vector<std::string> &w : writes)
    ASSERT_EQ(run(w, dir.path), 0) << w[0] << " " << w.back();
  const std::vector<std::string> files = tgaFilesIn(dir.path);
  // Guards against a writer that exits with 0 but leaves a file out. The count must match the
  // number of distinct .tga names in `writes`.
  ASSERT_EQ(files.size(), fileCount);
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const TgaMetadata m = readPath(path);
    EXPECT_TRUE(m.hasHeader);
    EXPECT_TRUE(m.findings.empty()) << findingsText(m);
    EXPECT_EQ(m.hasFooter, footers);
  }
}

// Pillow writes a footer with no extension area or directory.
constexpr const char kPillowScript[] = R"(
from PIL import Image
rgb = Image.linear_gradient('L').resize((37, 5)).convert('RGB')
rgb.save('rgb.tga')
rgb.save('rgb_rle.tga', rle=True)
rgb.save('rgb_id.tga', id_section=b'tgasrc')
rgb.convert('RGBA').save('rgba_rle.tga', rle=True)
rgb.convert('L').save('gray.tga')
rgb.convert('P').save('mapped_rle.tga', rle=True)
)";

TEST(Metadata, FilesWrittenByPillowHaveNoFinding) {
  // Debian's Python, which has Pillow, or the first on PATH.
  const char *python =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The probe imports the module and does not just start Python, so an interpreter without Pillow
  // skips the test. The script saves six files in a single run.
  expectPeerFilesClean({python, "-c", "import PIL"},
                       {{python, "-c", kPillowScript}}, 6, true);
}

// ImageMagick and GraphicsMagick write TGA 1.0 files: no footer.
std::vector<std::vector<std::string>>
magickWrites(const std::vector<std::string> &convert) {
  // Each variant ends with its output name, which the failure message of expectPeerFilesClean
  // prints; the names must differ or the file count falls short.
  const std::vector<std::vector<std::string>> variants = {
      {"-size", "37x5", "gradient:red-blue", "rgb.tga"},
      {"-size", "37x5", "gradient:red-blue", "-compress", "RLE", "rgb_rle.tga"},
      {"-size", "37x5", "gradient:red-none", "rgba.tga"},
      {"-size", "37x5", "gradient:", "-type", "Grayscale", "gray.tga"},
      {"-size", "37x5", "pattern:checkerboard", "-type", "Palette",
       "mapped.tga"},
  };
  std::vector<std::vector<std::string>> writes;
  for (const std::vector<std::string> &v : variants) {
    // The command comes first and may be several words, as in "gm convert".
    std::vector<std::string> w = convert;
    w.insert(w.end(), v.begin(), v.end());
    writes.push_back(w);
  }
  return writes;
}

TEST(Metadata, FilesWrittenByImageMagickHaveNoFinding) {
  expectPeerFilesClean({"convert-im6.q16", "-version"},
                       magickWrites({"convert-im6.q16"}), 5, false);
}

TEST(Metadata, FilesWrittenByGraphicsMagickHaveNoFinding) {
  // gm takes its operation as a first argument, so the probe and the writes start with different
  // words.
  expectPeerFilesClean({"gm", "version"}, magickWrites({"gm", "convert"}), 5,
                       false);
}

} // namespace
