// End to end: tgaread info, as text and as JSON: the header as stored,
// the plug-in's verdict and the header field a refused file breaks, IDs,
// unreadable files and files cut short, the pixel data's count; the whole
// text against tests/golden/.
#include "tgaread_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

// Runs the tgaread program on TGA files built in memory and checks its exit status, standard
// output and standard error. A TgaFile is filled in or edited field by field, turned into bytes by
// writeTga, stored in the test's folder by put and named to run, whose Result the checks read. The
// expected values come from the same TgaFile or from a table beside the test, and SCOPED_TRACE
// names the case a failure belongs to. Text is searched for lines built by fieldLine, while JSON
// is split into one object per line and parsed. The status is 0 when the files named are accepted
// and 1 as soon as one of them is refused or unreadable.
class TgareadInfo : public Tgaread {};

// A header-only change to a valid 24-bit file.
struct Rejected {
  const char *name;
  // A plain function pointer: the lambdas in the table convert to it because they capture nothing.
  // It gets a fresh validRgb() for each case, so a field it leaves alone keeps a valid file's
  // value.
  void (*edit)(TgaFile &);
  const char *reason; // the phrase naming the refused field
};

// Each phrase is looked for in info's text, its error line, its JSON and convert's error, so a
// reworded message in the program has to be changed here too. A phrase may be just the start of
// the message, as for type0.
const Rejected kRejected[] = {
    {"entry16",
     [](TgaFile &f) {
       f.imageType = 1;
       f.pixelDepth = 8;
       f.colormapType = 1;
       f.colormapLength = 4;
       // Four entries of 16 bits take 4 x 2 = 8 bytes, the size assigned below, so the colormap is
       // complete and the entry size is what gets refused.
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
       // Type 9 is the run-length form of type 1, so this also shows that the rule covers both
       // forms. The colormap fields stay as validRgb() leaves them.
       f.imageType = 9;
       f.pixelDepth = 8;
     },
     "a colour-mapped image needs a colormap"},
    {"map16",
     [](TgaFile &f) {
       f.imageType = 1;
       f.pixelDepth = 16;
       f.colormapType = 1;
       f.colormapLength = 2;
       f.colormapEntrySize = 24;
       // Two entries of 24 bits take 2 x 3 = 6 bytes: the colormap is sound, which leaves the
       // 16-bit pixel depth as the reason.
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
       f.imageType = 1;
       f.pixelDepth = 8;
       f.colormapType = 1;
       f.colormapLength = 100;
       f.colormapEntrySize = 24;
       f.colormap.assign(30, 0);
       // The header claims 100 x 3 = 300 bytes of colormap and the file has 30. Without pixels the
       // file ends right there, so no pixel bytes can be taken for colormap entries.
       f.pixels.clear();
     },
     "colormap length 100: the colormap (300 bytes) runs past the end"},
};

