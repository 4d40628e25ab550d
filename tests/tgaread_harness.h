// What the tests of the tgaread program share: running it as a child
// process (the process runner) in a folder of the test's own, with limits;
// reading back what it writes (PNG with libpng, PPM and PGM); the picture
// a file should show, from the model; a file of every kind it accepts; and
// RGBA pictures stored in 24- or 32-bit files from any corner.
#ifndef TESTS_TGAREAD_HARNESS_H
#define TESTS_TGAREAD_HARNESS_H

#include "model.h"
#include "process.h"
#include "sanitizers.h"
#include "tga_trailer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#ifndef TGAREAD_PATH
#error "TGAREAD_PATH names the tgaread program under test"
#endif

namespace tgareadtest {

// The rig (the model, the writer's files, kSanitized) under these tests'
// names.
using namespace tgarig;
using tgaproc::Result;

// ---------------------------------------------------------------- running

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct RunOptions {
  std::string stdoutPath;       // empty: captured
  int stderrFd = -1;            // -1: captured
  long fileSizeLimit = 0;       // RLIMIT_FSIZE for the child; 0: none
  long dataLimit = 0;           // RLIMIT_DATA for the child; 0: none
  long addressLimit = 0;        // RLIMIT_AS for the child; 0: none
  int cpus = 0;                 // CPUs the child may run on; 0: all it may now
  std::vector<std::string> env; // NAME=VALUE, added to the child's
  // A bash script run instead, with tgaread's path in $T and `args` as
  // its $0, $1, ...
  const char *script = nullptr;
};

// The child that runs tgaread (or the script) with `args` in `dir`,
// standard input from /dev/null.
inline tgaproc::Command tgareadCommand(const std::string &dir,
                                       const std::vector<std::string> &args,
                                       const RunOptions &options = {}) {
  tgaproc::Command c;
  c.argv = {TGAREAD_PATH};
  if (options.script) c.argv = {"/bin/bash", "-c", options.script};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  c.env = options.env;
  c.env.push_back(std::string("T=") + TGAREAD_PATH);
  if (!options.stdoutPath.empty())
    c.out = tgaproc::Stream::file(options.stdoutPath);
  if (options.stderrFd >= 0)
    c.err = tgaproc::Stream::descriptor(options.stderrFd);
  c.cpus = options.cpus;
  // tgaread itself makes a write past the file size limit fail with EFBIG
  // instead of being killed.
  const tgaproc::Limit limits[] = {{RLIMIT_FSIZE, options.fileSizeLimit},
                                   {RLIMIT_DATA, options.dataLimit},
                                   {RLIMIT_AS, options.addressLimit}};
  for (const tgaproc::Limit &l : limits)
    if (l.value > 0) c.limits.push_back(l);
  return c;
}

// Runs tgaread with `args` in `dir` to its end; a tgaread that cannot be
// run fails the test.
inline Result runIn(const std::string &dir,
                    const std::vector<std::string> &args,
                    const RunOptions &options = {}) {
  const Result r = tgaproc::run(tgareadCommand(dir, args, options));
  if (!r.error.empty()) ADD_FAILURE() << r.error;
  return r;
}

// Starts tgaread with `args` in `dir`, every standard stream /dev/null.
inline std::unique_ptr<tgaproc::Child>
spawnIn(const std::string &dir, const std::vector<std::string> &args) {
  tgaproc::Command c = tgareadCommand(dir, args);
  c.out = c.err = tgaproc::Stream::null();
  return std::make_unique<tgaproc::Child>(c);
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

inline int countOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// Each test works in a folder of its own, removed afterwards.
class Tgaread : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tgaread_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string put(const std::string &name, const Bytes &bytes) const {
    spit(path(name), bytes);
    return path(name);
  }
  Result run(const std::vector<std::string> &args,
             const RunOptions &options = {}) const {
    return runIn(dir_, args, options);
  }
  // Every name in the folder, hidden ones (temporary files) too, sorted.
  std::vector<std::string> listing(const std::string &sub = "") const {
    std::vector<std::string> names;
    for (const auto &e :
         std::filesystem::directory_iterator(sub.empty() ? dir_ : path(sub)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// ---------------------------------------------------------------- images

struct Png {
  bool ok = false;
  int width = 0, height = 0, colorType = -1, bitDepth = 0;
  Bytes pixels;                            // rows as stored, top first
  Bytes palette;                           // PLTE entries, red green blue
  std::map<std::string, std::string> text; // tEXt, zTXt and iTXt, by key
};

inline Png readPng(const std::string &file) {
  Png p;
  std::FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return p;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    p.ok = false;
    return p;
  }
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  p.width = static_cast<int>(png_get_image_width(png, info));
  p.height = static_cast<int>(png_get_image_height(png, info));
  p.colorType = png_get_color_type(png, info);
  p.bitDepth = png_get_bit_depth(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  for (int y = 0; y < p.height; ++y)
    p.pixels.insert(p.pixels.end(), rows[y], rows[y] + rowBytes);
  png_colorp plte = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &plte, &entries) & PNG_INFO_PLTE)
    for (int i = 0; i < entries; ++i) {
      p.palette.push_back(plte[i].red);
      p.palette.push_back(plte[i].green);
      p.palette.push_back(plte[i].blue);
    }
  png_textp texts = nullptr;
  const int count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < count; ++i)
    p.text[texts[i].key] = std::string(texts[i].text, texts[i].text_length);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  p.ok = true;
  return p;
}

// 8-bit pixels through a palette (red green blue); an index beyond it is
// black.
inline Bytes applyPalette(const Bytes &indices, const Bytes &palette) {
  Bytes rgb;
  rgb.reserve(indices.size() * 3);
  for (std::uint8_t v : indices)
    for (int k = 0; k < 3; ++k)
      rgb.push_back(3u * v + 2 < palette.size() ? palette[3u * v + k] : 0);
  return rgb;
}

inline Bytes grayPalette() {
  Bytes p;
  for (int i = 0; i < tgahost::kGrayLevels; ++i)
    p.insert(p.end(), 3, static_cast<std::uint8_t>(i));
  return p;
}

// The picture a PNG shows, as red green blue.
inline Bytes pngRgb(const Png &p) {
  switch (p.colorType) {
  case PNG_COLOR_TYPE_PALETTE:
    return applyPalette(p.pixels, p.palette);
  case PNG_COLOR_TYPE_GRAY:
    return applyPalette(p.pixels, grayPalette());
  case PNG_COLOR_TYPE_RGB_ALPHA: {
    Bytes rgb;
    for (std::size_t i = 0; i + 4 <= p.pixels.size(); i += 4)
      rgb.insert(rgb.end(), p.pixels.begin() + long(i),
                 p.pixels.begin() + long(i) + 3);
    return rgb;
  }
  default:
    return p.pixels;
  }
}

// A binary PPM or PGM: its magic, size and pixels.
struct Netpbm {
  std::string magic;
  int width = -1, height = -1, maxval = -1;
  Bytes pixels;
};

inline Netpbm parseNetpbm(const std::string &data) {
  Netpbm n;
  std::istringstream in(data);
  in >> n.magic >> n.width >> n.height >> n.maxval;
  if (!in || in.get() != '\n') return Netpbm();
  const std::size_t at = static_cast<std::size_t>(in.tellg());
  n.pixels.assign(data.begin() + static_cast<long>(at), data.end());
  return n;
}

// What the model makes of a file, red green blue (bytes past its end read
// as zero).
inline Bytes modelRgb(const Bytes &file) {
  const ModelImage m = modelDecode(file);
  return m.bitsPerPixel == 8 ? applyPalette(m.pixels, m.imagePalette)
                             : m.pixels;
}

// What the delivered picture looks like, red green blue.
inline Bytes expectedRgb(const Generated &g) {
  if (g.file.pixelDepth != 8) return g.expected;
  return applyPalette(g.expected, g.palette);
}

// ---------------------------------------------------------------- files

// A kind of file tgaread accepts, and what it makes of it.
struct Kind {
  const char *name;
  int imageType, pixelDepth, colormapLength;
  bool topDown;
  int colorModel;
  int pngColorType;
};

// Every accepted type and depth, raw and run-length, both row orders. The
// 32-bit files declare 8 attribute bits and store varied alpha, which
// PNGs keep.
inline const Kind kKinds[] = {
    {"map8", 1, 8, 200, false, CM_INDEXED, PNG_COLOR_TYPE_PALETTE},
    {"map8rle", 9, 8, 256, true, CM_INDEXED, PNG_COLOR_TYPE_PALETTE},
    {"bigmap", 1, 8, 300, false, CM_INDEXED, PNG_COLOR_TYPE_RGB},
    {"gray", 3, 8, 0, true, CM_GRAY, PNG_COLOR_TYPE_GRAY},
    {"grayrle", 11, 8, 0, false, CM_GRAY, PNG_COLOR_TYPE_GRAY},
    {"rgb15", 2, 15, 0, false, CM_RGB, PNG_COLOR_TYPE_RGB},
    {"rgb16rle", 10, 16, 0, true, CM_RGB, PNG_COLOR_TYPE_RGB},
    {"rgb24", 2, 24, 0, true, CM_RGB, PNG_COLOR_TYPE_RGB},
    {"rgb24rle", 10, 24, 0, false, CM_RGB, PNG_COLOR_TYPE_RGB},
    {"rgb32", 2, 32, 0, false, CM_RGB, PNG_COLOR_TYPE_RGB_ALPHA},
    {"rgb32rle", 10, 32, 0, true, CM_RGB, PNG_COLOR_TYPE_RGB_ALPHA},
};

// A generated file of that kind and size.
inline Generated make(const Kind &k, int width = 19, int height = 7) {
  Picture p{k.imageType, k.pixelDepth, width, height, k.colormapLength};
  p.topDown = k.topDown;
  p.seed = static_cast<std::uint64_t>(k.imageType * 100 + k.pixelDepth);
  return generate(p);
}

// A small valid 24-bit file, for a header to be changed.
inline TgaFile validRgb() {
  return make(kKinds[7], 4, 3).file;
}

// ---------------------------------------------------------------- info

// One line of a field in info's text: the label in a column of its own.
inline std::string fieldLine(const std::string &label,
                             const std::string &value) {
  std::string l = "    " + label;
  l.resize(22, ' ');
  return l + value;
}

// A colour-mapped file with something in every header field the plug-in
// reads and ignores: first entry 39, an origin, right to left, an ID; its
// indices run from 39 past its 72 entries.
inline TgaFile goldenMapped() {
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
  for (int i = 0; i < 12; ++i)
    f.pixels.push_back(static_cast<std::uint8_t>(39 + i * 6));
  return f;
}

// A picture as it is meant to be seen: top row first, left to right, red,
// green, blue, alpha.
struct Rgba {
  int width = 0, height = 0;
  Bytes pixels;
};

// How a picture is stored.
struct Storage {
  int depth = 24; // 24 or 32
  bool runLength = false;
  bool topDown = false;
  bool rightToLeft = false;
  int attributeBits = 8;   // for 32-bit pixels
  int attributesType = -1; // -1: no extension area
};

// The file of a picture, rows and pixels in the stored order; run-length
// packets cross rows.
inline Bytes tgaOf(const Rgba &p, const Storage &s) {
  const int bytes = s.depth / 8;
  Bytes raw;
  for (int r = 0; r < p.height; ++r) {
    const int y = s.topDown ? r : p.height - 1 - r;
    for (int c = 0; c < p.width; ++c) {
      const int x = s.rightToLeft ? p.width - 1 - c : c;
      const std::uint8_t *px =
          &p.pixels[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) *
                    4];
      raw.insert(raw.end(), {px[2], px[1], px[0]});
      if (bytes == 4) raw.push_back(px[3]);
    }
  }
  tgawriter::TgaFile f;
  f.imageType = s.runLength ? 10 : 2;
  f.pixelDepth = std::uint8_t(s.depth);
  f.width = std::uint16_t(p.width);
  f.height = std::uint16_t(p.height);
  f.descriptor =
      std::uint8_t((bytes == 4 ? s.attributeBits : 0) |
                   (s.rightToLeft ? 0x10 : 0) | (s.topDown ? 0x20 : 0));
  f.pixels = s.runLength ? tgawriter::encodeRle(raw, bytes, p.width, p.height,
                                                tgawriter::RleSplit::AcrossRows)
                         : raw;
  if (s.attributesType >= 0) {
    tgawriter::Extension e;
    e.attributesType = std::uint8_t(s.attributesType);
    tgawriter::TrailerLayout layout(f);
    const std::uint32_t at = layout.place(tgawriter::extensionArea(e));
    layout.place(tgawriter::footer(at, 0));
    f.trailer = layout.trailer();
  }
  return tgawriter::writeTga(f);
}

} // namespace tgareadtest

#endif
