// tgademo: writes a small sample set of TGA files (every accepted image
// type and pixel depth, raw and run-length, bottom row first and top row
// first, one with varied alpha, one stored right to left, and one file the
// plug-in refuses), runs tgaread on it, prints a table of what came out
// and writes an HTML page that shows the decoded pictures side by side,
// over a checkerboard where they are transparent.
//
//   tgademo --tgaread PATH --out DIR
//
// Writes DIR/samples/*.tga, DIR/png/*.png (through tgaread) and
// DIR/index.html. Exit status: 0 when every sample came out as intended
// (each valid file decoded, the refused one refused), 1 otherwise, 2 for a
// usage error.
#include "process.h"
#include "tga_writer.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using tgawriter::Bytes;
using tgawriter::TgaFile;

namespace {

// The pictures are small: big enough to recognise, quick to decode.
constexpr int kWidth = 96, kHeight = 64;

// ---------------------------------------------------------------- picture

struct Rgb {
  int r, g, b;
};

int clamp255(double v) {
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v + 0.5);
}

// The scene, top row first: a sky that darkens upwards, green ground, a
// sun, a red house with a blue roof and a white flag in the top-left
// corner that shows which way is up.
Rgb scene(int x, int y) {
  const double fx = x, fy = y;
  Rgb c;
  const int horizon = kHeight * 5 / 8;
  if (y < horizon)
    c = {clamp255(60 + 120.0 * fy / horizon),
         clamp255(110 + 110.0 * fy / horizon), 235};
  else
    c = {40, clamp255(170 - 60.0 * (fy - horizon) / (kHeight - horizon)), 50};
  const double sx = fx - 72, sy = fy - 16;
  const double sun = std::sqrt(sx * sx + sy * sy);
  if (sun < 10)
    c = {255, clamp255(200 + 5 * sun), 40};
  else if (sun < 13)
    c = {clamp255(c.r + 80), clamp255(c.g + 60), c.b};
  // The house: a wall and a roof that narrows upwards.
  if (x >= 22 && x < 50 && y >= 30 && y < 50) c = {200, 40, 40};
  if (x >= 32 && x < 40 && y >= 40 && y < 50) c = {90, 50, 20};
  if (y >= 18 && y < 30) {
    const int half = 18 - (30 - y) * 16 / 12;
    if (x >= 36 - half && x < 36 + half) c = {40, 50, 160};
  }
  // The flag: a pole and a white cloth to its right.
  if (x == 4 && y >= 3 && y < 22) c = {30, 30, 30};
  if (x > 4 && x < 16 && y >= 3 && y < 10) c = {250, 250, 250};
  return c;
}

int luminance(const Rgb &c) {
  return clamp255(0.299 * c.r + 0.587 * c.g + 0.114 * c.b);
}

// A 6 x 6 x 6 colour cube: 216 entries, index 36 r + 6 g + b.
constexpr int kCubeSteps = 6;
int cubeLevel(int v) {
  return (v * (kCubeSteps - 1) + 127) / 255;
}
int cubeIndex(const Rgb &c) {
  return cubeLevel(c.r) * kCubeSteps * kCubeSteps +
         cubeLevel(c.g) * kCubeSteps + cubeLevel(c.b);
}
Bytes cubeColormap() { // as stored: blue, green, red
  Bytes map;
  for (int r = 0; r < kCubeSteps; ++r)
    for (int g = 0; g < kCubeSteps; ++g)
      for (int b = 0; b < kCubeSteps; ++b)
        for (int v : {b, g, r})
          map.push_back(static_cast<std::uint8_t>(v * 255 / (kCubeSteps - 1)));
  return map;
}

// One file pixel of the scene at a depth; `mapped` for 8-bit indices
// into the cube, else 8-bit gray.
void putPixel(Bytes &out, const Rgb &c, int depth, bool mapped) {
  switch (depth) {
  case 8:
    out.push_back(
        static_cast<std::uint8_t>(mapped ? cubeIndex(c) : luminance(c)));
    break;
  case 15:
  case 16: {
    // 5 bits each, red highest; bit 15 is the attribute bit.
    const unsigned v = (c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3) |
                       (depth == 16 ? 0x8000u : 0u);
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    break;
  }
  default:
    for (int v : {c.b, c.g, c.r})
      out.push_back(static_cast<std::uint8_t>(v));
    if (depth == 32) out.push_back(255);
    break;
  }
}