TEST_F(TgareadInfo, InfoShowsTheStoredHeaderAndTheVerdict) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    // 192 x 48 is chosen for the physical size checked at the end: at 96 pixels to the inch it is
    // 2.000 x 0.500 inches.
    Generated g = make(k, 192, 48);
    g.file.xOrigin = 3;
    g.file.yOrigin = 70;
    // A first entry other than 0 brings out the note that it is ignored. Kinds without a colormap
    // keep 0, and the expected line below then has no note.
    g.file.firstEntry = k.colormapLength ? 5 : 0;
    const std::string idText = std::string("sample ") + k.name;
    g.file.id.assign(idText.begin(), idText.end());
    // The bytes are written anew from g.file, because the changes above do not reach the bytes
    // make() has already produced.
    const std::string file =
        put(std::string(k.name) + ".tga", writeTga(g.file));
    const Result r = run({"info", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string &o = r.out;
    EXPECT_EQ(lines(o).at(0), file + " (" +
                                  std::to_string(writeTga(g.file).size()) +
                                  " bytes)");
    // The run-length types are the plain ones plus 8 (9, 10 and 11 for 1, 2 and 3), so a type
    // above 8 means run-length.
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
    char descriptor[8];
    // For a one-byte descriptor the text has six characters, such as "0x28: ", and a closing NUL,
    // which fits the buffer of 8. A longer format needs a larger buffer.
    std::snprintf(descriptor, sizeof descriptor, "0x%02X: ", g.file.descriptor);
    // The low four bits of the descriptor count the attribute bits: 0x28 gives 8. The expected
    // text stops at "attribute bit", so it matches the singular and the plural alike.
    const int attributeBits = g.file.descriptor & 0x0F;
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
    const char *model = k.colorModel == CM_INDEXED ? "CM_INDEXED"
                        : k.colorModel == CM_GRAY  ? "CM_GRAY"
                                                   : "CM_RGB";
    EXPECT_NE(o.find(fieldLine("colour model", model)), std::string::npos);
    // 8-bit pixels are delivered as 8 bits, every other depth as 24, so a row of 192 pixels takes
    // 192 or 192 x 24 / 8 = 576 bytes.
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

TEST_F(TgareadInfo, InfoJsonHasTheSameFacts) {
  std::vector<std::string> files;
  std::vector<Generated> gens;
  for (const Kind &k : kKinds) {
    gens.push_back(make(k, 48, 3));
    // Set before writeTga runs, so the bit is in the file as well as in the struct the checks
    // compare with.
    gens.back().file.descriptor |= 0x10; // right to left: shown, no effect
    files.push_back(
        put(std::string(k.name) + ".tga", writeTga(gens.back().file)));
  }
  std::vector<std::string> args{"info", "--json"};
  // All files go into a single run, and files, gens and kKinds share one order, so index i means
  // the same picture in each of them and in the output.
  args.insert(args.end(), files.begin(), files.end());
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = lines(r.out);
  // An ASSERT, since the loop below indexes objects by file number and would read past the end if
  // an object were missing.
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
    EXPECT_EQ(j["colorModel"], k.colorModel == CM_INDEXED ? "CM_INDEXED"
                               : k.colorModel == CM_GRAY  ? "CM_GRAY"
                                                          : "CM_RGB");
    EXPECT_EQ(j["bitsPerPixel"], k.pixelDepth == 8 ? 8 : 24);
    EXPECT_EQ(j["rowOrder"], k.topDown ? "top-down" : "bottom-up");
    EXPECT_EQ(j["widthInches"], 0.5);
    // 3 / 96 is 1/32, which a double holds exactly, as it does 0.5, so comparing for equality is
    // sound here. A height such as 5 would make the check depend on how many digits the program
    // prints.
    EXPECT_EQ(j["heightInches"], 3 / 96.0);
    // True colour has no palette, grayscale reports 256 entries whatever the file holds, and a
    // mapped picture reports the length of its colormap.
    EXPECT_EQ(j["paletteEntries"], k.colorModel == CM_RGB ? 0
                                   : k.colorModel == CM_GRAY
                                       ? 256
                                       : k.colormapLength);
  }
}

// An ID that is valid UTF-8 (less the NULs that pad it) shows as text,
// its control characters escaped; any other as hex digits. JSON carries
// both, never null.
struct IdCase {
  const char *name;
  Bytes id;
  const char *shown; // in the ID line of info
  const char *json;  // "id"
  const char *encoding;
};

TEST_F(TgareadInfo, IdsShowAsTextWhenUtf8AndAsHexOtherwise) {
  // The byte counts in the shown text include padding: "ab" with two NULs is 4 bytes. C0 80 is an
  // overlong form of NUL, which UTF-8 forbids, so it shows as hex. The JSON text of the controls
  // case is split in two literals because "\x01b" would be read as the single character 0x1B.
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
    // The newline ties the match to the end of the line, so anything printed after the byte count
    // fails the test.
    EXPECT_NE(t.out.find(fieldLine("ID", c.shown) + "\n"), std::string::npos)
        << t.out;
    const Result j = run({"info", "--json", file});
    const auto header = nlohmann::json::parse(j.out)["header"];
    EXPECT_EQ(header["id"], c.json);
    EXPECT_EQ(header["idEncoding"], c.encoding);
    // The length is that of the stored field, so the ascii case expects 4 although its "id" has
    // two characters.
    EXPECT_EQ(header["idLength"], c.id.size());
  }
}

