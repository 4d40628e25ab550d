// tgaread and a file's TGA 2.0 parts: info's text and JSON show every
// field and the reader's findings, convert carries the facts a PNG chunk
// holds (read back chunk by chunk), convert --stamp writes the postage
// stamp, a hostile offset is reported and harms nothing, and the shared
// corpus's samples with stamps go through both.
#include "tgaread_harness.h"

#include "corpus.h"
#include "tga_trailer.h"
#include "tga_writer.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace tgareadtest;
using namespace tgawriter;

namespace {

// ------------------------------------------------------------ the file

// A 2 x 2 24-bit stamp: red, green / blue, white, stored as the picture's
// rows are.
constexpr std::uint8_t kStampRows[2][6] = {
    {0, 0, 255, 0, 255, 0},     // red, green (blue, green, red each)
    {255, 0, 0, 255, 255, 255}, // blue, white
};

Extension everyField() {
  Extension e;
  e.authorName = "Zo\xC3\xAB Author"; // Latin-1 can hold it
  e.authorComments[0] = "first line";
  e.authorComments[1] = "\xCE\xB1\xCE\xB2 tab\there"; // Greek: not Latin-1
  e.date[0] = 2, e.date[1] = 29, e.date[2] = 2024;    // a leap day
  e.date[3] = 23, e.date[4] = 5, e.date[5] = 9;
  e.jobName = "poster";
  e.jobTime[0] = 100, e.jobTime[1] = 2, e.jobTime[2] = 3;
  e.softwareId = "Paint";
  e.softwareVersion = 410;
  e.softwareLetter = 'b';
  e.keyColor = 0x80FF0102;
  e.pixelAspect[0] = 2, e.pixelAspect[1] = 3;
  e.gamma[0] = 22, e.gamma[1] = 10;
  e.attributesType = 2;
  return e;
}

// Where the parts of everyFieldFile went.
struct Places {
  std::uint32_t stamp, correction, scanLines, fieldA, fieldB, directory,
      extension;
};

// A 4 x 2 24-bit picture, bottom row first (descriptor bits as given),
// with every TGA 2.0 part: stamp, colour-correction table, scan-line
// table, two developer fields and their directory, the extension area of
// `e` and the footer.
Bytes everyFieldFile(Places *at = nullptr, Extension e = everyField(),
                     std::uint8_t descriptor = 0) {
  TgaFile f;
  f.width = 4;
  f.height = 2;
  f.descriptor = descriptor;
  for (int i = 0; i < 24; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(10 * i));
  Places p;
  TrailerLayout t(f);
  Bytes stamp{2, 2};
  // Bottom row first: the second row of the stamp is stored first.
  const bool topDown = descriptor & 0x20;
  for (int r = 0; r < 2; ++r) {
    const std::uint8_t *row = kStampRows[topDown ? r : 1 - r];
    stamp.insert(stamp.end(), row, row + 6);
  }
  p.stamp = t.place(stamp);
  Bytes correction;
  for (int i = 0; i < 256 * 4; ++i) {
    correction.push_back(static_cast<std::uint8_t>(i));
    correction.push_back(static_cast<std::uint8_t>(i >> 8));
  }
  p.correction = t.place(correction);
  Bytes rows(8);
  patch32(rows, 0, 18);
  patch32(rows, 4, 18 + 12);
  p.scanLines = t.place(rows);
  p.fieldA = t.place({'h', 'e', 'l', 'l', 'o'});
  p.fieldB = t.place({1, 2, 3});
  p.directory =
      t.place(developerDirectory({{7, p.fieldA, 5}, {40000, p.fieldB, 3}}));
  e.stampOffset = p.stamp;
  e.colorCorrectionOffset = p.correction;
  e.scanLineOffset = p.scanLines;
  p.extension = t.place(extensionArea(e));
  t.place(footer(p.extension, p.directory));
  f.trailer = t.trailer();
  if (at) *at = p;
  return writeTga(f);
}

// A plain 32 x 8 picture (more bytes than an extension area) and a footer
// whose extension offset is `offset`.
Bytes footerOnly(std::uint32_t offset) {
  TgaFile f;
  f.width = 32;
  f.height = 8;
  for (int i = 0; i < 32 * 8 * 3; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(i));
  f.trailer = footer(offset, 0);
  return writeTga(f);
}

// The plain picture with an extension area of `e` (offsets as `e` has
// them) and the footer.
Bytes extensionOnly(const Extension &e) {
  TgaFile f;
  f.width = 4;
  f.height = 2;
  f.pixels.assign(24, 0);
  TrailerLayout t(f);
  const std::uint32_t at = t.place(extensionArea(e));
  t.place(footer(at, 0));
  f.trailer = t.trailer();
  return writeTga(f);
}

// The lines of info's text from "  TGA 2.0" on.
std::string tga2Block(const std::string &out) {
  const std::size_t at = out.find("  TGA 2.0\n");
  return at == std::string::npos ? std::string() : out.substr(at);
}

// ------------------------------------------------------------ PNG chunks

struct Chunk {
  std::string type;
  Bytes data;
};

std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
         std::uint32_t(p[2]) << 8 | p[3];
}

