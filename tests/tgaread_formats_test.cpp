// tgaread's output formats: each one holds the pictures of every colour
// model it takes and refuses the others in one sentence, in a single
// conversion and in batch mode (--format); and the PNG levels it takes.
#include "tgaread_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

// The colour models, as the image object's colorModel bits.
constexpr unsigned kIndexed = 1, kGray = 2, kRgb = 4;

// A picture as a file shows it: `channels` bytes a pixel, top row first.
struct Shown {
  bool ok = false;
  int width = 0, height = 0, channels = 0;
  Bytes pixels;
};

Shown showPng(const std::string &path) {
  const Png p = readPng(path);
  Shown s;
  if (!p.ok || p.bitDepth != 8) return s;
  s.ok = true;
  s.width = p.width;
  s.height = p.height;
  if (p.colorType == PNG_COLOR_TYPE_PALETTE) {
    s.channels = 3;
    for (std::uint8_t v : p.pixels)
      for (int k = 0; k < 3; ++k)
        s.pixels.push_back(p.palette.at(3 * std::size_t(v) + std::size_t(k)));
  } else {
    s.channels = p.colorType == PNG_COLOR_TYPE_GRAY ? 1 : 3;
    s.pixels = p.pixels;
  }
  return s;
}

// P5, P6 and P7 with maxval 255, read strictly: a header field out of
// place or a byte too many or too few is no picture.
Shown showNetpbm(const std::string &path) {
  const std::string data = slurp(path);
  std::istringstream in(data);
  std::string magic;
  in >> magic;
  Shown s;
  int maxval = 0;
  if (magic == "P5" || magic == "P6") {
    in >> s.width >> s.height >> maxval;
    in.get(); // the one whitespace byte before the rows
    s.channels = magic == "P5" ? 1 : 3;
  } else if (magic == "P7") {
    std::string key, tupleType;
    int depth = 0;
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH")
        in >> s.width;
      else if (key == "HEIGHT")
        in >> s.height;
      else if (key == "DEPTH")
        in >> depth;
      else if (key == "MAXVAL")
        in >> maxval;
      else if (key == "TUPLTYPE")
        in >> tupleType;
      else
        return s;
    }
    in.get(); // the newline after ENDHDR
    // The tuple type says what the tuples are.
    if (!((tupleType == "GRAYSCALE" && depth == 1) ||
          (tupleType == "RGB" && depth == 3)))
      return s;
    s.channels = depth;
  } else {
    return s;
  }
  if (!in || maxval != 255) return s;
  const std::size_t at = static_cast<std::size_t>(in.tellg());
  s.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  s.ok = s.pixels.size() ==
         std::size_t(s.width) * std::size_t(s.height) * std::size_t(s.channels);
  return s;
}

// What the tests know of each format tgaread writes, in its order.
struct FormatCase {
  const char *name, *extension;
  unsigned models;  // the colour models it takes
  int grayChannels; // bytes a gray pixel takes in it
  Shown (*show)(const std::string &path);
};
const FormatCase kFormats[] = {
    {"png", ".png", kIndexed | kGray | kRgb, 1, showPng},
    {"ppm", ".ppm", kIndexed | kGray | kRgb, 3, showNetpbm},
    {"pgm", ".pgm", kGray, 1, showNetpbm},
    {"pam", ".pam", kIndexed | kGray | kRgb, 1, showNetpbm},
};

// A small picture of each colour model, 3 x 2, stored top row first, and
// what it shows as red, green, blue and as gray.
struct ModelCase {
  const char *name, *word; // the word tgaread's messages use
  unsigned model;
  tgawriter::TgaFile file;
  Bytes rgb, gray;
};

