// tgaread's command line: where options end, and what it says of an
// option it does not know.
#include "tgaread_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

class TgareadCli : public Tgaread {
protected:
  void SetUp() override {
    Tgaread::SetUp();
    tgawriter::TgaFile f;
    f.imageType = 3;
    f.pixelDepth = 8;
    f.width = 2;
    f.height = 2;
    f.pixels = {1, 2, 3, 4};
    tga_ = tgawriter::writeTga(f);
  }
  Bytes tga_;
};

// "--" ends the options wherever it stands: before the first file, after
// some, in batch mode; what follows it is a file even when it begins with
// '-' or is "--" itself, and options before it still count.
TEST_F(TgareadCli, DoubleDashEndsTheOptionsWhereverItStands) {
  for (const char *name : {"a.tga", "-b.tga", "--"})
    put(name, tga_);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> made; // besides the inputs
    const char *shown; // on standard output, beside the other file, or null
  } cases[] = {
      {{"info", "a.tga", "--", "-b.tga"}, {}, "\n-b.tga (22 bytes)"},
      {{"info", "--", "-b.tga", "a.tga"}, {}, "-b.tga (22 bytes)"},
      {{"info", "a.tga", "--", "--"}, {}, "\n-- (22 bytes)"},
      {{"info", "--json", "a.tga", "--", "-b.tga"}, {}, "\"file\":\"-b.tga\""},
      {{"convert", "--", "-b.tga", "-c.ppm"}, {"-c.ppm"}, nullptr},
      {{"convert", "a.tga", "--", "-c.ppm"}, {"-c.ppm"}, nullptr},
      {{"convert", "-j", "2", "a.tga", "--", "-c.png"}, {"-c.png"}, nullptr},
      {{"convert", "-o", "pngs", "a.tga", "--", "-b.tga", "--"},
       {"pngs"},
       nullptr},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.shown) {
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
      EXPECT_EQ(countOf(r.out, "(22 bytes)") + countOf(r.out, "\"file\":"), 2)
          << r.out;
    }
    std::vector<std::string> expected{"--", "-b.tga", "a.tga"};
    expected.insert(expected.end(), c.made.begin(), c.made.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
    for (const std::string &m : c.made)
      fs::remove_all(path(m));
  }
}

// An option tgaread does not know, long or short, before the command or
// after it, is named in tgaread's own words: one line, exit 2, nothing
// done. So is one that ends the line without its value.
TEST_F(TgareadCli, AnUnknownOptionIsNamedInOneLine) {
  put("a.tga", tga_);
  const struct {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"-x"}, "unknown option '-x' (see 'tgaread --help')"},
      {{"--bogus", "info", "a.tga"},
       "unknown option '--bogus' (see 'tgaread --help')"},
      {{"info", "-x", "a.tga"},
       "unknown option '-x' (see 'tgaread info --help')"},
      {{"info", "a.tga", "--bogus"},
       "unknown option '--bogus' (see 'tgaread info --help')"},
      {{"info", "--strict", "a.tga"},
       "unknown option '--strict' (see 'tgaread info --help')"},
      {{"convert", "-Zq", "a.tga", "o.png"},
       "unknown option '-Zq' (see 'tgaread convert --help')"},
      {{"convert", "a.tga", "o.png", "--frob=3"},
       "unknown option '--frob' (see 'tgaread convert --help')"},
      {{"convert", "--json", "a.tga", "o.png"},
       "unknown option '--json' (see 'tgaread convert --help')"},
      {{"convert", "a.tga", "o.png", "-j"},
       "option -j needs a value (see 'tgaread convert --help')"},
      {{"info", "a.tga", "--plugin"},
       "option --plugin needs a value (see 'tgaread info --help')"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("tgaread: ") + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"a.tga"});
  // Options that take their value attached, or after '=', are known.
  const Result attached =
      run({"convert", "-j2", "--level=fast", "a.tga", "o.png"});
  EXPECT_EQ(attached.status, 0) << attached.err;
}

} // namespace
