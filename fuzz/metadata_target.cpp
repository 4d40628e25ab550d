// The fuzz target of the SDK's TGA 2.0 metadata reader: the input is a
// file, read by readMetadata through a memory source that counts what it
// reads, and again through a stream source that finds the file's size by
// probing; decodeStamp decodes the stamp it placed. Aborts on any promise
// the reader breaks:
//
// - a read outside the file, or more bytes read in all than twice the
//   file and the header and the tail searched for a signature;
// - a TGA 2.0 part placed outside the file (the header, ID field,
//   colormap and pixel data are placed as declared, which may run past
//   its end), parts out of order or overlapping, a part said to be
//   placed with no region, or a region said not to be;
// - a finding with no code name, an offset outside the file or a text
//   that is empty or more than one line; a text shown as UTF-8 that is not,
//   or hex digits that are not;
// - the stream source reading otherwise than the memory source;
// - a placed stamp that does not decode to width x height x 4 bytes
//   within the file's bytes, or a stamp decoded that was not placed.
#include "metadata_fuzz.h"

#include "byte_source.h"
#include "stream.h"
#include "tga_metadata.h"
#include "tga_stamp.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::string inputName;

[[noreturn]] void broken(const std::string &promise) {
  std::fprintf(stderr, "tgafuzz_metadata: %s%sbroken promise: %s\n",
               inputName.c_str(), inputName.empty() ? "" : ": ",
               promise.c_str());
  std::abort();
}

void check(bool ok, const std::string &promise) {
  if (!ok) broken(promise);
}

// A memory source that aborts on a read outside the data and counts the
// bytes it serves.
class CountingSource : public tgahost::MemorySource {
public:
  CountingSource(const std::uint8_t *data, std::size_t size)
      : MemorySource(data, size), size_(size) {}
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override {
    check(offset >= 0 && static_cast<std::uint64_t>(offset) + count <= size_,
          "a read of " + std::to_string(count) + " bytes at " +
              std::to_string(offset) + " in " + std::to_string(size_));
    bytes += count;
    return MemorySource::readAt(offset, dst, count);
  }
  std::uint64_t bytes = 0;

private:
  std::size_t size_;
};

void checkText(const tgahost::TgaText &t, const char *field) {
  if (t.utf8) {
    check(tgahost::isUtf8(t.value), std::string(field) + " shown as UTF-8");
    return;
  }
  check(t.value.size() % 2 == 0 &&
            t.value.find_first_not_of("0123456789ABCDEF") == std::string::npos,
        std::string(field) + " shown as hex");
}

void checkReading(const tgahost::TgaMetadata &m, std::size_t size) {
  const std::int64_t fileSize = static_cast<std::int64_t>(size);
  check(m.fileSize == fileSize, "the file's size");
  for (const tgahost::MetaFinding &f : m.findings) {
    const std::string name = tgahost::metaCodeName(f.code);
    check(!name.empty(), "a finding's code has a name");
    check(f.offset >= 0 && f.offset <= fileSize,
          name + " at offset " + std::to_string(f.offset));
    check(!f.text.empty() && f.text.find('\n') == std::string::npos,
          name + ": one line of text");
  }
  std::int64_t end = 0;
  bool extension = false, stamp = false, correction = false, scanLines = false;
  for (const tgahost::TgaRegion &r : m.regions) {
    const std::string name = tgahost::partName(r.part);
    check(r.begin >= end && r.end > r.begin,
          name + " in order, overlapping nothing");
    // The image's own parts are placed as the header declares them.
    const bool declared = r.part == tgahost::TgaPart::Header ||
                          r.part == tgahost::TgaPart::Id ||
                          r.part == tgahost::TgaPart::Colormap ||
                          r.part == tgahost::TgaPart::PixelData;
    check(declared || r.end <= fileSize, name + " inside the file");
    end = r.end;
    extension |= r.part == tgahost::TgaPart::ExtensionArea;
    stamp |= r.part == tgahost::TgaPart::PostageStamp;
    correction |= r.part == tgahost::TgaPart::ColorCorrectionTable;
    scanLines |= r.part == tgahost::TgaPart::ScanLineTable;
  }
  check(!m.hasExtension || extension, "a read extension area is a region");
  check(m.stamp.placed == stamp, "the stamp is placed as its region says");
  check(m.colorCorrection.placed == correction,
        "the colour-correction table is placed as its region says");
  check(!m.scanLines.placed || scanLines || m.header.height == 0,
        "the scan-line table is placed as its region says");
  check(!m.colorCorrection.placed || m.colorCorrection.entries.size() ==
                                         tgahost::kColorCorrectionEntries,
        "256 colour-correction entries");
  const tgahost::TgaExtension &e = m.extension;
  checkText(e.authorName, "author name");
  for (const tgahost::TgaText &t : e.authorComments)
    checkText(t, "comment line");
  checkText(e.jobName, "job name");
  checkText(e.softwareId, "software ID");
}

// Everything one reading found, to compare two readings.
std::string describe(const tgahost::TgaMetadata &m) {
  std::string s =
      std::to_string(m.fileSize) + " " + std::to_string(m.pixelDataEnd) + " " +
      std::to_string(m.hasFooter) + std::to_string(m.hasExtension) +
      std::to_string(m.hasDeveloperDirectory) + " " + m.extension.comments() +
      m.extension.authorName.value + std::to_string(m.developerEntries.size()) +
      " " + std::to_string(m.stamp.width) + "x" +
      std::to_string(m.stamp.height) + std::to_string(m.scanLines.entriesValid);
  for (const tgahost::MetaFinding &f : m.findings)
    s += "\n" + std::string(tgahost::metaCodeName(f.code)) +
         std::to_string(f.offset) + f.text;
  for (const tgahost::TgaRegion &r : m.regions)
    s += " " + std::to_string(r.begin) + "-" + std::to_string(r.end);
  return s;
}

} // namespace

void tgafuzz_metadata::nameInput(const std::string &name) {
  inputName = name;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  // What a reading may cost: the header, the tail searched for a
  // signature, each part once, and the walk of run-length packets the
  // file once more.
  const std::uint64_t bound = 2 * std::uint64_t(size) + 18 + 64;
  CountingSource memory(data, size);
  const tgahost::TgaMetadata m = tgahost::readMetadata(memory);
  check(memory.bytes <= bound, std::to_string(memory.bytes) +
                                   " bytes read from a file of " +
                                   std::to_string(size));
  checkReading(m, size);

  tgahost::MemoryStream stream(data, size);
  tgahost::StreamSource unsized(stream.table());
  check(describe(tgahost::readMetadata(unsized)) == describe(m),
        "the stream source reads what the memory source does");

  CountingSource stampSource(data, size);
  tgahost::TgaStamp stamp;
  std::string error;
  const bool decoded = tgahost::decodeStamp(stampSource, m, &stamp, &error);
  check(decoded || !error.empty(), "a stamp not decoded says why");
  check(!decoded || m.stamp.placed, "only a placed stamp decodes");
  if (decoded)
    check(stamp.rgba.size() == 4 * std::size_t(stamp.width) * stamp.height &&
              stamp.width == m.stamp.width && stamp.height == m.stamp.height,
          "the stamp's RGBA is width x height x 4 bytes");
  check(stampSource.bytes <= 2 * std::uint64_t(size),
        "the stamp costs at most its bytes and the colormap's");
  return 0;
}
