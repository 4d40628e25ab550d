// The SDK's validator (tga_check.h) and its naming of other formats
// (file_magic.h): one small file per finding that raises exactly that
// finding, at its byte; the bounds of the walk on hostile files; files
// written by other programs and the shared corpus raising no error.
#include "file_magic.h"
#include "plugin.h"
#include "services.h"
#include "stream.h"
#include "tga_check.h"
#include "tga_trailer.h"
#include "tga_writer.h"

#include "corpus.h"
#include "other_writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tgahost::AlphaFacts;
using tgahost::CheckVerdict;
using tgahost::Finding;
using tgahost::MetadataFacts;
using tgahost::Severity;
using tgahost::TgaCheck;
using tgawriter::Bytes;
using tgawriter::TgaFile;

// Whether the plug-in under test opens a source for `bytes`.
bool pluginAccepts(const Bytes &bytes) {
  // The stream and the services are locals that the source is handed pointers to, so it must be
  // shut down before this function returns.
  tgahost::MemoryStream stream(bytes.data(), bytes.size());
  tgahost::Services services;
  SrcInfo info{};
  // The rest of the record is zeroed by the braces above; the plug-in gets its service table
  // through this one field.
  info.services = services.table();
  SrcHeader *src = tgarig::plugin().startSrcTGA(stream.table(), &info);
  // A null source is the plug-in's refusal. No row is read, so true says that the file was opened
  // and not that its pixels decode.
  if (!src) return false;
  tgarig::plugin().shutDownTGAsrc(src);
  return true;
}

// Runs the check over bytes in memory. The plug-in's answer comes in as `accepted` instead of
// being asked for here, so a case can claim a refusal that the plug-in would not give. Facts that
// are absent are not added, which leaves the check with the file alone.
std::vector<Finding> check(const Bytes &bytes, bool accepted,
                           const std::optional<MetadataFacts> &metadata = {},
                           const std::optional<AlphaFacts> &alpha = {}) {
  tgahost::MemorySource source(bytes.data(), bytes.size());
  TgaCheck c(source, accepted);
  // This helper is for sources whose reads succeed; a read error would make the list of findings
  // meaningless. Tests of failing reads build their own TgaCheck.
  EXPECT_EQ(c.readError(), "");
  if (metadata) c.addMetadata(*metadata);
  if (alpha) c.addAlpha(*alpha);
  return c.findings();
}

// One line for a finding, with severity, code, offset and text. FileDescriptorAndMemoryAgree
// compares these strings in place of the findings, so a field dropped here is no longer compared
// there.
std::string describe(const std::vector<Finding> &findings) {
  std::ostringstream s;
  for (const Finding &f : findings)
    s << "  " << tgahost::severityName(f.severity) << " " << f.code << " @"
      << f.offset << ": " << f.text << "\n";
  return s.str();
}

// ---------------------------------------------------------------- files

// A raw true-colour file of w x h pixels, every byte `fill`.
TgaFile trueColour(int depth, int w, int h, std::uint8_t fill = 0x40) {
  TgaFile f;
  f.imageType = 2;
  f.pixelDepth = static_cast<std::uint8_t>(depth);
  f.width = static_cast<std::uint16_t>(w);
  f.height = static_cast<std::uint16_t>(h);
  // The product is taken in int before the cast, which is fine for small pictures: 4 x 2 at 24
  // bits gives 4 * 2 * 3 = 24 bytes. A size of 0 x 0 gives no pixel data, for callers that set the
  // dimensions later.
  f.pixels.assign(std::size_t(w * h * tgawriter::bytesPerPixel(depth)), fill);
  return f;
}

// A colour-mapped file of `entries` 24-bit entries and these indices.
TgaFile mapped(int entries, Bytes indices, int w, int h) {
  // Four entries take 4 * 3 = 12 bytes, so without an ID the indices begin at byte 18 + 12 = 30.
  // The cases write their offsets as such sums: 18 + 12 + 2 is the third index. The number of
  // indices is not checked against w x h.
  TgaFile f;
  f.colormapType = 1;
  f.imageType = 1;
  f.pixelDepth = 8;
  // Valid indices run from the first entry for this many entries. With four entries and a first
  // entry of 2 they are 2 to 5, so index 1 lies outside although it is below 4, as
  // colormap_first_entry_and_index_outside expects.
  f.colormapLength = static_cast<std::uint16_t>(entries);
  f.colormapEntrySize = 24;
  f.colormap.assign(std::size_t(entries) * 3, 0x80);
  f.width = static_cast<std::uint16_t>(w);
  f.height = static_cast<std::uint16_t>(h);
  f.pixels = std::move(indices);
  return f;
}

// A run-length form of `f` whose pixel data is `packets`.
TgaFile rle(TgaFile f, Bytes packets) {
  // Run-length types are the raw types plus 8: 1 becomes 9, 2 becomes 10, 3 becomes 11. `f` must
  // therefore be a raw file. The packets need not add up to width x height, which lets a case
  // overshoot the picture.
  f.imageType = static_cast<std::uint8_t>(f.imageType + 8);
  f.pixels = std::move(packets);
  return f;
}

