#include "png_writer.h"

#include "deflate_join.h"
#include "output.h"
#include "png_filter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// ------------------------------------------------------------- storage

// Uninitialised bytes, grown by replacing and never copied or shrunk:
// every buffer here is written in full before it is read, and a
// workspace keeps its largest for the next file. A buffer may give its
// bytes away (release) and is empty then.
class Buffer {
public:
  Buffer() = default;
  ~Buffer() { std::free(data_); }
  Buffer(Buffer &&o) noexcept : data_(o.data_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.capacity_ = 0;
  }
  Buffer &operator=(Buffer &&) = delete;
  Buffer(const Buffer &) = delete;

  // Room for n bytes; false when memory runs short.
  bool reserve(std::size_t n) {
    if (n <= capacity_) return true;
    std::free(data_);
    data_ = static_cast<std::uint8_t *>(std::malloc(n));
    capacity_ = data_ ? n : 0;
    return data_ != nullptr;
  }
  std::uint8_t *data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // The bytes, now the caller's to free.
  std::uint8_t *release() {
    std::uint8_t *d = data_;
    data_ = nullptr;
    capacity_ = 0;
    return d;
  }

private:
  std::uint8_t *data_ = nullptr;
  std::size_t capacity_ = 0;
};

// ---------------------------------------------------------- colour types

// What each colour type's rows are: bytes a pixel, and whether filters
// other than None are tried (differences of palette indices mean
// nothing, so palette rows are stored unfiltered).
struct ColorTypeRow {
  std::uint8_t colorType;
  int channels;
  bool adaptive;
};
constexpr ColorTypeRow kColorTypes[] = {
    {kPngGray, 1, true},      {kPngRgb, 3, true},  {kPngPalette, 1, false},
    {kPngGrayAlpha, 2, true}, {kPngRgba, 4, true},
};

const ColorTypeRow *colorTypeRow(std::uint8_t colorType) {
  for (const ColorTypeRow &c : kColorTypes)
    if (c.colorType == colorType) return &c;
  return nullptr;
}

// Bytes a palette entry takes in PLTE: red, green, blue.
constexpr std::size_t kPlteEntryBytes = 3;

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
  std::FILE *file = nullptr;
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

void putHeaderChunks(Sink &sink, const PngLayout &l,
                     const std::vector<PngChunk> &ancillary) {
  sink.put(kSignature, sizeof kSignature);
  // IHDR: width, height, bit depth 8, colour type, deflate compression,
  // adaptive filtering, no interlace.
  std::uint8_t ihdr[13] = {};
  putBe32(ihdr, l.width);
  putBe32(ihdr + 4, l.height);
  ihdr[8] = 8;
  ihdr[9] = l.colorType;
  putChunk(sink, "IHDR", {ihdr, sizeof ihdr});
  if (l.colorType == kPngPalette)
    putChunk(sink, "PLTE", {l.palette.data(), l.palette.size()});
  if (!l.transparency.empty())
    putChunk(sink, "tRNS", {l.transparency.data(), l.transparency.size()});
  for (const PngChunk &c : ancillary)
    if (c.type.size() == 4)
      putChunk(sink, c.type.c_str(), {c.data.data(), c.data.size()});
}

// What a layout must be for its file to be a PNG; null when it is one.
const char *layoutFault(const PngLayout &l) {
  const ColorTypeRow *c = colorTypeRow(l.colorType);
  if (!c) return "the PNG colour type is not one of 0, 2, 3, 4 and 6";
  if (c->channels != l.channels)
    return "the bytes a pixel do not match the PNG colour type";
  // Row numbers are ints; a PNG's dimensions are at most 2^31 - 1.
  if (l.width == 0 || l.height == 0 || l.width > INT_MAX || l.height > INT_MAX)
    return "a PNG holds 1 to 2147483647 rows and columns";
  const std::size_t entries = l.palette.size() / kPlteEntryBytes;
  if (l.colorType == kPngPalette &&
      (l.palette.size() % kPlteEntryBytes || entries == 0 ||
       entries > static_cast<std::size_t>(kMaxPngPalette)))
    return "a PNG palette holds 1 to 256 entries";
  if (!l.transparency.empty() &&
      (l.colorType != kPngPalette || l.transparency.size() > entries))
    return "tRNS holds at most an alpha for each palette entry";
  return nullptr;
}

// --------------------------------------------------------------- slices

// Rows are compressed in slices of about this many filtered bytes, each an
// independent deflate stream: small enough that a few per thread keep the
// encoder's memory small beside the picture's, large enough that starting
// each without the previous one's 32 KiB of history costs under 0.1 % in
// size. A picture of one slice or less (1024 x 768 RGB is 2.4 MB) is one
// stream.
constexpr std::size_t kSliceBytes = 4u << 20;

