// The shared corpus: TGA files made outside the project, each decoded from
// its file through the plug-in and checked against its manifest line (the
// outcome, the size, colour model, depth and row order, the CRC-32 of the
// delivered rows and of the palette) and against the expected PNG read with
// libpng. One test case per manifest line, named after the file. The corpus
// is found when the program runs (corpus.h); without one the program skips.
#include "corpus.h"
#include "counting.h"
#include "decode.h"
#include "memcheck.h"
#include "plugin.h"
#include "recording_stream.h"
#include "stream.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tgarig;

namespace {

using Bytes = std::vector<std::uint8_t>;

const tgarig::CorpusPlace &corpus() {
  static const tgarig::CorpusPlace place = tgarig::findCorpus();
  return place;
}

// One line of the manifest.
struct Entry {
  std::string file; // below the corpus folder
  std::string name; // the test case's name, from the file's
  int line = 0;
  bool accept = false;
  // The rest only for an accepted file.
  int width = 0, height = 0, colorModel = 0, bitsPerPixel = 0, topDown = 0;
  std::uint32_t crcRows = 0;
  bool hasPalette = false;
  std::uint32_t crcPalette = 0;
  std::string expected; // the PNG below the corpus folder, or empty
};

// Test names carry the file; this prints it where GoogleTest shows the
// parameter.
void PrintTo(const Entry &e, std::ostream *os) {
  *os << e.file;
}

struct Manifest {
  std::string error; // empty when the manifest was read whole, or is absent
  std::vector<Entry> entries;
};

// "truevision/b5-attrib.tga" -> "truevision_b5_attrib".
std::string caseName(const std::string &file) {
  std::string base = file;
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  std::string name;
  for (char c : base) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    name += alnum ? c : '_';
  }
  return name;
}