// A run packet of n copies of `pixel`; a literal packet of `pixels`.
Bytes run(int n, Bytes pixel) {
  // The high bit marks a run and the low seven bits hold the count less one, so n must be 1 to
  // 128. run(4, kGrey) is 0x83 and three pixel bytes, four bytes in all; a run of one 8-bit index
  // takes two.
  pixel.insert(pixel.begin(), static_cast<std::uint8_t>(0x80 | (n - 1)));
  return pixel;
}
Bytes literal(int n, Bytes pixels) {
  // A clear high bit marks a literal packet, again with the count less one, for n from 1 to 128.
  // The caller must supply n whole pixels: literal(4, Bytes(12, 1)) is 0x03 and four 24-bit
  // pixels, 13 bytes.
  pixels.insert(pixels.begin(), static_cast<std::uint8_t>(n - 1));
  return pixels;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kGrey = {0x40, 0x40, 0x40}; // one 24-bit pixel

Bytes bytesOf(const TgaFile &f) {
  return tgawriter::writeTga(f);
}
Bytes cut(Bytes b, std::size_t n) {
  // n must not exceed the size, or the unsigned subtraction wraps to a huge length.
  b.resize(b.size() - n);
  return b;
}
// Takes the file by value, so an edit changes a copy and the shared kRgb stays as it is for the
// other cases.
template <class Edit> TgaFile with(TgaFile f, Edit edit) {
  edit(f);
  return f;
}

// A 4 x 2 24-bit picture: header, then 24 bytes of pixels from byte 18 to
// byte 42.
const TgaFile kRgb = trueColour(24, 4, 2);
constexpr std::int64_t kRgbEnd = 42;

// What the metadata reader would report of TGA 2.0 data from `start` on,
// and of an extension area's attributes type.
MetadataFacts metadataAt(std::int64_t start) {
  MetadataFacts m;
  m.start = start;
  return m;
}
MetadataFacts attributesType(int type) {
  MetadataFacts m;
  // -1 is no place in a file: these facts give an attributes type without saying where TGA 2.0
  // data begins.
  m.start = -1;
  m.attributesType = type;
  // Far outside the small files that use it (at most 18 + 32 = 50 bytes), so the expected offset
  // of 1000 can come from these facts alone and not from the check's own walk.
  m.attributesTypeOffset = 1000; // as the reader names it
  return m;
}

// What a finding must match exactly. Its text is not here; a case tests that through `figure`.
struct Expected {
  const char *code;
  Severity severity;
  std::int64_t offset;
};

struct Case {
  // Also used as the suffix of the gtest name and as a file name in FileDescriptorAndMemoryAgree,
  // so it must be unique and made of letters, digits and underscores.
  const char *name;
  Bytes bytes;
  std::vector<Expected> expect; // in the order of their offsets
  std::optional<MetadataFacts> metadata = {};
  std::optional<AlphaFacts> alpha = {};
  // A figure the text must give ("6 of 8"); null for none.
  const char *figure = nullptr;
  // Needed where the plug-in accepts the file but the check is to be told otherwise, as in
  // refused_by_the_plugin_alone.
  std::optional<bool> accepted = {}; // in place of the plug-in's answer
};

// Test names and failures show the case's name.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

constexpr Severity E = Severity::Error;
constexpr Severity W = Severity::Warning;
constexpr Severity N = Severity::Note;

// Facts about the decoded alpha are handed to the check, not worked out from the bytes. The files
// they go with hold 0x40 in every pixel byte, yet kAlphaZero makes them raise alpha-all-zero.
const AlphaFacts kAlphaZero{false, false};
const AlphaFacts kAlphaMixed{true, false};

// Builds the table anew on each call. It feeds both the parameterised test and the comparison of
// file and memory sources, so a new case is covered by both.
std::vector<Case> cases() {
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  TgaFile cmap16 = mapped(4, Bytes(8, 1), 4, 2);
  cmap16.colormapEntrySize = 16;
  // Four entries of 16 bits take 8 bytes; the 12 that mapped() made would leave 4 bytes over and
  // shift the pixels.
  cmap16.colormap.resize(8);
  TgaFile gray16 = trueColour(16, 4, 2);
  gray16.imageType = 3;
  // The header promises 100 * 3 = 300 bytes of colormap but 10 follow, so the file ends at byte
  // 28. The finding is placed at byte 18, where the map starts.
  TgaFile longMap = mapped(100, Bytes(8, 0), 4, 2);
  longMap.colormap.resize(10);
  longMap.pixels.clear();
  // At 16 bits the map would need 200 bytes and still runs past the end. Here the entry size is
  // the reason for the refusal, so the missing bytes are reported beside it under the plain
  // colormap-past-end code.
  TgaFile longMap16 = longMap;
  longMap16.colormapEntrySize = 16;
  Bytes trailer(40, 0x5A);
  // Two packets of four bytes, at bytes 18 and 22, one for each row of four pixels. In
  // rle_crosses_row the packet at byte 22 instead starts at pixel 2 and covers pixels 2 to 5, over
  // the row end at 4. In rle_past_picture it brings six pixels where four are left, hence "2
  // pixels".
  const Bytes rows = cat({run(4, kGrey), run(4, kGrey)});
  // The figures of the short files count missing pixels. Cutting 7 of 42 bytes leaves 17 bytes of
  // pixels, five whole ones, so 3 of 8 are missing. Cutting 3 from the run-length file breaks the
  // second packet, so 4 are missing. In the literal case the file ends at byte 31, 8 bytes into
  // the literal's data: 4 + 2 pixels are there and 2 are missing. The offset is the end of the
  // file in all three.
  return {
      {"clean_raw", bytesOf(kRgb), {}},
      {"clean_rle_at_row_ends", bytesOf(rle(kRgb, rows)), {}},
      {"clean_mapped", bytesOf(mapped(4, {0, 1, 2, 3, 3, 2, 1, 0}, 4, 2)), {}},
      {"clean_id_padded_with_nuls",
       bytesOf(
           with(kRgb, [](TgaFile &f) { f.id = {'n', 'a', 'm', 'e', 0, 0}; })),
       {}},
      {"not_tga", cat({png, Bytes(24, 0)}), {{"not-tga", E, 0}}},
      {"refused_short_file", Bytes(10, 0), {{"refused-short-file", E, 10}}},
      {"refused_image_type",
       bytesOf(with(kRgb, [](TgaFile &f) { f.imageType = 5; })),
       {{"refused-image-type", E, 2}}},
      {"refused_cmap16",
       bytesOf(cmap16),
       {{"refused-colormap-entry-size", E, 7}, {"accepted-elsewhere", N, 7}}},
      {"refused_gray_alpha",
       bytesOf(gray16),
       {{"refused-type-and-depth", E, 2}, {"accepted-elsewhere", N, 2}}},
      {"refused_colormap_past_end",
       bytesOf(longMap),
       {{"refused-colormap-past-end", E, 18}}},
      {"colormap_past_end",
       bytesOf(longMap16),
       {{"refused-colormap-entry-size", E, 7},
        {"accepted-elsewhere", N, 7},
        {"colormap-past-end", E, 18}}},
      {"refused_by_the_plugin_alone",
       bytesOf(kRgb),
       {{"refused", E, 0}},
       {},
       {},
       nullptr,
       false},
      {"pixel_data_short",
       cut(bytesOf(kRgb), 7),
       {{"pixel-data-short", E, kRgbEnd - 7}},
       {},
       {},
       "3 of 8"},
      {"pixel_data_short_rle",
       cut(bytesOf(rle(kRgb, rows)), 3),
       {{"pixel-data-short", E, 23}},
       {},
       {},
       "4 of 8"},
      {"pixel_data_short_literal",
       cut(bytesOf(rle(kRgb, cat({run(4, kGrey), literal(4, Bytes(12, 1))}))),
           4),
       {{"pixel-data-short", E, 31}},
       {},
       {},
       "2 of 8"},
      {"trailing_bytes",
       bytesOf(with(kRgb, [&](TgaFile &f) { f.trailer = Bytes(5, 0); })),
       {{"trailing-bytes", W, kRgbEnd}},
       {},
       {},
       "5 bytes"},
      {"trailing_bytes_before_metadata",
       bytesOf(with(kRgb, [&](TgaFile &f) { f.trailer = trailer; })),
       {{"trailing-bytes", W, kRgbEnd}},
       metadataAt(kRgbEnd + 5),
       {},
       "5 bytes"},
      {"metadata_right_after_the_pixels",
       bytesOf(with(kRgb, [&](TgaFile &f) { f.trailer = trailer; })),
       {},
       metadataAt(kRgbEnd)},
      {"rle_crosses_row",
       bytesOf(rle(kRgb, cat({run(2, kGrey), run(4, kGrey), run(2, kGrey)}))),
       {{"rle-crosses-row", W, 22}},
       {},
       {},
       "1 run-length packet"},
      {"rle_past_picture",
       bytesOf(rle(kRgb, cat({run(4, kGrey), run(6, kGrey)}))),
       {{"rle-past-picture", W, 22}},
       {},
       {},
       "2 pixels"},
      {"index_past_palette",
       bytesOf(mapped(4, {0, 1, 9, 2, 3, 3, 9, 0}, 4, 2)),
       {{"index-past-palette", E, 18 + 12 + 2}},
       {},
       {},
       "2 pixels"},
      {"index_past_palette_rle",
       bytesOf(rle(mapped(4, {}, 4, 2), cat({run(4, {1}), run(4, {7})}))),
       {{"index-past-palette", E, 18 + 12 + 2 + 1}},
       {},
       {},
       "4 pixels"},
      {"colormap_first_entry",
       bytesOf(with(mapped(4, {2, 3, 4, 5, 5, 4, 3, 2}, 4, 2),
                    [](TgaFile &f) { f.firstEntry = 2; })),
       {{"colormap-first-entry", W, 3}},
       {},
       {},
       "4 pixels fall"},
      {"colormap_first_entry_and_index_outside",
       bytesOf(with(mapped(4, {2, 3, 4, 5, 1, 4, 3, 2}, 4, 2),
                    [](TgaFile &f) { f.firstEntry = 2; })),
       {{"colormap-first-entry", W, 3}, {"index-past-palette", E, 18 + 12 + 4}},
       {},
       {},
       "1 pixel"},
      {"right_to_left",
       bytesOf(with(kRgb, [](TgaFile &f) { f.descriptor = 0x10; })),
       {{"right-to-left", W, 17}}},
      {"interleave",
       bytesOf(with(kRgb, [](TgaFile &f) { f.descriptor = 0x40; })),
       {{"interleave", W, 17}}},
      {"origin",
       bytesOf(with(kRgb, [](TgaFile &f) { f.yOrigin = 6; })),
       {{"origin", N, 8}}},
      {"id_not_utf8",
       bytesOf(with(kRgb,
                    [](TgaFile &f) {
                      // The ID starts at byte 18, and 0xFF cannot occur in UTF-8, so the finding
                      // points at byte 19, the offending byte and not the start of the field.
                      f.id = {'A', 0xFF, 'B'};
                    })),
       {{"id-not-text", N, 19}}},
      {"id_with_control_character",
       bytesOf(with(kRgb,
                    [](TgaFile &f) {
                      // Valid UTF-8 but a control character, at byte 18 + 2. Padding with NULs at
                      // the end raises nothing, as clean_id_padded_with_nuls shows.
                      f.id = {'A', 'B', 0x01};
                    })),
       {{"id-not-text", N, 20}}},
      {"empty_picture",
       bytesOf(with(kRgb,
                    [](TgaFile &f) {
                      f.width = 0;
                      // Without this the 24 bytes that trueColour() made would follow a picture of
                      // no pixels and count as trailing bytes.
                      f.pixels.clear();
                    })),
       {{"empty-picture", W, 12}}},
      {"colormap_type_zero",
       bytesOf(with(mapped(4, Bytes(8, 1), 4, 2),
                    [](TgaFile &f) { f.colormapType = 0; })),
       {{"colormap-type-zero", W, 1}}},
      {"attribute_bits",
       bytesOf(with(kRgb, [](TgaFile &f) { f.descriptor = 8; })),
       {{"attribute-bits", W, 17}}},
      {"alpha_all_zero",
       bytesOf(
           with(trueColour(32, 4, 2), [](TgaFile &f) { f.descriptor = 8; })),
       {{"alpha-all-zero", W, 18}},
       {},
       kAlphaZero},
      {"alpha_all_zero_undeclared_32",
       bytesOf(trueColour(32, 4, 2)),
       {{"alpha-all-zero", W, 18}},
       {},
       kAlphaZero},
      {"alpha_all_zero_16",
       bytesOf(
           with(trueColour(16, 4, 2), [](TgaFile &f) { f.descriptor = 1; })),
       {{"alpha-all-zero", W, 18}},
       {},
       kAlphaZero},
      // Bit 15 undeclared is no alpha to any reader.
      {"bit_15_zero_undeclared",
       bytesOf(trueColour(16, 4, 2)),
       {},
       {},
       kAlphaZero},
      {"alpha_mixed",
       bytesOf(
           with(trueColour(32, 4, 2), [](TgaFile &f) { f.descriptor = 8; })),
       {},
       {},
       kAlphaMixed},
      {"attributes_type_alpha_without_bits",
       bytesOf(trueColour(32, 4, 2)),
       {{"attributes-type-contradiction", W, 1000}},
       attributesType(3),
       kAlphaMixed},
      {"attributes_type_alpha_without_room",
       bytesOf(kRgb),
       {{"attributes-type-contradiction", W, 1000}},
       attributesType(4)},
      {"attributes_type_none_with_bits",
       bytesOf(
           with(trueColour(32, 4, 2), [](TgaFile &f) { f.descriptor = 8; })),
       {{"attributes-type-contradiction", W, 1000}},
       attributesType(0),
       kAlphaMixed},
      {"attributes_type_alpha_all_zero",
       bytesOf(
           with(trueColour(32, 4, 2), [](TgaFile &f) { f.descriptor = 8; })),
       {{"alpha-all-zero", W, 18}},
       attributesType(3),
       kAlphaZero},
      {"metadata_findings_in_place",
       bytesOf(with(kRgb,
                    [&](TgaFile &f) {
                      // Either origin field raises the one finding at byte 8: this case sets x,
                      // the case named origin sets y.
                      f.xOrigin = 1;
                      // Puts 40 bytes behind the pixels, so that the reader's finding at byte 43
                      // lies inside the file.
                      f.trailer = trailer;
                    })),
       {{"origin", N, 8}, {"extension-size", E, kRgbEnd + 1}},
       [] {
         // TGA 2.0 data that starts right at the end of the pixels leaves no trailing bytes to
         // report.
         MetadataFacts m = metadataAt(kRgbEnd);
         // A finding of the metadata reader passes through the check with its code, severity and
         // offset, and is listed by offset after the check's own finding at byte 8.
         m.findings.push_back({E, "extension-size", kRgbEnd + 1, "size 12"});
         return m;
       }()},
  };
}

class Findings : public ::testing::TestWithParam<Case> {};

TEST_P(Findings, EachFileRaisesExactlyItsFindings) {
  const Case &c = GetParam();
  // The case's own answer wins over the plug-in's when it gives one.
  const bool accepted = c.accepted ? *c.accepted : pluginAccepts(c.bytes);
  const std::vector<Finding> got =
      check(c.bytes, accepted, c.metadata, c.alpha);
  SCOPED_TRACE(describe(got));
  // Must stop the test here, since the loop indexes both lists by the same i.
  ASSERT_EQ(got.size(), c.expect.size());
  // Compared position by position, so the order by offset is tested as well as the content.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, c.expect[i].code);
    EXPECT_EQ(got[i].severity, c.expect[i].severity) << got[i].code;
    EXPECT_EQ(got[i].offset, c.expect[i].offset) << got[i].code;
    EXPECT_FALSE(got[i].text.empty());
    // The findings are printed one to a line, so a text must not break it.
    EXPECT_EQ(got[i].text.find('\n'), std::string::npos);
  }
  if (c.figure) {
    ASSERT_FALSE(got.empty());
    // Looks in the last finding alone. A case with several findings must give the figure of the
    // one with the highest offset, as colormap_first_entry_and_index_outside does.
    EXPECT_NE(got.back().text.find(c.figure), std::string::npos)
        << got.back().text;
  }
}