// Raw slices a stream holds for each thread that compresses: one being
// filled or queued, one being filtered in place and compressed. When all
// are taken the caller helps compress or waits.
constexpr int kRawSlicesPerThread = 2;

// Compressed slices of a top-down stream that may wait, finished early,
// for the slice above them to be written, for each thread; a thread that
// finishes one more waits for its turn instead. Bottom-up, every slice
// below the top one waits for it.
constexpr int kHeldSlicesPerThread = 1;

// The zlib stream's 2-byte header: deflate with a 32 KiB window, and the
// level class zlib would record (0 fastest .. 3 smallest), checked so that
// the 16-bit value is a multiple of 31.
void zlibHeader(int level, std::uint8_t out[2]) {
  const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  out[0] = 0x78;
  const int flags = levelClass << 6;
  out[1] = static_cast<std::uint8_t>(flags + 31 - (0x7800 + flags) % 31);
}

// A raw slice holds the row above the slice, then its rows, each after a
// byte of room: filtered in place, from the last row up (each against the
// one above, not yet filtered), the slice's filtered rows follow the row
// above, each with its filter's type byte in that room, and the
// compressor reads them there.
struct SlicePlan {
  std::uint64_t rowsPerSlice;
  std::uint64_t slices;
  int threads;
  std::uint64_t filteredBytes; // of a full slice
  std::uint64_t rawBytes;      // of a raw slice
};

SlicePlan planSlices(std::uint64_t height, std::uint64_t rowBytes,
                     int threads) {
  SlicePlan p;
  const std::uint64_t filteredRow = rowBytes + 1;
  p.rowsPerSlice = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(height, kSliceBytes / filteredRow));
  p.slices = (height + p.rowsPerSlice - 1) / p.rowsPerSlice;
  p.threads = static_cast<int>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(std::uint64_t(std::max(threads, 1)),
                                 std::max<std::uint64_t>(p.slices, 1))));
  p.filteredBytes = p.rowsPerSlice * filteredRow;
  p.rawBytes = (p.rowsPerSlice + 1) * filteredRow;
  return p;
}

std::uint64_t heldLimit(const SlicePlan &p, PngRowOrder order) {
  return order == PngRowOrder::BottomUp
             ? p.slices
             : std::uint64_t(kHeldSlicesPerThread) * std::uint64_t(p.threads);
}

// What libdeflate 1.14 allocates for one compressor, rounded up: 0.7 MB
// up to level 9, 9 MB for the near-optimal parsing of levels 10 to 12.
std::uint64_t compressorBytes(int level) {
  return level >= 10 ? 10u << 20 : 1u << 20;
}

// A thread's stack when the C library does not say (glibc always does):
// the usual stack limit, which glibc gives new threads.
constexpr std::size_t kFallbackStackBytes = 8u << 20;

// What one compressing thread holds: a slice's compressed form (given
// away when the slice is held), its compressor and its joiner.
struct Worker {
  Buffer compressed;
  libdeflate_compressor *compressor = nullptr;
  int level = -1; // the compressor's
  DeflateJoiner joiner;

  Worker() = default;
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
  ~Worker() {
    if (compressor) libdeflate_free_compressor(compressor);
  }

  // Ready for slices of `filteredBytes` filtered bytes at `lvl`; *bound:
  // what the compressor may make of a slice (compressed is reserved for
  // it, and kSliceEndBytes, before each).
  bool prepare(int lvl, std::size_t filteredBytes, std::size_t *bound) {
    if (compressor && level != lvl) {
      libdeflate_free_compressor(compressor);
      compressor = nullptr;
    }
    if (!compressor) {
      compressor = libdeflate_alloc_compressor(lvl);
      if (!compressor) return false;
      level = lvl;
    }
    *bound = libdeflate_deflate_compress_bound(compressor, filteredBytes);
    return joiner.ready() && compressed.reserve(*bound + kSliceEndBytes);
  }

  std::uint64_t bytes() const {
    return compressed.capacity() + (compressor ? compressorBytes(level) : 0) +
           DeflateJoiner::bytes();
  }
};

// How a stream failed: each kind's message is made on the caller's
// thread, so that a compressing thread never allocates for it.
enum class Failure { None, Memory, Compressor, Write, Caller, Abandoned };

// Where a slice is on its way out.
enum class Phase : std::uint8_t {
  Filling,     // its rows, or the row above, are still coming
  Queued,      // ready, waiting for a thread
  Taken,       // a thread filters and compresses it
  WaitingTurn, // compressed, its thread waits for the ones above
  TurnCame,    // the one above written: its thread writes it
};

