// Files written by other programs' TGA writers (ImageMagick,
// GraphicsMagick, netpbm and Pillow), for the tests that hold the check to
// them, and the programs run to write them.
#ifndef TESTS_OTHER_WRITERS_H
#define TESTS_OTHER_WRITERS_H

#include "tga_writer.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace otherwriters {

using tgawriter::Bytes;

inline void writeBytes(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            std::streamsize(bytes.size()));
}

// Runs a program found on PATH with `args` (no shell), its standard
// output to `out` when given; true when it exits 0.
inline bool runProgram(const std::vector<std::string> &args,
                       const std::string &out = "") {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int to = ::open(out.empty() ? "/dev/null" : out.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    if (to < 0 || null < 0) ::_exit(127);
    ::dup2(to, 1);
    ::dup2(null, 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first of these programs that runs `probe` successfully.
inline std::string firstProgram(const std::vector<std::string> &names,
                                const std::vector<std::string> &probe) {
  for (const std::string &name : names) {
    std::vector<std::string> args{name};
    args.insert(args.end(), probe.begin(), probe.end());
    if (runProgram(args)) return name;
  }
  return "";
}

// A 37 x 23 picture with a gradient, 16 colours of it and an alpha that is
// opaque on the left, in netpbm's formats: RGB_ALPHA PAM, PPM, 16-colour
// PPM and PGM.
struct Sources {
  std::string rgba, rgb, palette, gray;
};
inline Sources writeSources(const std::string &dir) {
  constexpr int w = 37, h = 23;
  Bytes rgba, rgb, pal, gray;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t r = std::uint8_t(x * 7), g = std::uint8_t(y * 11),
                         b = std::uint8_t((x / 4) * 40);
      const std::uint8_t a = x < 20 ? 255 : std::uint8_t(x * 13);
      rgba.insert(rgba.end(), {r, g, b, a});
      rgb.insert(rgb.end(), {r, g, b});
      const std::uint8_t q = std::uint8_t(((x / 10) * 4 + y / 6) * 16);
      pal.insert(pal.end(), {q, std::uint8_t(255 - q), q});
      gray.push_back(g);
    }
  auto file = [&](const char *name, const std::string &head, const Bytes &px) {
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), px.begin(), px.end());
    writeBytes(dir + "/" + name, b);
    return dir + "/" + name;
  };
  const std::string size = std::to_string(w) + " " + std::to_string(h);
  return {file("rgba.pam",
               "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " +
                   std::to_string(h) +
                   "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
               rgba),
          file("rgb.ppm", "P6\n" + size + "\n255\n", rgb),
          file("palette.ppm", "P6\n" + size + "\n255\n", pal),
          file("gray.pgm", "P5\n" + size + "\n255\n", gray)};
}

// Pillow's TGA writer, modes RGB, RGBA, L and P, raw and run-length.
inline const char *const kPillowScript =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1]).convert('RGBA')\n"
    "for mode in ('RGB', 'RGBA', 'L', 'P'):\n"
    "    src = im.convert('RGB').quantize(16) if mode == 'P' else "
    "im.convert(mode)\n"
    "    src.save('%s/pil_%s_raw.tga' % (sys.argv[2], mode))\n"
    "    src.save('%s/pil_%s_rle.tga' % (sys.argv[2], mode), "
    "compression='tga_rle')\n";

// Writes into `dir` the TGA files ImageMagick, GraphicsMagick, netpbm and
// Pillow make of the sources, in the kinds each writes, raw and
// run-length, and puts their names, sorted, in `names`. Empty when every
// program ran; otherwise what failed (a program missing: the package that
// scripts/install-deps.sh installs).
inline std::string writeFiles(const std::string &dir,
                              std::vector<std::string> *names) {
  const Sources src = writeSources(dir);
  const std::string d = dir + "/";
  const std::string im =
      firstProgram({"convert-im6.q16", "magick", "convert"}, {"-version"});
  const std::string python =
      firstProgram({"/usr/bin/python3", "python3"}, {"-c", "import PIL"});
  if (im.empty()) return "no ImageMagick (scripts/install-deps.sh installs it)";
  if (python.empty()) return "no Pillow (scripts/install-deps.sh installs it)";
  if (!runProgram({"gm", "version"}))
    return "no GraphicsMagick (scripts/install-deps.sh installs it)";
  if (!runProgram({"pamtotga", "-version"}))
    return "no netpbm (scripts/install-deps.sh installs it)";

  // The PNG for Pillow, which reads no PAM, written by ImageMagick.
  if (!runProgram({im, src.rgba, d + "rgba.png"})) return im + " rgba.png";
  std::vector<std::vector<std::string>> runs;
  for (const char *c : {"None", "RLE"}) {
    const std::string s = c == std::string("RLE") ? "rle" : "raw";
    runs.push_back({im, src.rgba, "-compress", c, d + "im_rgba_" + s + ".tga"});
    runs.push_back({im, src.rgb, "-compress", c, d + "im_rgb_" + s + ".tga"});
    runs.push_back({im, src.gray, "-compress", c, d + "im_gray_" + s + ".tga"});
    runs.push_back({im, src.palette, "-type", "Palette", "-compress", c,
                    d + "im_palette_" + s + ".tga"});
  }
  // GraphicsMagick writes uncompressed TGA only.
  runs.push_back({"gm", "convert", src.rgba, d + "gm_rgba.tga"});
  runs.push_back({"gm", "convert", src.rgb, d + "gm_rgb.tga"});
  runs.push_back({"gm", "convert", src.gray, d + "gm_gray.tga"});
  runs.push_back(
      {"gm", "convert", src.palette, "-type", "Palette", d + "gm_palette.tga"});
  for (const auto &args : runs)
    if (!runProgram(args)) return args[0] + " " + args.back();
  // netpbm writes to standard output; run-length unless -norle.
  const std::vector<std::pair<std::string, std::vector<std::string>>> netpbm = {
      {"pbm_rgba_rle.tga", {"pamtotga", src.rgba}},
      {"pbm_rgba_raw.tga", {"pamtotga", "-norle", src.rgba}},
      {"pbm_rgb_rle.tga", {"pamtotga", "-rgb", src.rgb}},
      {"pbm_rgb_raw.tga", {"pamtotga", "-rgb", "-norle", src.rgb}},
      {"pbm_gray_rle.tga", {"pamtotga", "-mono", src.gray}},
      {"pbm_gray_raw.tga", {"pamtotga", "-mono", "-norle", src.gray}},
      {"pbm_palette_rle.tga", {"pamtotga", "-cmap", src.palette}},
      {"pbm_palette_raw.tga", {"pamtotga", "-cmap", "-norle", src.palette}},
  };
  for (const auto &[name, args] : netpbm)
    if (!runProgram(args, d + name)) return name;
  if (!runProgram({python, "-c", kPillowScript, d + "rgba.png", dir}))
    return "Pillow";
  constexpr std::size_t kPillowFiles = 8; // 4 modes, raw and run-length

  names->clear();
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tga")
      names->push_back(e.path().filename().string());
  std::sort(names->begin(), names->end());
  if (names->size() != runs.size() + netpbm.size() + kPillowFiles)
    return std::to_string(names->size()) + " files written, not " +
           std::to_string(runs.size() + netpbm.size() + kPillowFiles);
  return "";
}

} // namespace otherwriters

#endif