INSTANTIATE_TEST_SUITE_P(Check, Findings, ::testing::ValuesIn(cases()),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST(Check, VerdictIsTheWorstSeverity) {
  const Finding note{N, "origin", 8, "x"}, warning{W, "interleave", 17, "x"},
      error{E, "pixel-data-short", 20, "x"};
  EXPECT_EQ(tgahost::verdictOf({}), CheckVerdict::Clean);
  // A note does not spoil a clean verdict.
  EXPECT_EQ(tgahost::verdictOf({note}), CheckVerdict::Clean);
  EXPECT_EQ(tgahost::verdictOf({note, warning}), CheckVerdict::Warnings);
  // The error stands between a warning and a note, so neither the first nor the last finding can
  // decide the verdict.
  EXPECT_EQ(tgahost::verdictOf({warning, error, note}), CheckVerdict::Errors);
  EXPECT_STREQ(tgahost::verdictName(CheckVerdict::Warnings), "warnings");
  EXPECT_STREQ(tgahost::severityName(Severity::Note), "note");
}

TEST(Check, LayoutLocatesThePixelData) {
  // ID 3, colormap 4 x 3: pixels from byte 33; runs end at 33 + 8.
  TgaFile f = rle(mapped(4, {}, 4, 2), cat({run(4, {1}), run(4, {2})}));
  f.id = {'a', 'b', 'c'};
  // Keeps the end of the pixels (37) apart from the end of the file (46), so the two cannot be
  // mistaken for each other.
  f.trailer = Bytes(9, 0);
  const Bytes b = bytesOf(f);
  tgahost::MemorySource source(b.data(), b.size());
  const TgaCheck c(source, true);
  const tgahost::CheckLayout &l = c.layout();
  EXPECT_TRUE(l.walked);
  EXPECT_EQ(l.fileSize, std::int64_t(b.size()));
  // 18 bytes of header and 3 of ID.
  EXPECT_EQ(l.colormapOffset, 21);
  EXPECT_EQ(l.pixelDataOffset, 33);
  // Two run packets of an index each take two bytes apiece: 33 + 4 = 37.
  EXPECT_EQ(l.pixelDataEnd, 37);
  EXPECT_EQ(l.header.id, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(c.verdict(), CheckVerdict::Warnings); // the 9 trailing bytes
}

// ---------------------------------------------------------------- magic

TEST(FileMagic, NamesOtherFormatsByTheirSignature) {
  struct Sample {
    // A std::string built from an s-literal keeps its length, so the NUL bytes inside a signature
    // are not taken for its end.
    std::string bytes;
    const char *name; // null: no other format
  };
  using namespace std::string_literals;
  // The samples with a null name come close to a signature: a RIFF file that is not WebP, or P6
  // without white space after it. Two literals are split after a hex escape because the next
  // letter, f or E, is a hex digit and would be read into the escape.
  const Sample samples[] = {
      {"\x89PNG\r\n\x1a\n"s, "PNG"},
      {"\xff\xd8\xff\xe0"s, "JPEG"},
      {"GIF89a"s, "GIF"},
      {"BM\x36\x10\0\0\0\0\0\0\x36\0\0\0\x28\0"s, "BMP"},
      {"BM\x36\x10\0\0\x01\0\0\0"s, nullptr}, // reserved words not zero
      {"II*\0"s, "TIFF"},
      {"MM\0*"s, "TIFF"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
      {"RIFF\x10\0\0\0WAVEfmt "s, nullptr},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "AVIF"},
      {"%PDF-1.7"s, "PDF"},
      {"PK\x03\x04"s, "ZIP"},
      {"\x1f\x8b\x08\0"s, "gzip"},
      {"P6\n3 2\n255\n"s, "netpbm"},
      {"P6x"s, nullptr},
      {"8BPS"s, "Photoshop"},
      {"qoif"s, "QOI"},
      {"\x7f"
       "ELF\x02"s,
       "ELF"},
      {"\0\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x02\0\x18\0"s, nullptr}, // a TGA
  };
  for (const Sample &s : samples) {
    const auto *data = reinterpret_cast<const std::uint8_t *>(s.bytes.data());
    const tgahost::FileMagic *m = tgahost::otherFormat(data, s.bytes.size());
    if (!s.name) {
      EXPECT_EQ(m, nullptr) << (m ? m->name : "");
      // The refusal checked below is not asked of these samples; one of them is the header of a
      // TGA.
      continue;
    }
    ASSERT_NE(m, nullptr) << s.name;
    EXPECT_STREQ(m->name, s.name);
    // The check names it only for a file the plug-in refuses, which every
    // such file is.
    Bytes file(s.bytes.begin(), s.bytes.end());
    // Longer than the 18-byte header, so that a refusal is not simply that of a short file.
    file.resize(64, 0);
    EXPECT_FALSE(pluginAccepts(file)) << s.name;
    // A signature cut short is no signature.
    EXPECT_EQ(tgahost::otherFormat(data, 1), nullptr) << s.name;
  }
  EXPECT_EQ(tgahost::notTgaSentence({"PNG"}), "this is a PNG file, not a TGA");
}

// ---------------------------------------------------------------- bounds

// Serves another source's bytes and keeps count of the reads.
class CountingBytes : public tgahost::ByteSource {
public:
  // Holds the inner source by reference; it must outlive this object.
  explicit CountingBytes(tgahost::ByteSource &inner) : inner_(inner) {}
  std::int64_t size() override { return inner_.size(); }
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override {
    // Counted before the read is tried, by the length asked for, so a failed read counts as well.
    largest = std::max(largest, count);
    served += count;
    return inner_.readAt(offset, dst, count);
  }
  std::size_t largest = 0;
  std::uint64_t served = 0;

private:
  tgahost::ByteSource &inner_;
};

TEST(Check, ReadsAreBoundedAndEachByteIsReadOnce) {
  tgawriter::Picture p;
  p.imageType = 10;
  p.width = 300;
  p.height = 200;
  p.content = tgawriter::Content::Noise;
  const Bytes big = tgawriter::writePicture(p).bytes;
  // A header that claims the largest picture, and a few bytes of it.
  TgaFile claim = trueColour(32, 0, 0);
  claim.imageType = 10;
  claim.width = claim.height = 65535;
  // 130 pixels in 5 + 9 = 14 bytes, so the file is 32 bytes long. Work or memory in proportion to
  // the claimed size would show up here.
  claim.pixels = cat({run(128, {1, 2, 3, 4}), literal(2, Bytes(8, 5))});
  for (const Bytes &b : {big, bytesOf(claim)}) {
    tgahost::MemorySource memory(b.data(), b.size());
    CountingBytes counting(memory);
    const TgaCheck c(counting, pluginAccepts(b));
    EXPECT_LE(counting.largest, tgahost::kCheckChunkBytes);
    // The sum of all lengths asked for, header included, stays within the file's size; a walk that
    // went back over its bytes would exceed it.
    EXPECT_LE(counting.served, b.size());
    EXPECT_LE(c.layout().pixelDataEnd, std::int64_t(b.size()));
  }
}

// A source that fails its reads from an offset on, as a file that shrinks
// under the walk or meets an I/O error does.
class FaultyBytes : public tgahost::ByteSource {
public:
  // Keeps a reference to the bytes, so they must outlive the source.
  FaultyBytes(const Bytes &b, std::int64_t failFrom)
      : b_(b), failFrom_(failFrom) {}
  // Still reports the full size, so the check learns of the fault from the read and not from a
  // short file.
  std::int64_t size() override { return std::int64_t(b_.size()); }
  bool readAt(std::int64_t offset, void *dst, std::size_t count) override {
    // A read that reaches past the limit fails as a whole and delivers nothing, even if its first
    // bytes lie before it.
    if (offset + std::int64_t(count) > failFrom_) {
      error_ = "Input/output error";
      return false;
    }
    tgahost::MemorySource m(b_.data(), b_.size());
    return m.readAt(offset, dst, count);
  }

private:
  const Bytes &b_;
  std::int64_t failFrom_;
};

// A read that fails is a read error and not a finding: no pixel data is
// called short for it.
TEST(Check, ReadFailuresAreNoFindings) {
  TgaFile f = rle(kRgb, cat({run(4, kGrey), run(4, kGrey)}));
  f.id = {'i', 'd'};
  const Bytes b = bytesOf(f);
  // With a two-byte ID the packets start at bytes 20 and 24. The reads thus fail from the header
  // on (0), inside the ID (19), inside the first packet (22) and at the second packet (24).
  for (const std::int64_t failFrom : {0, 19, 22, 24}) {
    FaultyBytes source(b, failFrom);
    const TgaCheck c(source, true);
    EXPECT_EQ(c.readError(), "Input/output error") << failFrom;
    for (const Finding &finding : c.findings())
      EXPECT_NE(finding.code, "pixel-data-short") << failFrom;
  }
}

// Every cut of a few files, and bytes changed at random: whatever the
// walk meets, its findings lie within the file and read as one line.
TEST(Check, HostileFilesGiveFindingsWithinTheFile) {
  TgaFile withId = mapped(4, {0, 1, 2, 3, 3, 2, 1, 0}, 4, 2);
  withId.id = {'i', 'd'};
  // Between them the seeds have raw and run-length data, an ID, a colormap, packets that cross a
  // row end and an index (9) past the four-entry palette, so that cuts and changes start from
  // several paths of the walk.
  const Bytes seeds[] = {
      bytesOf(rle(
          kRgb, cat({run(2, kGrey), literal(3, Bytes(9, 7)), run(3, kGrey)}))),
      bytesOf(withId),
      bytesOf(
          rle(mapped(4, {}, 4, 2), cat({run(5, {1}), literal(3, {9, 1, 2})}))),
  };
  // A fixed seed, so a failure comes back on the next run.
  tgawriter::Rng rng(7);
  // No list of findings is expected here, just what must hold for any input. The plug-in's real
  // answer is used, so it too meets each damaged file.
  auto judge = [](const Bytes &b) {
    tgahost::MemorySource source(b.data(), b.size());
    const TgaCheck c(source, pluginAccepts(b));
    EXPECT_LE(c.layout().pixelDataEnd, std::int64_t(b.size()));
    for (const Finding &f : c.findings()) {
      EXPECT_GE(f.offset, 0) << f.code;
      // The offset may equal the size: data that runs out is reported at the end of the file.
      EXPECT_LE(f.offset, std::int64_t(b.size())) << f.code;
      EXPECT_FALSE(f.text.empty());
      EXPECT_EQ(f.text.find('\n'), std::string::npos);
    }
  };
  for (const Bytes &seed : seeds) {
    // Runs from the empty file to the whole seed, both included.
    for (std::size_t n = 0; n <= seed.size(); ++n)
      judge(Bytes(seed.begin(), seed.begin() + long(n)));
    for (int i = 0; i < 2000; ++i) {
      // Starts from the seed again each round, so changes do not pile up from one round to the
      // next.
      Bytes b = seed;
      for (int k = 1 + rng.below(3); k > 0; --k)
        b[std::size_t(rng.below(int(b.size())))] = rng.byte();
      judge(b);
    }
  }
}

// ---------------------------------------------------------------- files

struct TempDir {
  TempDir() {
    std::string tmpl =
        (fs::temp_directory_path() / "check_test.XXXXXX").string();
    // mkdtemp writes the folder's name into the buffer it is given. On failure `path` stays empty,
    // which the tests assert against before they use it.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// A file that cannot be opened gives empty bytes and no error; callers that depend on the file
// must check for that.
Bytes slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is flushed and closed on return, so the file can be opened again at once.
void spit(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            std::streamsize(bytes.size()));
}

TEST(Check, FileDescriptorAndMemoryAgree) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The metadata, alpha and forced answers of the cases are left out: the two sources are compared
  // with each other and not with the expected findings.
  for (const Case &c : cases()) {
    const std::string path = dir.path + "/" + c.name + ".tga";
    spit(path, c.bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tgahost::FdSource file(fd);
    tgahost::MemorySource memory(c.bytes.data(), c.bytes.size());
    const bool accepted = pluginAccepts(c.bytes);
    EXPECT_EQ(describe(TgaCheck(file, accepted).findings()),
              describe(TgaCheck(memory, accepted).findings()))
        << c.name;
    ::close(fd);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A pipe has no size: the check says so and finds nothing.
  tgahost::FdSource pipe(pipeFds[0]);
  const TgaCheck c(pipe, false);
  EXPECT_EQ(c.readError(), "not a regular file");
  EXPECT_TRUE(c.findings().empty());
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// What the metadata reader says of a file, as the check takes it, with
// the pixel data's end that the check's walk found.
MetadataFacts metadataOf(const Bytes &b, bool accepted) {
  tgahost::MemorySource source(b.data(), b.size());
  // A first walk over the file finds where the pixels end, for the reader to use. The same source
  // then serves both, as reads name their offset.
  const TgaCheck c(source, accepted);
  tgahost::MetadataOptions options;
  // Without a completed walk there is no end of pixels to pass on, and the option keeps its
  // default.
  if (c.layout().walked) options.pixelDataEnd = c.layout().pixelDataEnd;
  return tgahost::metadataFacts(tgahost::readMetadata(source, options));
}

// The metadata reader's answer as the check takes it: the TGA 2.0 data
// begins at the extension area, so the bytes before it are trailing; an
// attributes type of alpha without attribute bits is one finding, not
// the reader's and the check's both.
TEST(Check, TakesTheMetadataReadersAnswer) {
  TgaFile f = trueColour(32, 4, 2);
  f.trailer = Bytes(3, 0);
  // Built once the three stray bytes are in `f`, so that the places it hands out lie behind them:
  // pixels to byte 50, strays to 53, then the extension area.
  tgawriter::TrailerLayout layout(f);
  tgawriter::Extension e;
  e.attributesType = 3;
  const std::uint32_t at = layout.place(tgawriter::extensionArea(e));
  // The footer is placed last because it carries the extension area's offset, known once that area
  // has its place, and because TGA 2.0 wants it at the end of the file.
  layout.place(tgawriter::footer(at, 0));
  f.trailer.insert(f.trailer.end(), layout.trailer().begin(),
                   layout.trailer().end());
  const Bytes b = bytesOf(f);
  const MetadataFacts m = metadataOf(b, true);
  EXPECT_EQ(m.start, std::int64_t(at));
  ASSERT_TRUE(m.attributesType.has_value());
  EXPECT_EQ(*m.attributesType, 3);
  // 494 is the place of the attributes type within the extension area, so the finding points at
  // the byte itself.
  EXPECT_EQ(m.attributesTypeOffset, std::int64_t(at) + 494);
  const std::vector<Finding> found = check(b, true, m, kAlphaMixed);
  SCOPED_TRACE(describe(found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].code, "trailing-bytes");
  EXPECT_NE(found[0].text.find("3 bytes"), std::string::npos);
  EXPECT_EQ(found[1].code, "attributes-type-contradiction");
  EXPECT_EQ(found[1].offset, std::int64_t(at) + 494);
}

// Files written by ImageMagick, GraphicsMagick, netpbm and Pillow, in the
// kinds each writes, raw and run-length, load here and raise no error.
TEST(Check, FilesOfOtherWritersRaiseNoError) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<std::string> names;
  // An empty string means success, so a failure shows the writer's own message.
  ASSERT_EQ(otherwriters::writeFiles(dir.path, &names), "");
  const std::string d = dir.path + "/";
  for (const std::string &name : names) {
    const Bytes b = slurp(d + name);
    const bool accepted = pluginAccepts(b);
    EXPECT_TRUE(accepted) << name;
    const std::vector<Finding> found =
        check(b, accepted, metadataOf(b, accepted));
    for (const Finding &f : found)
      EXPECT_NE(f.severity, Severity::Error) << name << ": " << f.text;
    // Warnings and notes are allowed and printed, to show what other programs' files give rise to.
    if (!found.empty()) std::cout << name << "\n" << describe(found);
  }
}

// The files that ImageMagick writes in other formats, named a TGA: the
// check names each format.
TEST(Check, OtherFormatsRenamedAreNamed) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const otherwriters::Sources src = otherwriters::writeSources(dir.path);
  // An empty name means that none of the candidates could be used, which fails the test instead of
  // skipping it.
  const std::string im = otherwriters::firstProgram(
      {"convert-im6.q16", "magick", "convert"}, {"-version"});
  ASSERT_NE(im, "") << "no ImageMagick (scripts/install-deps.sh installs it)";
  // ImageMagick picks the output format by the file's extension. The check sees bytes and no name,
  // so the files need not be renamed to .tga.
  const std::map<std::string, std::string> formats = {
      {"png", "PNG"}, {"jpg", "JPEG"}, {"gif", "GIF"},
      {"bmp", "BMP"}, {"tif", "TIFF"}, {"webp", "WebP"}};
  for (const auto &[ext, name] : formats) {
    const std::string out = dir.path + "/picture." + ext;
    ASSERT_TRUE(otherwriters::runProgram({im, src.rgb, out})) << ext;
    const Bytes b = slurp(out);
    const std::vector<Finding> found = check(b, pluginAccepts(b));
    // Exactly one finding: once another format is recognised, no refusal rule or other TGA finding
    // may be listed beside it.
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].code, "not-tga");
    EXPECT_EQ(found[0].text, "this is a " + name + " file, not a TGA");
  }
}

// ---------------------------------------------------------------- corpus

// The shared corpus folder, found when the test runs; empty when there is
// none beside the tree (the tests that need it skip).
std::string corpusDir() {
  const tgarig::CorpusPlace place = tgarig::findCorpus();
  // A failed search is an error, whereas a corpus that is simply absent gives an empty folder name
  // and no failure here.
  EXPECT_TRUE(place.error.empty()) << place.error;
  return place.dir;
}

// The corpus: an accepted file raises no error; a refused one is refused
// with the rule that the SDK's explanation names.
TEST(Check, CorpusRaisesNoErrorOnAcceptedFiles) {
  const std::string dir = corpusDir();
  const std::vector<tgarig::CorpusListing> listing = tgarig::corpusListing(dir);
  if (listing.empty())
    GTEST_SKIP() << "no corpus at " << dir
                 << " (TGA_CORPUS_DIR names another place)";
  int files = 0;
  for (const tgarig::CorpusListing &l : listing) {
    const std::string &file = l.file;
    const Bytes b = slurp(dir + "/" + file);
    ASSERT_FALSE(b.empty()) << file;
    const bool accepted = pluginAccepts(b);
    // The listing says which files should load, so a changed answer of the plug-in fails here,
    // before the findings are judged.
    EXPECT_EQ(accepted, l.accepted()) << file;
    const std::vector<Finding> found =
        check(b, accepted, metadataOf(b, accepted));
    int errors = 0;
    for (const Finding &f : found)
      if (f.severity == Severity::Error) {
        ++errors;
        EXPECT_FALSE(accepted) << file << ": " << f.text;
        // rfind from position 0 tests the start of the code. The bare code "refused", given when
        // the check knows no rule for the refusal, does not match, so each refused corpus file
        // must have its rule named.
        EXPECT_EQ(f.code.rfind("refused-", 0), 0u) << file << ": " << f.text;
      }
    if (!accepted) {
      // One error and no more: the rule that refused the file, without follow-on errors from the
      // same cause.
      EXPECT_EQ(errors, 1) << file << "\n" << describe(found);
    }
    if (!found.empty()) std::cout << file << "\n" << describe(found);
    ++files;
  }
  EXPECT_GT(files, 0);
}

} // namespace