struct Slice {
  int slot = -1; // the raw slice holding its rows; -1: none yet
  int rowsIn = 0;
  bool aboveIn = false; // the row above its first (the top slice: zeros)
  Phase phase = Phase::Filling;
  std::uint32_t adler = 0; // of its filtered rows
  // Compressed, finished before its turn and held till then: the
  // compressor's output buffer, cut to size (malloc'd).
  std::uint8_t *held = nullptr;
  std::size_t heldSize = 0;
};

} // namespace

// ------------------------------------------------------------- workspace

// The workspace, and the stream it serves. The mutex guards everything a
// stream's threads share but the sink and the running checksum, which
// only the thread whose turn it is to write touches.
struct PngWorkspace::State {
  std::vector<std::unique_ptr<Worker>> workers; // [0]: the caller's
  std::vector<Buffer> slots;                    // raw slices
  std::vector<Slice> slices;
  std::vector<std::uint8_t> rowIn; // 1: row y was given
  std::vector<int> queue;          // slices in the order they were ready
  std::vector<int> freeSlots;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable changed;

  // The stream.
  std::size_t rowBytes = 0;
  int width = 0, height = 0, channels = 0;
  bool adaptive = true;
  int level = 0;
  int rowsPerSlice = 1, sliceCount = 0;
  std::size_t rawBytes = 0, compressBound = 0;
  std::size_t slotsInUse = 0, rawLimit = 0;
  std::uint64_t heldCount = 0, heldLimit = 0;
  std::size_t queueHead = 0;
  int busy = 0; // compressing threads that are not waiting for their turn
  int nextWrite = 0;
  int rowsGiven = 0;
  bool stopping = false, finished = false;
  Failure failure = Failure::None;
  int failValue = 0; // the slice or errno
  std::string callerMessage;
  Sink sink;
  uLong adler = 1; // of the filtered rows written so far

  ~State() { releaseHeld(); }

  int rowsOf(int s) const {
    return std::min(height, (s + 1) * rowsPerSlice) - s * rowsPerSlice;
  }
  // Row i of a raw slice (0: the row above), after its byte of room.
  std::uint8_t *slotRow(int slot, int i) {
    return slots[static_cast<std::size_t>(slot)].data() +
           static_cast<std::size_t>(i) * (rowBytes + 1) + 1;
  }
  // Row y's place in the raw slice its slice holds (which it must hold).
  std::uint8_t *placeOf(int y) {
    const int s = y / rowsPerSlice;
    return slotRow(slices[static_cast<std::size_t>(s)].slot,
                   y - s * rowsPerSlice + 1);
  }
  bool queuePending() const { return queueHead < queue.size(); }

  void fail(Failure kind, int value = 0) {
    if (failure == Failure::None) {
      failure = kind;
      failValue = value;
    }
    changed.notify_all();
  }
  void callerFail(std::string message) {
    if (failure != Failure::None) return;
    callerMessage = std::move(message);
    fail(Failure::Caller);
  }

  void releaseHeld() {
    for (Slice &s : slices) {
      std::free(s.held);
      s.held = nullptr;
    }
    heldCount = 0;
  }

  bool begin(const PngLayout &layout, const PngSettings &settings,
             PngRowOrder order, std::FILE *out);
  void startThreads(int count);
  void stopThreads();
  bool takeSlot(std::unique_lock<std::mutex> &lock, int s);
  // Row y is one still to come, the stream not failed; else it fails
  // the stream as the caller's fault (where it has not failed already).
  bool rowToCome(int y);
  int newSlot();
  void queueIfReady(int s);
  void help(std::unique_lock<std::mutex> &lock);
  bool callerHelps() const;
  void compressTaken(std::unique_lock<std::mutex> &lock, Worker &w, int s,
                     bool mayWait);
  void finishSlice(std::unique_lock<std::mutex> &lock, Worker &w, int s,
                   std::size_t size, bool mayWait);
  void writeRun(std::unique_lock<std::mutex> &lock, int s,
                const std::uint8_t *data, std::size_t size,
                std::uint8_t *owned);
  void putIdat(int s, const std::uint8_t *data, std::size_t size);
  void workerLoop(Worker &w);
  std::string message() const;
};

PngWorkspace::PngWorkspace() : state_(std::make_unique<State>()) {}
PngWorkspace::~PngWorkspace() = default;

std::uint64_t PngWorkspace::heldBytes() const {
  std::uint64_t bytes = 0;
  for (const auto &w : state_->workers)
    bytes += w->bytes();
  for (const Buffer &b : state_->slots)
    bytes += b.capacity();
  return bytes;
}