// ---------------------------------------------------------------- samples

struct Kind {
  const char *name;
  int imageType; // uncompressed form
  int depth;
};

const Kind kKinds[] = {
    {"mapped8", 1, 8}, {"gray8", 3, 8},  {"rgb15", 2, 15},
    {"rgb16", 2, 16},  {"rgb24", 2, 24}, {"rgb32", 2, 32},
};

struct Sample {
  std::string name; // file name without .tga
  std::string what; // a few words for the page
  Bytes bytes;
  bool shouldAccept = true;
};

Sample makeSample(const Kind &k, bool rle, bool topDown) {
  TgaFile f;
  f.imageType = static_cast<std::uint8_t>(k.imageType + (rle ? 8 : 0));
  f.pixelDepth = static_cast<std::uint8_t>(k.depth);
  f.width = kWidth;
  f.height = kHeight;
  f.descriptor =
      static_cast<std::uint8_t>((topDown ? 0x20 : 0) | (k.depth == 32   ? 8
                                                        : k.depth == 16 ? 1
                                                                        : 0));
  const bool mapped = k.imageType == 1;
  if (mapped) {
    f.colormapType = 1;
    f.colormapLength = kCubeSteps * kCubeSteps * kCubeSteps;
    f.colormapEntrySize = 24;
    f.colormap = cubeColormap();
  }
  Bytes raw;
  for (int row = 0; row < kHeight; ++row) {
    const int y = topDown ? row : kHeight - 1 - row;
    for (int x = 0; x < kWidth; ++x)
      putPixel(raw, scene(x, y), k.depth, mapped);
  }
  f.pixels =
      rle ? tgawriter::encodeRle(raw, tgawriter::bytesPerPixel(k.depth), kWidth,
                                 kHeight, tgawriter::RleSplit::AcrossRows)
          : raw;
  Sample s;
  s.name = std::string(k.name) + (rle ? "_rle" : "_raw") +
           (topDown ? "_top" : "_bottom");
  s.what = "type " + std::to_string(f.imageType) + ", " +
           std::to_string(k.depth) + "-bit, " + (rle ? "run-length" : "raw") +
           ", " + (topDown ? "top row first" : "bottom row first");
  const std::string id = "tgademo " + s.name;
  f.id.assign(id.begin(), id.end());
  s.bytes = tgawriter::writeTga(f);
  return s;
}

// A colour-mapped file whose colormap entries are 16 bits: refused.
Sample refusedSample() {
  TgaFile f;
  f.imageType = 1;
  f.pixelDepth = 8;
  f.colormapType = 1;
  f.colormapLength = 2;
  f.colormapEntrySize = 16;
  f.colormap = {0x00, 0x7C, 0x1F, 0x00};
  f.width = 8;
  f.height = 8;
  f.pixels.assign(64, 1);
  Sample s;
  s.name = "refused_cmap16";
  s.what = "type 1 with 16-bit colormap entries";
  s.bytes = tgawriter::writeTga(f);
  s.shouldAccept = false;
  return s;
}

// The alpha of the RGBA sample: opaque inside an ellipse around the
// middle, fading to clear at its rim and beyond.
int vignette(int x, int y) {
  const double dx = (x - kWidth / 2.0) / (kWidth * 0.45),
               dy = (y - kHeight / 2.0) / (kHeight * 0.45);
  const double d = std::sqrt(dx * dx + dy * dy);
  return clamp255(255 * (1.2 - d) / 0.4);
}

// 32-bit, run-length, top row first, with 8 attribute bits of alpha that
// varies: tgaread keeps it (an RGBA PNG).
Sample alphaSample() {
  TgaFile f;
  f.imageType = 10;
  f.pixelDepth = 32;
  f.width = kWidth;
  f.height = kHeight;
  f.descriptor = 0x20 | 8;
  Bytes raw;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = scene(x, y);
      for (int v : {c.b, c.g, c.r, vignette(x, y)})
        raw.push_back(static_cast<std::uint8_t>(v));
    }
  f.pixels = tgawriter::encodeRle(raw, 4, kWidth, kHeight,
                                  tgawriter::RleSplit::AcrossRows);
  Sample s;
  s.name = "rgba32_rle_top_alpha";
  s.what = "type 10, 32-bit, run-length, alpha that fades out at the edges";
  s.bytes = tgawriter::writeTga(f);
  return s;
}