std::vector<ModelCase> modelCases() {
  std::vector<ModelCase> cases;
  tgawriter::TgaFile f;
  f.width = 3;
  f.height = 2;
  f.descriptor = 0x20;

  ModelCase indexed{"indexed", "colour-mapped", kIndexed, f, {}, {}};
  indexed.file.imageType = 1;
  indexed.file.pixelDepth = 8;
  indexed.file.colormapType = 1;
  indexed.file.colormapLength = 3;
  indexed.file.colormapEntrySize = 24;
  indexed.file.colormap = {1, 2, 3, 40, 50, 60, 200, 150, 100}; // BGR
  indexed.file.pixels = {0, 1, 2, 2, 1, 0};
  const Bytes palette = {3, 2, 1, 60, 50, 40, 100, 150, 200};
  for (std::uint8_t v : indexed.file.pixels)
    for (int k = 0; k < 3; ++k)
      indexed.rgb.push_back(palette[3 * std::size_t(v) + std::size_t(k)]);
  cases.push_back(indexed);

  ModelCase gray{"gray", "gray", kGray, f, {}, {}};
  gray.file.imageType = 3;
  gray.file.pixelDepth = 8;
  gray.file.pixels = {0, 7, 64, 128, 200, 255};
  gray.gray = gray.file.pixels;
  for (std::uint8_t v : gray.gray)
    gray.rgb.insert(gray.rgb.end(), {v, v, v});
  cases.push_back(gray);

  ModelCase rgb{"rgb", "RGB", kRgb, f, {}, {}};
  rgb.file.imageType = 2;
  rgb.file.pixelDepth = 24;
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t r = std::uint8_t(40 * i), g = std::uint8_t(255 - 30 * i),
                       b = std::uint8_t(7 * i + 3);
    rgb.file.pixels.insert(rgb.file.pixels.end(), {b, g, r});
    rgb.rgb.insert(rgb.rgb.end(), {r, g, b});
  }
  cases.push_back(rgb);
  return cases;
}

// What tgaread says of a picture a format does not take: "a .pgm file
// holds gray images only, and this one is RGB (write .png, .ppm or .pam
// instead)".
std::string refusal(const FormatCase &format, const ModelCase &m) {
  std::vector<std::string> held, others;
  for (const ModelCase &c : modelCases())
    if (format.models & c.model) held.push_back(c.word);
  for (const FormatCase &f : kFormats)
    if (f.models & m.model) others.push_back(f.extension);
  auto list = [](const std::vector<std::string> &items, const char *last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
      text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    return text;
  };
  return std::string("a ") + format.extension + " file holds " +
         list(held, " and ") + " images only, and this one is " + m.word +
         " (write " + list(others, " or ") + " instead)";
}

// Checks that the file at `path` shows the picture as `format` holds it.
void expectShows(const FormatCase &format, const ModelCase &m,
                 const std::string &path) {
  const Shown s = format.show(path);
  ASSERT_TRUE(s.ok) << path;
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.height, 2);
  const bool gray = m.model == kGray;
  ASSERT_EQ(s.channels, gray ? format.grayChannels : 3);
  EXPECT_TRUE(s.pixels == (s.channels == 1 ? m.gray : m.rgb));
}

class TgareadFormats : public Tgaread {};

// The formats tgaread offers (--format's list in convert's help) are those
// this test knows, in its order: a new one needs its row here too.
TEST_F(TgareadFormats, TheFormatsOfferedAreTheFormatsTested) {
  const Result help = run({"convert", "--help"});
  ASSERT_EQ(help.status, 0);
  std::string names;
  for (const FormatCase &f : kFormats)
    names += (names.empty() ? "" : "|") + std::string(f.name);
  EXPECT_NE(help.out.find("--format " + names + " "), std::string::npos)
      << help.out;
  for (const FormatCase &f : kFormats)
    EXPECT_NE(help.out.find(f.extension), std::string::npos) << f.extension;
}

// Every format writes a picture of each colour model it takes, as that
// picture shows, and refuses the others with one line naming the formats
// that take them, leaving no file.
TEST_F(TgareadFormats, EveryFormatHoldsWhatItTakesAndRefusesTheRest) {
  for (const ModelCase &m : modelCases()) {
    const std::string in =
        put(std::string(m.name) + ".tga", tgawriter::writeTga(m.file));
    for (const FormatCase &f : kFormats) {
      SCOPED_TRACE(std::string(m.name) + " as " + f.name);
      const std::string out = std::string("out") + f.extension;
      const Result r = run({"convert", in, out});
      if (f.models & m.model) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expectShows(f, m, path(out));
        fs::remove(path(out));
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tgaread: " + in + ": cannot write " + out + ": " +
                             refusal(f, m) + "\n");
        EXPECT_FALSE(fs::exists(path(out)));
      }
    }
  }
}