bool PngWorkspace::State::begin(const PngLayout &layout,
                                const PngSettings &settings, PngRowOrder order,
                                std::FILE *out) {
  failure = Failure::None;
  callerMessage.clear();
  stopping = finished = false;
  nextWrite = rowsGiven = busy = 0;
  heldCount = 0;
  queueHead = 0;
  slotsInUse = 0;
  adler = 1;
  sink = Sink{out};
  queue.clear();
  freeSlots.clear();
  if (const char *fault = layoutFault(layout)) {
    callerMessage = fault;
    failure = Failure::Caller;
    return false;
  }
  if (settings.level < kPngMinLevel || settings.level > kPngMaxLevel) {
    callerMessage = "the compression level is not one of 0 to 12";
    failure = Failure::Caller;
    return false;
  }
  const SlicePlan plan =
      planSlices(layout.height,
                 std::uint64_t(layout.width) * std::uint64_t(layout.channels),
                 settings.threads);
  // On a 32-bit system a raw slice of the widest rows is past what
  // memory can hold.
  if (plan.rawBytes > SIZE_MAX / 2) {
    failure = Failure::Memory;
    return false;
  }
  width = static_cast<int>(layout.width);
  height = static_cast<int>(layout.height);
  channels = layout.channels;
  rowBytes = layout.rowBytes();
  adaptive = colorTypeRow(layout.colorType)->adaptive;
  level = settings.level;
  rowsPerSlice = static_cast<int>(plan.rowsPerSlice);
  sliceCount = static_cast<int>(plan.slices);
  rawBytes = static_cast<std::size_t>(plan.rawBytes);
  rawLimit = std::size_t(kRawSlicesPerThread) * std::size_t(plan.threads);
  heldLimit = tgaread::heldLimit(plan, order);
  int usable = 0;
  try {
    slices.assign(static_cast<std::size_t>(sliceCount), Slice{});
    rowIn.assign(static_cast<std::size_t>(height), 0);
    queue.reserve(static_cast<std::size_t>(sliceCount));
    if (slots.size() < rawLimit) slots.resize(rawLimit);
    // Room for a raw slice for every slice (rows in an unexpected order
    // take more than the limit), so that making one never moves the list
    // while a compressing thread reads its own raw slice from it.
    slots.reserve(std::max(rawLimit, static_cast<std::size_t>(sliceCount)));
    freeSlots.reserve(slots.capacity());
    while (workers.size() < static_cast<std::size_t>(plan.threads))
      workers.push_back(std::make_unique<Worker>());
    threads.reserve(static_cast<std::size_t>(plan.threads));
  } catch (const std::bad_alloc &) {
    failure = Failure::Memory;
    return false;
  }
  slices[0].aboveIn = true;
  const std::size_t filteredBytes =
      static_cast<std::size_t>(plan.filteredBytes);
  for (; usable < plan.threads; ++usable) {
    Worker &w = *workers[static_cast<std::size_t>(usable)];
    if (!w.prepare(level, filteredBytes, &compressBound)) break;
  }
  if (usable == 0) {
    failure = Failure::Memory;
    return false;
  }
  putHeaderChunks(sink, layout, settings.chunks);
  if (sink.error) {
    fail(Failure::Write, sink.error);
    return false;
  }
  startThreads(usable - 1);
  return true;
}

void PngWorkspace::State::startThreads(int count) {
  for (int t = 1; t <= count; ++t) {
    Worker *w = workers[static_cast<std::size_t>(t)].get();
    try {
      threads.emplace_back([this, w] { workerLoop(*w); });
    } catch (const std::exception &) {
      break; // the threads there are do the work
    }
  }
}

void PngWorkspace::State::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  for (std::thread &t : threads)
    t.join();
  threads.clear();
}

// A raw slice not yet in use; -1, the stream failed, when memory runs
// short.
int PngWorkspace::State::newSlot() {
  if (slotsInUse == slots.size()) {
    try {
      slots.emplace_back(); // within the capacity reserved at the start
    } catch (const std::bad_alloc &) {
      fail(Failure::Memory);
      return -1;
    }
  }
  if (!slots[slotsInUse].reserve(rawBytes)) {
    fail(Failure::Memory);
    return -1;
  }
  return static_cast<int>(slotsInUse++);
}

// Whether the caller may compress the next queued slice now: it never
// waits for its turn to write, so it takes one only if that slice is the
// next to be written or may be held.
bool PngWorkspace::State::callerHelps() const {
  return queuePending() &&
         (queue[queueHead] == nextWrite || heldCount < heldLimit);
}

