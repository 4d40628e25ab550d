// End to end: the tgaread program of this ABI, run as a child process on
// generated files and on the shared corpus. Every command and flag, the
// exit status, the one-line messages on standard error, the files written
// (read back with libpng) and the files not written.
#include "corpus.h"
#include "model.h"
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tgarig;
using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

// The tests use these values only to sort the rows of kKinds: they select the expected CM_ name,
// the palette size in JSON and whether a .pgm is allowed. tgaread's output is compared with the
// names, not with the numbers.
constexpr int kColorIndexed = 1, kColorGray = 2, kColorRgb = 4;

// ---------------------------------------------------------------- images

// 8-bit pixels through a palette (red green blue); an index beyond it is
// black.
Bytes applyPalette(const Bytes &indices, const Bytes &palette) {
  // The result has three bytes for each index, whatever the palette holds, so a size mismatch in a
  // comparison points at the number of indices and not at the palette.
  Bytes rgb;
  rgb.reserve(indices.size() * 3);
  // The test is on the last byte of the entry, so a cut-off entry counts as missing. With a
  // 12-byte palette, index 3 needs byte 11 and is read; index 4 would need byte 14 and gives 0, 0,
  // 0. The bound must match what tgaread draws for such an index, as the tests compare the two
  // byte for byte.
  for (std::uint8_t v : indices)
    for (int k = 0; k < 3; ++k)
      rgb.push_back(3u * v + 2 < palette.size() ? palette[3u * v + k] : 0);
  return rgb;
}

// Entry i is i, i, i, so applyPalette turns a gray value into three equal bytes. With all 256
// entries present no gray value can fall into its black branch.
Bytes grayPalette() {
  Bytes p;
  for (int i = 0; i < 256; ++i)
    p.insert(p.end(), 3, static_cast<std::uint8_t>(i));
  return p;
}

// The picture a PNG shows, as red green blue.
Bytes pngRgb(const Png &p) {
  // Brings the three shapes of PNG to one form, so tests can compare pictures without caring how
  // they were stored. The default branch converts nothing: it suits pixels that are already three
  // bytes each, which is what the remaining rows of kKinds expect.
  switch (p.colorType) {
  case PNG_COLOR_TYPE_PALETTE:
    return applyPalette(p.pixels, p.palette);
  case PNG_COLOR_TYPE_GRAY:
    return applyPalette(p.pixels, grayPalette());
  default:
    return p.pixels;
  }
}

// A binary PPM or PGM: its magic, size and pixels.
struct Netpbm {
  // The sizes start at -1, which no real header gives, so a failed parse cannot pass for a picture
  // of some size.
  std::string magic;
  int width = -1, height = -1, maxval = -1;
  Bytes pixels;
};

// Reads the four header words as text and takes the rest of the data as raw bytes. It does not
// check that the number of pixel bytes fits the size; callers find that out by comparing the
// pixels. A comment line in the header would make the number parsing fail and give the empty
// Netpbm.
Netpbm parseNetpbm(const std::string &data) {
  Netpbm n;
  std::istringstream in(data);
  in >> n.magic >> n.width >> n.height >> n.maxval;
  // Exactly one byte is taken after the maximum value. Skipping white space in general would also
  // eat first pixels whose values happen to be 9, 10, 13 or 32.
  if (!in || in.get() != '\n') return Netpbm();
  // The stream now stands on the first pixel byte. For "P6", "19 7" and "255", each with its
  // newline, that is 3 + 5 + 4 = 12, and 19 x 7 x 3 = 399 bytes should follow.
  const std::size_t at = static_cast<std::size_t>(in.tellg());
  n.pixels.assign(data.begin() + static_cast<long>(at), data.end());
  return n;
}

// What the model makes of a file, red green blue (bytes past its end read
// as zero).
Bytes modelRgb(const Bytes &file) {
  // Decodes the bytes of the file itself, so it also serves for cut files, where the generator's
  // expected picture no longer holds. Gray and colour-mapped pictures both take the 8-bit branch
  // and go through the palette the model gives them.
  const ModelImage m = modelDecode(file);
  return m.bitsPerPixel == 8 ? applyPalette(m.pixels, m.imagePalette)
                             : m.pixels;
}

// What the delivered picture looks like, red green blue.
Bytes expectedRgb(const Generated &g) {
  // Works from what the generator says it drew, not from the file's bytes, so it is right only
  // while the file is intact; for a shortened one use modelRgb. Depth 8 covers gray and mapped
  // pictures, whose expected bytes are indices; the other depths already hold red, green, blue.
  if (g.file.pixelDepth != 8) return g.expected;
  return applyPalette(g.expected, g.palette);
}

// ---------------------------------------------------------------- files

struct Kind {
  // Tests pick rows of kKinds by position, for instance 0 for map8, 2 for bigmap, 3 for gray, 7
  // for rgb24 and 8 for rgb24rle, and one batch takes the even rows 0 to 10. Inserting or
  // reordering rows changes what those tests cover; adding one also changes the literal count of
  // 11 in BatchOfGoodFilesExitsZero.
  const char *name;
  // A colormapLength of 0 means that the kind has no colormap.
  int imageType, pixelDepth, colormapLength;
  bool topDown;
  int colorModel;
  // The colour type expected from a plain convert. It need not follow the colour model: bigmap is
  // indexed, but a PNG palette holds at most 256 entries, so its 300 entries force RGB.
  int pngColorType;
};

// Every accepted type and depth, raw and run-length, both row orders.
const Kind kKinds[] = {
    {"map8", 1, 8, 200, false, kColorIndexed, PNG_COLOR_TYPE_PALETTE},
    {"map8rle", 9, 8, 256, true, kColorIndexed, PNG_COLOR_TYPE_PALETTE},
    {"bigmap", 1, 8, 300, false, kColorIndexed, PNG_COLOR_TYPE_RGB},
    {"gray", 3, 8, 0, true, kColorGray, PNG_COLOR_TYPE_GRAY},
    {"grayrle", 11, 8, 0, false, kColorGray, PNG_COLOR_TYPE_GRAY},
    {"rgb15", 2, 15, 0, false, kColorRgb, PNG_COLOR_TYPE_RGB},
    {"rgb16rle", 10, 16, 0, true, kColorRgb, PNG_COLOR_TYPE_RGB},
    {"rgb24", 2, 24, 0, true, kColorRgb, PNG_COLOR_TYPE_RGB},
    {"rgb24rle", 10, 24, 0, false, kColorRgb, PNG_COLOR_TYPE_RGB},
    {"rgb32", 2, 32, 0, false, kColorRgb, PNG_COLOR_TYPE_RGB},
    {"rgb32rle", 10, 32, 0, true, kColorRgb, PNG_COLOR_TYPE_RGB},
};

// The default of 19 x 7 gives 133 pixels, the figure that the short-data test writes into its
// expected messages, so the two must change together.
Generated make(const Kind &k, int width = 19, int height = 7) {
  Picture p;
  p.imageType = k.imageType;
  p.pixelDepth = k.pixelDepth;
  p.colormapLength = k.colormapLength;
  p.topDown = k.topDown;
  p.width = width;
  p.height = height;
  // The seed depends on type and depth alone: rgb24rle gets 10 * 100 + 24 = 1024, and map8 and
  // bigmap share 108.
  p.seed = static_cast<std::uint64_t>(k.imageType * 100 + k.pixelDepth);
  return generate(p);
}

// A header-only change to a valid 24-bit file.
struct Rejected {
  // One way to spoil the file of validRgb. The edit is a plain function pointer, so its lambda
  // cannot capture anything; all it needs must be in the TgaFile it is given. The reason is
  // searched for inside the output and may be just the start of the message.
  const char *name;
  void (*edit)(TgaFile &);
  const char *reason; // the phrase naming the refused field
};

// A 4 x 3 uncompressed 24-bit picture, so 12 pixels in 36 bytes. It returns the fields rather than
// the bytes, which lets a caller change one of them and then call writeTga.
TgaFile validRgb() {
  return make(kKinds[7], 4, 3).file;
}

const Rejected kRejected[] = {
    {"entry16",
     [](TgaFile &f) {
       // The colormap and pixels are made to fit the changed header, 4 entries of 2 bytes and 12
       // one-byte indices for 4 x 3 pixels, so that the entry size is the one thing left to
       // refuse.
       f.imageType = 1;
       f.pixelDepth = 8;
       f.colormapType = 1;
       f.colormapLength = 4;
       f.colormapEntrySize = 16;
       f.colormap.assign(8, 0);
       f.pixels.assign(12, 0);
     },
     "colormap entry size 16: only 24-bit colormap entries are read"},
    {"maptype2", [](TgaFile &f) { f.colormapType = 2; },
     "colormap type 2: only colormap types 0 and 1 are read"},
    {"depth31", [](TgaFile &f) { f.pixelDepth = 31; },
     "pixel depth 31: only depths 8, 15, 16, 24 and 32 are read"},
    {"type5", [](TgaFile &f) { f.imageType = 5; },
     "image type 5 (unknown): only types 1, 2, 3 and their run-length forms"},
    {"type0", [](TgaFile &f) { f.imageType = 0; }, "image type 0"},
    {"nomap",
     [](TgaFile &f) {
       // The type now asks for a colormap while the rest of the file still comes from a picture
       // without one.
       f.imageType = 9;
       f.pixelDepth = 8;
     },
     "a colour-mapped image needs a colormap"},
    {"map16",
     [](TgaFile &f) {
       // A complete colormap of 2 entries, 6 bytes, goes with the 16-bit depth. Without it the
       // file could be refused for its missing map, and the depth rule would not be reached.
       f.imageType = 1;
       f.pixelDepth = 16;
       f.colormapType = 1;
       f.colormapLength = 2;
       f.colormapEntrySize = 24;
       f.colormap.assign(6, 0);
     },
     "colour-mapped pixels must be 8-bit"},
    {"rgb8", [](TgaFile &f) { f.pixelDepth = 8; },
     "true-colour pixels are 15, 16, 24 or 32 bits"},
    {"gray16",
     [](TgaFile &f) {
       f.imageType = 3;
       f.pixelDepth = 16;
     },
     "grayscale pixels must be 8-bit"},
    {"shortmap",
     [](TgaFile &f) {
       // The header claims 100 entries of 3 bytes, 300 in all, while 30 are stored and no pixels
       // follow them, so the end of the file comes inside the colormap.
       f.imageType = 1;
       f.pixelDepth = 8;
       f.colormapType = 1;
       f.colormapLength = 100;
       f.colormapEntrySize = 24;
       f.colormap.assign(30, 0);
       f.pixels.clear();
     },
     "colormap length 100: the colormap (300 bytes) runs past the end"},
};

