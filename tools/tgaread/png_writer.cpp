#include "png_writer.h"

#include "deflate_join.h"
#include "output.h"
#include "png_filter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

namespace tgaread {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ the layout

// How a picture goes into a PNG.
enum class PngKind { Gray, Indexed, Rgb, Rgba };

// PNG colour types (IHDR byte 9).
constexpr std::uint8_t kColorTypeGray = 0, kColorTypeRgb = 2,
                       kColorTypePalette = 3, kColorTypeRgba = 6;

// Each kind's colour type and bytes a pixel.
struct KindLayout {
  PngKind kind;
  std::uint8_t colorType;
  int channels;
};
constexpr KindLayout kKinds[] = {
    {PngKind::Gray, kColorTypeGray, 1},
    {PngKind::Indexed, kColorTypePalette, 1},
    {PngKind::Rgb, kColorTypeRgb, 3},
    {PngKind::Rgba, kColorTypeRgba, 4},
};

const KindLayout &kindLayout(PngKind kind) {
  for (const KindLayout &k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[2];
}

// A PNG palette holds 256 entries at most.
constexpr int kMaxPngPalette = 256;

struct PngLayout {
  PngKind kind = PngKind::Rgb;
  int channels = 3;         // bytes per pixel in a PNG row
  std::size_t rowBytes = 0; // width x channels
  // For Indexed: the picture's palette grown with black entries to cover
  // every index used, so that the PNG is valid and those pixels come out
  // black; red, green, blue.
  std::uint8_t palette[3 * kMaxPngPalette] = {};
  int paletteSize = 0;
};

// The picture's alpha goes in only beside RGB rows.
PngLayout layoutFor(const tgahost::Image &image, const std::uint8_t *alpha) {
  PngLayout l;
  if (image.bitsPerPixel == 24)
    l.kind = alpha ? PngKind::Rgba : PngKind::Rgb;
  else if (image.colorModel == CM_GRAY)
    l.kind = PngKind::Gray;
  else if (image.colorModel == CM_INDEXED &&
           image.paletteEntries() <= kMaxPngPalette)
    l.kind = PngKind::Indexed;
  l.channels = kindLayout(l.kind).channels;
  l.rowBytes = static_cast<std::size_t>(image.width) *
               static_cast<std::size_t>(l.channels);
  if (l.kind == PngKind::Indexed) {
    int used = 0;
    for (std::uint8_t v : image.pixels)
      used = std::max(used, v + 1);
    l.paletteSize = std::max(image.paletteEntries(), used);
    std::memcpy(l.palette, image.palette.data(), image.palette.size());
  }
  return l;
}

// The rows are made in scratch rows, not taken from the picture as they
// are: a colour-mapped picture written as RGB, and RGB with its alpha.
bool madeRows(const tgahost::Image &image, const PngLayout &l) {
  return l.kind == PngKind::Rgba ||
         (l.kind == PngKind::Rgb && image.bitsPerPixel != 24);
}

// Row y as the PNG holds it: the picture's own bytes, or the row made in
// `scratch`: a colour-mapped picture's expanded to RGB, or red, green,
// blue and alpha.
const std::uint8_t *pngRow(const tgahost::Image &image,
                           const std::uint8_t *alpha, const PngLayout &l, int y,
                           std::uint8_t *scratch) {
  if (l.kind == PngKind::Rgba) {
    rgbaRow(Picture{image, alpha}, y, scratch);
    return scratch;
  }
  if (madeRows(image, l)) {
    rgbRow(image, y, scratch);
    return scratch;
  }
  return image.pixels.data() + static_cast<std::size_t>(y) *
                                   static_cast<std::size_t>(image.bytesPerRow);
}

// ------------------------------------------------------------- chunks

// A PNG file: the signature, then chunks of a 4-byte big-endian length,
// a 4-byte type, the data and a CRC-32 of type and data.
constexpr std::uint8_t kSignature[8] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1A, '\n'};

void putBe32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes to a stream and keeps the first failure's errno.
struct Sink {
  std::FILE *file;
  int error = 0;