// Gives slice s a raw slice: a free one, a new one within the limit, or,
// when all are taken, one that a slice the caller helps compress, or a
// thread compressing, gives back. When nothing would give one back
// without more rows (rows in an order other than the expected), one more
// is made.
bool PngWorkspace::State::takeSlot(std::unique_lock<std::mutex> &lock, int s) {
  Slice &slice = slices[static_cast<std::size_t>(s)];
  while (slice.slot < 0) {
    if (failure != Failure::None) return false;
    int slot = -1;
    if (!freeSlots.empty()) {
      slot = freeSlots.back();
      freeSlots.pop_back();
    } else if (slotsInUse < rawLimit) {
      slot = newSlot();
    } else if (callerHelps()) {
      help(lock);
      continue;
    } else if (busy > 0) {
      changed.wait(lock);
      continue;
    } else if (queuePending()) {
      help(lock);
      continue;
    } else {
      slot = newSlot();
    }
    if (slot < 0) return false;
    slice.slot = slot;
    // The top slice is filtered against a row of zeros.
    if (s == 0) std::memset(slotRow(slot, 0), 0, rowBytes);
  }
  return true;
}

void PngWorkspace::State::queueIfReady(int s) {
  Slice &slice = slices[static_cast<std::size_t>(s)];
  if (slice.phase != Phase::Filling || !slice.aboveIn ||
      slice.rowsIn != rowsOf(s))
    return;
  slice.phase = Phase::Queued;
  queue.push_back(s); // reserved for every slice
  changed.notify_all();
}

void PngWorkspace::State::help(std::unique_lock<std::mutex> &lock) {
  const int s = queue[queueHead++];
  compressTaken(lock, *workers[0], s, false);
}

// Filters slice s (taken off the queue, under the lock) in its raw slice,
// compresses it into w, gives the raw slice back and writes or holds the
// slice. Under the lock on entry and return.
void PngWorkspace::State::compressTaken(std::unique_lock<std::mutex> &lock,
                                        Worker &w, int s, bool mayWait) {
  Slice &slice = slices[static_cast<std::size_t>(s)];
  slice.phase = Phase::Taken;
  const int slot = slice.slot;
  const int rows = rowsOf(s);
  lock.unlock();
  // A slice held before took the last output buffer with it.
  if (!w.compressed.reserve(compressBound + kSliceEndBytes)) {
    lock.lock();
    fail(Failure::Memory);
    return;
  }
  // From the last row up, so that the row above each is not yet filtered;
  // the first row is filtered against the last of the slice above, as in
  // an unsliced picture: filtering and slicing are apart. A row is
  // filtered in place, its filter's type byte in the byte of room before
  // it.
  for (int i = rows; i >= 1; --i) {
    std::uint8_t *cur = slotRow(slot, i);
    filterPngRow(cur, slotRow(slot, i - 1), rowBytes, channels, adaptive,
                 cur - 1);
  }
  const std::uint8_t *filtered = slotRow(slot, 1) - 1;
  const std::size_t filteredSize =
      static_cast<std::size_t>(rows) * (rowBytes + 1);
  const std::uint32_t sliceAdler =
      libdeflate_adler32(1, filtered, filteredSize);
  std::size_t size = libdeflate_deflate_compress(
      w.compressor, filtered, filteredSize, w.compressed.data(), compressBound);
  lock.lock();
  slice.slot = -1;
  freeSlots.push_back(slot); // reserved for every raw slice
  changed.notify_all();
  lock.unlock();
  const bool ok =
      size != 0 && (s + 1 == sliceCount ||
                    w.joiner.continueStream(w.compressed.data(), &size));
  lock.lock();
  if (!ok) {
    fail(Failure::Compressor, s);
    return;
  }
  slice.adler = sliceAdler;
  finishSlice(lock, w, s, size, mayWait);
}

