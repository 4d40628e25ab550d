// The plug-in against stb_image and the copy bound, measured side by side
// in one run. Every case decodes one in-memory TGA file completely: the
// plug-in through the host SDK (memory stream, services on malloc, start,
// hand-out, the row loop placing every row in a host picture, shutdown);
// stb_image from the same bytes into the same layout; the copy bound
// copies the file's bytes once and writes the picture's bytes once.
// Beside them, the plug-in's objects linked in decode the same files
// offered no CPU features (the plain routines), SSSE3 alone (the SSSE3
// routines) and, where an AVX2 routine decodes the case, this CPU's
// features, so that each vector routine shows what it earns over the one
// it replaces on its own case.
#include "counting.h"
#include "decode.h"
#include "loader.h"
#include "model.h"
#include "pixel_convert.h"
#include "results_table.h"
#include "services.h"
#include "stream.h"
#include "tga_source.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using tgarig::Bytes;
using tgarig::Content;
using tgarig::Picture;

namespace {

// The speed targets, as ratios of median decode times.
constexpr double kRawCopyRatio = 1.5;     // 8, 24 and 32 bits, raw
constexpr double kRaw16CopyRatio = 2.5;   // 15 and 16 bits, raw
constexpr double kRleStbRatio = 3.0;      // run-length, every picture
constexpr double kRleFlatCopyRatio = 3.0; // run-length, flat pictures
// A vector routine keeps its lines only where the plain routine takes at
// least this much longer on the routine's own case.
constexpr double kSimdMinGain = 1.10;
constexpr int kMainSide = 2048; // main cases: 2048 x 2048
constexpr int kScalingSides[] = {256, 1024, 2048, 4096};
constexpr int kShortSide = 16; // height of the peak-bytes comparison
constexpr std::uint64_t kSeed = 20240611;

// One pixel layout of the table.
struct Kind {
  const char *name;
  int imageType; // uncompressed type; +8 for run-length
  int pixelDepth;
  int stbChannels; // what stb_image is asked for
  double rawCopyRatio;
  const char *stbNote;
  // The vector routines that decode the kind raw and run-length (a raw
  // 8-bit row is one copy either way), and the AVX2 ones, if any.
  const char *rawRoutine, *rleRoutine;
  const char *rawAvx2 = nullptr, *rleAvx2 = nullptr;
};

const Kind kKinds[] = {
    {"gray8", 3, 8, 1, kRawCopyRatio, "", nullptr, "decodeTGArleSpan8ssse3"},
    {"cmap8", 1, 8, 3, kRawCopyRatio,
     "stb expands the palette to 3 channels, more work than ours", nullptr,
     "decodeTGArleSpan8ssse3"},
    {"rgb15", 2, 15, 3, kRaw16CopyRatio, "", "convertTGA16ssse3",
     "decodeTGArleSpan16ssse3", "convertTGA16avx2"},
    {"rgb16", 2, 16, 3, kRaw16CopyRatio, "", "convertTGA16ssse3",
     "decodeTGArleSpan16ssse3", "convertTGA16avx2"},
    {"rgb24", 2, 24, 3, kRawCopyRatio, "", "convertTGA24ssse3",
     "decodeTGArleSpan24ssse3", "convertTGA24avx2"},
    {"rgb32", 2, 32, 3, kRawCopyRatio, "", "convertTGA32ssse3",
     "decodeTGArleSpan32ssse3", "convertTGA32avx2"},
};

// A benchmark case: its picture, built on first use.
struct Case {
  std::string name;
  Picture picture;
  int stbChannels = 3;
  Bytes file;
  long outBytes = 0;
  double pixelsPerPacket = 0; // run-length files only
  long crossingPackets = 0;   // run-length packets that run past a row end
  bool ready = false;
  std::string error; // set when the case could not be prepared
};

// The module as shipped, and its objects linked in, offered no CPU
// features, this CPU's SSSE3 alone, or all this CPU's.
std::unique_ptr<tgahost::Plugin> gPlugin, gPlain, gVector, gAvx2;

SrcHeader *startPlain(SrcStream *stream, SrcInfo *info) {
  return tga::startSrcTGAwithFeatures(stream, info, 0);
}
SrcHeader *startVector(SrcStream *stream, SrcInfo *info) {
  return tga::startSrcTGAwithFeatures(stream, info, tga::TGA_CPU_SSSE3);
}
SrcHeader *startAvx2(SrcStream *stream, SrcInfo *info) {
  return tga::startSrcTGAwithFeatures(stream, info, tga::TGA_CPU_ALL);
}
// One host picture and one copy target, shared by every case.
std::vector<std::uint8_t> gImage, gCopy;

// Decodes `file` with the plug-in, each row straight into its place in
// `image`. False if anything but a complete, well-numbered picture came.
bool decodeWith(const tgahost::Plugin &plugin, const Bytes &file,
                std::uint8_t *image, SrcServices *services) {
  tgahost::MemoryStream stream(file.data(), file.size());
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services;
  SrcHeader *src = plugin.startSrcTGA(stream.table(), &info);
  if (!src) return false;
  ImageObject *obj = plugin.getTGAobject(src);
  bool ok = obj && tgahost::objectKind(obj) == OBJ_IMAGE;
  if (ok) {
    // What a host that wants the picture does and no more: one call per
    // row, straight into the row's place (rows come in file order, so a
    // bottom-up file delivers its last row first), the number checked.
    // The SDK's checking row loop would time its own guards and bookkeeping
    // (a quarter of a flat 8-bit run-length decode); the pictures are held
    // to the model before any timing.
    ImageDesc *desc = &obj->desc;
    const std::size_t rowBytes = static_cast<std::size_t>(desc->bytesPerRow);
    for (int k = 0; ok && k < desc->pixelHeight; ++k) {
      const int y = desc->topDown ? k : desc->pixelHeight - 1 - k;
      ok =
          desc->readRow(desc, image + rowBytes * static_cast<unsigned>(y)) == y;
    }
    ok = ok && desc->readRow(desc, image) == -1;
  }
  tgahost::disposeObject(services, obj);
  plugin.shutDownTGAsrc(src);
  return ok;
}

// Walks the run-length packets of `file`: mean pixels per packet, and how
// many packets run on past the end of a row.
struct PacketStats {
  double pixelsPerPacket = 0;
  long crossing = 0;
};
PacketStats packetStats(const tgarig::TgaFile &file, int width) {
  const int pb = tgarig::bytesPerPixel(file.pixelDepth);
  long packets = 0, pixels = 0, crossing = 0;
  for (std::size_t i = 0; i < file.pixels.size(); ++packets) {
    const int h = file.pixels[i];
    const int n = (h & 0x7F) + 1;
    i += 1 + static_cast<std::size_t>((h & 0x80) ? pb : n * pb);
    if (width > 0 && pixels / width != (pixels + n - 1) / width) ++crossing;
    pixels += n;
  }
  PacketStats s;
  s.pixelsPerPacket = packets ? static_cast<double>(pixels) / packets : 0;
  s.crossing = crossing;
  return s;
}

void grow(std::vector<std::uint8_t> &buffer, std::size_t bytes) {
  if (buffer.size() < bytes) buffer.resize(bytes, 1);
}

// Builds the file and checks that the plug-in decodes it to the model's
// picture (as the module and as the linked objects with and without the
// CPU's features) and stb_image to the same size.
void prepare(Case &c) {
  if (c.ready) return;
  c.ready = true;
  const tgarig::Generated g = tgarig::generate(c.picture);
  c.file = g.bytes;
  c.outBytes = static_cast<long>(g.expected.size());
  if (c.picture.imageType > 8) {
    const PacketStats stats = packetStats(g.file, c.picture.width);
    c.pixelsPerPacket = stats.pixelsPerPacket;
    c.crossingPackets = stats.crossing;
  }
  grow(gImage, g.expected.size());
  grow(gCopy, c.file.size());
  tgahost::Services services;
  for (const tgahost::Plugin *plugin : {&*gPlugin, &*gPlain, &*gVector}) {
    std::memset(gImage.data(), 0, g.expected.size());
    if (!decodeWith(*plugin, c.file, gImage.data(), services.table()) ||
        std::memcmp(gImage.data(), g.expected.data(), g.expected.size()) != 0) {
      c.error = "the plug-in did not deliver the model's picture";
      return;
    }
  }
  int w = 0, h = 0, n = 0;
  stbi_uc *px =
      stbi_load_from_memory(c.file.data(), static_cast<int>(c.file.size()), &w,
                            &h, &n, c.stbChannels);
  if (!px || w != c.picture.width || h != c.picture.height)
    c.error = "stb_image did not decode the file";
  stbi_image_free(px);
}

void runDecode(benchmark::State &state, Case *c,
               const tgahost::Plugin *plugin) {
  prepare(*c);
  if (!c->error.empty()) return state.SkipWithError(c->error.c_str());
  tgahost::Services services;
  for (auto _ : state)
    if (!decodeWith(*plugin, c->file, gImage.data(), services.table()))
      return state.SkipWithError("decode failed");
  benchmark::DoNotOptimize(gImage.data());
}

void runStb(benchmark::State &state, Case *c) {
  prepare(*c);
  if (!c->error.empty()) return state.SkipWithError(c->error.c_str());
  for (auto _ : state) {
    int w, h, n;
    stbi_uc *px =
        stbi_load_from_memory(c->file.data(), static_cast<int>(c->file.size()),
                              &w, &h, &n, c->stbChannels);
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
}

void runCopy(benchmark::State &state, Case *c) {
  prepare(*c);
  if (!c->error.empty()) return state.SkipWithError(c->error.c_str());
  for (auto _ : state) {
    std::memcpy(gCopy.data(), c->file.data(), c->file.size());
    std::memset(gImage.data(), 0x5A, static_cast<std::size_t>(c->outBytes));
    benchmark::ClobberMemory();
  }
}

// Cases live for the whole run: benchmarks and rows point at them.
std::vector<std::unique_ptr<Case>> gCases;

Case *addCase(const std::string &name, const Kind &kind, bool rle,
              Content content, int width, int height) {
  auto c = std::make_unique<Case>();
  c->name = name;
  c->picture.imageType = kind.imageType + (rle ? 8 : 0);
  c->picture.pixelDepth = kind.pixelDepth;
  c->picture.width = width;
  c->picture.height = height;
  c->picture.content = content;
  c->picture.split = tgarig::RleSplit::AcrossRows;
  c->picture.seed = kSeed;
  c->stbChannels = kind.stbChannels;
  Case *p = c.get();
  gCases.push_back(std::move(c));
  return p;
}

// Every case: the module, stb_image and the copy bound. A case decoded by
// a vector routine also runs the linked objects, plain and SSSE3, and with
// every feature of this CPU where an AVX2 routine decodes it.
void registerCase(Case *c, bool vector, bool avx2) {
  using tgabench::Decoder;
  using tgabench::decoderName;
  const auto name = [c](Decoder d) { return c->name + "/" + decoderName(d); };
  benchmark::RegisterBenchmark(name(Decoder::Plugin).c_str(), runDecode, c,
                               &*gPlugin);
  benchmark::RegisterBenchmark(name(Decoder::Stb).c_str(), runStb, c);
  benchmark::RegisterBenchmark(name(Decoder::Copy).c_str(), runCopy, c);
  if (!vector) return;
  benchmark::RegisterBenchmark(name(Decoder::Plain).c_str(), runDecode, c,
                               &*gPlain);
  benchmark::RegisterBenchmark(name(Decoder::Vector).c_str(), runDecode, c,
                               &*gVector);
  if (avx2)
    benchmark::RegisterBenchmark(name(Decoder::Avx2).c_str(), runDecode, c,
                                 &*gAvx2);
}

tgabench::Row rowFor(const Case &c, const std::string &label) {
  tgabench::Row r;
  r.name = c.name;
  r.label = label;
  r.pixels = static_cast<long>(c.picture.width) * c.picture.height;
  r.fileBytes = static_cast<long>(c.file.size());
  return r;
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 10, "model name") == 0)
      return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

std::string affinity() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set))
      cpus += (cpus.empty() ? "" : ",") + std::to_string(i);
  return cpus;
}

