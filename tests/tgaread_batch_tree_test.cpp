// tgaread convert -o DIR given folders: the tree of .tga files below each
// mirrored in DIR, mixed with plain files and standard input; inputs that
// would share an output; links that lead back up the tree; a folder that
// cannot be read.
#include "tgaread_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tgareadtest;
namespace fs = std::filesystem;

namespace {

class TgareadBatchTree : public Tgaread {
protected:
  // A 3 x 1 gray picture whose pixels start at `first`, so that each
  // output can be traced to its input.
  static Bytes gray(std::uint8_t first) {
    tgawriter::TgaFile f;
    f.imageType = 3;
    f.pixelDepth = 8;
    f.width = 3;
    f.height = 1;
    f.pixels = {first, static_cast<std::uint8_t>(first + 1),
                static_cast<std::uint8_t>(first + 2)};
    return tgawriter::writeTga(f);
  }
  // Writes `name` (below the test's folder, folders made) as gray(first).
  void putGray(const std::string &name, std::uint8_t first) const {
    fs::create_directories(fs::path(path(name)).parent_path());
    put(name, gray(first));
  }
  // The first pixel of a PNG tgaread wrote, or -1 when it is not a 3 x 1
  // gray PNG.
  int firstPixel(const std::string &name) const {
    const Png p = readPng(path(name));
    if (!p.ok || p.width != 3 || p.height != 1 ||
        p.colorType != PNG_COLOR_TYPE_GRAY)
      return -1;
    return p.pixels.at(0);
  }
  // Every path below `sub`, relative to it, folders marked with a
  // trailing '/', hidden names too; links are not followed.
  std::vector<std::string> tree(const std::string &sub) const {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(path(sub));
         it != fs::recursive_directory_iterator(); ++it)
      names.push_back(fs::relative(it->path(), path(sub)).string() +
                      (it->is_directory() && !it->is_symlink() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string lastLine(const std::string &text) {
  const auto all = lines(text);
  return all.empty() ? std::string() : all.back();
}

// Nested folders and every case of the extension come out as the same
// tree below DIR, with the format's extension; hidden names, other files
// and empty folders do not; a link to a file is converted under its own
// name. The count and the progress bar's total are the files found.
TEST_F(TgareadBatchTree, MirrorsTheTreeBelowAFolder) {
  putGray("in/top.tga", 10);
  putGray("in/Upper.TGA", 20);
  putGray("in/a/mixed.Tga", 30);
  putGray("in/a/b/c/deep.tGA", 40);
  putGray("in/a/b/c/dotted.name.tga", 50);
  putGray("in/.hidden.tga", 60);
  putGray("in/.cache/x.tga", 70);
  putGray("in/a/notes.txt", 80);
  putGray("in/a/tga", 90);
  putGray("in/a/.tga", 100);
  fs::create_directories(path("in/empty"));
  fs::create_symlink("../top.tga", path("in/a/linked.tga"));
  const std::map<std::string, int> want{{"top", 10},
                                        {"Upper", 20},
                                        {"a/mixed", 30},
                                        {"a/b/c/deep", 40},
                                        {"a/b/c/dotted.name", 50},
                                        {"a/linked", 10}};
  for (const char *format : {"png", "pam"}) {
    SCOPED_TRACE(format);
    const std::string ext = std::string(".") + format;
    const Result r = run({"convert", "-o", "out", "--format", format, "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(lastLine(r.err).find("tgaread: 6 of 6 files converted to out "),
              0u)
        << r.err;
    std::vector<std::string> expected{"a/", "a/b/", "a/b/c/"};
    for (const auto &[name, first] : want)
      expected.push_back(name + ext);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree("out"), expected);
    if (ext == ".png") {
      for (const auto &[name, first] : want)
        EXPECT_EQ(firstPixel("out/" + name + ".png"), first) << name;
    }
    fs::remove_all(path("out"));
  }

  // On a terminal the bar counts the files found below the folder.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  RunOptions tty;
  tty.stderrFd = slave;
  const Result r = run({"convert", "-o", "out", "-j", "1", "in"}, tty);
  ::close(slave);
  std::string screen;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    screen.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(screen.find(" 0/6 done, 0 failed"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" 6/6 done, 0 failed"), std::string::npos) << screen;
}

// Standard input and plain files keep DIR/NAME.EXT beside a folder's
// tree; a folder named through ".." still writes only below DIR.
TEST_F(TgareadBatchTree, MixesFilesAndStandardInputWithFolders) {
  putGray("in/a.tga", 10);
  putGray("in/sub/b.tga", 20);
  putGray("elsewhere/c.tga", 30);
  putGray("piped.tga", 40);
  fs::create_directories(path("work"));
  RunOptions piped;
  piped.script = "cd work && exec \"$T\" \"$@\" < ../piped.tga";
  const Result r = run({"tgaread", "convert", "-o", "out", "-",
                        "../elsewhere/c.tga", "../work/../in/", "-j", "2"},
                       piped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastLine(r.err).find("tgaread: 4 of 4 files converted to out "), 0u)
      << r.err;
  EXPECT_EQ(tree("work/out"),
            (std::vector<std::string>{"a.png", "c.png", "stdin.png", "sub/",
                                      "sub/b.png"}));
  EXPECT_EQ(firstPixel("work/out/stdin.png"), 40);
  EXPECT_EQ(firstPixel("work/out/c.png"), 30);
  EXPECT_EQ(firstPixel("work/out/a.png"), 10);
  EXPECT_EQ(firstPixel("work/out/sub/b.png"), 20);
  EXPECT_EQ(tree("."),
            (std::vector<std::string>{
                "elsewhere/", "elsewhere/c.tga", "in/", "in/a.tga", "in/sub/",
                "in/sub/b.tga", "piped.tga", "work/", "work/out/",
                "work/out/a.png", "work/out/c.png", "work/out/stdin.png",
                "work/out/sub/", "work/out/sub/b.png"}));
}

// Two inputs with one output: the first in order (the arguments in turn,
// a folder's names in byte order) is written, each later one refused,
// naming it; the others go on and the exit status tells of the refusals.
TEST_F(TgareadBatchTree, AnInputWhoseOutputIsTakenIsRefused) {
  putGray("in/x.TGA", 10);
  putGray("in/x.tga", 20);
  putGray("in/sub/y.tga", 30);
  putGray("y.tga", 40);
  putGray("sub/y.tga", 50);
  const Result r =
      run({"convert", "-o", "out", "-j", "3", "in", "y.tga", "sub/y.tga"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.err, "tgaread: in/x.tga: not converted: out/x.png is "
                           "already the output of in/x.TGA\n"),
            1)
      << r.err;
  EXPECT_EQ(countOf(r.err, "tgaread: sub/y.tga: not converted: out/y.png is "
                           "already the output of y.tga\n"),
            1)
      << r.err;
  EXPECT_EQ(lastLine(r.err).find("tgaread: 3 of 5 files converted to out "), 0u)
      << r.err;
  EXPECT_NE(lastLine(r.err).find(", 2 failed ("), std::string::npos) << r.err;
  EXPECT_EQ(tree("out"),
            (std::vector<std::string>{"sub/", "sub/y.png", "x.png", "y.png"}));
  EXPECT_EQ(firstPixel("out/x.png"), 10);
  EXPECT_EQ(firstPixel("out/y.png"), 40);
  EXPECT_EQ(firstPixel("out/sub/y.png"), 30);
}

// Links to folders, up the tree, to themselves or out of it, are not
// walked (one note each, not a failure); a link named on the command line
// is, as the user asked for it.
TEST_F(TgareadBatchTree, LinksToFoldersAreNotWalked) {
  putGray("in/a.tga", 10);
  putGray("in/sub/b.tga", 20);
  putGray("outside/c.tga", 30);
  fs::create_directory_symlink("..", path("in/sub/up"));
  fs::create_directory_symlink(".", path("in/sub/self"));
  fs::create_directory_symlink("../outside", path("in/away.tga"));
  fs::create_directory_symlink("in", path("named"));
  const Result r = run({"convert", "-o", "out", "named"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char *link : {"named/sub/up", "named/sub/self", "named/away.tga"})
    EXPECT_EQ(countOf(r.err, std::string("tgaread: ") + link +
                                 ": not followed: a link to a folder\n"),
              1)
        << r.err;
  EXPECT_EQ(lastLine(r.err).find("tgaread: 2 of 2 files converted to out "), 0u)
      << r.err;
  EXPECT_EQ(tree("out"),
            (std::vector<std::string>{"a.png", "sub/", "sub/b.png"}));
}

// A folder that cannot be listed is reported, counted in the summary and
// makes the exit status 1; the files beside it are still converted.
// Permission bits do not stop root, so as root the program runs as
// nobody (setpriv).
TEST_F(TgareadBatchTree, AnUnreadableFolderIsReportedAndTheRestGoesOn) {
  putGray("in/a.tga", 10);
  putGray("in/locked/b.tga", 20);
  putGray("in/z/c.tga", 30);
  RunOptions options;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "run as root and there is no setpriv to drop to nobody: "
                      "permission bits would not stop the read";
    options.script = "exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                     "--clear-groups \"$T\" \"$@\"";
    // nobody makes the outputs and reads the inputs.
    fs::permissions(dir_, fs::perms::all);
    const Result probe = run({"tgaread", "--version"}, options);
    if (probe.status != 0)
      GTEST_SKIP() << "tgaread does not run as nobody here: " << probe.err;
  }
  fs::permissions(path("in/locked"), fs::perms::none);
  std::vector<std::string> args{"convert", "-o", "out", "in"};
  if (options.script) args.insert(args.begin(), "tgaread");
  const Result r = run(args, options);
  fs::permissions(path("in/locked"), fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.err, "tgaread: in/locked: cannot read the folder: "), 1)
      << r.err;
  EXPECT_EQ(lastLine(r.err).find("tgaread: 2 of 2 files converted to out "), 0u)
      << r.err;
  EXPECT_NE(lastLine(r.err).find(", 1 folder not read ("), std::string::npos)
      << r.err;
  EXPECT_EQ(tree("out"), (std::vector<std::string>{"a.png", "z/", "z/c.png"}));
}

} // namespace