// Slice s is compressed in w: written now if it is its turn, else held
// (w's output buffer, cut to the slice's size; w takes a new one for its
// next slice) or, where `mayWait` and the held are many, its thread waits
// for its turn.
void PngWorkspace::State::finishSlice(std::unique_lock<std::mutex> &lock,
                                      Worker &w, int s, std::size_t size,
                                      bool mayWait) {
  Slice &slice = slices[static_cast<std::size_t>(s)];
  if (failure != Failure::None) return;
  if (s != nextWrite && (!mayWait || heldCount < heldLimit)) {
    ++heldCount; // counted while it is cut
    std::uint8_t *copy = w.compressed.release();
    lock.unlock();
    // Cutting gives the untouched rest of the bound back; should it fail,
    // the buffer stays whole.
    if (void *cut = std::realloc(copy, size))
      copy = static_cast<std::uint8_t *>(cut);
    lock.lock();
    if (failure != Failure::None) {
      --heldCount;
      std::free(copy);
      return;
    }
    if (s != nextWrite) {
      slice.held = copy;
      slice.heldSize = size;
      return;
    }
    // Its turn came while it was cut.
    --heldCount;
    writeRun(lock, s, copy, size, copy);
    return;
  }
  if (s != nextWrite) {
    slice.phase = Phase::WaitingTurn;
    --busy;
    changed.notify_all(); // the caller may wait for a busy thread
    changed.wait(lock,
                 [&] { return failure != Failure::None || nextWrite == s; });
    if (slice.phase != Phase::TurnCame) ++busy; // not counted by the writer
    if (failure != Failure::None) return;
  }
  writeRun(lock, s, w.compressed.data(), size, nullptr);
}

// Writes slice s, then every held slice after it; `owned` (null: none) is
// freed once written. Under the lock on entry and return.
void PngWorkspace::State::writeRun(std::unique_lock<std::mutex> &lock, int s,
                                   const std::uint8_t *data, std::size_t size,
                                   std::uint8_t *owned) {
  for (;;) {
    lock.unlock();
    putIdat(s, data, size);
    std::free(owned);
    lock.lock();
    nextWrite = s + 1;
    if (sink.error) {
      fail(Failure::Write, sink.error);
      return;
    }
    changed.notify_all();
    if (nextWrite == sliceCount) return;
    Slice &next = slices[static_cast<std::size_t>(nextWrite)];
    if (next.held) {
      s = nextWrite;
      data = owned = next.held;
      size = next.heldSize;
      next.held = nullptr;
      --heldCount;
      continue;
    }
    if (next.phase == Phase::WaitingTurn) {
      // Its thread writes it: busy again from now, so that nobody takes
      // the stream for stuck while it wakes.
      next.phase = Phase::TurnCame;
      ++busy;
    }
    return;
  }
}

// Slice s's IDAT: the zlib header before the first slice, the Adler-32 of
// every filtered row after the last.
void PngWorkspace::State::putIdat(int s, const std::uint8_t *data,
                                  std::size_t size) {
  const std::size_t filteredSize =
      static_cast<std::size_t>(rowsOf(s)) * (rowBytes + 1);
  adler = adler32_combine(adler, slices[static_cast<std::size_t>(s)].adler,
                          static_cast<z_off_t>(filteredSize));
  std::uint8_t header[2];
  zlibHeader(level, header);
  std::uint8_t checksum[4];
  putBe32(checksum, static_cast<std::uint32_t>(adler));
  const Piece before = s == 0 ? Piece{header, 2} : Piece{nullptr, 0};
  const Piece after =
      s + 1 == sliceCount ? Piece{checksum, 4} : Piece{nullptr, 0};
  putChunk(sink, "IDAT", before, {data, size}, after);
}

// A compressing thread: takes queued slices until the stream stops or
// fails.
void PngWorkspace::State::workerLoop(Worker &w) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] {
      return stopping || failure != Failure::None || queuePending();
    });
    if (stopping || failure != Failure::None) return;
    const int s = queue[queueHead++];
    ++busy;
    compressTaken(lock, w, s, true);
    --busy;
    changed.notify_all();
  }
}

std::string PngWorkspace::State::message() const {
  switch (failure) {
  case Failure::None:
    return {};
  case Failure::Memory:
    return "not enough memory for the PNG encoder";
  case Failure::Compressor:
    return "the compressor failed on rows " +
           std::to_string(failValue * rowsPerSlice) + " onwards";
  case Failure::Write:
    return std::strerror(failValue);
  case Failure::Caller:
    return callerMessage;
  case Failure::Abandoned:
    return "the PNG stream was stopped before its last row";
  }
  return {};
}

// ---------------------------------------------------------------- stream

using State = PngWorkspace::State;

PngStream::PngStream(PngWorkspace &workspace, const PngLayout &layout,
                     const PngSettings &settings, PngRowOrder order,
                     std::FILE *out)
    : state_(workspace.state_.get()) {
  state_->begin(layout, settings, order, out);
}

PngStream::~PngStream() {
  State &st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.finished) st.fail(Failure::Abandoned);
  }
  st.stopThreads();
  st.releaseHeld();
  // Raw slices made past the limit for rows out of order go back.
  if (st.slots.size() > st.rawLimit) st.slots.resize(st.rawLimit);
}