// The pointer size of this test program stands for that of tgaread, which holds because the tests
// run the program built for their own ABI.
std::string abiName() {
  return sizeof(void *) == 8 ? "x86_64" : "i386";
}

// ---------------------------------------------------------------- info

std::string fieldLine(const std::string &label, const std::string &value) {
  // Rebuilds one line of info's text: four spaces, the label, then blanks up to column 22 where
  // the value starts. For "ID" that is 6 characters and 16 blanks. The resize would also cut a
  // label longer than 18 characters. The result has no newline, so a search for it accepts a line
  // that goes on; a caller who means the whole line adds one.
  std::string l = "    " + label;
  l.resize(22, ' ');
  return l + value;
}

TEST_F(Tgaread, InfoShowsTheStoredHeaderAndTheVerdict) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    // The size gives round figures for the later checks: 192 / 96 = 2 inches by 48 / 96 = 0.5
    // inches.
    Generated g = make(k, 192, 48);
    g.file.xOrigin = 3;
    g.file.yOrigin = 70;
    // A first entry is set for colour-mapped kinds alone, so both forms of the colormap line are
    // covered: with the remark that the entry is ignored, and without it.
    g.file.firstEntry = k.colormapLength ? 5 : 0;
    const std::string idText = std::string("sample ") + k.name;
    g.file.id.assign(idText.begin(), idText.end());
    const std::string file =
        put(std::string(k.name) + ".tga", writeTga(g.file));
    const Result r = run({"info", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string &o = r.out;
    // The size is that of the edited file. The bytes that make() returned were laid out before the
    // ID was added, so their length would be too small here.
    EXPECT_EQ(lines(o).at(0), file + " (" +
                                  std::to_string(writeTga(g.file).size()) +
                                  " bytes)");
    const bool rle = k.imageType > 8;
    EXPECT_NE(
        o.find(fieldLine("image type", std::to_string(k.imageType) + " (")),
        std::string::npos);
    EXPECT_NE(o.find(rle ? "run-length)" : "uncompressed)"), std::string::npos);
    EXPECT_NE(o.find(fieldLine("pixel depth",
                               std::to_string(k.pixelDepth) + " bits")),
              std::string::npos);
    EXPECT_NE(
        o.find(fieldLine("colormap type", std::to_string(g.file.colormapType))),
        std::string::npos);
    EXPECT_NE(
        o.find(fieldLine(
            "colormap",
            "first entry " + std::to_string(g.file.firstEntry) +
                (g.file.firstEntry ? " (ignored: entry i is palette index i)"
                                   : "") +
                ", length " + std::to_string(g.file.colormapLength) +
                ", entry size " + std::to_string(g.file.colormapEntrySize) +
                " bits")),
        std::string::npos);
    EXPECT_NE(o.find(fieldLine("origin", "3, 70 (ignored)")),
              std::string::npos);
    EXPECT_NE(o.find(fieldLine("size", "192 x 48")), std::string::npos);
    // Eight bytes suffice: "0x20: " is 6 characters and the terminating NUL makes 7.
    char descriptor[8];
    std::snprintf(descriptor, sizeof descriptor, "0x%02X: ", g.file.descriptor);
    const int attributeBits = g.file.descriptor & 0x0F;
    // The expected text stops after "attribute bit", so it matches the singular as well as the
    // plural.
    EXPECT_NE(
        o.find(fieldLine(
            "descriptor",
            descriptor + (attributeBits
                              ? std::to_string(attributeBits) + " attribute bit"
                              : std::string("no attribute bits")))),
        std::string::npos)
        << o;
    EXPECT_NE(o.find(k.topDown ? "top row first" : "bottom row first"),
              std::string::npos);
    EXPECT_NE(
        o.find(fieldLine("ID", "\"" + idText + "\" (" +
                                   std::to_string(idText.size()) + " bytes)")),
        std::string::npos);
    EXPECT_NE(o.find(fieldLine("verdict", "accepted")), std::string::npos);
    const char *model = k.colorModel == kColorIndexed ? "CM_INDEXED"
                        : k.colorModel == kColorGray  ? "CM_GRAY"
                                                      : "CM_RGB";
    EXPECT_NE(o.find(fieldLine("colour model", model)), std::string::npos);
    // The 15, 16, 24 and 32-bit files are all delivered with 24 bits, so a row of 192 pixels takes
    // 576 bytes; the 8-bit kinds take 192.
    const int bits = k.pixelDepth == 8 ? 8 : 24;
    EXPECT_NE(o.find(fieldLine("delivered", std::to_string(bits) +
                                                " bits per pixel, " +
                                                std::to_string(192 * bits / 8) +
                                                " bytes per row")),
              std::string::npos);
    EXPECT_NE(o.find(fieldLine("row order", k.topDown ? "top row first"
                                                      : "bottom row first")),
              std::string::npos);
    // 96 pixels to the inch.
    EXPECT_NE(o.find(fieldLine("physical size", "2.000 x 0.500 inches")),
              std::string::npos);
  }
}