// Every chunk of a PNG, each CRC checked; empty when the file is not one.
std::vector<Chunk> chunksOf(const std::string &file) {
  const std::string s = slurp(file);
  const Bytes b(s.begin(), s.end());
  std::vector<Chunk> out;
  static const std::uint8_t kSignature[8] = {0x89, 'P',  'N',  'G',
                                             '\r', '\n', 0x1A, '\n'};
  if (b.size() < 8 || std::memcmp(b.data(), kSignature, 8) != 0) return out;
  for (std::size_t i = 8; i + 12 <= b.size();) {
    const std::uint32_t n = be32(&b[i]);
    if (i + 12 + n > b.size()) {
      ADD_FAILURE() << "a chunk runs past the end of " << file;
      break;
    }
    Chunk c;
    c.type.assign(reinterpret_cast<const char *>(&b[i + 4]), 4);
    c.data.assign(b.begin() + long(i) + 8, b.begin() + long(i + 8 + n));
    const uLong crc = crc32(0, &b[i + 4], 4 + n);
    EXPECT_EQ(crc, be32(&b[i + 8 + n])) << c.type << " chunk's CRC";
    out.push_back(c);
    i += 12 + n;
  }
  return out;
}

std::vector<std::string> typesOf(const std::vector<Chunk> &chunks) {
  std::vector<std::string> types;
  for (const Chunk &c : chunks)
    types.push_back(c.type);
  return types;
}

// The text chunks' keywords and texts, as UTF-8: "tEXt Author=...".
std::vector<std::string> textsOf(const std::vector<Chunk> &chunks) {
  std::vector<std::string> out;
  for (const Chunk &c : chunks) {
    if (c.type != "tEXt" && c.type != "iTXt") continue;
    const auto nul = std::find(c.data.begin(), c.data.end(), 0);
    std::string entry = c.type + " " + std::string(c.data.begin(), nul) + "=";
    auto text = nul + 1;
    if (c.type == "iTXt") {
      EXPECT_EQ(text[0], 0) << "compressed iTXt";
      text += 2;                                   // flag, method
      text = std::find(text, c.data.end(), 0) + 1; // language tag
      text = std::find(text, c.data.end(), 0) + 1; // translated keyword
      entry += std::string(text, c.data.end());
    } else {
      for (; text != c.data.end(); ++text) { // Latin-1 to UTF-8
        if (*text < 0x80) {
          entry += static_cast<char>(*text);
        } else {
          entry += static_cast<char>(0xC0 | *text >> 6);
          entry += static_cast<char>(0x80 | (*text & 0x3F));
        }
      }
    }
    out.push_back(entry);
  }
  return out;
}

// ------------------------------------------------------------ info