bool PngStream::ok() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failure == Failure::None;
}

std::string PngStream::error() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->message();
}

bool PngWorkspace::State::rowToCome(int y) {
  if (failure != Failure::None) return false;
  if (finished || y < 0 || y >= height) {
    callerFail("row " + std::to_string(y) + " is not one of 0 to " +
               std::to_string(height - 1) + " still to come");
    return false;
  }
  if (rowIn[static_cast<std::size_t>(y)]) {
    callerFail("row " + std::to_string(y) + " was given twice");
    return false;
  }
  return true;
}

std::uint8_t *PngStream::rowSpace(int y) {
  State &st = *state_;
  // A row of a slice that holds its raw slice already, without the lock:
  // until all its rows are in, only the caller's own calls change what
  // the slice holds, and only the caller marks rows in.
  if (y >= 0 && y < st.height && !st.rowIn[static_cast<std::size_t>(y)] &&
      st.slices[static_cast<std::size_t>(y / st.rowsPerSlice)].slot >= 0)
    return st.placeOf(y);
  std::unique_lock<std::mutex> lock(st.mutex);
  if (!st.rowToCome(y)) return nullptr;
  if (!st.takeSlot(lock, y / st.rowsPerSlice)) return nullptr;
  return st.placeOf(y);
}

bool PngStream::putRow(int y, const std::uint8_t *row) {
  State &st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  if (!st.rowToCome(y)) return false;
  st.rowIn[static_cast<std::size_t>(y)] = 1;
  ++st.rowsGiven;
  const int s = y / st.rowsPerSlice;
  // The last row of a slice is the row above the next slice's first too.
  const bool above =
      s + 1 < st.sliceCount && y == (s + 1) * st.rowsPerSlice - 1;
  Slice *below = above ? &st.slices[static_cast<std::size_t>(s + 1)] : nullptr;
  // Into a raw slice already there first: bottom-up, the slice below is
  // ready with it and gives its raw slice back for this one's.
  if (below && below->slot >= 0) {
    std::memcpy(st.slotRow(below->slot, 0), row, st.rowBytes);
    below->aboveIn = true;
    st.queueIfReady(s + 1);
  }
  if (!st.takeSlot(lock, s)) return false;
  Slice &slice = st.slices[static_cast<std::size_t>(s)];
  std::uint8_t *place = st.placeOf(y);
  if (place != row) std::memcpy(place, row, st.rowBytes); // made in place
  ++slice.rowsIn;
  // The slice below takes the row from its place before this slice is
  // queued: once queued, it is filtered in place.
  if (below && !below->aboveIn) {
    if (!st.takeSlot(lock, s + 1)) return false;
    std::memcpy(st.slotRow(below->slot, 0), place, st.rowBytes);
    below->aboveIn = true;
    st.queueIfReady(s + 1);
  }
  st.queueIfReady(s);
  // Without threads of its own the stream compresses each slice as soon
  // as it is ready.
  while (st.threads.empty() && st.queuePending() && st.failure == Failure::None)
    st.help(lock);
  return st.failure == Failure::None;
}

bool PngStream::finish() {
  State &st = *state_;
  {
    std::unique_lock<std::mutex> lock(st.mutex);
    if (st.failure != Failure::None) return false;
    if (st.finished) return true;
    if (st.rowsGiven < st.height) {
      const auto first = std::find(st.rowIn.begin(), st.rowIn.end(), 0);
      st.callerFail(std::to_string(st.height - st.rowsGiven) +
                    " rows were not given, the first row " +
                    std::to_string(first - st.rowIn.begin()));
      return false;
    }
    // Every slice is queued, taken or written: help with the queue, and
    // wait for the threads' slices.
    while (st.nextWrite < st.sliceCount && st.failure == Failure::None) {
      if (st.callerHelps())
        st.help(lock);
      else if (st.busy == 0 && st.queuePending())
        st.help(lock);
      else
        st.changed.wait(lock);
    }
    if (st.failure != Failure::None) return false;
  }
  st.stopThreads();
  putChunk(st.sink, "IEND", {nullptr, 0});
  errno = 0;
  if (!st.sink.error && std::fflush(st.sink.file) != 0)
    st.sink.error = errno ? errno : EIO;
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.sink.error) {
    st.fail(Failure::Write, st.sink.error);
    return false;
  }
  st.finished = true;
  return true;
}

// ---------------------------------------------------------- the figures

namespace {

// What a stream holds for its slices and rows beside the buffers.
std::uint64_t bookkeepingBytes(const SlicePlan &p, std::uint64_t height) {
  return p.slices * (sizeof(Slice) + sizeof(int)) + height +
         std::uint64_t(kRawSlicesPerThread) * std::uint64_t(p.threads) *
             (sizeof(Buffer) + sizeof(int));
}

} // namespace