// The most bytes the plug-in holds while decoding a case.
long peakBytes(Case &c) {
  prepare(c);
  tgarig::CountingServices services;
  if (!decodeWith(*gPlugin, c.file, gImage.data(), services.table())) return -1;
  return static_cast<long>(services.peakBytes());
}

} // namespace

int main(int argc, char **argv) {
  // stb_image allocates its picture on every decode. glibc would hand the
  // large ones out straight from mmap (above 512 KiB on i386, 32 MiB on
  // x86_64) or give a freed heap top back, so that each decode would also
  // pay fresh page faults, which the plug-in's reused host picture never
  // does. Keep every block on the heap and the heap as it grew.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Defaults first, so that flags given on the command line win.
  std::vector<char *> args{argv[0]};
  static char reps[] = "--benchmark_repetitions=5";
  static char minTime[] = "--benchmark_min_time=0.1";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.end(), {reps, minTime, interleave});
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  std::string error;
  gPlugin = tgahost::Plugin::load(TGASRC_PLUGIN_PATH, &error);
  if (!gPlugin) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  gPlain = tgahost::Plugin::linked(startPlain, getTGAobject, shutDownTGAsrc);
  gVector = tgahost::Plugin::linked(startVector, getTGAobject, shutDownTGAsrc);
  gAvx2 = tgahost::Plugin::linked(startAvx2, getTGAobject, shutDownTGAsrc);

  std::vector<Case *> mainCases, scalingCases;
  std::vector<std::string> mainLabels, scalingLabels;
  for (Content content : {Content::Photo, Content::Flat})
    for (const Kind &kind : kKinds)
      for (bool rle : {false, true}) {
        const std::string picture =
            content == Content::Photo ? "photo" : "flat";
        const std::string how = rle ? "rle" : "raw";
        mainCases.push_back(addCase(picture + "/" + kind.name + "/" + how, kind,
                                    rle, content, kMainSide, kMainSide));
        mainLabels.push_back(picture + " " + kind.name + " " + how);
      }
  const Kind &rgb24 =
      *std::find_if(std::begin(kKinds), std::end(kKinds), [](const Kind &k) {
        return std::strcmp(k.name, "rgb24") == 0;
      });
  for (bool rle : {false, true})
    for (int side : kScalingSides) {
      const std::string how = rle ? "rle" : "raw";
      const std::string size =
          std::to_string(side) + "x" + std::to_string(side);
      scalingCases.push_back(addCase("scale/rgb24/" + how + "/" + size, rgb24,
                                     rle, Content::Photo, side, side));
      scalingLabels.push_back("photo rgb24 " + how + " " + size);
    }
  for (std::size_t i = 0; i < mainCases.size(); ++i) {
    const Kind &kind = kKinds[i / 2 % std::size(kKinds)];
    registerCase(mainCases[i],
                 (i % 2 ? kind.rleRoutine : kind.rawRoutine) != nullptr,
                 (i % 2 ? kind.rleAvx2 : kind.rawAvx2) != nullptr);
  }
  for (Case *c : scalingCases)
    registerCase(c, false, false);

  tgabench::ResultsTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  std::fputc('\n', stderr);

  std::vector<tgabench::Row> rows, simd, scaling;
  std::size_t k = 0;
  for (Content content : {Content::Photo, Content::Flat})
    for (const Kind &kind : kKinds)
      for (bool rle : {false, true}) {
        Case &c = *mainCases[k];
        tgabench::Row r = rowFor(c, mainLabels[k++]);
        if (!rle) {
          r.targets.maxCopyRatio = kind.rawCopyRatio;
        } else {
          r.targets.minStbRatio = kRleStbRatio;
          if (content == Content::Flat)
            r.targets.maxCopyRatio = kRleFlatCopyRatio;
          char packets[80];
          std::snprintf(packets, sizeof packets,
                        "%.1f px/packet, %ld cross a row end",
                        c.pixelsPerPacket, c.crossingPackets);
          r.note = packets;
        }
        if (*kind.stbNote)
          r.note += (r.note.empty() ? "" : "; ") + std::string(kind.stbNote);
        rows.push_back(r);
        if (const char *routine = rle ? kind.rleRoutine : kind.rawRoutine) {
          tgabench::Row v = rowFor(c, r.label);
          v.routine = routine;
          v.minGain = kSimdMinGain;
          simd.push_back(v);
        }
        if (const char *routine = rle ? kind.rleAvx2 : kind.rawAvx2) {
          tgabench::Row v = rowFor(c, r.label);
          v.routine = routine;
          v.baseline = tgabench::Decoder::Vector;
          v.measured = tgabench::Decoder::Avx2;
          v.minGain = kSimdMinGain;
          simd.push_back(v);
        }
      }
  for (std::size_t i = 0; i < scalingCases.size(); ++i)
    scaling.push_back(rowFor(*scalingCases[i], scalingLabels[i]));

  std::printf("\n%s, %ld CPUs online; %s build; pinned to CPU %s\n\n",
              cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              tgahost::hostAbi(), affinity().c_str());
  std::printf("%dx%d pictures; median CPU time of the repetitions, "
              "the three decoders interleaved:\n\n",
              kMainSide, kMainSide);
  table.printCases(stdout, rows);
  std::printf("\nVector routines against the plain ones (the plug-in's objects "
              "linked in, offered %s):\n\n",
              tga::detectTGAcpuFeatures() & tga::TGA_CPU_AVX2
                  ? "no CPU features, then SSSE3, then SSSE3 and AVX2"
              : tga::detectTGAcpuFeatures() & tga::TGA_CPU_SSSE3
                  ? "no CPU features, then this CPU's SSSE3; it has no "
                    "AVX2, so the AVX2 rows run the SSSE3 routines"
                  : "no CPU features; this CPU has no SSSE3, so every "
                    "column runs the plain routines");
  table.printSimd(stdout, simd);
  std::printf("\nCost per pixel as the picture grows:\n\n");
  table.printScaling(stdout, scaling);

  Case &largest = *scalingCases.back();
  Case *shortCase = addCase("peak/short", rgb24, true, Content::Photo,
                            largest.picture.width, kShortSide);
  std::printf("\nPeak bytes held by the plug-in (counting services): "
              "%ld for the %dx%d rgb24 rle picture, %ld for %dx%d\n",
              peakBytes(largest), largest.picture.width, largest.picture.height,
              peakBytes(*shortCase), shortCase->picture.width,
              shortCase->picture.height);
  benchmark::Shutdown();
  return 0;
}
