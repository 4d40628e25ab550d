#include "png_writer.h"

#include "output.h"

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

// ----------------------------------------------------------- filtering

// The PNG filter types; a filtered row starts with the byte that names
// its filter. Each filter stores a byte's difference from a predictor made
// of a = the byte one pixel to the left, b = the byte above, c = the byte
// above a (0 where there is none, and the row above the first is zeros).
enum Filter : std::uint8_t {
  kNone = 0,
  kSub = 1,
  kUp = 2,
  kAverage = 3,
  kPaeth = 4
};
constexpr int kFilterCount = 5;

// The Paeth predictor: whichever of a, b, c is nearest a + b - c, in that
// order on ties.
inline std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c),
            pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The heuristic libpng uses and the PNG format's authors suggest: the
// filter whose output, read as signed bytes, has the least sum of absolute
// values; None on ties.
inline std::uint32_t signedSum(const std::uint8_t *row, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = static_cast<std::int8_t>(row[i]);
    sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

// Each filter in a loop of its own, which the compiler vectorises;
// `bpp` (1, 3 or 4) as a constant lets it. `trial` holds 4 rows.
template <int bpp>
inline __attribute__((always_inline)) void
filterRowOf(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
            std::uint8_t *trial, std::uint8_t *dst) {
  std::uint8_t *sub = trial, *upf = trial + n, *avg = trial + 2 * n,
               *pth = trial + 3 * n;
  for (std::size_t i = 0; i < bpp && i < n; ++i) {
    sub[i] = cur[i];
    upf[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
    avg[i] = static_cast<std::uint8_t>(cur[i] - (up[i] >> 1));
    pth[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
  }
  for (std::size_t i = bpp; i < n; ++i)
    sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
  for (std::size_t i = bpp; i < n; ++i)
    upf[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
  for (std::size_t i = bpp; i < n; ++i)
    avg[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + up[i]) >> 1));
  for (std::size_t i = bpp; i < n; ++i)
    pth[i] = static_cast<std::uint8_t>(cur[i] -
                                       paeth(cur[i - bpp], up[i], up[i - bpp]));
  const std::uint8_t *best = cur;
  std::uint8_t type = kNone;
  std::uint32_t bestSum = signedSum(cur, n);
  for (int f = kSub; f < kFilterCount; ++f) {
    const std::uint8_t *row = trial + static_cast<std::size_t>(f - 1) * n;
    const std::uint32_t sum = signedSum(row, n);
    if (sum < bestSum) {
      bestSum = sum;
      best = row;
      type = static_cast<std::uint8_t>(f);
    }
  }
  dst[0] = type;
  std::memcpy(dst + 1, best, n);
}

// The i386 build's baseline has no vector instructions: each of these has
// an SSE2 version too, picked when the program starts on a CPU that has it.
#if defined(__i386__)
#define TGAREAD_VECTOR_CLONES __attribute__((target_clones("sse2", "default")))
#else
#define TGAREAD_VECTOR_CLONES
#endif

TGAREAD_VECTOR_CLONES void filterRgbRow(const std::uint8_t *cur,
                                        const std::uint8_t *up, std::size_t n,
                                        std::uint8_t *trial,
                                        std::uint8_t *dst) {
  filterRowOf<3>(cur, up, n, trial, dst);
}

TGAREAD_VECTOR_CLONES void filterRgbaRow(const std::uint8_t *cur,
                                         const std::uint8_t *up, std::size_t n,
                                         std::uint8_t *trial,
                                         std::uint8_t *dst) {
  filterRowOf<4>(cur, up, n, trial, dst);
}

TGAREAD_VECTOR_CLONES void filterGrayRow(const std::uint8_t *cur,
                                         const std::uint8_t *up, std::size_t n,
                                         std::uint8_t *trial,
                                         std::uint8_t *dst) {
  filterRowOf<1>(cur, up, n, trial, dst);
}

// Filters one row into dst (1 + n bytes). Indexed rows are stored
// unfiltered, as libpng does: differences of palette indices mean nothing.
void filterRow(const PngLayout &l, const std::uint8_t *cur,
               const std::uint8_t *up, std::uint8_t *trial, std::uint8_t *dst) {
  if (l.kind == PngKind::Indexed) {
    dst[0] = kNone;
    std::memcpy(dst + 1, cur, l.rowBytes);
  } else if (l.channels == 4) {
    filterRgbaRow(cur, up, l.rowBytes, trial, dst);
  } else if (l.channels == 3) {
    filterRgbRow(cur, up, l.rowBytes, trial, dst);
  } else {
    filterGrayRow(cur, up, l.rowBytes, trial, dst);
  }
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

// An empty stored block's length and its complement, which end zlib's
// Z_SYNC_FLUSH: a deflate stream ended with it stops on a byte boundary
// and may go on with the next stream's blocks.
constexpr std::uint8_t kEmptyStoredLength[4] = {0x00, 0x00, 0xFF, 0xFF};
// The most ending a slice adds: a byte for the stored block's 3 header
// bits when the last byte has no room for them, and the length.
constexpr std::size_t kSliceEndBytes = 1 + sizeof kEmptyStoredLength;

// Bytes inflate's output goes to while it looks for block boundaries.
constexpr std::size_t kScanSinkBytes = 64u << 10;

// What one thread holds: a slice's filtered rows and their compressed
// form, its compressor and its scanner. All of it is allocated before any
// thread starts, so that the threads never allocate.
struct SliceWorker {
  Bytes filtered, compressed;
  Bytes rows;  // two expanded rows, for colour-mapped pictures as RGB
  Bytes trial; // the four filtered trials of a row
  Bytes sink;  // kScanSinkBytes
  libdeflate_compressor *compressor = nullptr;
  z_stream scan{};
  bool scanReady = false;

  SliceWorker() = default;
  SliceWorker(const SliceWorker &) = delete;
  SliceWorker &operator=(const SliceWorker &) = delete;
  ~SliceWorker() {
    if (compressor) libdeflate_free_compressor(compressor);
    if (scanReady) inflateEnd(&scan);
  }
};

// Makes libdeflate's complete deflate stream (data, *size bytes, with room
// for kSliceEndBytes more) one that another stream may follow: clears the
// final-block bit of its last block and ends it with an empty stored
// block, as a zlib sync flush would. libdeflate compresses whole buffers
// only and marks its last block final without saying where that block
// starts; zlib's inflate, asked to stop at each block boundary (Z_BLOCK),
// finds it. False when inflate does not read the stream to its end.
bool continueStream(SliceWorker &w, std::uint8_t *data, std::size_t *size) {
  z_stream &z = w.scan;
  if (inflateReset(&z) != Z_OK) return false;
  z.next_in = data;
  z.avail_in = static_cast<uInt>(*size);
  std::uint64_t lastHeader = 0; // bit offset of the last block's header
  std::uint64_t end = 0;        // bit offset just past the last block
  for (;;) {
    z.next_out = w.sink.data();
    z.avail_out = static_cast<uInt>(w.sink.size());
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) return false;
    // Bit 128: stopped at a block boundary; bit 64: the block just ended
    // was the last; the low 6 bits: bits inflate holds but has not used.
    if (z.data_type & 128) {
      const std::uint64_t at =
          std::uint64_t(z.total_in) * 8 - std::uint64_t(z.data_type & 63);
      if (z.data_type & 64)
        end = at;
      else
        lastHeader = at;
    }
  }
  if (z.total_in != *size || end == 0 || end > std::uint64_t(*size) * 8 ||
      end + 8 <= std::uint64_t(*size) * 8)
    return false;
  // Bits go into bytes from the least significant up; a block header's
  // first bit is its final-block flag.
  data[lastHeader / 8] &= static_cast<std::uint8_t>(~(1u << (lastHeader % 8)));
  const unsigned used = static_cast<unsigned>(end % 8); // in the last byte
  if (used) data[*size - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
  // The stored block's header is 3 zero bits, then the rest of its byte.
  const unsigned room = used ? 8 - used : 0;
  if (room < 3) data[(*size)++] = 0;
  std::memcpy(data + *size, kEmptyStoredLength, sizeof kEmptyStoredLength);
  *size += sizeof kEmptyStoredLength;
  return true;
}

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
    filterRow(l, cur, up, w.trial.data(), dst);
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
  return s + 1 == job.slices || continueStream(w, w.compressed.data(), size);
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

// zlib's inflate state and window, rounded up.
constexpr std::uint64_t kScanStateBytes = 64u << 10;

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
    if (!w->compressor || inflateInit2(&w->scan, -MAX_WBITS) != Z_OK) {
      if (t == 0) {
        *error = "not enough memory for the PNG compressor";
        return false;
      }
      break; // fewer threads, then
    }
    w->scanReady = true;
    w->filtered.resize(plan.filteredBytes);
    w->compressed.resize(
        libdeflate_deflate_compress_bound(w->compressor, plan.filteredBytes) +
        kSliceEndBytes);
    if (madeRows(image, l)) w->rows.resize(2 * l.rowBytes);
    w->trial.resize(4 * l.rowBytes);
    w->sink.resize(kScanSinkBytes);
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
      kSliceEndBytes + 6 * rowBytes + kScanSinkBytes + kScanStateBytes +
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