// Batch mode writes DIR/NAME.EXT in the format --format names (PNG
// without it), the same file as one conversion writes; a file the format
// does not take fails with the same sentence and the others go on.
TEST_F(TgareadFormats, BatchModeWritesTheFormatNamed) {
  std::vector<std::string> inputs;
  const std::vector<ModelCase> models = modelCases();
  for (const ModelCase &m : models)
    inputs.push_back(
        put(std::string(m.name) + ".tga", tgawriter::writeTga(m.file)));
  for (const FormatCase &f : kFormats) {
    for (const bool named : {true, false}) {
      if (!named && f.name != std::string("png")) continue;
      SCOPED_TRACE(std::string(f.name) + (named ? "" : " by default"));
      const std::string dir = std::string("to-") + f.name + (named ? "" : "-d");
      std::vector<std::string> args{"convert", "-o", dir, "-j", "2"};
      if (named) args.insert(args.end(), {"--format", f.name});
      args.insert(args.end(), inputs.begin(), inputs.end());
      const Result r = run(args);
      int refused = 0;
      for (std::size_t i = 0; i < models.size(); ++i) {
        const ModelCase &m = models[i];
        const std::string out = dir + "/" + m.name + f.extension;
        if (f.models & m.model) {
          expectShows(f, m, path(out));
          const std::string single = std::string("single") + f.extension;
          ASSERT_EQ(run({"convert", inputs[i], single}).status, 0);
          EXPECT_EQ(slurp(path(out)), slurp(path(single)));
        } else {
          ++refused;
          EXPECT_NE(r.err.find("tgaread: " + inputs[i] + ": cannot write " +
                               out + ": " + refusal(f, m) + "\n"),
                    std::string::npos)
              << r.err;
          EXPECT_FALSE(fs::exists(path(out)));
        }
      }
      EXPECT_EQ(r.status, refused ? 1 : 0) << r.err;
      EXPECT_NE(r.err.find(std::to_string(models.size() - refused) + " of " +
                           std::to_string(models.size()) + " files converted"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(listing(dir).size(), models.size() - refused);
    }
  }
}

// Usage errors: one line, exit 2, nothing written.
TEST_F(TgareadFormats, FormatAndLevelMistakesAreUsageErrors) {
  const std::string in =
      put("in.tga", tgawriter::writeTga(modelCases()[2].file));
  const struct {
    std::vector<std::string> args;
    std::vector<const char *> said; // each in the message
  } cases[] = {
      {{"convert", "-o", "d", "--format", "jpg", in},
       {"'jpg'", "png, ppm, pgm or pam"}},
      {{"convert", "--format", "ppm", in, "out.ppm"}, {"--format", "-o DIR"}},
      {{"convert", in, "out.jpg"}, {"out.jpg", ".png, .ppm, .pgm or .pam"}},
      // The libpng encoder is no longer a level.
      {{"convert", "--level", "libpng", in, "out.png"},
       {"'libpng'", "fast, default, best or a number from 0 to 12"}},
      {{"convert", "-o", "d", "--level", "libpng", in},
       {"'libpng'", "fast, default, best or a number from 0 to 12"}},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const std::string &a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tgaread: ", 0), 0u) << r.err;
    for (const char *s : c.said)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << " in " << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"in.tga"});
  }
}

#ifdef TGAREAD_MANPAGE
// The manual page names every format's extension.
TEST_F(TgareadFormats, TheManualPageNamesEveryFormat) {
  const std::string page = slurp(TGAREAD_MANPAGE);
  ASSERT_FALSE(page.empty());
  for (const FormatCase &f : kFormats)
    EXPECT_NE(page.find(std::string("\n.B ") + f.extension + "\n"),
              std::string::npos)
        << f.extension;
}
#endif

} // namespace