int pngSliceRows(const PngLayout &layout) {
  return static_cast<int>(
      planSlices(layout.height,
                 std::uint64_t(layout.width) * std::uint64_t(layout.channels),
                 1)
          .rowsPerSlice);
}

std::uint64_t pngStreamBytes(const PngLayout &layout,
                             const PngSettings &settings, PngRowOrder order) {
  const std::uint64_t rowBytes =
      std::uint64_t(layout.width) * std::uint64_t(layout.channels);
  const SlicePlan p = planSlices(layout.height, rowBytes, settings.threads);
  const std::uint64_t bound =
      libdeflate_deflate_compress_bound(
          nullptr, static_cast<std::size_t>(p.filteredBytes)) +
      kSliceEndBytes;
  const std::uint64_t perThread = bound + compressorBytes(settings.level) +
                                  DeflateJoiner::bytes() + sizeof(Worker);
  const std::uint64_t raw = std::uint64_t(kRawSlicesPerThread) *
                            std::uint64_t(p.threads) * p.rawBytes;
  const std::uint64_t held =
      std::min(heldLimit(p, order), p.slices - 1) * bound;
  return raw + std::uint64_t(p.threads) * perThread + held +
         bookkeepingBytes(p, layout.height) +
         std::uint64_t(p.threads - 1) * threadStackBytes();
}

int pngStreamThreadsWithin(const PngLayout &layout, const PngSettings &settings,
                           PngRowOrder order, std::uint64_t room) {
  PngSettings fewer = settings;
  while (fewer.threads > 1 && pngStreamBytes(layout, fewer, order) > room)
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

// ------------------------------------------------------ a whole picture

PngLayout pngLayoutFor(const tgahost::Image &image, bool withAlpha) {
  PngLayout l;
  l.width = static_cast<std::uint32_t>(image.width);
  l.height = static_cast<std::uint32_t>(image.height);
  if (image.bitsPerPixel == 24)
    l.colorType = withAlpha ? kPngRgba : kPngRgb;
  else if (image.colorModel == CM_GRAY)
    l.colorType = kPngGray;
  else if (image.colorModel == CM_INDEXED &&
           image.paletteEntries() <= kMaxPngPalette)
    l.colorType = kPngPalette;
  l.channels = colorTypeRow(l.colorType)->channels;
  if (l.colorType == kPngPalette) {
    int used = 0;
    for (std::uint8_t v : image.pixels)
      used = std::max(used, v + 1);
    const std::size_t entries =
        static_cast<std::size_t>(std::max(image.paletteEntries(), used));
    l.palette.assign(kPlteEntryBytes * entries, 0);
    std::copy(image.palette.begin(), image.palette.end(), l.palette.begin());
  }
  return l;
}

bool writePng(const tgahost::Image &image, const std::uint8_t *alpha,
              const PngSettings &settings, std::FILE *out, std::string *error,
              PngWorkspace *workspace) {
  try {
    std::unique_ptr<PngWorkspace> own;
    if (!workspace) {
      own = std::make_unique<PngWorkspace>();
      workspace = own.get();
    }
    const PngLayout layout = pngLayoutFor(image, alpha != nullptr);
    // A colour-mapped picture written as RGB, and RGB with its alpha, are
    // made row by row; the others go as the picture holds them.
    const bool made = layout.colorType == kPngRgba ||
                      (layout.colorType == kPngRgb && image.bitsPerPixel != 24);
    std::unique_ptr<std::uint8_t[]> scratch;
    if (made) scratch.reset(new std::uint8_t[layout.rowBytes()]);
    PngStream stream(*workspace, layout, settings, PngRowOrder::TopDown, out);
    for (int y = 0; y < image.height && stream.ok(); ++y) {
      const std::uint8_t *row;
      if (layout.colorType == kPngRgba) {
        rgbaRow(Picture{image, alpha}, y, scratch.get());
        row = scratch.get();
      } else if (made) {
        rgbRow(image, y, scratch.get());
        row = scratch.get();
      } else {
        row = image.pixels.data() +
              static_cast<std::size_t>(y) *
                  static_cast<std::size_t>(image.bytesPerRow);
      }
      stream.putRow(y, row);
    }
    if (stream.ok() && stream.finish()) return true;
    *error = stream.error();
    return false;
  } catch (const std::bad_alloc &) {
    *error = "not enough memory for the PNG encoder";
    return false;
  }
}

// The named levels.
namespace {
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

} // namespace tgaread