TEST_F(Tgaread, InfoShowsEveryTga2Field) {
  Places at;
  Extension e = everyField();
  e.jobName = "job \xFF"; // not UTF-8: in hex
  put("all.tga", everyFieldFile(&at, e));
  const std::string expected =
      "  TGA 2.0\n"
      "    footer            extension area at byte " +
      std::to_string(at.extension) + ", developer directory at byte " +
      std::to_string(at.directory) +
      "\n"
      "    author            \"Zo\xC3\xAB Author\"\n"
      "    comments          \"first line\"\n"
      "                      \"\xCE\xB1\xCE\xB2 tab\\there\"\n"
      "    date and time     2024-02-29 23:05:09\n"
      "    job               not UTF-8 text: 6A6F6220FF in hex\n"
      "    job time          100:02:03 (hours:minutes:seconds)\n"
      "    software          \"Paint\", version 4.10b\n"
      "    key colour        0x80FF0102 (alpha 128, red 255, green 1, blue "
      "2)\n"
      "    pixel aspect      2/3 (0.667, a pixel's width over its height)\n"
      "    gamma             22/10 (2.200)\n"
      "    colour correction at byte " +
      std::to_string(at.correction) +
      ", 256 entries\n"
      "    postage stamp     at byte " +
      std::to_string(at.stamp) +
      ", 2 x 2 pixels (14 bytes)\n"
      "    scan-line table   at byte " +
      std::to_string(at.scanLines) +
      ", every entry in the pixel data\n"
      "    attributes type   2, undefined (retain)\n"
      "    developer area    2 entries\n"
      "                      tag 7: 5 bytes at byte " +
      std::to_string(at.fieldA) +
      "\n"
      "                      tag 40000: 3 bytes at byte " +
      std::to_string(at.fieldB) + "\n";
  const Result r = run({"info", "all.tga"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tga2Block(r.out), expected);
  // The same through a pipe, which is read once for both.
  RunOptions piped;
  piped.script = "\"$T\" info - < all.tga";
  const Result p = run({}, piped);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(tga2Block(p.out), expected);
  EXPECT_NE(p.out.find("pixel data        complete"), std::string::npos);
}

TEST_F(Tgaread, InfoJsonHoldsEveryTga2Field) {
  Places at;
  Extension e = everyField();
  e.authorComments[3] = "\x80 bad";
  put("all.tga", everyFieldFile(&at, e));
  const Result r = run({"info", "--json", "all.tga"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out)["tga2"];
  EXPECT_EQ(j["footer"], true);
  EXPECT_EQ(j["extensionOffset"], at.extension);
  EXPECT_EQ(j["developerOffset"], at.directory);
  const nlohmann::json &x = j["extension"];
  EXPECT_EQ(x["size"], 495);
  EXPECT_EQ(x["authorName"]["value"], "Zo\xC3\xAB Author");
  EXPECT_EQ(x["authorName"]["encoding"], "utf-8");
  EXPECT_EQ(x["authorComments"][1]["value"], "\xCE\xB1\xCE\xB2 tab\there");
  EXPECT_EQ(x["authorComments"][2]["value"], "");
  EXPECT_EQ(x["authorComments"][3]["value"], "8020626164");
  EXPECT_EQ(x["authorComments"][3]["encoding"], "hex");
  EXPECT_EQ(x["date"], nlohmann::json({{"year", 2024},
                                       {"month", 2},
                                       {"day", 29},
                                       {"hour", 23},
                                       {"minute", 5},
                                       {"second", 9},
                                       {"valid", true}}));
  EXPECT_EQ(x["jobName"]["value"], "poster");
  EXPECT_EQ(x["jobTime"],
            nlohmann::json({{"hours", 100}, {"minutes", 2}, {"seconds", 3}}));
  EXPECT_EQ(x["softwareId"]["value"], "Paint");
  EXPECT_EQ(x["softwareVersion"], 410);
  EXPECT_EQ(x["softwareLetter"], "b");
  EXPECT_EQ(x["softwareVersionText"], "4.10b");
  EXPECT_EQ(x["keyColor"], nlohmann::json({{"value", 0x80FF0102u},
                                           {"alpha", 128},
                                           {"red", 255},
                                           {"green", 1},
                                           {"blue", 2}}));
  EXPECT_EQ(x["pixelAspect"]["numerator"], 2);
  EXPECT_EQ(x["pixelAspect"]["denominator"], 3);
  EXPECT_EQ(x["gamma"]["numerator"], 22);
  EXPECT_DOUBLE_EQ(x["gamma"]["value"].get<double>(), 2.2);
  EXPECT_EQ(x["attributesType"], 2);
  EXPECT_EQ(x["attributesTypeName"], "undefined (retain)");
  EXPECT_EQ(x["stampOffset"], at.stamp);
  EXPECT_EQ(x["colorCorrectionOffset"], at.correction);
  EXPECT_EQ(x["scanLineOffset"], at.scanLines);
  const nlohmann::json &cc = j["colorCorrection"];
  EXPECT_EQ(cc["placed"], true);
  ASSERT_EQ(cc["entries"].size(), 256u);
  // Entry 1 is words 4-7 of the table: 4, 5, 6, 7 (alpha, red, green, blue).
  EXPECT_EQ(cc["entries"][1], nlohmann::json({4, 5, 6, 7}));
  EXPECT_EQ(j["stamp"]["width"], 2);
  EXPECT_EQ(j["stamp"]["height"], 2);
  EXPECT_EQ(j["stamp"]["placed"], true);
  EXPECT_EQ(j["scanLineTable"]["entriesValid"], true);
  EXPECT_EQ(
      j["developerEntries"],
      nlohmann::json::array(
          {{{"tag", 7}, {"offset", at.fieldA}, {"size", 5}, {"placed", true}},
           {{"tag", 40000},
            {"offset", at.fieldB},
            {"size", 3},
            {"placed", true}}}));
  EXPECT_EQ(j["findings"], nlohmann::json::array());
}

// A file without a footer shows no TGA 2.0 block (a TGA 1.0 file) and
// says so in JSON.
TEST_F(Tgaread, AFileWithoutAFooterShowsNoTga2Block) {
  Bytes plain = footerOnly(0);
  plain.resize(plain.size() - kFooterBytes);
  put("plain.tga", plain);
  const Result text = run({"info", "plain.tga"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(tga2Block(text.out), "");
  const Result json = run({"info", "--json", "plain.tga"});
  const nlohmann::json j = nlohmann::json::parse(json.out)["tga2"];
  EXPECT_EQ(j["footer"], false);
  EXPECT_TRUE(j["extension"].is_null());
  EXPECT_EQ(j["findings"], nlohmann::json::array());
}

// A footer past 2 GiB (after a hole of 2 GiB behind a small picture) is
// read, on either ABI: info shows the extension area it leads to, and
// check judges the file (the bytes between are worth a warning) rather
// than failing to read it.
TEST_F(Tgaread, AFooterPastTwoGibibytesIsRead) {
  const Bytes head = writeTga(validRgb());
  const std::uint64_t areaAt = (std::uint64_t(1) << 31) + 1000;
  Extension e;
  e.authorName = "Far";
  const Bytes area = extensionArea(e);
  const Bytes end = footer(static_cast<std::uint32_t>(areaAt), 0);
  const std::string file = put("far.tga", head);
  std::filesystem::resize_file(file, areaAt);
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(area.data()),
              std::streamsize(area.size()));
    out.write(reinterpret_cast<const char *>(end.data()),
              std::streamsize(end.size()));
    ASSERT_TRUE(out.good());
  }
  const Result info = run({"info", "far.tga"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(tga2Block(info.out).find("    footer            extension area "
                                     "at byte " +
                                     std::to_string(areaAt) +
                                     ", no developer directory\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(tga2Block(info.out).find("    author            \"Far\"\n"),
            std::string::npos)
      << info.out;
  const Result check = run({"check", "far.tga"});
  EXPECT_EQ(check.status, 3) << check.out << check.err;
  EXPECT_EQ(check.err, "");
}

// Hostile offsets: outside the file and over the pixel data. info names
// the finding (a warning line, and in JSON), and convert still writes the
// picture, with no chunk from the part not read.
TEST_F(Tgaread, AHostileExtensionOffsetIsShownAndHarmsNothing) {
  struct Case {
    std::uint32_t offset;
    const char *code;
  };
  for (const Case c : {Case{0xFFFFFFF0u, "extension-outside"},
                       Case{20, "extension-overlaps"}}) {
    SCOPED_TRACE(c.code);
    put("bad.tga", footerOnly(c.offset));
    const Result text = run({"info", "bad.tga"});
    EXPECT_EQ(text.status, 0) << text.err;
    const std::string block = tga2Block(text.out);
    EXPECT_NE(block.find("    extension area    not read\n"), std::string::npos)
        << block;
    EXPECT_NE(block.find("    warning           " + std::string(c.code) +
                         " at byte "),
              std::string::npos)
        << block;
    const Result json = run({"info", "--json", "bad.tga"});
    const nlohmann::json j = nlohmann::json::parse(json.out)["tga2"];
    ASSERT_EQ(j["findings"].size(), 1u) << j.dump();
    EXPECT_EQ(j["findings"][0]["code"], c.code);
    EXPECT_EQ(j["findings"][0]["severity"], "warning");
    EXPECT_TRUE(j["extension"].is_null());

    const Result conv = run({"convert", "bad.tga", "bad.png"});
    EXPECT_EQ(conv.status, 0) << conv.err;
    EXPECT_EQ(typesOf(chunksOf(path("bad.png"))),
              (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const Png png = readPng(path("bad.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 32);
  }
}

// ------------------------------------------------------------ convert

TEST_F(Tgaread, ConvertCarriesTheFactsPngChunksHold) {
  put("all.tga", everyFieldFile());
  const Result r = run({"convert", "all.tga", "all.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Chunk> chunks = chunksOf(path("all.png"));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(typesOf(chunks),
            (std::vector<std::string>{"IHDR", "pHYs", "tIME", "tEXt", "tEXt",
                                      "iTXt", "tEXt", "IDAT", "IEND"}));
  // Aspect 2/3: a pixel two units wide for three high, so 3 per unit
  // across and 2 down; unit unknown.
  EXPECT_EQ(chunks[1].data, (Bytes{0, 0, 0, 3, 0, 0, 0, 2, 0}));
  EXPECT_EQ(chunks[2].data, (Bytes{0x07, 0xE8, 2, 29, 23, 5, 9}));
  EXPECT_EQ(textsOf(chunks),
            (std::vector<std::string>{
                "tEXt Title=poster", "tEXt Author=Zo\xC3\xAB Author",
                // The tab becomes a space; the empty lines at the end go.
                "iTXt Comment=first line\n\xCE\xB1\xCE\xB2 tab here",
                "tEXt Software=Paint 4.10b"}));
  // The chunks leave the picture as it was.
  const Png png = readPng(path("all.png"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 4);
  Bytes firstRow; // the file's second stored row, red green blue
  for (int i = 12; i < 24; i += 3)
    for (int k : {2, 1, 0})
      firstRow.push_back(static_cast<std::uint8_t>(10 * (i + k)));
  EXPECT_EQ(Bytes(png.pixels.begin(), png.pixels.begin() + 12), firstRow);
}

// Each chunk is written only when its fact is there and sound.
TEST_F(Tgaread, ConvertLeavesOutWhatIsNotGivenOrNotValid) {
  Extension e;
  e.date[0] = 2, e.date[1] = 30, e.date[2] = 2023; // no such day
  e.pixelAspect[0] = 0, e.pixelAspect[1] = 5;      // a zero word
  e.authorName = "\xFF\xFE";                       // not text
  e.softwareVersion = 100;                         // a version, no ID
  put("sparse.tga", everyFieldFile(nullptr, e));
  const Result r = run({"convert", "sparse.tga", "sparse.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(typesOf(chunksOf(path("sparse.png"))),
            (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

// ------------------------------------------------------------ --stamp

TEST_F(Tgaread, StampIsWrittenUprightInOutsFormat) {
  // Red, green / blue, white, whichever order the rows are stored in.
  const Bytes rgb{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  for (std::uint8_t descriptor : {0x00, 0x20}) {
    SCOPED_TRACE(int(descriptor));
    put("s.tga", everyFieldFile(nullptr, everyField(), descriptor));
    const Result r = run({"convert", "--stamp", "s.tga", "s.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Png png = readPng(path("s.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 2);
    EXPECT_EQ(png.height, 2);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(png.pixels, rgb);
    const Result ppm = run({"convert", "--stamp", "s.tga", "s.ppm"});
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    const std::string header = "P6\n2 2\n255\n";
    EXPECT_EQ(slurp(path("s.ppm")),
              header + std::string(rgb.begin(), rgb.end()));
    const Result out = run({"convert", "--stamp", "s.tga", "-"});
    EXPECT_EQ(out.out, header + std::string(rgb.begin(), rgb.end()));
  }
}

// A 32-bit file with a 2 x 1 stamp of (B, G, R, A) pixels `stamp` and an
// extension area whose attributes type is `type`.
Bytes stampedFile32(const std::uint8_t (&stamp)[8], std::uint8_t type) {
  TgaFile f;
  f.pixelDepth = 32;
  f.descriptor = 8; // 8 attribute bits
  f.width = 2;
  f.height = 1;
  f.pixels.assign(8, 0x80);
  TrailerLayout t(f);
  Bytes s{2, 1};
  s.insert(s.end(), stamp, stamp + 8);
  Extension e;
  e.stampOffset = t.place(s);
  e.attributesType = type;
  t.place(footer(t.place(extensionArea(e)), 0));
  f.trailer = t.trailer();
  return writeTga(f);
}

// The stamp's alpha is kept as the picture's would be: what the file
// declares and --alpha decide, 0 everywhere is none, premultiplied
// colours come out straight; PPM holds none.
TEST_F(Tgaread, StampAlphaIsKeptAsThePicturesWouldBe) {
  // Red at alpha 255, green at alpha 128 (premultiplied: 0, 128, 0).
  const std::uint8_t mixed[8] = {0, 0, 255, 255, 0, 128, 0, 128};
  const std::uint8_t zero[8] = {0, 0, 255, 0, 0, 128, 0, 0};
  const Bytes rgbaStraight{255, 0, 0, 255, 0, 128, 0, 128};
  const Bytes rgbaUnmultiplied{255, 0, 0, 255, 0, 255, 0, 128};
  const Bytes rgb{255, 0, 0, 0, 128, 0};
  struct Case {
    const char *name;
    const std::uint8_t (&stamp)[8];
    std::uint8_t type;
    const char *mode;
    int colorType;
    const Bytes &pixels;
  };
  const Case cases[] = {
      {"alpha", mixed, 3, "auto", PNG_COLOR_TYPE_RGB_ALPHA, rgbaStraight},
      {"premultiplied", mixed, 4, "auto", PNG_COLOR_TYPE_RGB_ALPHA,
       rgbaUnmultiplied},
      {"no alpha declared", mixed, 0, "auto", PNG_COLOR_TYPE_RGB, rgb},
      {"dropped", mixed, 3, "drop", PNG_COLOR_TYPE_RGB, rgb},
      {"zero everywhere", zero, 3, "auto", PNG_COLOR_TYPE_RGB, rgb},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put("s.tga", stampedFile32(c.stamp, c.type));
    const Result r = run({"convert", "--no-reduce", "--alpha", c.mode,
                          "--stamp", "s.tga", "s.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png png = readPng(path("s.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colorType, c.colorType);
    EXPECT_EQ(png.pixels, c.pixels);
  }
  put("s.tga", stampedFile32(mixed, 3));
  const Result ppm = run({"convert", "--stamp", "s.tga", "s.ppm"});
  ASSERT_EQ(ppm.status, 0) << ppm.err;
  EXPECT_EQ(slurp(path("s.ppm")),
            "P6\n2 1\n255\n" + std::string(rgb.begin(), rgb.end()));
}

TEST_F(Tgaread, StampOfAFileWithoutOneFailsWithNoFile) {
  Bytes withFooter = footerOnly(0);
  Bytes plain = withFooter;
  plain.resize(plain.size() - kFooterBytes);
  Extension outside = everyField();
  outside.stampOffset = 0xFFFFFF00u;
  struct Case {
    const char *name;
    Bytes file;
    const char *why;
  };
  const Case cases[] = {
      {"plain", plain, "no postage stamp: the file has no TGA 2.0 footer"},
      {"footer", withFooter,
       "no postage stamp: the file has no extension "
       "area"},
      {"hostile", footerOnly(0xFFFFFFF0u),
       "no postage stamp: the extension area is not read"},
      {"no stamp", extensionOnly(everyField()),
       "no postage stamp: the extension area's stamp offset is 0"},
      {"stamp outside", extensionOnly(outside),
       "the postage stamp cannot be read: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put("in.tga", c.file);
    const Result r = run({"convert", "--stamp", "in.tga", "out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tgaread: in.tga: " + std::string(c.why), 0), 0u)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.png")));
  }
  const Result batch = run({"convert", "--stamp", "-o", "dir", "in.tga"});
  EXPECT_EQ(batch.status, 2);
  EXPECT_NE(batch.err.find("--stamp"), std::string::npos) << batch.err;
}

// ------------------------------------------------------------ the corpus

// The truevision samples with stamps: info shows each stamp and convert
// --stamp writes it; each stamp is the picture at every other pixel of
// every other row (how these samples were made), so its place and order
// are checked against the plug-in's decode.
TEST_F(Tgaread, CorpusStampsMatchTheirPictures) {
  const tgarig::CorpusPlace corpus = tgarig::findCorpus();
  ASSERT_TRUE(corpus.error.empty()) << corpus.error;
  if (corpus.dir.empty()) GTEST_SKIP() << corpus.absent;
  int seen = 0;
  for (const char *name :
       {"cbw8", "ctc24", "ubw8", "utc16", "utc24", "utc32", "ccm8", "ucm8"}) {
    SCOPED_TRACE(name);
    const std::string in = corpus.dir + "/truevision/" + name + ".tga";
    if (!std::filesystem::exists(in)) continue;
    ++seen;
    const Result info = run({"info", in});
    EXPECT_NE(tga2Block(info.out).find(", 64 x 64 pixels ("), std::string::npos)
        << info.out;
    const Result s =
        run({"convert", "--no-reduce", "--stamp", in, "stamp.png"});
    ASSERT_EQ(s.status, 0) << s.err;
    const Png stamp = readPng(path("stamp.png"));
    ASSERT_TRUE(stamp.ok);
    ASSERT_EQ(stamp.width, 64);
    ASSERT_EQ(stamp.height, 64);
    // The colour-mapped ones use 16-bit colormap entries, which the
    // plug-in refuses: their stamps are still read.
    const Result c = run({"convert", "--no-reduce", in, "picture.png"});
    if (c.status != 0) continue;
    const Png picture = readPng(path("picture.png"));
    ASSERT_TRUE(picture.ok);
    const int channels = picture.colorType == PNG_COLOR_TYPE_GRAY ? 1 : 3;
    int differ = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        for (int k = 0; k < 3; ++k)
          differ += stamp.pixels[std::size_t(3 * (64 * y + x) + k)] !=
                    picture.pixels[std::size_t(
                        channels * (128 * 2 * y + 2 * x) + (k % channels))];
    EXPECT_EQ(differ, 0);
  }
  if (seen == 0) GTEST_SKIP() << "no truevision samples in " << corpus.dir;
}

} // namespace