// Passes all kinds to a single run and expects one JSON object on a line of its own for each file,
// in the order of the arguments. That order is what links objects[i] with kKinds[i] and gens[i].
TEST_F(Tgaread, InfoJsonHasTheSameFacts) {
  std::vector<std::string> files;
  std::vector<Generated> gens;
  for (const Kind &k : kKinds) {
    gens.push_back(make(k, 48, 3));
    gens.back().file.descriptor |= 0x10; // right to left: shown, no effect
    files.push_back(
        put(std::string(k.name) + ".tga", writeTga(gens.back().file)));
  }
  std::vector<std::string> args{"info", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = lines(r.out);
  // This must stop the test when it fails, as the loop below indexes the objects by file number.
  ASSERT_EQ(objects.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Kind &k = kKinds[i];
    const TgaFile &f = gens[i].file;
    SCOPED_TRACE(k.name);
    const auto j = nlohmann::json::parse(objects[i]);
    EXPECT_EQ(j["file"], files[i]);
    EXPECT_EQ(j["accepted"], true);
    EXPECT_EQ(j["fileBytes"], writeTga(f).size());
    const auto &h = j["header"];
    EXPECT_EQ(h["imageType"], k.imageType);
    EXPECT_EQ(h["runLength"], k.imageType > 8);
    EXPECT_EQ(h["pixelDepth"], k.pixelDepth);
    EXPECT_EQ(h["colormapType"], f.colormapType);
    EXPECT_EQ(h["colormapFirst"], f.firstEntry);
    EXPECT_EQ(h["colormapLength"], f.colormapLength);
    EXPECT_EQ(h["colormapEntrySize"], f.colormapEntrySize);
    EXPECT_EQ(h["width"], 48);
    EXPECT_EQ(h["height"], 3);
    EXPECT_EQ(h["descriptor"], f.descriptor);
    EXPECT_EQ(h["topDown"], k.topDown);
    EXPECT_EQ(h["rightToLeft"], true);
    EXPECT_EQ(h["idLength"], 0);
    EXPECT_EQ(j["colorModel"], k.colorModel == kColorIndexed ? "CM_INDEXED"
                               : k.colorModel == kColorGray  ? "CM_GRAY"
                                                             : "CM_RGB");
    EXPECT_EQ(j["bitsPerPixel"], k.pixelDepth == 8 ? 8 : 24);
    EXPECT_EQ(j["rowOrder"], k.topDown ? "top-down" : "bottom-up");
    // Comparing these doubles for equality works because 48 / 96 = 0.5 and 3 / 96 = 0.03125 are
    // exact in binary. Other sizes could need a tolerance.
    EXPECT_EQ(j["widthInches"], 0.5);
    EXPECT_EQ(j["heightInches"], 3 / 96.0);
    // Gray pictures report 256 entries though their files have no colormap, and bigmap reports its
    // full 300, more than an 8-bit index can reach.
    EXPECT_EQ(j["paletteEntries"], k.colorModel == kColorRgb ? 0
                                   : k.colorModel == kColorGray
                                       ? 256
                                       : k.colormapLength);
  }
}

// An ID that is valid UTF-8 (less the NULs that pad it) shows as text,
// its control characters escaped; any other as hex digits. JSON carries
// both, never null.
struct IdCase {
  // The two outputs treat the same ID differently: the text escapes control characters so that
  // they cannot disturb the line, while the parsed JSON string holds them as they are.
  const char *name;
  Bytes id;
  const char *shown; // in the ID line of info
  const char *json;  // "id"
  const char *encoding;
};

TEST_F(Tgaread, IdsShowAsTextWhenUtf8AndAsHexOtherwise) {
  // The byte counts include the padding: "ab" with two NULs is 4 bytes. In the controls case the
  // literal is split before the b, since the compiler would take \x01b as one escape. 0xFF occurs
  // nowhere in UTF-8, and C0 80 is a two-byte spelling of NUL that UTF-8 forbids, so both must
  // come out as hex.
  const IdCase cases[] = {
      {"ascii", {'a', 'b', 0, 0}, "\"ab\" (4 bytes)", "ab", "utf-8"},
      {"utf8",
       {'h', 0xC3, 0xA9},
       "\"h\xC3\xA9\" (3 bytes)",
       "h\xC3\xA9",
       "utf-8"},
      {"controls",
       {'a', '\n', 0x01, 'b'},
       "\"a\\n\\x01b\" (4 bytes)",
       "a\n\x01"
       "b",
       "utf-8"},
      {"latin1",
       {'a', 0xFF, 'b'},
       "not UTF-8 text: 61FF62 in hex (3 bytes)",
       "61FF62",
       "hex"},
      {"overlong",
       {0xC0, 0x80},
       "not UTF-8 text: C080 in hex (2 bytes)",
       "C080",
       "hex"},
  };
  for (const IdCase &c : cases) {
    SCOPED_TRACE(c.name);
    TgaFile f = validRgb();
    f.id = c.id;
    const std::string file = put(std::string(c.name) + ".tga", writeTga(f));
    const Result t = run({"info", file});
    ASSERT_EQ(t.status, 0) << t.err;
    // The added newline pins the end of the line, so extra text after the ID would fail the test.
    EXPECT_NE(t.out.find(fieldLine("ID", c.shown) + "\n"), std::string::npos)
        << t.out;
    const Result j = run({"info", "--json", file});
    const auto header = nlohmann::json::parse(j.out)["header"];
    EXPECT_EQ(header["id"], c.json);
    EXPECT_EQ(header["idEncoding"], c.encoding);
    EXPECT_EQ(header["idLength"], c.id.size());
  }
}

// Checks that one refusal is told alike in four places: the verdict in the text on standard
// output, the line on standard error, the rejection in JSON, and convert's message. The header is
// still shown for a refused file, which is why the JSON must carry the edited image type.
TEST_F(Tgaread, RejectedFilesNameTheRefusedField) {
  for (const Rejected &c : kRejected) {
    SCOPED_TRACE(c.name);
    TgaFile f = validRgb();
    c.edit(f);
    const std::string file = put(std::string(c.name) + ".tga", writeTga(f));
    const Result text = run({"info", file});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find(fieldLine("verdict", "rejected: ")),
              std::string::npos);
    EXPECT_NE(text.out.find(c.reason), std::string::npos) << text.out;
    // A position of 0 means that standard error begins with this text; the same idiom is used
    // throughout for messages whose ending is not fixed here.
    EXPECT_EQ(text.err.find("tgaread: " + file + ": rejected: "), 0u)
        << text.err;
    EXPECT_NE(text.err.find(c.reason), std::string::npos);
    EXPECT_EQ(lines(text.err).size(), 1u);

    const Result json = run({"info", "--json", file});
    EXPECT_EQ(json.status, 1);
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["accepted"], false);
    EXPECT_NE(j["rejection"].get<std::string>().find(c.reason),
              std::string::npos);
    EXPECT_EQ(j["header"]["imageType"], f.imageType);

    const Result conv = run({"convert", file, "out.png"});
    EXPECT_EQ(conv.status, 1);
    EXPECT_NE(conv.err.find(c.reason), std::string::npos) << conv.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

// Covers two cuts: inside the 18-byte header, where no header can be shown and JSON gives null for
// it, and inside the ID, where the header is whole and info can still say how much of the ID is
// there.
TEST_F(Tgaread, AFileCutInItsHeaderOrIdIsRejected) {
  const std::string file = put("short.tga", Bytes(10, 0));
  const Result r = run({"info", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the file holds 10 bytes, fewer than the 18-byte"),
            std::string::npos)
      << r.err;
  const Result j = run({"info", "--json", file});
  EXPECT_EQ(nlohmann::json::parse(j.out)["accepted"], false);
  EXPECT_TRUE(nlohmann::json::parse(j.out)["header"].is_null());

  // The ID field of 100 bytes ends past the file's 50.
  TgaFile f = validRgb();
  f.id.assign(100, 'i');
  Bytes cut = writeTga(f);
  // Of the 50 bytes kept, 18 are the header, which leaves 32 of the 100 bytes that the ID claims.
  cut.resize(50);
  const std::string id = put("id.tga", cut);
  const Result r2 = run({"info", id});
  EXPECT_EQ(r2.status, 1);
  EXPECT_NE(r2.err.find(": rejected: ID length 100: the ID field runs past "
                        "the end of the file"),
            std::string::npos)
      << r2.err;
  EXPECT_NE(r2.out.find("(100 bytes, only 32 in the file)"), std::string::npos)
      << r2.out;
}

// Files that cannot be read at all, also for root: missing, a folder.
struct Unreadable {
  const char *name;
  const char *reason;
};
const Unreadable kUnreadable[] = {
    {"missing.tga", "No such file or directory"},
    {"folder.tga", "is a directory"},
};

// Info and convert must word the failure identically, so one expected line serves both. In JSON
// mode the failure still yields an object on standard output, with an error field in place of the
// facts.
TEST_F(Tgaread, UnreadableFilesGetOneLineEach) {
  ASSERT_EQ(::mkdir(path("folder.tga").c_str(), 0755), 0);
  for (const Unreadable &u : kUnreadable) {
    SCOPED_TRACE(u.name);
    const std::string file = path(u.name);
    const std::string line = "tgaread: " + file + ": cannot read: " + u.reason;
    const Result info = run({"info", file});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, line + "\n");
    const Result json = run({"info", "--json", file});
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(nlohmann::json::parse(json.out)["error"].get<std::string>().find(
                  u.reason),
              std::string::npos);
    const Result conv = run({"convert", file, "out.ppm"});
    EXPECT_EQ(conv.status, 1);
    EXPECT_EQ(conv.err, line + "\n");
    EXPECT_FALSE(fs::exists(path("out.ppm")));
  }
}

// The middle file, b.tga, is never created. Its failure makes the exit status 1 but must not take
// away the output of the file after it.
TEST_F(Tgaread, InfoGoesOnPastABadFile) {
  const std::string a = put("a.tga", make(kKinds[0]).bytes);
  const std::string c = put("c.tga", make(kKinds[5]).bytes);
  const Result r = run({"info", a, path("b.tga"), c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.out, fieldLine("verdict", "accepted")), 2);
  EXPECT_NE(r.out.find(c + " ("), std::string::npos);
  EXPECT_EQ(lines(r.err).size(), 1u);
  const Result j = run({"info", "--json", a, path("b.tga"), c});
  EXPECT_EQ(j.status, 1);
  const auto objects = lines(j.out);
  // The failed file keeps its place in the JSON output, so a reader can match objects to arguments
  // by position.
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(objects[0])["accepted"], true);
  EXPECT_TRUE(nlohmann::json::parse(objects[1]).contains("error"));
  EXPECT_EQ(nlohmann::json::parse(objects[2])["file"], c);
}

// ---------------------------------------------------------------- convert

// How a PNG is asked for, and the shape of the picture.
struct PngCase {
  // A null level leaves the option out altogether, which tests the built-in default apart from the
  // level that is named "default".
  const char *level; // --level, or nullptr for none
  int width, height;
};

const PngCase kPngCases[] = {
    {nullptr, 19, 7}, {"fast", 19, 7}, {"default", 19, 7}, {"best", 19, 7},
    {"0", 19, 7},     {"9", 19, 7},    {nullptr, 1, 1},    {"best", 1, 1},
    {nullptr, 1, 5},  {nullptr, 6, 1}, {"fast", 33, 2},
};

// The PNG shows what the plug-in delivered: indexed, gray or RGB as the
// picture is, at every level, for odd widths and
// pictures of one row or one column.
TEST_F(Tgaread, PngOfEveryKindHoldsTheDeliveredPicture) {
  // Takes the full product of shapes, levels and kinds, and writes to the same out.png each time,
  // so a later conversion also replaces an earlier output of another shape.
  for (const PngCase &c : kPngCases)
    for (const Kind &k : kKinds) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + " level " +
                   (c.level ? c.level : "(none)"));
      const Generated g = make(k, c.width, c.height);
      const std::string in = put("in.tga", g.bytes);
      std::vector<std::string> args{"convert", in, "out.png"};
      if (c.level) args.insert(args.end(), {"--level", c.level});
      const Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      const Png p = readPng(path("out.png"));
      ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      EXPECT_EQ(p.bitDepth, 8);
      EXPECT_EQ(p.colorType, k.pngColorType);
      // Comparing the colours alone would accept a palette with its entries in another order and
      // the indices changed to suit. Here the stored bytes themselves must match what was
      // delivered.
      if (p.colorType == PNG_COLOR_TYPE_PALETTE) {
        // The indices and the palette as delivered.
        EXPECT_TRUE(p.pixels == g.expected);
        EXPECT_TRUE(p.palette == g.palette);
      } else if (p.colorType == PNG_COLOR_TYPE_GRAY) {
        EXPECT_TRUE(p.pixels == g.expected);
      }
      EXPECT_TRUE(pngRgb(p) == expectedRgb(g));
    }
}