  void put(const void *data, std::size_t size) {
    if (error || size == 0) return;
    errno = 0;
    if (std::fwrite(data, 1, size, file) != size) error = errno ? errno : EIO;
  }
};

// One chunk whose data is the concatenation of up to three pieces (an
// IDAT carries a slice, with the zlib header before the first and the
// checksum after the last).
struct Piece {
  const std::uint8_t *data;
  std::size_t size;
};

void putChunk(Sink &sink, const char type[4], Piece a, Piece b = {nullptr, 0},
              Piece c = {nullptr, 0}) {
  std::uint8_t head[8];
  putBe32(head, static_cast<std::uint32_t>(a.size + b.size + c.size));
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  for (const Piece &p : {a, b, c})
    if (p.size) crc = libdeflate_crc32(crc, p.data, p.size);
  std::uint8_t tail[4];
  putBe32(tail, crc);
  sink.put(head, 8);
  for (const Piece &p : {a, b, c})
    sink.put(p.data, p.size);
  sink.put(tail, 4);
}

void putHeaderChunks(Sink &sink, const tgahost::Image &image,
                     const PngLayout &l,
                     const std::vector<PngChunk> &ancillary) {
  sink.put(kSignature, sizeof kSignature);
  // IHDR: width, height, bit depth 8, colour type, deflate compression,
  // adaptive filtering, no interlace.
  std::uint8_t ihdr[13] = {};
  putBe32(ihdr, static_cast<std::uint32_t>(image.width));
  putBe32(ihdr + 4, static_cast<std::uint32_t>(image.height));
  ihdr[8] = 8;
  ihdr[9] = kindLayout(l.kind).colorType;
  putChunk(sink, "IHDR", {ihdr, sizeof ihdr});
  if (l.kind == PngKind::Indexed)
    putChunk(sink, "PLTE",
             {l.palette, 3 * static_cast<std::size_t>(l.paletteSize)});
  for (const PngChunk &c : ancillary)
    if (c.type.size() == 4)
      putChunk(sink, c.type.c_str(), {c.data.data(), c.data.size()});
}

// --------------------------------------------------------------- slices

// Rows are compressed in slices of about this many filtered bytes, each an
// independent deflate stream: small enough that a few per thread keep the
// encoder's memory small beside the picture's, large enough that starting
// each without the previous one's 32 KiB of history costs under 0.1 % in
// size. A picture of one slice or less (1024 x 768 RGB is 2.4 MB) is one
// stream.
constexpr std::size_t kSliceBytes = 4u << 20;

// The zlib stream's 2-byte header: deflate with a 32 KiB window, and the
// level class zlib would record (0 fastest .. 3 smallest), checked so that
// the 16-bit value is a multiple of 31.
void zlibHeader(int level, std::uint8_t out[2]) {
  const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  out[0] = 0x78;
  const int flags = levelClass << 6;
  out[1] = static_cast<std::uint8_t>(flags + 31 - (0x7800 + flags) % 31);
}

// What one thread holds: a slice's filtered rows and their compressed
// form, its compressor and its joiner. All of it is allocated before any
// thread starts, so that the threads never allocate.
struct SliceWorker {
  Bytes filtered, compressed;
  Bytes rows;  // two expanded rows, for colour-mapped pictures as RGB
  Bytes trial; // the four filtered trials of a row
  libdeflate_compressor *compressor = nullptr;
  DeflateJoiner joiner;

  SliceWorker() = default;
  SliceWorker(const SliceWorker &) = delete;
  SliceWorker &operator=(const SliceWorker &) = delete;
  ~SliceWorker() {
    if (compressor) libdeflate_free_compressor(compressor);
  }
};

struct SliceJob {
  const tgahost::Image *image;
  const std::uint8_t *alpha; // beside an RGBA picture's rows
  const PngLayout *layout;
  const std::uint8_t *zeroRow; // the row above the first
  int rowsPerSlice;
  int slices;
  int level;
  Sink *sink;

  // Shared by the threads, under `mutex`.
  std::mutex mutex;
  std::condition_variable turn;
  int nextSlice = 0; // the next to compress
  int nextWrite = 0; // the next to write: slices go out in order
  bool failed = false;
  int failedSlice = -1; // the slice the compressor failed on
  uLong adler = 1;      // of the filtered rows written so far
};

// Filters and compresses slice s into w; the slice's byte count and the
// Adler-32 of its filtered rows.
bool compressSlice(SliceJob &job, SliceWorker &w, int s, std::size_t *size,
                   std::uint32_t *adler, std::size_t *filteredSize) {
  const PngLayout &l = *job.layout;
  const int y0 = s * job.rowsPerSlice;
  const int y1 = std::min(job.image->height, y0 + job.rowsPerSlice);
  // The scratch rows exist only where pngRow expands a row; elsewhere
  // w.rows is empty and no pointer is formed past its null data.
  std::uint8_t *scratch[2] = {
      w.rows.data(), w.rows.empty() ? nullptr : w.rows.data() + l.rowBytes};
  int spare = 1; // the scratch row `up` is not in
  // The first row of a slice is filtered against the last of the one
  // before, as in an unsliced picture: filtering and slicing are apart.
  const std::uint8_t *up =
      y0 > 0 ? pngRow(*job.image, job.alpha, l, y0 - 1, scratch[0])
             : job.zeroRow;
  std::uint8_t *dst = w.filtered.data();
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t *cur =
        pngRow(*job.image, job.alpha, l, y, scratch[spare]);
    filterPngRow(cur, up, l.rowBytes, l.channels, l.kind != PngKind::Indexed,
                 w.trial.data(), dst);
    dst += l.rowBytes + 1;
    up = cur;
    spare ^= 1;
  }
  *filteredSize = static_cast<std::size_t>(dst - w.filtered.data());
  *adler = libdeflate_adler32(1, w.filtered.data(), *filteredSize);
  *size = libdeflate_deflate_compress(w.compressor, w.filtered.data(),
                                      *filteredSize, w.compressed.data(),
                                      w.compressed.size() - kSliceEndBytes);
  if (*size == 0) return false;
  return s + 1 == job.slices ||
         w.joiner.continueStream(w.compressed.data(), size);
}

