// The shared corpus's true-colour files that store alpha (15, 16 and 32
// bits), decoded with the SDK's alpha tap and its mirroring of
// right-to-left rows: the alpha against the tests' model of the file, and
// the picture against Pillow (python3-pil), a peer that keeps alpha and
// honours the right-to-left bit: red, green, blue and alpha byte for byte
// where Pillow reads alpha (32-bit files; the 16-bit ones it reads as RGB,
// whose widening of 5-bit fields differs from the plug-in's, so they are
// left to the model). Skipped, saying why, without the corpus or Pillow.
#include "alpha_rows.h"

#include "corpus.h"
#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tgarig;

namespace {

// The shared corpus folder, found when the test runs; empty when there is
// none beside the tree (the tests that need it skip).
std::string corpusDir() {
  const tgarig::CorpusPlace place = tgarig::findCorpus();
  EXPECT_TRUE(place.error.empty()) << place.error;
  return place.dir;
}

struct CorpusFile {
  std::string name; // below the corpus folder
  Bytes bytes;
};

// The accepted files of the manifest whose pixels store alpha; false
// when there is no manifest.
bool alphaFiles(const std::string &dir, std::vector<CorpusFile> *files) {
  const std::vector<tgarig::CorpusListing> listing = tgarig::corpusListing(dir);
  if (listing.empty()) return false;
  for (const tgarig::CorpusListing &l : listing) {
    if (!l.accepted()) continue;
    const std::string &name = l.file;
    CorpusFile f;
    f.name = name;
    std::string error;
    if (!tgahost::readFile(dir + "/" + name, &f.bytes, &error)) {
      ADD_FAILURE() << name << ": " << error;
      continue;
    }
    if (f.bytes.size() >= std::size_t(tgahost::kHeaderBytes) &&
        tgahost::storesAlpha(tgahost::parseHeader(f.bytes.data())))
      files->push_back(std::move(f));
  }
  return true;
}

// Runs `args` and takes its standard output; false when it could not run
// or did not exit 0.
bool runCapturing(const std::vector<std::string> &args, std::string *out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // An interpreter without Pillow says so on its standard error; the
    // script itself reports a file Pillow cannot read in its output.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out->append(buffer, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// For each file: "MODE WIDTH HEIGHT BYTES\n" and Pillow's pixels, top row
// first, as Pillow shows them ("ERROR 0 0 0" where it cannot read one).
const char *const kPillowScript =
    "import sys\n"
    "from PIL import Image\n"
    "out = sys.stdout.buffer\n"
    "for path in sys.argv[1:]:\n"
    "    try:\n"
    "        im = Image.open(path)\n"
    "        im.load()\n"
    "        data = im.tobytes()\n"
    "    except Exception:\n"
    "        out.write(b'ERROR 0 0 0\\n')\n"
    "        continue\n"
    "    out.write(b'%s %d %d %d\\n' % (im.mode.encode(), im.width,\n"
    "              im.height, len(data)))\n"
    "    out.write(data)\n";

struct PillowImage {
  std::string mode;
  int width = 0, height = 0;
  Bytes pixels;
};

// Pillow's reading of every file, from the first interpreter on the path
// or Debian's that has it; false when none has.
bool pillowRead(const std::string &dir, const std::vector<CorpusFile> &files,
                std::vector<PillowImage> *images) {
  for (const char *python : {"python3", "/usr/bin/python3"}) {
    std::vector<std::string> args = {python, "-c", kPillowScript};
    for (const CorpusFile &f : files)
      args.push_back(dir + "/" + f.name);
    std::string out;
    if (!runCapturing(args, &out)) continue;
    std::istringstream in(out);
    for (std::size_t i = 0; i < files.size(); ++i) {
      PillowImage im;
      std::size_t bytes = 0;
      in >> im.mode >> im.width >> im.height >> bytes;
      in.get(); // the line's end
      im.pixels.resize(bytes);
      in.read(reinterpret_cast<char *>(im.pixels.data()), long(bytes));
      if (!in) return false;
      images->push_back(std::move(im));
    }
    return true;
  }
  return false;
}

// The model's alpha, mirrored as the rows are for a right-to-left file.
Bytes shownModelAlpha(const Bytes &file) {
  const tgahost::TgaHeader h = tgahost::parseHeader(file.data());
  Bytes alpha = modelAlpha(file);
  if (h.rightToLeft())
    for (int y = 0; y < h.height; ++y)
      tgahost::mirrorRow(alpha.data() + std::size_t(y) * h.width,
                         std::size_t(h.width), 1);
  return alpha;
}

TEST(RgbaCorpus, AlphaMatchesTheModel) {
  const std::string dir = corpusDir();
  std::vector<CorpusFile> files;
  if (!alphaFiles(dir, &files))
    GTEST_SKIP() << "no corpus at " << dir << " (TGA_CORPUS_DIR names it)";
  ASSERT_FALSE(files.empty()) << "the corpus has no file that stores alpha";
  for (const CorpusFile &f : files) {
    SCOPED_TRACE(f.name);
    const AlphaDecode d = decodeAlpha(f.bytes, true);
    ASSERT_TRUE(d.result.ok()) << d.result.error;
    EXPECT_TRUE(d.alpha == shownModelAlpha(f.bytes));
  }
}

TEST(RgbaCorpus, RgbaMatchesPillow) {
  const std::string dir = corpusDir();
  std::vector<CorpusFile> files;
  if (!alphaFiles(dir, &files))
    GTEST_SKIP() << "no corpus at " << dir << " (TGA_CORPUS_DIR names it)";
  std::vector<PillowImage> pillow;
  if (!pillowRead(dir, files, &pillow))
    GTEST_SKIP() << "no python3 with Pillow (Debian's python3-pil)";
  int compared = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name + ", Pillow's mode " + pillow[i].mode);
    if (pillow[i].mode != "RGBA") { // no alpha to compare
      std::printf("%s: not compared: %s\n", files[i].name.c_str(),
                  pillow[i].mode == "ERROR"
                      ? "Pillow cannot read it"
                      : ("Pillow reads it as " + pillow[i].mode).c_str());
      continue;
    }
    const AlphaDecode d = decodeAlpha(files[i].bytes, true);
    ASSERT_TRUE(d.result.ok()) << d.result.error;
    EXPECT_EQ(pillow[i].width, d.result.image.width);
    EXPECT_EQ(pillow[i].height, d.result.image.height);
    const Bytes rgba = rgbaOf(d);
    if (tgahost::parseHeader(files[i].bytes.data()).pixelDepth == 32) {
      EXPECT_TRUE(rgba == pillow[i].pixels);
    } else { // 5-bit colour fields widened another way: alpha only
      ASSERT_EQ(rgba.size(), pillow[i].pixels.size());
      for (std::size_t p = 3; p < rgba.size(); p += 4)
        ASSERT_EQ(rgba[p], pillow[i].pixels[p]) << "pixel " << p / 4;
    }
    ++compared;
  }
  EXPECT_GT(compared, 0) << "Pillow read no file of the corpus with alpha";
}

} // namespace