// The types of a PNG file's chunks, in order; empty when it is no PNG.
std::vector<std::string> pngChunks(const std::string &data) {
  // Walks the chunk headers without checking the CRCs or what the chunks hold; readPng is what
  // tells whether the picture is good. A last chunk whose length runs past the end is still
  // listed.
  std::vector<std::string> types;
  // Data shorter than the 8 signature bytes compares unequal as well, so an empty or missing file
  // gives an empty list.
  if (data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return types;
  // A chunk takes at least 12 bytes: 4 of length, 4 of type and 4 of CRC. The length counts the
  // data alone, so after an IHDR of 13 bytes at offset 8 the next chunk starts at 8 + 12 + 13 =
  // 33. The length is stored high byte first, and its bytes are made unsigned so that one above
  // 127 does not turn negative.
  for (std::size_t at = 8; at + 12 <= data.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length = length << 8 | static_cast<std::uint8_t>(data[at + i]);
    types.push_back(data.substr(at + 4, 4));
    at += 12 + std::size_t(length);
  }
  return types;
}

// Pictures of more than 4 MiB of rows are compressed in slices, on
// several threads with -j, joined into one zlib stream: the file is the
// same for any -j, and shows the delivered picture. The odd widths put
// slice ends anywhere in the filter's pixels; the 300-entry colour-mapped
// picture is expanded to RGB row by row on each thread.
TEST_F(Tgaread, ALargePictureIsWrittenInSlicesTheSameOnAnyThreads) {
  // The sizes are just large enough for a second slice. With one filter byte a row, rgb24rle has
  // 4504 x 1100 = 4,954,400 bytes, bigmap as RGB 3904 x 1100 = 4,294,400, gray 2902 x 1500 =
  // 4,353,000 and map8 2050 x 2100 = 4,305,000, all above 4 MiB, which is 4,194,304. Smaller
  // pictures would leave the joining of slices untested.
  const struct {
    int kind, width, height;
  } cases[] = {
      {8, 1501, 1100}, // rgb24rle
      {2, 1301, 1100}, // bigmap
      {3, 2901, 1500}, // gray
      {0, 2049, 2100}, // map8
  };
  for (const auto &c : cases) {
    const Kind &k = kKinds[c.kind];
    SCOPED_TRACE(k.name);
    const Generated g = make(k, c.width, c.height);
    const std::string in = put("in.tga", g.bytes);
    std::string first;
    // The run with one thread comes first and is the reference. Only that file is decoded and
    // compared with the picture; the others must equal it byte for byte, which covers their pixels
    // too.
    for (const char *jobs : {"1", "4", "7"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      const Result r = run({"convert", "-j", jobs, in, "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string data = slurp(path("out.png"));
      const std::vector<std::string> chunks = pngChunks(data);
      EXPECT_GE(std::count(chunks.begin(), chunks.end(), "IDAT"), 2);
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks.back(), "IEND");
      if (first.empty()) {
        first = data;
        const Png p = readPng(path("out.png"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.colorType, k.pngColorType);
        EXPECT_TRUE(pngRgb(p) == expectedRgb(g));
      } else {
        EXPECT_TRUE(data == first);
      }
    }
  }
}

TEST_F(Tgaread, PpmPgmAndStandardOutput) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    const Generated g = make(k);
    const std::string in = put("in.tga", g.bytes);
    const Result ppm = run({"convert", in, "out.ppm"});
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    const Netpbm n = parseNetpbm(slurp(path("out.ppm")));
    EXPECT_EQ(n.magic, "P6");
    EXPECT_EQ(n.width, 19);
    EXPECT_EQ(n.height, 7);
    EXPECT_EQ(n.maxval, 255);
    // Gray pictures are written to .ppm as colour too, so their expected pixels are tripled by the
    // palette before the comparison.
    EXPECT_TRUE(n.pixels == expectedRgb(g));

    const Result out = run({"convert", in, "-"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, slurp(path("out.ppm")));

    // The upper-case name shows that the ending is recognised whatever its case.
    const Result pgm = run({"convert", in, "OUT.PGM"});
    if (k.colorModel == kColorGray) {
      ASSERT_EQ(pgm.status, 0) << pgm.err;
      const Netpbm m = parseNetpbm(slurp(path("OUT.PGM")));
      EXPECT_EQ(m.magic, "P5");
      EXPECT_TRUE(m.pixels == g.expected);
    } else {
      EXPECT_EQ(pgm.status, 1);
      EXPECT_EQ(pgm.err.find("tgaread: " + in +
                             ": cannot write OUT.PGM: "
                             "a .pgm file holds gray images only"),
                0u)
          << pgm.err;
      EXPECT_FALSE(fs::exists(path("OUT.PGM")));
    }
    // A gray kind leaves OUT.PGM behind, and the next kind that is not gray must find none, so it
    // is removed on each turn. Removing a file that is not there is no error.
    fs::remove(path("OUT.PGM"));
  }
}

// A colour-mapped file whose pixels name entries past its 4-entry
// colormap.
TEST_F(Tgaread, IndicesBeyondThePaletteAreBlackAndCountedOnce) {
  // Built by hand rather than by make(), because the test needs indices that the colormap does not
  // cover.
  TgaFile f;
  f.imageType = 1;
  f.pixelDepth = 8;
  f.colormapType = 1;
  f.colormapLength = 4;
  f.colormapEntrySize = 24;
  f.colormap = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  f.width = 8;
  f.height = 2;
  f.descriptor = 0x20;
  // The values run 0, 3, 6, 2, 5, 1, 4 and repeat. Over 16 pixels the indices 4, 5 and 6 come up
  // twice each, so 6 pixels lie beyond the 4 entries.
  for (int i = 0; i < 16; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(i * 3 % 7));
  const int beyond = static_cast<int>(std::count_if(
      f.pixels.begin(), f.pixels.end(), [](std::uint8_t v) { return v >= 4; }));
  ASSERT_GT(beyond, 1);
  // A TGA colormap stores blue, green, red. The first entry, 10, 20, 30 in the file, is therefore
  // 30, 20, 10 here.
  const Bytes palette = {30, 20, 10, 60, 50, 40, 90, 80, 70, 120, 110, 100};
  const std::string in = put("in.tga", writeTga(f));
  const std::string message =
      "tgaread: " + in + ": warning: " + std::to_string(beyond) +
      " pixels have an index beyond the 4-entry palette, drawn black\n";
  for (const char *out : {"out.png", "out.ppm", "-"}) {
    SCOPED_TRACE(out);
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, message);
  }
  const Png p = readPng(path("out.png"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.colorType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_TRUE(pngRgb(p) == applyPalette(f.pixels, palette));
  EXPECT_TRUE(parseNetpbm(slurp(path("out.ppm"))).pixels ==
              applyPalette(f.pixels, palette));
  const Result batch = run({"convert", "-o", "pngs", in});
  EXPECT_EQ(batch.status, 0);
  // The batch also prints its summary on standard error, so the warning is counted instead of
  // being compared with the whole text.
  EXPECT_EQ(countOf(batch.err, "beyond the 4-entry palette"), 1);
}

// Every kind cut 5 bytes short, uncompressed and run-length alike: the
// same warning in convert and info, the same figure in JSON, the picture
// completed with zeros (as the model reads past the end); with --strict,
// exit 1 and no output.
TEST_F(Tgaread, ShortPixelDataIsReportedTheSameForEveryType) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    Generated g = make(k, 19, 7);
    // The pixel data is the last thing in these files, so cutting the end of the file shortens
    // nothing else.
    g.bytes.resize(g.bytes.size() - 5);
    const std::string in = put("cut.tga", g.bytes);
    const Result j = run({"info", "--json", in});
    ASSERT_EQ(j.status, 0) << j.err;
    const auto facts = nlohmann::json::parse(j.out);
    const std::uint64_t missing = facts["missingPixelBytes"];
    const std::uint64_t fill = facts["fillPixels"];
    // Uncompressed data lacks exactly the bytes that were cut. In run-length data a zero byte also
    // serves as a packet header that announces one literal pixel, so at 24 bits each filled pixel
    // takes 4 zeros, not 3, and the count can exceed 5.
    if (k.imageType < 8) {
      EXPECT_EQ(missing, 5u);
    } else {
      EXPECT_GE(missing, 5u);
    }
    EXPECT_GT(fill, 0u);
    // Adding 66, half of 133 rounded down, before the division rounds to the nearest whole
    // percent: a fill of 5 pixels gives (500 + 66) / 133 = 4, for a true 3.76.
    const std::string percent = std::to_string((fill * 100 + 66) / 133) + " %";
    // Run-length data is short by pixels: its zero bytes may outnumber the
    // picture's.
    const std::string phrase =
        k.imageType < 8
            ? "the pixel data ends " + std::to_string(missing) +
                  " bytes short; the missing bytes read as zero (" +
                  std::to_string(fill) + " of 133 pixels, " + percent + ")"
            : "the pixel data ends " + std::to_string(fill) +
                  " of 133 pixels short (" + percent +
                  "); the missing pixels read as zero (" +
                  std::to_string(missing) + " bytes of zeros in their place)";
    const Result r = run({"convert", in, "out.ppm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("tgaread: " + in + ": warning: " + phrase), 0u)
        << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u);
    EXPECT_TRUE(parseNetpbm(slurp(path("out.ppm"))).pixels ==
                modelRgb(g.bytes));
    const Result i = run({"info", in});
    // The first 15 characters, "the pixel data ", are dropped because info already has "pixel
    // data" as the label; its value starts at "ends".
    EXPECT_NE(i.out.find(fieldLine("pixel data", phrase.substr(15)) + "\n"),
              std::string::npos)
        << i.out;

    // Under --strict the shortage is an error and not a warning, and the message leaves out the
    // part about zeros, since nothing is filled in.
    const Result strict = run({"convert", "--strict", in, "strict.png"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err,
              "tgaread: " + in + ": the pixel data ends " +
                  (k.imageType < 8
                       ? std::to_string(missing) + " bytes short (" +
                             std::to_string(fill) + " of 133 pixels, " +
                             percent + ")"
                       : std::to_string(fill) + " of 133 pixels short (" +
                             percent + ")") +
                  "; not converted (--strict)\n");
    const Result batch = run({"convert", "--strict", "-o", "pngs", in});
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(countOf(batch.err, "not converted (--strict)"), 1);
    EXPECT_FALSE(fs::exists(path("strict.png")));
    EXPECT_FALSE(fs::exists(path("pngs/cut.png")));
    // The folder goes away before the next kind, so its check for pngs/cut.png cannot be affected
    // by this one.
    fs::remove_all(path("pngs"));
  }
}

// A header that claims a 65,535 x 65,535 gray picture over one byte of
// pixel data: info tells at once that nearly all of it is fill; --strict
// refuses it before anything is held (under a data limit far below the
// picture, which the budget would refuse otherwise).
TEST_F(Tgaread, AHeaderClaimingAHugePictureOverOneByteIsNearlyAllFill) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  TgaFile f;
  f.imageType = 3;
  f.pixelDepth = 8;
  f.width = f.height = 65535;
  f.pixels = {0x80};
  const std::string in = put("huge.tga", writeTga(f));
  const Result i = run({"info", in});
  EXPECT_EQ(i.status, 0);
  // 65535 x 65535 is 4,294,836,225 pixels of one byte, and one of them is present. A rounded share
  // would read 100 %, which is not true, so the expected text says "over 99 %". The count fits in
  // 32 bits only when unsigned.
  EXPECT_NE(i.out.find(fieldLine("pixel data",
                                 "ends 4294836224 bytes short; the missing "
                                 "bytes read as zero (4294836224 of "
                                 "4294836225 pixels, over 99 %)")),
            std::string::npos)
      << i.out;
  RunOptions limited;
  // 256 MiB for a picture of nearly 4 GiB. The strict run must fail for its short data, not for
  // its size, which shows that the shortage is judged first.
  limited.dataLimit = 256L << 20;
  const Result strict = run({"convert", "--strict", in, "out.png"}, limited);
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("not converted (--strict)"), std::string::npos)
      << strict.err;
  const Result plain = run({"convert", in, "out.png"}, limited);
  EXPECT_EQ(plain.status, 1);
  // A 32-bit process cannot address the picture at all.
  EXPECT_NE(plain.err.find(sizeof(void *) == 4 ? "this program's address space"
                                               : "this program holds at once"),
            std::string::npos)
      << plain.err;
  EXPECT_FALSE(fs::exists(path("out.png")));
}

struct Unwritable {
  // The two reasons come from different faults in the path: a regular file where a folder is
  // needed, and a folder that does not exist. The second also shows that a single convert does not
  // create folders, unlike a batch with -o.
  const char *name;
  const char *out; // relative to the test's folder
  const char *reason;
};
const Unwritable kUnwritable[] = {
    {"under a file", "plain/out.png", "Not a directory"},
    {"missing folder", "nowhere/out.ppm", "No such file or directory"},
};

TEST_F(Tgaread, UnwritableOutputsLeaveNoFile) {
  const std::string in = put("in.tga", make(kKinds[7]).bytes);
  put("plain", Bytes{1});
  for (const Unwritable &u : kUnwritable) {
    SCOPED_TRACE(u.name);
    const Result r = run({"convert", in, u.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tgaread: " + in + ": cannot write " + u.out + ": " +
                         u.reason + "\n");
  }
  // Listing the whole folder, rather than looking for the output's name, also catches a temporary
  // file under a name the test does not know.
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "plain"}));
}