// 24-bit, raw, its rows stored right to left (descriptor bit 4): tgaread
// mirrors them, so it shows upright like the rest.
Sample rightToLeftSample() {
  TgaFile f;
  f.imageType = 2;
  f.pixelDepth = 24;
  f.width = kWidth;
  f.height = kHeight;
  f.descriptor = 0x20 | 0x10;
  for (int y = 0; y < kHeight; ++y)
    for (int x = kWidth - 1; x >= 0; --x)
      putPixel(f.pixels, scene(x, y), 24, false);
  Sample s;
  s.name = "rgb24_raw_top_right";
  s.what = "type 2, 24-bit, raw, top row first, each row right to left";
  s.bytes = tgawriter::writeTga(f);
  return s;
}

std::vector<Sample> makeSamples() {
  std::vector<Sample> v;
  for (const Kind &k : kKinds)
    for (bool rle : {false, true})
      for (bool topDown : {false, true})
        v.push_back(makeSample(k, rle, topDown));
  v.push_back(alphaSample());
  v.push_back(rightToLeftSample());
  v.push_back(refusedSample());
  return v;
}

// ---------------------------------------------------------------- running

// Runs a program with its standard output captured; its standard error
// passes through unless `quiet`. A program that could not be run is said
// so here, and its status is -1.
tgaproc::Result runProgram(const std::vector<std::string> &args, bool quiet) {
  tgaproc::Command c;
  c.argv = args;
  c.err = quiet ? tgaproc::Stream::null() : tgaproc::Stream::inherit();
  const tgaproc::Result r = tgaproc::run(c);
  if (!r.error.empty()) std::fprintf(stderr, "tgademo: %s\n", r.error.c_str());
  return r;
}

bool makeDir(const std::string &dir) {
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "tgademo: cannot make %s: %s\n", dir.c_str(),
               std::strerror(errno));
  return false;
}

bool writeFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  out.close();
  if (!out) {
    std::fprintf(stderr, "tgademo: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool fileExists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string html(const std::string &s) {
  std::string o;
  for (char c : s) {
    switch (c) {
    case '<':
      o += "&lt;";
      break;
    case '>':
      o += "&gt;";
      break;
    case '&':
      o += "&amp;";
      break;
    case '"':
      o += "&quot;";
      break;
    default:
      o += c;
    }
  }
  return o;
}

// What one sample came to.
struct Row {
  const Sample *sample;
  bool accepted = false;
  std::string size, model, output, note;
  bool asIntended = false;
};

std::string page(const std::vector<Row> &rows) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>tgaread demo</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 1.5em; background: #f4f4f4; }\n"
      ".grid { display: flex; flex-wrap: wrap; gap: 14px; }\n"
      "figure { margin: 0; padding: 8px; background: #fff; border: 1px solid "
      "#ccc; width: 200px; }\n"
      "figure img { width: 192px; height: 128px; image-rendering: pixelated; "
      "display: block; background: repeating-conic-gradient(#bbb 0 25%, "
      "#fff 0 50%) 0 0 / 16px 16px; }\n"
      "figcaption { font-size: 12px; margin-top: 6px; }\n"
      "figcaption b { font-family: monospace; font-size: 12px; }\n"
      ".refused { width: 192px; height: 128px; display: flex; align-items: "
      "center; justify-content: center; text-align: center; background: "
      "#fee; color: #900; font-size: 12px; }\n"
      "</style>\n</head>\n<body>\n<h1>tgaread demo</h1>\n"
      "<p>Sample TGA files written by the project's TGA writer, decoded "
      "through the plug-in by <code>tgaread convert</code>. Every accepted "
      "picture should look the same, upright, with the flag at the top "
      "left, the one stored right to left too; the one with alpha fades "
      "into the checkerboard behind it at its edges.</p>\n<div "
      "class=\"grid\">\n";
  for (const Row &r : rows) {
    h += "<figure>\n";
    if (r.accepted && !r.output.empty())
      h += "<img src=\"" + html(r.output) + "\" alt=\"" + html(r.sample->name) +
           "\">\n";
    else
      h += "<div class=\"refused\">" + html(r.note) + "</div>\n";
    h += "<figcaption><b>" + html(r.sample->name) + ".tga</b><br>" +
         html(r.sample->what) + "<br>" +
         (r.accepted ? html(r.size + ", " + r.model) : "rejected") +
         "</figcaption>\n</figure>\n";
  }
  return h + "</div>\n</body>\n</html>\n";
}

