// The example host, examples/tga2ppm.c, built against this source tree:
// on a pipe it decodes what the model decodes (a pipe cannot seek, and the
// plug-in's start seeks), explains a refusal from the bytes it was given,
// and reads an endless pipe no further than its picture can use.
#include "harness.h"
#include "process.h"
#include "tga_explain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tgarig;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1; // exit status; 128 + signal when killed
  std::string err;
  std::size_t written = 0; // bytes the pipe took before tga2ppm was done
};

// A folder of its own for each test, removed afterwards.
class Tga2ppm : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tga2ppm_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A write to a pipe tga2ppm has closed fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Runs `tga2ppm IN out.ppm PLUGIN`, writing `input` and then up to
  // `zeros` zero bytes to its standard input, a pipe.
  Outcome run(const std::string &in, const Bytes &input,
              std::size_t zeros = 0) const {
    Outcome r;
    tgaproc::Command command;
    command.argv = {TGA2PPM_PATH, in, path("out.ppm"), TGASRC_PLUGIN_PATH};
    command.in = tgaproc::Stream::pipe();
    command.out = tgaproc::Stream::inherit();
    tgaproc::Child child(command);
    if (!child.started()) {
      r.err = child.wait().error;
      return r;
    }
    const Bytes block(std::size_t(1) << 16, 0);
    auto put = [&](const std::uint8_t *p, std::size_t n) {
      while (n > 0) {
        const ssize_t k = ::write(child.input(), p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false; // EPIPE: tga2ppm closed its input
        r.written += static_cast<std::size_t>(k);
        p += k, n -= static_cast<std::size_t>(k);
      }
      return true;
    };
    bool open = put(input.data(), input.size());
    for (std::size_t left = zeros; open && left > 0;) {
      const std::size_t n = std::min(left, block.size());
      open = put(block.data(), n);
      left -= n;
    }
    const tgaproc::Result done = child.wait();
    r.status = done.status;
    r.err = done.error.empty() ? done.err : done.error;
    return r;
  }

  // The PPM that tga2ppm wrote, or "" when there is none.
  std::string ppm() const {
    return fs::exists(path("out.ppm")) ? slurp(path("out.ppm")) : "";
  }

  std::string dir_;
};

// The PPM of the picture the model reads from `file`, palette applied (an
// index beyond the palette black).
std::string expectedPpm(const Bytes &file) {
  const ModelImage m = modelDecode(file);
  std::string s = "P6\n" + std::to_string(m.width) + " " +
                  std::to_string(m.height) + "\n255\n";
  const std::size_t pixels = std::size_t(m.width) * std::size_t(m.height);
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      std::uint8_t v = 0;
      if (m.bitsPerPixel == 24)
        v = m.pixels[3 * i + static_cast<std::size_t>(c)];
      else if (3u * m.pixels[i] < m.imagePalette.size())
        v = m.imagePalette[3u * m.pixels[i] + static_cast<std::size_t>(c)];
      s += static_cast<char>(v);
    }
  return s;
}

// What tga2ppm says of a refused file, from the explainer's reason.
std::string refusal(const std::string &in, const Bytes &file) {
  char reason[256];
  tgaExplain(file.data(), static_cast<long long>(file.size()), reason,
             sizeof reason);
  return "tga2ppm: " + in + ": refused: " + reason + "\n";
}

Bytes withId(Generated g, int idLength) {
  g.file.id.assign(static_cast<std::size_t>(idLength), 0x49);
  return writeTga(g.file);
}

} // namespace

TEST_F(Tga2ppm, DecodesFromAPipe) {
  // An ID field to seek past and a colormap, raw and run-length; gray.
  const Bytes files[] = {
      withId(generate(Picture{1, 8, 23, 7, 40}), 9),
      withId(generate(Picture{10, 24, 40, 9}), 30),
      withId(generate(Picture{11, 8, 17, 5}), 0),
  };
  for (const Bytes &file : files) {
    SCOPED_TRACE(modelDecode(file).dataOffset);
    const Outcome r = run("-", file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ppm() == expectedPpm(file));
  }
}

TEST_F(Tga2ppm, ExplainsARefusalFromTheBytesItRead) {
  // Read from the pipe once, judged with their size: a rule of the header,
  // or the end of the file inside the ID field or colormap.
  const Bytes whole = mappedWithIdAndColormap();
  Bytes entrySize = whole;
  entrySize[7] = 16;
  const Bytes cases[] = {
      entrySize,
      Bytes(whole.begin(), whole.begin() + 20), // in the ID field
      Bytes(whole.begin(), whole.begin() + 70), // in the colormap
      Bytes(whole.begin(), whole.begin() + 10), // in the header
      Bytes(),
  };
  for (const Bytes &file : cases) {
    SCOPED_TRACE(file.size());
    const Outcome r = run("-", file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("-", file));
    EXPECT_EQ(ppm(), "");
  }
  // A file, where a seek could pass the end: the ID field still must fit.
  TgaFile noMap = header(2, 24, 3, 2);
  noMap.id.assign(100, 0x49);
  Bytes cut = writeTga(noMap);
  cut.resize(60);
  const std::string in = path("cut.tga");
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char *>(cut.data()),
             static_cast<std::streamsize>(cut.size()));
  const Outcome r = run(in, Bytes());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal(in, cut));
}

TEST_F(Tga2ppm, ReadsAnEndlessPipeNoFurtherThanItsPictureCanUse) {
  // 40 x 9 pixels of 3 bytes, then zeros without end (16 MiB here): the
  // picture is whole, and the pipe was left long before its end.
  const Bytes file = generate(Picture{2, 24, 40, 9}).bytes;
  const std::size_t zeros = std::size_t(16) << 20;
  const Outcome r = run("-", file, zeros);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ppm() == expectedPpm(file));
  EXPECT_LT(r.written, file.size() + (std::size_t(1) << 20));
}