// The output grows past the file size limit: the write fails, and neither
// the output nor its temporary file is left.
// The large picture's PNG is written in two slices (4.8 MB of noise,
// which does not compress), and the limit falls in the second, written by
// whichever thread compressed it.
TEST_F(Tgaread, AWriteThatFailsMidwayLeavesNothing) {
  Picture noise; // does not compress below the limit
  noise.width = 200;
  noise.height = 100;
  noise.content = Content::Noise;
  const std::string in = put("in.tga", generate(noise).bytes);
  // 1600 x 1000 pixels of 3 bytes make 4,800,000 bytes. The first slice ends near 4,194,304 and
  // the limit stands at 4,500,000, so the first slice is written and the second is not. A change
  // of size or slice length must keep the limit between the two.
  noise.width = 1600;
  noise.height = 1000;
  const std::string big = put("big.tga", generate(noise).bytes);
  const struct {
    std::string in;
    const char *out;
    const char *level;
    long limit;
  } cases[] = {
      {in, "out.png", "default", 4096},
      {in, "out.ppm", "default", 4096},
      {big, "out.png", "default", 4500000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + c.level);
    RunOptions limited;
    limited.fileSizeLimit = c.limit;
    const Result r =
        run({"convert", "-j", "4", "--level", c.level, c.in, c.out}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("tgaread: " + c.in + ": cannot write " + c.out + ": "),
              0u)
        << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"big.tga", "in.tga"}));
  }
}

TEST_F(Tgaread, AFailedConversionKeepsTheOldOutput) {
  // Here the failure is a refused header, before there are pixels to write. The old bytes must
  // survive, and no temporary file may stand beside them.
  put("out.png", Bytes{'o', 'l', 'd'});
  TgaFile f = validRgb();
  f.pixelDepth = 31;
  const std::string in = put("bad.tga", writeTga(f));
  EXPECT_EQ(run({"convert", in, "out.png"}).status, 1);
  EXPECT_EQ(slurp(path("out.png")), "old");
  EXPECT_EQ(listing(), (std::vector<std::string>{"bad.tga", "out.png"}));
}

TEST_F(Tgaread, AFullStandardOutputIsAWriteError) {
  // A write to /dev/full fails with "No space left on device", which gives a full disk without
  // filling one.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string in = put("in.tga", make(kKinds[7]).bytes);
  RunOptions full;
  full.stdoutPath = "/dev/full";
  const Result r = run({"convert", in, "-"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: " + in +
                       ": cannot write standard output: No space left on "
                       "device\n");
  // An empty string stands for plain info. Otherwise the flag is inserted at position 1, behind
  // the subcommand that it belongs to. The expected message names no input, since the failure
  // concerns the output as a whole.
  for (const char *json : {"", "--json"}) {
    std::vector<std::string> args{"info", in};
    if (*json) args.insert(args.begin() + 1, json);
    const Result i = run(args, full);
    EXPECT_EQ(i.status, 1) << json;
    EXPECT_EQ(i.err, "tgaread: cannot write standard output: No space left "
                     "on device\n");
  }
  // The batch writes nothing to standard output.
  const Result b = run({"convert", "-o", "pngs", in}, full);
  EXPECT_EQ(b.status, 0) << b.err;
}

// A header and one packet byte that claim a 20000 x 20000 true-colour
// picture (1.2 GB decoded) are refused before any of it is held when the
// process may use only 1 GiB, in one convert and in a batch of several at
// once; so is one that fits only without the encoder's buffers.
TEST_F(Tgaread, APictureBeyondTheMemoryBudgetIsRefused) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  // 20000 x 20000 x 3 is 1,200,000,000 bytes, or 1144.4 MiB, which the message rounds up to 1145.
  // The budget it quotes, 512 MiB, is half of the 1 GiB data limit set below.
  TgaFile f;
  f.imageType = 10;
  f.width = f.height = 20000;
  f.pixels = {0x00};
  const std::string huge = put("huge.tga", writeTga(f));
  const std::string huge2 = put("huge2.tga", writeTga(f));
  const std::string small = put("small.tga", make(kKinds[7]).bytes);
  // 511 MiB decoded, which fits the budget alone but not with the PNG
  // encoder's buffers.
  f.width = 16384;
  // 16384 x 10900 x 3 is 535,756,800 bytes, 510.9 MiB: shown as 511 and just below 512. A height
  // only 23 rows greater would already be over the budget without any encoder buffers, and the
  // case would lose its point.
  f.height = 10900;
  const std::string near = put("near.tga", writeTga(f));
  RunOptions limited;
  limited.dataLimit = 1L << 30;
  const std::string why = ": the picture (20000 x 20000 pixels, 1145 MiB "
                          "decoded and ";
  const std::string budget = " is larger than the 512 MiB this program "
                             "holds at once";
  const Result one = run({"convert", huge, "out.png"}, limited);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err.find("tgaread: " + huge + why), 0u) << one.err;
  EXPECT_NE(one.err.find(budget), std::string::npos) << one.err;
  const Result batch =
      run({"convert", "-o", "pngs", "-j", "4", huge, small, huge2}, limited);
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(countOf(batch.err, why), 2) << batch.err;
  EXPECT_EQ(countOf(batch.err, budget), 2) << batch.err;
  // The two refusals must not stop the batch: the small file between them is still converted.
  EXPECT_EQ(listing("pngs"), std::vector<std::string>{"small.png"});
  const Result tight = run({"convert", "-j", "1", near, "out.png"}, limited);
  EXPECT_EQ(tight.status, 1);
  EXPECT_EQ(tight.err.find("tgaread: " + near +
                           ": the picture (16384 x 10900 pixels, 511 MiB "
                           "decoded and "),
            0u)
      << tight.err;
  EXPECT_NE(tight.err.find(budget), std::string::npos) << tight.err;
  EXPECT_FALSE(fs::exists(path("out.png")));
}

// A picture of width or height 0 is accepted, but there is nothing to
// write.
TEST_F(Tgaread, AnEmptyPictureIsNotWritten) {
  // Only the width is set to 0, so the height of 3 from validRgb shows up in the messages as 0 x
  // 3.
  TgaFile f = validRgb();
  f.width = 0;
  f.pixels.clear();
  const std::string in = put("empty.tga", writeTga(f));
  const Result i = run({"info", in});
  EXPECT_EQ(i.status, 0);
  EXPECT_NE(i.out.find(fieldLine("size", "0 x 3")), std::string::npos);
  for (const char *out : {"out.png", "out.ppm", "-"}) {
    SCOPED_TRACE(out);
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": the picture is empty (0 x 3 pixels)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"empty.tga"});
}

// ---------------------------------------------------------------- batch

TEST_F(Tgaread, BatchGoesOnPastBadFiles) {
  std::vector<std::string> files;
  std::vector<Generated> gens;
  for (int i = 0; i < 6; ++i) {
    // Takes the even rows of kKinds, 0 to 10, so mapped, gray and true-colour files are mixed in
    // one batch.
    gens.push_back(make(kKinds[static_cast<std::size_t>(i) * 2], 11, 5));
    files.push_back(put("f" + std::to_string(i) + ".tga", gens.back().bytes));
  }
  TgaFile bad = validRgb();
  bad.colormapType = 7;
  // The arguments end up as f0, f1, bad, f2, missing, f3, f4, f5. Bad files in the middle show
  // that those after them are still done. gens is left as it is, so gens[i] still belongs to f
  // followed by i.
  files.insert(files.begin() + 2, put("bad.tga", writeTga(bad)));
  files.insert(files.begin() + 4, path("missing.tga"));
  for (const char *jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> args{"convert", "-o", "out/pngs", "-j", jobs};
    args.insert(args.end(), files.begin(), files.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);
    const auto err = lines(r.err);
    // Two failures and the summary. The summary must come last, but the order of the failures is
    // left open, because with three threads either may finish first.
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tgaread: " + path("bad.tga") +
                         ": rejected: colormap type 7"),
              std::string::npos);
    EXPECT_NE(r.err.find("tgaread: " + path("missing.tga") +
                         ": cannot read: No such file or directory"),
              std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos); // no bar off a terminal
    EXPECT_EQ(
        err.back().find("tgaread: 6 of 8 files converted to out/pngs in "), 0u)
        << r.err;
    EXPECT_NE(err.back().find(", 2 failed (" + std::string(jobs) +
                              (jobs[0] == '1' ? " thread)" : " threads)")),
              std::string::npos)
        << r.err;
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i)
      want.push_back("f" + std::to_string(i) + ".png");
    EXPECT_EQ(listing("out/pngs"), want);
    for (int i = 0; i < 6; ++i) {
      const Png p = readPng(path("out/pngs/f" + std::to_string(i) + ".png"));
      EXPECT_TRUE(pngRgb(p) == expectedRgb(gens[static_cast<std::size_t>(i)]))
          << i;
    }
    // The next round must make the folders itself, and must not find the PNGs of this one.
    fs::remove_all(path("out"));
  }
}