bool parseInt(const std::string &s, int *out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool parseCrc(const std::string &s, std::uint32_t *out) {
  if (s.size() != 8) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}

std::vector<std::string> splitTabs(const std::string &line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t'))
    fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// Columns: file, outcome, width, height, colorModel, bitsPerPixel, topDown,
// crc32_rows, crc32_palette, expected.
constexpr std::size_t kColumns = 10;

bool parseEntry(const std::vector<std::string> &f, Entry *e) {
  e->file = f[0];
  if (e->file.empty()) return false;
  if (f[1] == "reject") {
    e->accept = false;
    return true;
  }
  if (f[1] != "accept") return false;
  e->accept = true;
  if (!parseInt(f[2], &e->width) || !parseInt(f[3], &e->height) ||
      !parseInt(f[4], &e->colorModel) || !parseInt(f[5], &e->bitsPerPixel) ||
      !parseInt(f[6], &e->topDown) || !parseCrc(f[7], &e->crcRows))
    return false;
  e->hasPalette = f[8] != "-";
  if (e->hasPalette && !parseCrc(f[8], &e->crcPalette)) return false;
  if (f[9] != "-") e->expected = f[9];
  return true;
}

Manifest readManifest() {
  Manifest m;
  m.error = corpus().error;
  if (corpus().dir.empty()) return m;
  const std::string path = corpus().dir + "/" + tgarig::kCorpusManifest;
  std::ifstream in(path);
  if (!in) {
    m.error = "cannot read " + path;
    return m;
  }
  std::set<std::string> names;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto fields = splitTabs(line);
    Entry e;
    e.line = number;
    if (fields.size() != kColumns || !parseEntry(fields, &e)) {
      m.error = path + " line " + std::to_string(number) +
                " is malformed: expected " + std::to_string(kColumns) +
                " tab-separated columns (file, accept/reject, width, height, "
                "colorModel, bitsPerPixel, topDown, crc32_rows, "
                "crc32_palette, expected)";
      m.entries.clear();
      return m;
    }
    e.name = caseName(e.file);
    if (!names.insert(e.name).second)
      e.name += "_line" + std::to_string(number);
    names.insert(e.name);
    m.entries.push_back(e);
  }
  if (m.entries.empty()) m.error = path + " lists no files";
  return m;
}

const Manifest &manifest() {
  static const Manifest m = readManifest();
  return m;
}

std::uint32_t crcOf(const Bytes &bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  if (!bytes.empty())
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

std::string hex(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// A PNG as libpng reads it: 8 bits a sample, no alpha.
struct Png {
  int width = 0, height = 0;
  int colorType = 0; // PNG_COLOR_TYPE_PALETTE, _GRAY or _RGB
  Bytes pixels;      // rows top first: 1 byte a pixel, or 3 for RGB
  Bytes palette;     // PLTE entries x 3
};

// Reads the PNG at `path`; false with a sentence in *error. Every object
// with a destructor is made before the setjmp, so libpng's error jump
// skips none.
bool readPng(const std::string &path, Png *png, std::string *error) {
  std::vector<png_bytep> rows;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    *error = "cannot open " + path;
    return false;
  }
  png_structp p =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = p ? png_create_info_struct(p) : nullptr;
  if (!info) {
    png_destroy_read_struct(&p, nullptr, nullptr);
    std::fclose(fp);
    *error = "libpng could not start";
    return false;
  }
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(fp);
    *error = "libpng could not read " + path;
    return false;
  }
  png_init_io(p, fp);
  png_read_info(p, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(p, info, &w, &h, &depth, &colorType, &interlace, nullptr,
               nullptr);
  const bool known = colorType == PNG_COLOR_TYPE_PALETTE ||
                     colorType == PNG_COLOR_TYPE_GRAY ||
                     colorType == PNG_COLOR_TYPE_RGB;
  if (!known || depth != 8 || w > 65535 || h > 65535 ||
      png_get_valid(p, info, PNG_INFO_tRNS)) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(fp);
    *error = path + " is not an 8-bit indexed, gray or RGB PNG without "
                    "transparency";
    return false;
  }
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  png->width = static_cast<int>(w);
  png->height = static_cast<int>(h);
  png->colorType = colorType;
  const std::size_t rowBytes = png_get_rowbytes(p, info);
  png->pixels.assign(rowBytes * h, 0);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y)
    rows[y] = png->pixels.data() + y * rowBytes;
  png_read_image(p, rows.data());
  png_read_end(p, nullptr);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(p, info, &plte, &n))
      for (int i = 0; i < n; ++i) {
        png->palette.push_back(plte[i].red);
        png->palette.push_back(plte[i].green);
        png->palette.push_back(plte[i].blue);
      }
  }
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(fp);
  return true;
}

// The PNG colour type that holds a picture of each colour model.
int pngTypeFor(int colorModel) {
  switch (colorModel) {
  case CM_INDEXED:
    return PNG_COLOR_TYPE_PALETTE;
  case CM_GRAY:
    return PNG_COLOR_TYPE_GRAY;
  default:
    return PNG_COLOR_TYPE_RGB;
  }
}

// The first pixel where two pictures differ, for the failure message.
std::string firstDifference(const Bytes &got, const Bytes &want,
                            int bytesPerRow) {
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
    if (got[i] != want[i]) {
      const std::size_t row = bytesPerRow ? i / bytesPerRow : 0;
      return "first difference in row " + std::to_string(row) + " at byte " +
             std::to_string(bytesPerRow ? i % bytesPerRow : i) + ": " +
             std::to_string(got[i]) + " delivered, " + std::to_string(want[i]) +
             " expected";
    }
  return std::to_string(got.size()) + " bytes delivered, " +
         std::to_string(want.size()) + " expected";
}

} // namespace

// No corpus skips here, saying where it was looked for; a corpus that
// TGA_CORPUS_DIR names but is not there, or a manifest that cannot be read
// whole, fails here rather than leaving the suite below empty.
TEST(Corpus, ManifestIsReadable) {
  ASSERT_TRUE(manifest().error.empty()) << manifest().error;
  if (corpus().dir.empty()) GTEST_SKIP() << corpus().absent;
}