int usage() {
  std::fprintf(stderr, "usage: tgademo --tgaread PATH --out DIR\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::string tgaread, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--tgaread" || a == "--out") && i + 1 < argc)
      (a == "--out" ? out : tgaread) = argv[++i];
    else
      return usage();
  }
  if (tgaread.empty() || out.empty()) return usage();

  const std::string samplesDir = out + "/samples", pngDir = out + "/png";
  if (!makeDir(out) || !makeDir(samplesDir) || !makeDir(pngDir)) return 1;
  const std::vector<Sample> samples = makeSamples();
  std::vector<std::string> files;
  for (const Sample &s : samples) {
    // A picture left from an earlier run must not pass for this one's.
    ::unlink((pngDir + "/" + s.name + ".png").c_str());
    files.push_back(samplesDir + "/" + s.name + ".tga");
    if (!writeFile(files.back(), std::string(s.bytes.begin(), s.bytes.end())))
      return 1;
  }

  // What tgaread makes of each file, then the pictures.
  std::vector<std::string> infoArgs{tgaread, "info", "--json"};
  infoArgs.insert(infoArgs.end(), files.begin(), files.end());
  // Its verdicts are in the JSON; the lines on standard error would only
  // repeat them.
  const tgaproc::Result info = runProgram(infoArgs, true);
  std::vector<std::string> convertArgs{tgaread, "convert", "-o", pngDir};
  convertArgs.insert(convertArgs.end(), files.begin(), files.end());
  std::printf("tgaread convert -o %s, %zu files:\n", pngDir.c_str(),
              files.size());
  std::fflush(stdout);
  const tgaproc::Result convert = runProgram(convertArgs, false);
  std::printf("%s\n", convert.out.c_str());
  // Either exits 1 for the refused sample; anything else is a failure.
  if (info.status < 0 || info.status > 1 || convert.status < 0 ||
      convert.status > 1) {
    std::fprintf(stderr, "tgademo: %s did not run as expected\n",
                 tgaread.c_str());
    return 1;
  }

  std::vector<nlohmann::json> facts;
  std::size_t at = 0;
  for (std::size_t nl; (nl = info.out.find('\n', at)) != std::string::npos;
       at = nl + 1)
    facts.push_back(
        nlohmann::json::parse(info.out.substr(at, nl - at), nullptr, false));
  if (facts.size() != samples.size()) {
    std::fprintf(stderr,
                 "tgademo: tgaread info gave %zu answers for %zu "
                 "files\n",
                 facts.size(), samples.size());
    return 1;
  }

  std::vector<Row> rows;
  bool allAsIntended = true;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const nlohmann::json &j = facts[i];
    Row r;
    r.sample = &samples[i];
    r.accepted = j.is_object() && j.value("accepted", false);
    const std::string png = "png/" + samples[i].name + ".png";
    if (r.accepted) {
      r.size = std::to_string(j.value("width", 0)) + " x " +
               std::to_string(j.value("height", 0));
      r.model = j.value("colorModel", std::string("?"));
      if (fileExists(out + "/" + png)) r.output = png;
    } else {
      r.note = j.is_object() ? j.value("rejection", j.value("error", ""))
                             : std::string("no answer");
    }
    r.asIntended = r.accepted == samples[i].shouldAccept &&
                   (!r.accepted || !r.output.empty());
    allAsIntended = allAsIntended && r.asIntended;
    rows.push_back(r);
  }

  std::printf("%-30s %-9s %-8s %-11s %s\n", "file", "accepted", "size",
              "colour", "output");
  for (const Row &r : rows)
    std::printf("%-30s %-9s %-8s %-11s %s\n", (r.sample->name + ".tga").c_str(),
                r.accepted ? "yes" : "no", r.accepted ? r.size.c_str() : "-",
                r.accepted ? r.model.c_str() : "-",
                r.accepted ? (r.output.empty() ? "(missing)" : r.output.c_str())
                           : ("rejected: " + r.note).c_str());
  if (!writeFile(out + "/index.html", page(rows))) return 1;
  std::printf("\n%zu samples in %s, pictures in %s, page %s/index.html\n",
              samples.size(), samplesDir.c_str(), pngDir.c_str(), out.c_str());
  if (!allAsIntended) {
    std::fprintf(stderr, "tgademo: some samples did not come out as "
                         "intended (see the table)\n");
    return 1;
  }
  return 0;
}