TEST_F(Tgaread, BatchOfGoodFilesExitsZero) {
  std::vector<std::string> args{"convert", "--output-dir", "pngs"};
  for (const Kind &k : kKinds)
    args.push_back(put(std::string(k.name) + ".tga", make(k).bytes));
  const Result r = run(args); // as many threads as cores
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  // The 11 is the number of rows in kKinds, written out, and must follow the table.
  EXPECT_EQ(r.err.find("tgaread: 11 of 11 files converted to pngs in "), 0u);
  EXPECT_EQ(r.err.find("failed"), std::string::npos);
  EXPECT_EQ(listing("pngs").size(), 11u);
}

// Both inputs would become pngs/x.png. The one named first on the command line must win even with
// two threads, so the clash cannot be left to whichever file finishes first.
TEST_F(Tgaread, BatchRefusesASecondFileOfTheSameName) {
  fs::create_directories(path("a"));
  fs::create_directories(path("b"));
  const std::string a = put("a/x.tga", make(kKinds[0]).bytes);
  const std::string b = put("b/x.tga", make(kKinds[3]).bytes);
  const Result r = run({"convert", "-o", "pngs", "--jobs", "2", a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err).at(0), "tgaread: " + b +
                                    ": not converted: pngs/x.png is already "
                                    "the output of " +
                                    a);
  // The palette type proves that the file came from a, a colour-mapped picture; b is gray and
  // would have given a gray PNG.
  EXPECT_EQ(readPng(path("pngs/x.png")).colorType, PNG_COLOR_TYPE_PALETTE);
}