class CorpusFile : public ::testing::TestWithParam<Entry> {};

TEST_P(CorpusFile, DecodesAsListed) {
  const Entry &e = GetParam();
  const std::string path = corpus().dir + "/" + e.file;
  SCOPED_TRACE(path + " (manifest line " + std::to_string(e.line) + ")");
  {
    std::ifstream probe(path);
    ASSERT_TRUE(probe.good())
        << "the manifest lists " << e.file << " but there is no file " << path;
  }

  tgahost::FileStream file(path);
  tgarig::RecordingStream stream(file.table(), tgarig::StreamPlan{});
  tgarig::CountingServices services;
  tgahost::DecodeOptions options;
  options.passes = 2; // a restart must deliver the same picture again
  const tgahost::DecodeResult r = tgarig::decodeChecked(
      plugin(), stream.table(), services.table(), options);

  EXPECT_EQ(services.liveBlocks(), 0);
  EXPECT_EQ(services.liveObjects(), 0);
  EXPECT_EQ(services.livePalettes(), 0);
  EXPECT_EQ(services.badReleases(), 0);

  if (!e.accept) {
    EXPECT_TRUE(r.status == tgahost::DecodeStatus::Rejected)
        << "listed as rejected, but the start succeeded";
    EXPECT_EQ(stream.opens(), stream.closes());
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(stream.opens(), 1);
  EXPECT_EQ(stream.closes(), 1);

  const tgahost::Image &im = r.image;
  EXPECT_EQ(im.width, e.width);
  EXPECT_EQ(im.height, e.height);
  EXPECT_EQ(im.colorModel, e.colorModel);
  EXPECT_EQ(im.bitsPerPixel, e.bitsPerPixel);
  EXPECT_EQ(im.topDown, e.topDown);
  ASSERT_EQ(im.bytesPerRow, e.width * (e.bitsPerPixel / 8));
  ASSERT_EQ(im.pixels.size(),
            static_cast<std::size_t>(e.height) * im.bytesPerRow);

  EXPECT_EQ(hex(crcOf(im.pixels)), hex(e.crcRows)) << "CRC-32 of the rows";
  if (e.hasPalette)
    EXPECT_EQ(hex(crcOf(im.palette)), hex(e.crcPalette))
        << "CRC-32 of the palette's " << im.paletteEntries() << " entries";
  else
    EXPECT_TRUE(im.palette.empty()) << "a palette of " << im.paletteEntries()
                                    << " entries where none was expected";

  if (e.expected.empty()) return;
  Png png;
  std::string error;
  ASSERT_TRUE(readPng(corpus().dir + "/" + e.expected, &png, &error)) << error;
  EXPECT_EQ(png.width, im.width);
  EXPECT_EQ(png.height, im.height);
  ASSERT_EQ(png.colorType, pngTypeFor(im.colorModel))
      << e.expected << " is not the PNG kind of colour model " << im.colorModel;
  EXPECT_TRUE(png.pixels == im.pixels)
      << "pixels differ from " << e.expected << ": "
      << firstDifference(im.pixels, png.pixels, im.bytesPerRow);
  if (png.colorType == PNG_COLOR_TYPE_PALETTE) {
    EXPECT_TRUE(png.palette == im.palette)
        << "palette differs from that of " << e.expected << " ("
        << im.paletteEntries() << " entries delivered, "
        << png.palette.size() / 3 << " in the PNG)";
  }
}

// With no manifest there are no cases; Corpus.ManifestIsReadable says why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusFile);
INSTANTIATE_TEST_SUITE_P(Manifest, CorpusFile,
                         ::testing::ValuesIn(manifest().entries),
                         [](const ::testing::TestParamInfo<Entry> &info) {
                           return info.param.name;
                         });
