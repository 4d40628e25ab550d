// tgaread convert as a stream: the rows go to the output as the plug-in
// delivers them, in a second pass over the file after a first that learns
// what writing them needs. What it writes is the same wherever it goes (a
// file, whose rows a bottom-up picture places at their offsets; a pipe,
// for which it holds them) and for any -j; a file that fails in the second
// pass leaves nothing, and standard output gets nothing from a file that
// fails.
#include "tgaread_harness.h"

#include "png_writer.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tgareadtest;

namespace {

class TgareadStream : public Tgaread {
protected:
  // tgaread with `args`, its standard output a pipe (that the shell's cat
  // reads), as `| viewer` gives it; the status is tgaread's.
  Result piped(const std::vector<std::string> &args) const {
    RunOptions options;
    options.script = "set -o pipefail; \"$T\" \"$@\" | cat";
    std::vector<std::string> all{"tgaread"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, options);
  }

  // The environment that makes reads of `file` go wrong (read_faults.c).
  std::vector<std::string> faults(const std::string &file,
                                  const std::string &fault) const {
    const char *asan = std::getenv("ASAN_OPTIONS");
    // An instrumented tgaread wants its sanitizer's runtime loaded first.
    return {std::string("LD_PRELOAD=") + READ_FAULTS_PATH,
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                ":verify_asan_link_order=0",
            "TGA_FAULT_FILE=" + path(file), fault};
  }
};

// `rgb` (width x height pixels of `channels` bytes) with every row
// reversed.
Bytes mirrored(const Bytes &rgb, int width, int channels) {
  Bytes out = rgb;
  const std::size_t row = std::size_t(width) * std::size_t(channels);
  for (std::size_t y = 0; y * row < out.size(); ++y)
    for (int x = 0; x < width; ++x)
      std::copy_n(rgb.begin() + long(y * row) +
                      long(std::size_t(width - 1 - x) * std::size_t(channels)),
                  channels,
                  out.begin() + long(y * row) +
                      long(std::size_t(x) * std::size_t(channels)));
  return out;
}

// PAM's pixels after its header.
Bytes pamPixels(const std::string &pam) {
  const std::size_t end = pam.find("ENDHDR\n");
  if (end == std::string::npos) return {};
  return Bytes(pam.begin() + long(end + 7), pam.end());
}

// The red, green, blue of RGBA pixels.
Bytes rgbOf(const Bytes &rgba) {
  Bytes rgb;
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4)
    rgb.insert(rgb.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
  return rgb;
}

// A 24-bit run-length picture whose first pass stops after its first rows
// (its colours have nothing more to tell): what goes wrong past its first
// read goes wrong in the second pass.
Generated longPhoto() {
  Picture p{10, 24, 300, 400};
  p.content = Content::Noise;
  return generate(p);
}

// What a PNG shows, as red, green, blue, alpha (libpng's own transforms);
// empty when it cannot be read.
Bytes pngRgba(const std::string &file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  Bytes rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return rgba;
}

// The PNG of a whole decoded picture, as the encoder writes one held in
// memory: the picture the model decodes, mirrored when `rightToLeft`.
std::string heldPng(const Bytes &file, bool rightToLeft, int threads) {
  const ModelImage m = modelDecode(file);
  tgahost::Image image;
  image.width = m.width;
  image.height = m.height;
  image.colorModel = m.colorModel;
  image.bitsPerPixel = m.bitsPerPixel;
  image.bytesPerRow = m.bytesPerRow;
  image.topDown = m.topDown;
  image.palette = m.imagePalette;
  image.pixels =
      rightToLeft ? mirrored(m.pixels, m.width, m.bitsPerPixel / 8) : m.pixels;
  tgaread::PngSettings settings;
  settings.threads = threads;
  char *data = nullptr;
  std::size_t size = 0;
  std::FILE *out = ::open_memstream(&data, &size);
  std::string error;
  const bool ok = tgaread::writePng(image, nullptr, settings, out, &error);
  std::fclose(out);
  std::string png(data, size);
  std::free(data);
  EXPECT_TRUE(ok) << error;
  return png;
}

// A raw 24-bit bottom-up file of width x height pixels, each the red,
// green, blue that `colour` gives for its place.
Bytes rgbTga(
    int width, int height,
    const std::function<std::array<std::uint8_t, 3>(int, int)> &colour) {
  TgaFile f;
  f.imageType = 2;
  f.pixelDepth = 24;
  f.width = width;
  f.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 3> c = colour(x, y);
      f.pixels.insert(f.pixels.end(), {c[2], c[1], c[0]}); // b, g, r
    }
  return writeTga(f);
}

} // namespace