TEST_F(Tgaread, BatchIntoAFileFails) {
  // The name given for the folder is already a regular file. The batch must stop with this single
  // message, without a line for the input or a summary.
  put("plain", Bytes{1});
  const std::string in = put("in.tga", make(kKinds[0]).bytes);
  const Result r = run({"convert", "-o", "plain", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: plain: cannot make the output folder: Not a "
                   "directory\n");
}

// With standard error on a terminal, the bar shows done, failed, elapsed
// and (while files remain) the time left.
TEST_F(Tgaread, BatchShowsProgressOnATerminal) {
  // A pseudo-terminal: the child writes to the slave side as its standard error, and the test
  // reads the same text from the master side. O_NOCTTY keeps the new terminal from becoming the
  // controlling terminal of the test itself.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::vector<std::string> args{"convert", "-o", "pngs", "-j", "1"};
  for (int i = 0; i < 4; ++i)
    args.push_back(
        put("f" + std::to_string(i) + ".tga", make(kKinds[7], 64, 64).bytes));
  // The missing file comes last and there is one thread, so the order is fixed: the first bar
  // reads 1/5 with 0 failed, and the failure appears only in the last.
  args.push_back(path("missing.tga"));
  RunOptions tty;
  tty.stderrFd = slave;
  // The screen is read only after the child has ended, so all that it prints must fit in the
  // terminal's buffer. Many more files, and so many more bars, could block the child.
  const Result r = run(args, tty);
  ::close(slave);
  std::string screen;
  char buf[4096];
  // Once the slave side is closed everywhere, reading the master gives what is left and then
  // fails, which ends the loop. If this process kept its own slave descriptor open, the last read
  // would wait for ever.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    screen.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  EXPECT_EQ(r.status, 1);
  const std::size_t first = screen.find("1/5 done, 0 failed, ");
  ASSERT_NE(first, std::string::npos) << screen;
  // Each bar is ended by a carriage return, so this cuts out the first one alone; the time left
  // must be in that bar and not merely somewhere on the screen.
  const std::string bar =
      screen.substr(first, screen.find('\r', first) - first);
  EXPECT_NE(bar.find(" elapsed, about "), std::string::npos) << bar;
  EXPECT_NE(bar.find(" left"), std::string::npos) << bar;
  // A failed file counts as done too, hence 5/5 with 1 failed.
  EXPECT_NE(screen.find("5/5 done, 1 failed, "), std::string::npos) << screen;
  EXPECT_NE(screen.find("missing.tga: cannot read"), std::string::npos);
  EXPECT_NE(screen.find("tgaread: 4 of 5 files converted"), std::string::npos)
      << screen;
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- usage

// A usage error is exit 2 and one line that begins "tgaread: " and names
// the help to read; where tgaread words the message itself, its words.
struct Usage {
  // For errors that the option parser words by itself the message is null, and only the form is
  // checked: exit status 2, one line, the prefix and the pointer to the help.
  std::vector<std::string> args;
  const char *message; // tgaread's own words, or null for the parser's
};

TEST_F(Tgaread, UsageErrorsExitTwo) {
  const std::string in = put("in.tga", make(kKinds[0]).bytes);
  // The file exists, and info must still refuse the bare name. The case of -nothere.TGA shows that
  // the advice about -- does not depend on the file being there, nor on the case of its ending.
  put("-dash.tga", make(kKinds[0]).bytes);
  const Usage cases[] = {
      {{}, "a command is required: info or convert"},
      {{"frob", in}, "unknown command 'frob'"},
      {{"info"}, nullptr},
      {{"info", "--bogus", in}, nullptr},
      {{"info", "-dash.tga"},
       "-dash.tga is not an option; to name a file that begins with '-', "
       "put -- before it: tgaread info -- -dash.tga"},
      {{"convert", "-nothere.TGA", "out.png"},
       "put -- before it: tgaread convert -- -nothere.TGA"},
      {{"convert"}, nullptr},
      {{"convert", in}, "convert takes IN OUT"},
      {{"convert", in, "a.png", "b.png"}, "convert takes IN OUT"},
      {{"convert", in, "out.jpg"},
       "OUT out.jpg must end in .png, .ppm, .pgm or .pam"},
      {{"convert", "--level", "13", in, "out.png"}, nullptr},
      {{"convert", "--level", "quick", in, "out.png"}, nullptr},
      {{"convert", "-o", "pngs", "-j", "0", in}, nullptr},
      {{"convert", "-o", "pngs", "-j", "1025", in}, nullptr},
      {{"convert", "-o", "pngs", "-j", "x", in}, nullptr},
      {{"convert", "-o"}, nullptr},
      {{"--plugin"}, nullptr},
  };
  for (const Usage &u : cases) {
    std::string shown;
    for (const auto &a : u.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = run(u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.find("tgaread: "), 0u);
    if (u.message) {
      EXPECT_NE(r.err.find(u.message), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("--help"), std::string::npos);
  }
  // Neither an output file nor the folder pngs may have been made by these runs, although several
  // of them name valid inputs and outputs.
  EXPECT_EQ(listing(), (std::vector<std::string>{"-dash.tga", "in.tga"}));
  // After --, a name that begins with '-' is a file.
  const Result dash = run({"info", "--", "-dash.tga"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out.find("-dash.tga ("), 0u);
}

TEST_F(Tgaread, HelpOnEveryCommandAndVersion) {
  const struct {
    std::vector<std::string> args;
    const char *usage;
  } cases[] = {
      {{"--help"}, "Usage: tgaread [OPTIONS] SUBCOMMAND"},
      {{"-h"}, "Usage: tgaread [OPTIONS] SUBCOMMAND"},
      {{"info", "--help"}, "Usage: tgaread info [OPTIONS] FILE..."},
      {{"convert", "--help"}, "Usage: tgaread convert [OPTIONS] FILES..."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
  }
  EXPECT_NE(run({"convert", "--help"}).out.find("--jobs"), std::string::npos);
  EXPECT_NE(run({"convert", "--help"}).out.find("--level"), std::string::npos);
  EXPECT_NE(run({"info", "--help"}).out.find("--json"), std::string::npos);
  const Result v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.find("tgaread "), 0u);
  EXPECT_NE(v.out.find("(" + abiName() + ")"), std::string::npos) << v.out;
}

// A plug-in that cannot be loaded is a failure at run time, exit status 1, whereas --plugin
// without its value is a usage error with status 2. Both bad plug-ins must give one line that
// names the library.
TEST_F(Tgaread, PluginOption) {
  const std::string in = put("in.tga", make(kKinds[3]).bytes);
  const Result ok = run({"--plugin", TGASRC_PLUGIN_PATH, "info", in});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("accepted"), std::string::npos);
  const Result missing = run({"--plugin", path("none.so"), "info", in});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(lines(missing.err).size(), 1u);
  EXPECT_NE(missing.err.find(path("none.so")), std::string::npos);
  put("junk.so", Bytes(100, 'x'));
  const Result junk =
      run({"--plugin", path("junk.so"), "convert", in, "o.png"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(lines(junk.err).size(), 1u) << junk.err;
  EXPECT_NE(junk.err.find(path("junk.so")), std::string::npos);
  EXPECT_FALSE(fs::exists(path("o.png")));
}

// ---------------------------------------------------------------- golden

// info's whole text for a small table of files, against tests/golden/:
// an extra, missing or misplaced line fails. TGAREAD_UPDATE_GOLDEN=1
// writes the files instead, to be read over before they are committed.
struct GoldenCase {
  // The name serves twice: for the .tga file that info reads and for the .txt file with the
  // expected text.
  const char *name;
  Bytes (*file)();
};

TgaFile goldenMapped() {
  TgaFile f;
  f.imageType = 1;
  f.pixelDepth = 8;
  f.colormapType = 1;
  f.firstEntry = 39;
  f.colormapLength = 72;
  f.colormapEntrySize = 24;
  for (int i = 0; i < 72 * 3; ++i)
    f.colormap.push_back(static_cast<std::uint8_t>(i));
  f.xOrigin = 5;
  f.yOrigin = 6;
  f.width = 6;
  f.height = 2;
  f.descriptor = 0x30; // top row first, right to left
  const std::string id = "scan 7";
  f.id.assign(id.begin(), id.end());
  // The indices go from 39 in steps of 6 up to 39 + 11 * 6 = 105. The first six end at 69 and lie
  // inside the 72 entries; the last six, 75 to 105, lie beyond them.
  for (int i = 0; i < 12; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(39 + i * 6));
  return f;
}

const GoldenCase kGolden[] = {
    {"mapped_first_entry", [] { return writeTga(goldenMapped()); }},
    {"rgb32_rle_cut",
     [] {
       TgaFile f;
       f.imageType = 10;
       f.pixelDepth = 32;
       f.width = 5;
       f.height = 3;
       f.descriptor = 0x08;           // 8 attribute bits, bottom row first
       f.pixels = {0x8E, 1, 2, 3, 4}; // a run of 15
       Bytes b = writeTga(f);
       // Leaves the packet byte and one of the four bytes of its pixel, so the data ends inside
       // the first packet, although that packet stands for the whole 5 x 3 picture.
       b.resize(b.size() - 3);
       return b;
     }},
    {"gray_one_wide",
     [] {
       TgaFile f;
       f.imageType = 3;
       f.pixelDepth = 8;
       f.width = 1;
       f.height = 2;
       f.descriptor = 0x40; // interleave 1
       // The 0xFF makes this ID show as hex, which puts that form of the line into a golden file
       // as well.
       f.id = {0xFF, 'a', 0};
       f.pixels = {7, 9};
       return writeTga(f);
     }},
    {"refused_depth",
     [] {
       TgaFile f = validRgb();
       f.pixelDepth = 31;
       return writeTga(f);
     }},
    {"header_cut", [] { return Bytes(10, 0); }},
};

TEST_F(Tgaread, InfoTextMatchesTheGoldenFiles) {
  const bool update = std::getenv("TGAREAD_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase &c : kGolden) {
    SCOPED_TRACE(c.name);
    // A relative name is used because info prints it in its first line. The full path of the
    // test's folder would make the text differ from one place to another.
    const std::string file = std::string(c.name) + ".tga";
    put(file, c.file());
    const Result r = run({"info", file});
    const std::string golden =
        std::string(TGAREAD_GOLDEN_DIR) + "/" + c.name + ".txt";
    // In this mode nothing is compared, so a passing run says nothing about the output.
    if (update) {
      std::ofstream(golden, std::ios::binary) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, slurp(golden));
  }
}

// Indices 39 to 105 into a 72-entry colormap whose header says its first
// entry is 39: the warning names that field, which the plug-in ignores;
// with first entry 20 it does not explain index 105, and is not named.
TEST_F(Tgaread, TheBeyondPaletteWarningNamesTheFirstEntryWhenItIsTheCause) {
  // Subtracting 39 brings the indices 39 to 105 down to 0 to 66, all within 72 entries, so the
  // ignored field accounts for the warning. Subtracting 20 still leaves 85 for the highest, so
  // that field is no explanation.
  for (int first : {39, 20}) {
    SCOPED_TRACE(first);
    TgaFile f = goldenMapped();
    f.firstEntry = static_cast<std::uint16_t>(first);
    const std::string in = put("mapped.tga", writeTga(f));
    const Result r = run({"convert", in, "out.png"});
    EXPECT_EQ(r.status, 0);
    const std::string named = "; the header's first colormap entry is " +
                              std::to_string(first) +
                              ", which is ignored (entry i is palette index i)";
    EXPECT_EQ(r.err, "tgaread: " + in +
                         ": warning: 6 pixels have an index beyond the "
                         "72-entry palette, drawn black" +
                         (first == 39 ? named : std::string()) + "\n");
  }
}

// ---------------------------------------------------------------- signals

// A batch of thousands of small files, stopped by SIGINT or SIGTERM at
// several moments, on 16 threads and on one: no temporary file is left,
// every PNG left is complete, and the program ends by the signal.
TEST_F(Tgaread, AnInterruptedBatchLeavesNoTemporaryFile) {
  constexpr int kFiles = 3000;
  std::vector<std::string> args{"convert", "-o", "out", "-j", "16"};
  Picture p;
  p.width = p.height = 24;
  p.content = Content::Noise;
  const Bytes bytes = generate(p).bytes;
  for (int i = 0; i < kFiles; ++i)
    args.push_back(put("f" + std::to_string(i) + ".tga", bytes));
  const struct {
    int delayMs, sig;
    const char *jobs;
  } moments[] = {{5, SIGINT, "16"},  {30, SIGTERM, "16"},
                 {80, SIGINT, "16"}, {200, SIGTERM, "16"},
                 {30, SIGINT, "1"},  {150, SIGTERM, "1"}};
  int interrupted = 0;
  for (const auto &m : moments) {
    SCOPED_TRACE(std::to_string(m.delayMs) + " ms, signal " +
                 std::to_string(m.sig) + ", -j " + m.jobs);
    fs::remove_all(path("out"));
    // args[4] is the value that follows -j, so the options at the head of the list must keep their
    // places.
    args[4] = m.jobs;
    // Starts the child without waiting for it, which the test needs in order to send a signal
    // while the batch is running.
    const pid_t pid = spawnIn(dir_, args);
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(m.delayMs * 1000));
    ::kill(pid, m.sig);
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    std::vector<std::string> left;
    // An early signal can come before the output folder has been made; that counts as nothing left
    // behind.
    if (fs::exists(path("out"))) left = listing("out");
    if (WIFSIGNALED(ws)) {
      EXPECT_EQ(WTERMSIG(ws), m.sig);
      // A batch that had written all its files before it died does not count as stopped midway.
      if (static_cast<int>(left.size()) < kFiles) ++interrupted;
    } else {
      EXPECT_EQ(WEXITSTATUS(ws), 0); // done before the signal came
    }
    for (const std::string &name : left) {
      ASSERT_EQ(name.find(".tmp-"), std::string::npos) << name;
      // Decoding the file shows that it is whole; a check of the name alone would miss a PNG that
      // got its final name too early.
      const Png png = readPng(path("out/" + name));
      ASSERT_TRUE(png.ok) << name;
      EXPECT_EQ(png.width, 24);
    }
  }
  // Keeps the test from passing without testing anything: on a fast machine all six batches could
  // be finished before their signals arrive.
  EXPECT_GT(interrupted, 0) << "no batch was stopped midway";
}

// A file size limit (SIGXFSZ) fails the write with a message, leaves no
// file, and a batch goes on and prints its summary.
TEST_F(Tgaread, AFileSizeLimitFailsTheWriteTheNormalWay) {
  Picture noise; // its PNG does not fit in 16 KiB
  noise.width = 200;
  noise.height = 100;
  noise.content = Content::Noise;
  put("noise.tga", generate(noise).bytes);
  put("small.tga", make(kKinds[7], 4, 3).bytes);
  // The limit is set in the shell and is kept by the tgaread that replaces it through exec. The
  // "-" that heads the arguments below takes the place of $0, so "$@" begins with convert.
  const char *script = "ulimit -f 16 && exec \"$T\" \"$@\"";
  RunOptions shell;
  shell.script = script;
  const Result one = run({"-", "convert", "noise.tga", "out.png"}, shell);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "tgaread: noise.tga: cannot write out.png: File too "
                     "large\n");
  const Result batch =
      run({"-", "convert", "-o", "pngs", "noise.tga", "small.tga"}, shell);
  EXPECT_EQ(batch.status, 1);
  const auto err = lines(batch.err);
  // Two lines, the failure and the summary, show that the process survived the signal and went on
  // to small.tga.
  ASSERT_EQ(err.size(), 2u) << batch.err;
  EXPECT_EQ(err[0], "tgaread: noise.tga: cannot write pngs/noise.png: File "
                    "too large");
  EXPECT_EQ(err[1].find("tgaread: 1 of 2 files converted to pngs in "), 0u);
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"noise.tga", "pngs", "small.tga"}));
  EXPECT_EQ(listing("pngs"), std::vector<std::string>{"small.png"});
}

// The reader of standard output goes away (| head): tgaread ends by
// SIGPIPE, as cat does, with nothing on standard error.
TEST_F(Tgaread, ABrokenPipeEndsQuietly) {
  // The PPM takes 400 x 300 x 3 = 360,000 bytes, more than a pipe buffers by default, so tgaread
  // is still writing when head leaves after 2 bytes. A small picture would fit in the pipe and
  // tgaread would end normally.
  put("big.tga", make(kKinds[7], 400, 300).bytes);
  RunOptions shell;
  // PIPESTATUS[0] is the status of tgaread and not that of head. The shell reports death by a
  // signal as 128 plus its number, so the echoed text is 141 for SIGPIPE.
  shell.script = "\"$T\" \"$@\" | head -c 2 >/dev/null; "
                 "echo \"${PIPESTATUS[0]}\"";
  const Result c = run({"-", "convert", "big.tga", "-"}, shell);
  EXPECT_EQ(c.out, std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(c.err, "");
  std::vector<std::string> many{"-", "info", "--json"};
  for (int i = 0; i < 200; ++i) // more than a pipe holds
    many.push_back("big.tga");
  const Result i = run(many, shell);
  EXPECT_EQ(i.out, std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(i.err, "");
}

// ---------------------------------------------------------------- jobs

// Without -j, as many threads as CPUs the process may run on.
TEST_F(Tgaread, DefaultJobsFollowTheCpuAffinity) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // Four files, more than the largest number of CPUs tried, so that the count of files cannot be
  // what limits the threads.
  std::vector<std::string> args{"convert", "-o", "pngs"};
  for (int i = 0; i < 4; ++i)
    args.push_back(
        put("f" + std::to_string(i) + ".tga", make(kKinds[0]).bytes));
  for (int cpus : {1, 2}) {
    // The child cannot be given more CPUs than the test itself may use, so on a machine with one
    // the second case is left out.
    if (CPU_COUNT(&set) < cpus) continue;
    SCOPED_TRACE(cpus);
    RunOptions limited;
    limited.cpus = cpus;
    const Result r = run(args, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(cpus == 1 ? "(1 thread)" : "(2 threads)"),
              std::string::npos)
        << r.err;
  }
}

// ---------------------------------------------------------------- outputs

// A replaced file keeps its mode; a symbolic link stays and its target is
// replaced (made when missing); a new file gets 0666 less the umask.
TEST_F(Tgaread, AReplacedFileKeepsItsModeAndALinkItsTarget) {
  const std::string in = put("in.tga", make(kKinds[7]).bytes);
  // The mask can be read only by setting another one, so it is put back at once by the next call.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Gives 0 for a file that is missing, which no comparison below expects, so a lost file shows up
  // as a wrong mode.
  const auto modeOf = [&](const std::string &name) {
    struct stat st;
    return ::stat(path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // The modes differ from the one a new file would get under the usual masks, so a file that was
  // created anew without taking over the old mode is noticed.
  for (mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    put("old.png", Bytes{'o', 'l', 'd'});
    ASSERT_EQ(::chmod(path("old.png").c_str(), mode), 0);
    ASSERT_EQ(run({"convert", in, "old.png"}).status, 0);
    EXPECT_EQ(modeOf("old.png"), mode);
    EXPECT_TRUE(readPng(path("old.png")).ok);
  }
  ASSERT_EQ(run({"convert", in, "new.ppm"}).status, 0);
  EXPECT_EQ(modeOf("new.ppm"), 0666u & ~mask);

  fs::create_directories(path("real"));
  put("real/target.png", Bytes{'o', 'l', 'd'});
  ASSERT_EQ(::chmod(path("real/target.png").c_str(), 0600), 0);
  // The target is relative to the folder of the link. link2.png points to link.png, so a chain of
  // two links must be followed to its end, and dangling.png names a target that does not exist
  // yet.
  fs::create_symlink("real/target.png", path("link.png"));
  fs::create_symlink("link.png", path("link2.png"));
  fs::create_symlink("real/made.png", path("dangling.png"));
  for (const char *out : {"link.png", "link2.png", "dangling.png"}) {
    SCOPED_TRACE(out);
    const Result r = run({"convert", in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path(out)));
  }
  EXPECT_TRUE(readPng(path("real/target.png")).ok);
  EXPECT_EQ(modeOf("real/target.png"), 0600u);
  EXPECT_TRUE(readPng(path("real/made.png")).ok);
  // The replacement happens in the folder of the target, so this is where a forgotten temporary
  // file would lie.
  EXPECT_EQ(listing("real"),
            (std::vector<std::string>{"made.png", "target.png"}));

  // An output that is a FIFO is written into, not replaced.
  ASSERT_EQ(::mkfifo(path("fifo.ppm").c_str(), 0644), 0);
  RunOptions shell;
  // Opening a FIFO for writing waits for a reader, so cat is started first, in the background. The
  // final wait lets it copy the last bytes before from-fifo.ppm is compared.
  shell.script = "cat fifo.ppm > from-fifo.ppm & \"$T\" \"$@\"; wait";
  const Result f = run({"-", "convert", in, "fifo.ppm"}, shell);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(slurp(path("from-fifo.ppm")), [&] {
    run({"convert", in, "plain.ppm"});
    return slurp(path("plain.ppm"));
  }());
}

// ---------------------------------------------------------------- inputs

// Standard input, /dev/stdin, a FIFO and a process substitution are read
// whole: the same picture and facts as the file itself; a short one is
// counted from what it delivered.
TEST_F(Tgaread, PipesFifosAndStandardInputAreRead) {
  const Generated g = make(kKinds[8], 33, 9); // 24-bit run-length
  put("in.tga", g.bytes);
  Bytes cut = g.bytes;
  cut.resize(cut.size() - 5);
  put("cut.tga", cut);
  ASSERT_EQ(run({"convert", "in.tga", "want.ppm"}).status, 0);
  const std::string want = slurp(path("want.ppm"));
  ASSERT_EQ(::mkfifo(path("fifo.tga").c_str(), 0644), 0);
  // None of these inputs can be rewound, and their sizes are not known beforehand. The scripts
  // name their files relative to the test's folder, where the shell runs.
  const struct {
    const char *name, *script;
  } ways[] = {
      {"standard input", "cat in.tga | \"$T\" convert - out.ppm"},
      {"/dev/stdin", "cat in.tga | \"$T\" convert /dev/stdin out.ppm"},
      {"fifo", "cat in.tga > fifo.tga & \"$T\" convert fifo.tga out.ppm"},
      {"process substitution", "\"$T\" convert <(cat in.tga) out.ppm"},
  };
  for (const auto &w : ways) {
    SCOPED_TRACE(w.name);
    RunOptions shell;
    shell.script = w.script;
    const Result r = run({}, shell);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(path("out.ppm")), want);
    // Removed so that a later way which writes nothing cannot pass with the picture of an earlier
    // one.
    fs::remove(path("out.ppm"));
  }
  RunOptions shell;
  shell.script = "cat cut.tga | \"$T\" info --json -";
  const Result j = run({}, shell);
  EXPECT_EQ(j.status, 0) << j.err;
  const auto facts = nlohmann::json::parse(j.out);
  // JSON repeats the argument as it was given, while the messages below call the same input
  // "standard input".
  EXPECT_EQ(facts["file"], "-");
  EXPECT_EQ(facts["fileBytes"], cut.size());
  const Result direct = run({"info", "--json", "cut.tga"});
  // The shortage must be the same as for the file on disk, so it has to be worked out from the
  // bytes that arrived and not from a size asked for beforehand.
  EXPECT_EQ(facts["missingPixelBytes"],
            nlohmann::json::parse(direct.out)["missingPixelBytes"]);
  shell.script = "cat cut.tga | \"$T\" convert - out.png";
  const Result w = run({}, shell);
  EXPECT_EQ(w.err.find("tgaread: standard input: warning: the pixel data "
                       "ends "),
            0u)
      << w.err;
  shell.script = "printf 'TGA' | \"$T\" info -";
  const Result tiny = run({}, shell);
  EXPECT_EQ(tiny.status, 1);
  EXPECT_EQ(tiny.err.find("tgaread: standard input: rejected: the file "
                          "holds 3 bytes"),
            0u)
      << tiny.err;
}

// A pipe holding more than the memory budget is refused, not held.
TEST_F(Tgaread, APipeBeyondTheMemoryBudgetIsRefused) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer";
  RunOptions shell;
  // The limit is in units of 1024 bytes: 262144 of them are 256 MiB, and half of that, 128 MiB or
  // 134,217,728 bytes, is the budget. The 200,000,000 bytes sent are over the budget but below the
  // limit itself.
  shell.script = "ulimit -d 262144 && head -c 200000000 /dev/zero | "
                 "\"$T\" convert - out.png";
  const Result r = run({}, shell);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tgaread: standard input: cannot read: it holds more "
                   "than the 128 MiB this program holds at once (half of "
                   "the memory it may use)\n");
  EXPECT_FALSE(fs::exists(path("out.png")));
}

// ---------------------------------------------------------------- corpus

struct CorpusEntry {
  std::string file, outcome, expected;
};

// Reads the tab-separated manifest and keeps columns 1, 2 and 10: the file, its outcome and the
// expected picture. Lines with fewer than 10 columns are passed over silently. An empty last
// column is not counted by getline, so an entry without a picture needs the "-" that the test
// looks for.
std::vector<CorpusEntry> corpusManifest(const std::string &dir) {
  std::vector<CorpusEntry> v;
  std::ifstream in(dir + "/" + tgarig::kCorpusManifest);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream s(line);
    for (std::string c; std::getline(s, c, '\t');)
      cols.push_back(c);
    if (cols.size() < 10) continue;
    v.push_back({cols[0], cols[1], cols[9]});
  }
  return v;
}