void writeSlice(SliceJob &job, SliceWorker &w, int s, std::size_t size,
                std::uint32_t adler, std::size_t filteredSize) {
  job.adler =
      adler32_combine(job.adler, adler, static_cast<z_off_t>(filteredSize));
  std::uint8_t header[2];
  zlibHeader(job.level, header);
  std::uint8_t checksum[4];
  putBe32(checksum, static_cast<std::uint32_t>(job.adler));
  const Piece before = s == 0 ? Piece{header, 2} : Piece{nullptr, 0};
  const Piece after =
      s + 1 == job.slices ? Piece{checksum, 4} : Piece{nullptr, 0};
  putChunk(*job.sink, "IDAT", before, {w.compressed.data(), size}, after);
}

// One thread's part: takes the next slice, compresses it, waits for its
// turn and writes it, until none is left or a thread failed.
void runSlices(SliceJob &job, SliceWorker &w) {
  for (;;) {
    int s;
    {
      std::lock_guard<std::mutex> lock(job.mutex);
      if (job.failed || job.nextSlice >= job.slices) return;
      s = job.nextSlice++;
    }
    std::size_t size = 0, filteredSize = 0;
    std::uint32_t adler = 0;
    const bool ok = compressSlice(job, w, s, &size, &adler, &filteredSize);
    {
      std::unique_lock<std::mutex> lock(job.mutex);
      job.turn.wait(lock, [&] { return job.failed || job.nextWrite == s; });
      if (job.failed) return;
      if (!ok) {
        job.failed = true;
        job.failedSlice = s;
        job.turn.notify_all();
        return;
      }
    }
    // Only the thread whose turn it is writes; the others wait above.
    writeSlice(job, w, s, size, adler, filteredSize);
    {
      std::lock_guard<std::mutex> lock(job.mutex);
      ++job.nextWrite;
      if (job.sink->error) job.failed = true;
    }
    job.turn.notify_all();
  }
}

struct SlicePlan {
  int rowsPerSlice;
  int slices;
  int threads;
  std::size_t filteredBytes; // of a full slice
};

SlicePlan planSlices(std::uint64_t height, std::size_t rowBytes, int threads) {
  SlicePlan p;
  const std::size_t filteredRow = rowBytes + 1;
  const std::uint64_t rows = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(height, kSliceBytes / filteredRow));
  p.rowsPerSlice = static_cast<int>(rows);
  p.slices = static_cast<int>((height + rows - 1) / rows);
  p.threads = std::max(1, std::min(threads, p.slices));
  p.filteredBytes = static_cast<std::size_t>(rows) * filteredRow;
  return p;
}

// What libdeflate 1.14 allocates for one compressor, rounded up: 0.7 MB
// up to level 9, 9 MB for the near-optimal parsing of levels 10 to 12.
std::uint64_t compressorBytes(int level) {
  return level >= 10 ? 10u << 20 : 1u << 20;
}

// A thread's stack when the C library does not say (glibc always does):
// the usual stack limit, which glibc gives new threads.
constexpr std::size_t kFallbackStackBytes = 8u << 20;