// With --no-reduce, a PNG streamed from the rows as they come is byte for
// byte the PNG of the whole picture held in memory, for every kind of file
// (the alpha dropped) from every corner, on 1 and 4 threads, and for
// pictures of several slices; the default PNG, reduced, shows the same
// pixels, alpha and all, as the --no-reduce one.
TEST_F(TgareadStream, NoReduceIsTheHeldPictureAndReducingKeepsThePixels) {
  struct Case {
    Kind kind;
    int width, height;
  };
  std::vector<Case> cases;
  for (const Kind &k : kKinds)
    cases.push_back({k, 19, 7});
  // 1024 x 1500 RGB: 3073 filtered bytes a row, two slices.
  cases.push_back({kKinds[8], 1024, 1500});
  cases.push_back({kKinds[1], 1024, 1500});
  for (const Case &c : cases)
    for (bool topDown : {false, true})
      for (bool rightToLeft : {false, true}) {
        SCOPED_TRACE(std::string(c.kind.name) + " " + std::to_string(c.height) +
                     (topDown ? " top" : " bottom") +
                     (rightToLeft ? " right" : " left"));
        Kind kind = c.kind;
        kind.topDown = topDown;
        Generated g = make(kind, c.width, c.height);
        if (rightToLeft) g.file.descriptor |= 0x10;
        const Bytes file = writeTga(g.file);
        const std::string in = put("in.tga", file);
        for (const char *jobs : {"1", "4"}) {
          const Result r = run({"convert", "--no-reduce", "--alpha", "drop",
                                "-j", jobs, in, "kept.png"});
          ASSERT_EQ(r.status, 0) << r.err;
          EXPECT_TRUE(slurp(path("kept.png")) ==
                      heldPng(file, rightToLeft, std::atoi(jobs)))
              << "-j " << jobs;
        }
        const Result kept = run({"convert", "--no-reduce", in, "kept.png"});
        ASSERT_EQ(kept.status, 0) << kept.err;
        const Result reduced = run({"convert", in, "reduced.png"});
        ASSERT_EQ(reduced.status, 0) << reduced.err;
        const Bytes want = pngRgba(path("kept.png"));
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(pngRgba(path("reduced.png")) == want);
      }
}