TEST_F(Tgaread, CorpusPpmEqualsTheExpectedPicture) {
  const tgarig::CorpusPlace corpus = tgarig::findCorpus();
  // A corpus that is there but faulty fails the test, while one that is absent only skips it.
  ASSERT_TRUE(corpus.error.empty()) << corpus.error;
  if (corpus.dir.empty()) GTEST_SKIP() << corpus.absent;
  const auto manifest = corpusManifest(corpus.dir);
  ASSERT_FALSE(manifest.empty()) << "no files listed in " << corpus.dir;
  int compared = 0;
  for (const CorpusEntry &e : manifest) {
    SCOPED_TRACE(e.file);
    const std::string file = corpus.dir + "/" + e.file;
    if (e.outcome == "reject") {
      const Result r = run({"info", file});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(": rejected: "), std::string::npos) << r.err;
      continue;
    }
    // The entry has no picture to compare with, so it is neither converted nor counted.
    if (e.expected == "-") continue;
    const Result r = run({"convert", file, "out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png want = readPng(corpus.dir + "/" + e.expected);
    ASSERT_TRUE(want.ok);
    const Netpbm got = parseNetpbm(slurp(path("out.ppm")));
    EXPECT_EQ(got.magic, "P6");
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == pngRgb(want));
    ++compared;
  }
  // Fails when the manifest lists nothing but rejected files and entries without a picture, as the
  // loop would then have compared no pixels.
  EXPECT_GT(compared, 0);
}

} // namespace