TEST_F(TgareadInfo, RejectedFilesNameTheRefusedField) {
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
    // A find result of 0 means that the error text starts with this prefix, which a check against
    // npos would not show.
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
    // A refused file still has its header reported, with the values as stored, so the field at
    // fault can be looked up.
    EXPECT_EQ(j["header"]["imageType"], f.imageType);

    // convert has to refuse the file for the same reason as info and must leave no output file
    // behind.
    const Result conv = run({"convert", file, "out.png"});
    EXPECT_EQ(conv.status, 1);
    EXPECT_NE(conv.err.find(c.reason), std::string::npos) << conv.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

TEST_F(TgareadInfo, AFileCutInItsHeaderOrIdIsRejected) {
  const std::string file = put("short.tga", Bytes(10, 0));
  const Result r = run({"info", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the file holds 10 bytes, fewer than the 18-byte"),
            std::string::npos)
      << r.err;
  const Result j = run({"info", "--json", file});
  EXPECT_EQ(nlohmann::json::parse(j.out)["accepted"], false);
  // Fewer than 18 bytes make no header, so there is none to report, unlike a file refused for a
  // field's value.
  EXPECT_TRUE(nlohmann::json::parse(j.out)["header"].is_null());

  // The ID field of 100 bytes ends past the file's 50.
  TgaFile f = validRgb();
  f.id.assign(100, 'i');
  Bytes cut = writeTga(f);
  // 18 bytes of header leave 50 - 18 = 32 of the 100 ID bytes, the number info's text has to give.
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
// missing.tga is never created, and folder.tga is the directory the test makes first. Each reason
// ends the error line exactly, so its case and wording count.
const Unreadable kUnreadable[] = {
    {"missing.tga", "No such file or directory"},
    {"folder.tga", "is a directory"},
};

TEST_F(TgareadInfo, UnreadableFilesGetOneLineEach) {
  ASSERT_EQ(::mkdir(path("folder.tga").c_str(), 0755), 0);
  for (const Unreadable &u : kUnreadable) {
    SCOPED_TRACE(u.name);
    const std::string file = path(u.name);
    // info and convert must both print exactly this line and nothing else on standard error, while
    // info --json also carries the reason under "error".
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

TEST_F(TgareadInfo, InfoGoesOnPastABadFile) {
  const std::string a = put("a.tga", make(kKinds[0]).bytes);
  const std::string c = put("c.tga", make(kKinds[5]).bytes);
  // b.tga is never written. It stands between two good files so that the test sees whether c is
  // still handled after the failure.
  const Result r = run({"info", a, path("b.tga"), c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.out, fieldLine("verdict", "accepted")), 2);
  EXPECT_NE(r.out.find(c + " ("), std::string::npos);
  EXPECT_EQ(lines(r.err).size(), 1u);
  const Result j = run({"info", "--json", a, path("b.tga"), c});
  EXPECT_EQ(j.status, 1);
  const auto objects = lines(j.out);
  // The unreadable file gets an object of its own in its place, so the output can be matched to
  // the arguments by position.
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(objects[0])["accepted"], true);
  EXPECT_TRUE(nlohmann::json::parse(objects[1]).contains("error"));
  EXPECT_EQ(nlohmann::json::parse(objects[2])["file"], c);
}

// ---------------------------------------------------------------- golden

// info's whole text for a small table of files, against tests/golden/:
// an extra, missing or misplaced line fails. TGAREAD_UPDATE_GOLDEN=1
// writes the files instead, to be read over before they are committed.
struct GoldenCase {
  // Names both the TGA file written for the run and the .txt file in the golden folder, so
  // renaming a case means renaming its golden file.
  const char *name;
  Bytes (*file)();
};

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
       // The high bit of 0x8E marks a run and its low seven bits hold the count less one: 14 + 1 =
       // 15 pixels, the whole 5 x 3 picture, from one 4-byte pixel.
       f.pixels = {0x8E, 1, 2, 3, 4}; // a run of 15
       Bytes b = writeTga(f);
       // The pixel data comes last in the file, so this leaves 0x8E and the first byte of the
       // pixel: the run is announced but its colour is incomplete.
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
       // 0xFF cannot occur in UTF-8, so this ID takes the hex form, here with a NUL at its end.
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

TEST_F(TgareadInfo, InfoTextMatchesTheGoldenFiles) {
  // Being set is enough: an empty value or "0" also switches to writing.
  const bool update = std::getenv("TGAREAD_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase &c : kGolden) {
    SCOPED_TRACE(c.name);
    // A bare name, not a full path, because info prints the name it was given and the golden text
    // must not depend on where the test's folder lies.
    const std::string file = std::string(c.name) + ".tga";
    put(file, c.file());
    // The table mixes accepted and refused files, so the status is left to the other tests. Only
    // standard output is compared or written.
    const Result r = run({"info", file});
    const std::string golden =
        std::string(TGAREAD_GOLDEN_DIR) + "/" + c.name + ".txt";
    if (update) {
      std::ofstream(golden, std::ios::binary) << r.out;
      // An updating run compares nothing, so it takes a second run without the variable to test
      // the new files.
      continue;
    }
    EXPECT_EQ(r.out, slurp(golden));
  }
}

} // namespace