// Pictures that reduce: the default PNG takes a smaller colour type, and
// shows exactly the pixels the --no-reduce one shows.
TEST_F(TgareadStream, APictureOfFewColoursOrGrayValuesIsReduced) {

  const struct {
    const char *name;
    Bytes file;
    int colorType;
  } cases[] = {
      {"gray-valued RGB",
       rgbTga(40, 30,
              [](int x, int y) {
                const auto v = static_cast<std::uint8_t>(x * 6 + y);
                return std::array<std::uint8_t, 3>{v, v, v};
              }),
       PNG_COLOR_TYPE_GRAY},
      {"RGB of 4 colours",
       rgbTga(40, 30,
              [](int x, int y) {
                const auto v =
                    static_cast<std::uint8_t>(((x / 10 + y) % 4) * 60);
                return std::array<std::uint8_t, 3>{v, 255, 0};
              }),
       PNG_COLOR_TYPE_PALETTE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = put("in.tga", c.file);
    ASSERT_EQ(run({"convert", "--no-reduce", in, "kept.png"}).status, 0);
    ASSERT_EQ(run({"convert", in, "reduced.png"}).status, 0);
    EXPECT_EQ(readPng(path("kept.png")).colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(readPng(path("reduced.png")).colorType, c.colorType);
    const Bytes want = pngRgba(path("kept.png"));
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(pngRgba(path("reduced.png")) == want);
  }
}

// A batch worker keeps one encoder for all its files: on one thread, files
// of every kind and size, one after another, give the PNGs each gives
// alone.
TEST_F(TgareadStream, ABatchWorkerGivesEachFileThePngItGivesAlone) {
  std::vector<std::string> args{"convert", "-o", "pngs", "-j", "1"};
  std::vector<std::string> names;
  int i = 0;
  for (const Kind &k : kKinds) {
    const int width = i % 2 ? 700 : 13, height = i % 3 ? 9 : 2100;
    const std::string name = "f" + std::to_string(i++);
    args.push_back(put(name + ".tga", make(k, width, height).bytes));
    names.push_back(name);
  }
  const Result batch = run(args);
  ASSERT_EQ(batch.status, 0) << batch.err;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const Result one =
        run({"convert", "-j", "1", path(name + ".tga"), "one.png"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(slurp(path("pngs/" + name + ".png")) == slurp(path("one.png")));
  }
}

// Every kind of file from every corner: PPM and PAM are the same written
// to a file (a bottom-up picture's rows placed at their offsets) and to a
// pipe (its rows held), the
// PPM the picture the model decodes, mirrored for a right-to-left file,
// and the PNG the same pixels as the PAM (with the alpha kept).
TEST_F(TgareadStream, EveryKindFromEveryCornerIsTheSameInAFileAndAPipe) {
  fs::create_symlink("/dev/stdout", path("pipe.pam"));
  for (const Kind &k : kKinds)
    for (bool topDown : {false, true})
      for (bool rightToLeft : {false, true}) {
        SCOPED_TRACE(std::string(k.name) + (topDown ? " top" : " bottom") +
                     (rightToLeft ? " right" : " left"));
        Kind kind = k;
        kind.topDown = topDown;
        Generated g = make(kind, 19, 7);
        if (rightToLeft) g.file.descriptor |= 0x10;
        const Bytes file = writeTga(g.file);
        const std::string in = put("in.tga", file);
        const Bytes rgb =
            rightToLeft ? mirrored(modelRgb(file), 19, 3) : modelRgb(file);

        const Result ppm = run({"convert", in, "out.ppm"});
        ASSERT_EQ(ppm.status, 0) << ppm.err;
        const Result pipe = piped({"convert", in, "-"});
        ASSERT_EQ(pipe.status, 0) << pipe.err;
        EXPECT_TRUE(slurp(path("out.ppm")) == pipe.out);
        EXPECT_TRUE(parseNetpbm(pipe.out).pixels == rgb);

        const Result pam = run({"convert", in, "out.pam"});
        ASSERT_EQ(pam.status, 0) << pam.err;
        const Result pamPipe = piped({"convert", in, "pipe.pam"});
        ASSERT_EQ(pamPipe.status, 0) << pamPipe.err;
        const std::string pamFile = slurp(path("out.pam"));
        EXPECT_TRUE(pamFile == pamPipe.out);

        const Result png = run({"convert", in, "out.png"});
        ASSERT_EQ(png.status, 0) << png.err;
        const Png p = readPng(path("out.png"));
        ASSERT_TRUE(p.ok);
        if (k.pngColorType == PNG_COLOR_TYPE_RGB_ALPHA) {
          EXPECT_TRUE(p.pixels == pamPixels(pamFile));
          EXPECT_TRUE(rgbOf(p.pixels) == rgb);
        } else {
          EXPECT_TRUE(pngRgb(p) == rgb);
        }
      }
}

// A picture of several PNG slices, bottom-up and top-down: its PNG is the
// same on 1 and 4 threads, and its PPM the same in a file and a pipe.
TEST_F(TgareadStream, ATallPictureIsTheSameOnAnyThreadsAndAnyOutput) {
  for (bool topDown : {false, true})
    for (int type : {10, 9}) {
      SCOPED_TRACE(std::string(type == 10 ? "rgb24rle" : "map8rle") +
                   (topDown ? " top" : " bottom"));
      // 1024 x 1500 RGB: 3073 filtered bytes a row, two slices.
      Picture pic{type, type == 10 ? 24 : 8, 1024, 1500, type == 9 ? 200 : 0};
      pic.topDown = topDown;
      const Generated g = generate(pic);
      const std::string in = put("tall.tga", g.bytes);
      const Result one = run({"convert", "-j", "1", in, "one.png"});
      ASSERT_EQ(one.status, 0) << one.err;
      const Result four = run({"convert", "-j", "4", in, "four.png"});
      ASSERT_EQ(four.status, 0) << four.err;
      EXPECT_TRUE(slurp(path("one.png")) == slurp(path("four.png")));
      EXPECT_TRUE(pngRgb(readPng(path("one.png"))) == modelRgb(g.bytes));
      const Result ppm = run({"convert", in, "tall.ppm"});
      ASSERT_EQ(ppm.status, 0) << ppm.err;
      const Result pipe = piped({"convert", in, "-"});
      ASSERT_EQ(pipe.status, 0) << pipe.err;
      EXPECT_TRUE(slurp(path("tall.ppm")) == pipe.out);
    }
}

// A file whose first rows are sound and whose trouble lies further on
// fails in the second pass, after the output was begun: nothing is left
// of it, in one convert or a batch, and the exit status is 1. Standard
// output, for which the first pass reads every row, gets nothing from a
// file that ends short; one rewritten between the passes (a byte in the
// first read changed when it is read again) is found at the row that
// shows a colour the census did not see, else at the end of the second.
TEST_F(TgareadStream, AFileThatFailsInTheSecondPassLeavesNothing) {
  const Generated g = longPhoto();
  // No byte of these colours with a bit flipped is one of them.
  const Bytes fourColours = rgbTga(300, 400, [](int x, int) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x % 4 * 60),
                                       255, 0};
  });
  Bytes cut = g.bytes;
  cut.resize(cut.size() - 1000);
  const struct {
    const char *name;
    Bytes file;
    std::vector<std::string> options;
    std::vector<std::string> env; // the fault, without the file
    std::vector<std::string> outputs;
    const char *says; // how the one line about the file begins
  } cases[] = {
      {"short, --strict",
       cut,
       {"--strict"},
       {},
       {"out.png", "out.ppm", "-"},
       "the pixel data ends"},
      {"changed between the passes",
       g.bytes,
       {},
       {"TGA_FAULT_CHANGE_AT=5000"},
       {"out.png", "out.ppm"},
       "the file changed while it was read"},
      // Four colours, written as a palette: the changed byte makes a
      // colour the palette lacks, found at its row.
      {"a colour the census did not see",
       fourColours,
       {},
       {"TGA_FAULT_CHANGE_AT=5000"},
       {"out.png"},
       "the file changed while it was read: a row holds a colour"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = put("in.tga", c.file);
    RunOptions options;
    if (!c.env.empty()) options.env = faults("in.tga", c.env[0]);
    for (const std::string &out : c.outputs) {
      SCOPED_TRACE(out);
      std::vector<std::string> args{"convert"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {in, out});
      const Result r = run(args, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("tgaread: " + in + ": " + c.says), 0u) << r.err;
      EXPECT_EQ(listing(), std::vector<std::string>{"in.tga"});
    }
    std::vector<std::string> batch{"convert", "-o", "pngs"};
    batch.insert(batch.end(), c.options.begin(), c.options.end());
    batch.push_back(in);
    const Result r = run(batch, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing("pngs"), std::vector<std::string>{});
    fs::remove_all(path("pngs"));
  }
  // The file itself converts.
  const std::string in = put("in.tga", g.bytes);
  EXPECT_EQ(run({"convert", in, "out.png"}).status, 0);
}
