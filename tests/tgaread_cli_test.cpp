// tgaread's command line: where options end, what it says of an option
// it does not know and of every other usage error, --help and --version,
// and --plugin.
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

// ---------------------------------------------------------------- usage

std::string abiName() {
  return sizeof(void *) == 8 ? "x86_64" : "i386";
}

// A usage error is exit 2 and one line that begins "tgaread: " and names
// the help to read; where tgaread words the message itself, its words.
struct Usage {
  std::vector<std::string> args;
  const char *message; // tgaread's own words, or null for the parser's
};

TEST_F(TgareadCli, UsageErrorsExitTwo) {
  const std::string in = put("in.tga", make(kKinds[0]).bytes);
  put("-dash.tga", make(kKinds[0]).bytes);
  const Usage cases[] = {
      {{}, "a command is required: info, convert, check or thumbnail"},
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
  EXPECT_EQ(listing(), (std::vector<std::string>{"-dash.tga", "in.tga"}));
  // After --, a name that begins with '-' is a file.
  const Result dash = run({"info", "--", "-dash.tga"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out.find("-dash.tga ("), 0u);
}

TEST_F(TgareadCli, HelpOnEveryCommandAndVersion) {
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

TEST_F(TgareadCli, PluginOption) {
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

} // namespace