bool writeDeflatePng(const tgahost::Image &image, const std::uint8_t *alpha,
                     const PngSettings &settings, std::FILE *out,
                     std::string *error) {
  const PngLayout l = layoutFor(image, alpha);
  const SlicePlan plan = planSlices(static_cast<std::uint64_t>(image.height),
                                    l.rowBytes, settings.threads);
  std::vector<std::unique_ptr<SliceWorker>> workers;
  for (int t = 0; t < plan.threads; ++t) {
    auto w = std::make_unique<SliceWorker>();
    w->compressor = libdeflate_alloc_compressor(settings.level);
    if (!w->compressor || !w->joiner.ready()) {
      if (t == 0) {
        *error = "not enough memory for the PNG compressor";
        return false;
      }
      break; // fewer threads, then
    }
    w->filtered.resize(plan.filteredBytes);
    w->compressed.resize(
        libdeflate_deflate_compress_bound(w->compressor, plan.filteredBytes) +
        kSliceEndBytes);
    if (madeRows(image, l)) w->rows.resize(2 * l.rowBytes);
    w->trial.resize(pngFilterScratchBytes(l.rowBytes));
    workers.push_back(std::move(w));
  }
  const Bytes zeroRow(l.rowBytes, 0);
  Sink sink{out};
  putHeaderChunks(sink, image, l, settings.chunks);

  SliceJob job;
  job.image = &image;
  job.alpha = alpha;
  job.layout = &l;
  job.zeroRow = zeroRow.data();
  job.rowsPerSlice = plan.rowsPerSlice;
  job.slices = plan.slices;
  job.level = settings.level;
  job.sink = &sink;
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  for (std::size_t t = 1; t < workers.size(); ++t) {
    try {
      threads.emplace_back(runSlices, std::ref(job), std::ref(*workers[t]));
    } catch (const std::exception &) {
      break; // the threads there are do the work
    }
  }
  runSlices(job, *workers[0]);
  for (std::thread &t : threads)
    t.join();

  if (!job.failed) putChunk(sink, "IEND", {nullptr, 0});
  errno = 0;
  if (!sink.error && std::fflush(out) != 0) sink.error = errno ? errno : EIO;
  if (sink.error) {
    *error = std::strerror(sink.error);
    return false;
  }
  if (job.failed) {
    *error = "the compressor failed on rows " +
             std::to_string(job.failedSlice * job.rowsPerSlice) + " onwards";
    return false;
  }
  return true;
}

// The named levels.
struct NamedLevel {
  const char *name;
  int level;
};
constexpr NamedLevel kNamedLevels[] = {
    {"fast", kPngFastLevel},
    {"default", kPngDefaultLevel},
    {"best", kPngBestLevel},
};

} // namespace

bool parsePngLevel(const std::string &text, PngSettings *settings) {
  for (const NamedLevel &n : kNamedLevels)
    if (text == n.name) {
      settings->level = n.level;
      return true;
    }
  if (text.empty() || text.size() > 2 ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int level = std::stoi(text);
  if (level < kPngMinLevel || level > kPngMaxLevel) return false;
  settings->level = level;
  return true;
}

std::uint64_t pngWriterBytes(std::uint64_t width, std::uint64_t height,
                             int pixelBytes, const PngSettings &settings) {
  const std::uint64_t rowBytes = width * std::uint64_t(pixelBytes);
  const SlicePlan plan =
      planSlices(height, static_cast<std::size_t>(rowBytes), settings.threads);
  const std::uint64_t perThread =
      plan.filteredBytes +
      libdeflate_deflate_compress_bound(nullptr, plan.filteredBytes) +
      kSliceEndBytes + 6 * rowBytes + DeflateJoiner::bytes() +
      compressorBytes(settings.level);
  // The calling thread compresses a share too; the others are made.
  return std::uint64_t(plan.threads) * perThread + rowBytes +
         std::uint64_t(plan.threads - 1) * threadStackBytes();
}

int pngThreadsWithin(std::uint64_t width, std::uint64_t height, int pixelBytes,
                     const PngSettings &settings, std::uint64_t room) {
  PngSettings fewer = settings;
  while (fewer.threads > 1 &&
         pngWriterBytes(width, height, pixelBytes, fewer) > room)
    --fewer.threads;
  return std::max(1, fewer.threads);
}

std::uint64_t threadStackBytes() {
  static const std::uint64_t bytes = [] {
    std::size_t stack = 0, guard = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      ::pthread_attr_getguardsize(&attr, &guard);
      ::pthread_attr_destroy(&attr);
    }
    return std::uint64_t(stack ? stack : kFallbackStackBytes) + guard;
  }();
  return bytes;
}

bool writePng(const tgahost::Image &image, const std::uint8_t *alpha,
              const PngSettings &settings, std::FILE *out, std::string *error) {
  try {
    return writeDeflatePng(image, alpha, settings, out, error);
  } catch (const std::bad_alloc &) {
    *error = "not enough memory for the PNG encoder";
    return false;
  }
}

} // namespace tgaread
