#include "source.h"

#include "alpha.h"
#include "byte_source.h"
#include "pixel_tally.h"
#include "services.h"
#include "stream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgaread {

namespace {

// The stream is made on an open file (or on bytes in memory): the plug-in
// has nothing to open, and closes it at shutdown.
const tgahost::StreamOptions kFileStream{false, true};

// The header field the plug-in's rules refuse, or the other format a
// renamed file is; the plug-in's answer is the judge, so a header that
// passes every rule known here still is rejected.
std::string rejection(const FileFacts &facts) {
  if (facts.otherFormat) return tgahost::notTgaSentence(*facts.otherFormat);
  const std::string why = rejectionReason(facts);
  if (!why.empty()) return why;
  return "the plug-in refused the file, although its header passes every "
         "rule checked here";
}

std::string sizeText(const TgaHeader &h) {
  return std::to_string(h.width) + " x " + std::to_string(h.height);
}

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

std::uint64_t computeBudget() {
  // A 32-bit process can address 4 GiB at most, whatever the machine has.
  std::uint64_t limit = std::numeric_limits<std::size_t>::max();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 &&
      std::uint64_t(pages) * std::uint64_t(pageSize) < limit)
    limit = std::uint64_t(pages) * std::uint64_t(pageSize);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit lim;
    if (::getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        std::uint64_t(lim.rlim_cur) < limit)
      limit = std::uint64_t(lim.rlim_cur);
  }
  return limit / 2;
}

// The memory decoded pictures hold at once, shared by every thread.
struct Budget {
  std::mutex mutex;
  std::condition_variable freed;
  std::uint64_t used = 0;
};

Budget &budget() {
  static Budget b;
  return b;
}

// Waits until `bytes` fit beside the pictures already held and takes
// them; false when they never can.
bool reserve(std::uint64_t bytes) {
  if (bytes > pictureMemoryBudget()) return false;
  Budget &b = budget();
  std::unique_lock<std::mutex> lock(b.mutex);
  b.freed.wait(lock, [&] { return b.used + bytes <= pictureMemoryBudget(); });
  b.used += bytes;
  return true;
}

void release(std::uint64_t bytes) {
  if (bytes == 0) return;
  Budget &b = budget();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.used -= bytes;
  }
  b.freed.notify_all();
}

} // namespace

int FileInput::doRead(void *dst, int count) {
  if (end_ >= 0) {
    const std::int64_t left = std::max<std::int64_t>(0, end_ - doTell());
    if (left < count) count = static_cast<int>(left);
  }
  return FileStream::doRead(dst, count);
}

Input::~Input() {
  release(heldBytes);
}

void Input::look(const std::function<void(tgahost::ByteSource &)> &look) {
  tgahost::StreamSource bytes(stream(), static_cast<std::int64_t>(facts.size));
  look(bytes);
  stream().table()->seek(stream().table(), 0, SRC_SEEK_SET);
}

tgahost::TgaMetadata Input::metadata(const tgahost::MetadataOptions &options) {
  tgahost::TgaMetadata m;
  look([&m, &options](tgahost::ByteSource &bytes) {
    m = tgahost::readMetadata(bytes, options);
  });
  return m;
}

bool openInput(const std::string &path, Input *in, std::string *error) {
  const bool standardInput = path == "-";
  // Blocks on a FIFO until it has a writer, as cat does.
  const int fd =
      standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  const int statErrno = errno;
  if (!standardInput &&
      (!statted || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    if (!statted || S_ISDIR(st.st_mode)) {
      ::close(fd);
      *error = statted ? "is a directory" : std::strerror(statErrno);
      return false;
    }
    in->file.reset(new FileInput(fd, kFileStream));
    if (!in->file->holdHead(kHeadBytes)) {
      *error = in->file->error();
      return false;
    }
    const std::vector<std::uint8_t> &head = in->file->head();
    const std::int64_t size = in->file->size();
    in->facts = factsOf(head.data(), head.size(),
                        size >= 0 ? std::uint64_t(size) : head.size());
    return true;
  }
  tgahost::HeldBytes bytes;
  const std::uint64_t limit = pictureMemoryBudget();
  const bool read =
      tgahost::readAll(fd, &bytes, error, static_cast<std::size_t>(limit));
  if (!standardInput) ::close(fd);
  if (!read) {
    if (*error == "more than " + std::to_string(limit) + " bytes")
      *error = "it holds more than the " + mebibytes(limit) +
               " this program holds at once (half of the memory it may use)";
    else if (*error == "not enough memory")
      *error = "not enough memory to hold it";
    return false;
  }
  if (!reserve(bytes.size())) { // cannot be: read within the budget
    *error = "not enough memory to hold it";
    return false;
  }
  in->heldBytes = bytes.size();
  in->facts = factsOf(bytes.data(), bytes.size(), bytes.size());
  in->memory.reset(new tgahost::MemoryStream(std::move(bytes), kFileStream));
  return true;
}

namespace {

// Why a file that passes every rule is not read: its picture has more
// pixels than the limits allow. Empty when it is read.
std::string beyondLimits(const FileFacts &facts, const InputLimits &limits) {
  if (!facts.hasHeader || !rejectionReason(facts).empty()) return "";
  const TgaHeader &h = facts.header;
  if (limits.maxPixels != 0 && pixelCount(h) > limits.maxPixels)
    return "the picture (" + sizeText(h) + " pixels) has more than the " +
           std::to_string(limits.maxPixels) + " pixels --max-pixels allows";
  return "";
}

// The plug-in accepted a file whose head holds no header (tgasrc never
// does; one named with --plugin may): what its data lacks cannot be
// counted, so its picture is not taken.
const char kAcceptedWithoutHeader[] =
    "decoding failed: the plug-in accepted a file shorter than a TGA header";

// Gives the pass up once the pixel data has ended (what the rest of it
// lacks is then known) or, with `orComplete`, once it has all come.
class StopAtEnd : public tgahost::RowHook {
public:
  StopAtEnd(const tgahost::PixelDataTally &tally, bool orComplete)
      : tally_(tally), orComplete_(orComplete) {}
  bool beforeRow(tgahost::RowCall &) override { return !over(); }
  bool rowDelivered(const tgahost::RowCall &) override { return !over(); }

private:
  bool over() const {
    return tally_.ended() || (orComplete_ && tally_.complete());
  }
  const tgahost::PixelDataTally &tally_;
  bool orComplete_;
};

// What rendering a picture's alpha and orientation takes from its file:
// the alpha tap on its stream (when the alpha is collected) and the TGA
// 2.0 parts (for the attributes type), read before the plug-in starts.
struct AlphaReading {
  std::unique_ptr<tgahost::AlphaTap> tap;
  tgahost::ReadObservers observers;
  Rendering rendering;

  // Starts watching `in`'s stream beside `tally`; `metadata` is what
  // Input::metadata() read of it.
  AlphaReading(Input &in, const tgahost::TgaMetadata &metadata,
               tgahost::PixelDataTally *tally, const RenderSettings &render) {
    const TgaHeader &h = in.facts.header;
    rendering.alphaStored = tgahost::storesAlpha(h);
    rendering.origin = tgahost::originOf(h);
    rendering.mirrored = render.mirror && h.rightToLeft();
    if (collectsAlpha(h, render)) rendering.metadata = metadata;
    // The alpha is read only when what the file declares may keep it: the
    // decision from the declarations alone, as if the alpha held anything.
    tgahost::AlphaSummary mixed;
    mixed.anyNonZero = true;
    mixed.allOpaque = false;
    mixed.pixels = 1;
    decide(h, mixed, render.alpha);
    // A file the plug-in's rules refuse gets no plane.
    if (rendering.alpha.keep && rejectionReason(in.facts).empty()) {
      tap.reset(new tgahost::AlphaTap(h));
      observers.set({tally, tap.get()});
      in.stream().observe(&observers);
    } else {
      in.stream().observe(tally);
    }
  }

  // The decision, once the rows have been read; `summary` is the tap's or
  // one made from it.
  void decide(const TgaHeader &h, const tgahost::AlphaSummary &summary,
              tgahost::AlphaMode mode) {
    tgahost::AlphaInputs inputs = tgahost::alphaInputs(h, summary);
    inputs.mode = mode;
    if (rendering.metadata.hasExtension)
      inputs.attributesType = rendering.metadata.extension.attributesType;
    rendering.alpha = tgahost::decideAlpha(inputs);
  }
};

// Takes each delivered row's alpha into one scratch row (for its summary
// alone), then passes each call on to `next`.
class SummariseAlpha : public tgahost::RowHook {
public:
  SummariseAlpha(tgahost::AlphaTap *tap, int width, tgahost::RowHook *next)
      : tap_(tap), row_(static_cast<std::size_t>(width)), next_(next) {}
  bool beforeRow(tgahost::RowCall &c) override { return next_->beforeRow(c); }
  void afterRow(tgahost::RowCall &c) override { next_->afterRow(c); }
  bool rowDelivered(const tgahost::RowCall &c) override {
    tap_->takeRow(c.number, row_.data());
    return next_->rowDelivered(c);
  }

private:
  tgahost::AlphaTap *tap_;
  std::vector<std::uint8_t> row_;
  tgahost::RowHook *next_;
};

// What an uncompressed file's size foretells, before anything is read.
Shortfall foretoldShortfall(const FileFacts &facts) {
  Shortfall s;
  const TgaHeader &h = facts.header;
  const std::uint64_t px = std::uint64_t(filePixelBytes(h.pixelDepth));
  s.pixels = pixelCount(h);
  s.missingBytes = foretoldMissingBytes(facts);
  if (px) s.fillPixels = std::min(s.pixels, (s.missingBytes + px - 1) / px);
  return s;
}

std::string strictRefusal(const Shortfall &s) {
  return "the pixel data " + shortfallText(s, false) +
         "; not converted (--strict)";
}

} // namespace

Shortfall shortfallOf(const tgahost::PixelDataTally &tally) {
  Shortfall s;
  s.missingBytes = tally.missingBytes();
  s.fillPixels = tally.fillPixels();
  s.pixels = tally.pixels();
  s.runLength = tally.runLength();
  return s;
}

std::string shortfallText(const Shortfall &s, bool readAsZero) {
  const double share =
      s.pixels ? 100.0 * double(s.fillPixels) / double(s.pixels) : 0;
  char percent[32];
  if (share > 0 && share < 1)
    std::snprintf(percent, sizeof percent, "under 1 %%");
  else if (share > 99 && share < 100)
    std::snprintf(percent, sizeof percent, "over 99 %%");
  else
    std::snprintf(percent, sizeof percent, "%.0f %%", share);
  const std::string pixels = std::to_string(s.fillPixels) + " of " +
                             std::to_string(s.pixels) + " pixels";
  const std::string bytes = std::to_string(s.missingBytes) +
                            (s.missingBytes == 1 ? " byte" : " bytes");
  if (s.runLength)
    return "ends " + pixels + " short (" + percent + ")" +
           (readAsZero ? "; the missing pixels read as zero (" + bytes +
                             " of zeros in their place)"
                       : std::string());
  return "ends " + bytes + " short" +
         (readAsZero ? "; the missing bytes read as zero" : "") + " (" +
         pixels + ", " + percent + ")";
}

bool collectsAlpha(const TgaHeader &header, const RenderSettings &render) {
  return render.alpha != tgahost::AlphaMode::Drop &&
         tgahost::storesAlpha(header);
}

std::string inputName(const std::string &path) {
  return path == "-" ? "standard input" : path;
}

std::uint64_t pictureMemoryBudget() {
  static const std::uint64_t limit = computeBudget();
  return limit;
}

Reservation &Reservation::operator=(Reservation &&other) noexcept {
  if (this != &other) {
    release(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

Reservation::~Reservation() {
  release(bytes_);
}

std::string colorModelName(int colorModel) {
  switch (colorModel) {
  case CM_INDEXED:
    return "CM_INDEXED";
  case CM_GRAY:
    return "CM_GRAY";
  case CM_RGB:
    return "CM_RGB";
  default:
    return std::to_string(colorModel);
  }
}

Probe probeFile(const tgahost::Plugin &plugin, const std::string &path,
                const InputLimits &limits) {
  Probe probe;
  std::string error;
  Input in;
  if (!openInput(path, &in, &error)) {
    probe.reason = "cannot read: " + error;
    return probe;
  }
  probe.facts = in.facts;
  probe.metadata = in.metadata();
  const std::string beyond = beyondLimits(in.facts, limits);
  if (!beyond.empty()) {
    probe.outcome = Outcome::Failed;
    probe.reason = beyond;
    return probe;
  }
  std::unique_ptr<tgahost::PixelDataTally> tally;
  std::unique_ptr<AlphaReading> alpha;
  const RenderSettings render;
  if (in.facts.hasHeader) {
    tally.reset(new tgahost::PixelDataTally(in.facts.header));
    alpha.reset(new AlphaReading(in, probe.metadata, tally.get(), render));
  }
  tgahost::Services services;
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services.table();
  SrcHeader *src = plugin.startSrcTGA(in.stream().table(), &info);
  if (!src) {
    if (!in.readError().empty()) {
      probe.outcome = Outcome::Failed;
      probe.reason = "cannot read: " + in.readError();
      return probe;
    }
    probe.outcome = Outcome::Rejected;
    probe.rejection = rejection(probe.facts);
    probe.reason = "rejected: " + probe.rejection;
    return probe;
  }
  probe.image.width = info.width;
  probe.image.height = info.height;
  probe.image.colorModel = info.colorModel;
  ImageObject *obj = plugin.getTGAobject(src);
  if (obj && tgahost::objectKind(obj) == OBJ_IMAGE) {
    probe.outcome = Outcome::Accepted;
    probe.image = tgahost::describeImage(obj->desc);
  }
  probe.image.widthInches = info.widthInches;
  probe.image.heightInches = info.heightInches;
  if (probe.outcome == Outcome::Accepted && !tally) {
    probe.outcome = Outcome::Failed;
    probe.reason = kAcceptedWithoutHeader;
  } else if (probe.outcome == Outcome::Accepted) {
    // The rows are read only for what the reads show of the data and, when
    // the pixels store alpha, for what the alpha holds.
    StopAtEnd stop(*tally, !alpha->tap);
    std::unique_ptr<SummariseAlpha> summarise;
    if (alpha->tap)
      summarise.reset(
          new SummariseAlpha(alpha->tap.get(), in.facts.header.width, &stop));
    tgahost::RowLoop rows(
        &obj->desc,
        summarise ? static_cast<tgahost::RowHook *>(summarise.get()) : &stop);
    if (rows.run() == tgahost::RowStep::Broken) {
      probe.outcome = Outcome::Failed;
      probe.reason = "decoding failed: " + rows.error();
    }
    probe.shortfall = shortfallOf(*tally);
    tgahost::AlphaSummary summary;
    if (alpha->tap) {
      summary = alpha->tap->summary();
      // The pass stops where the data ends: the pixels after it read as
      // zero, alpha and all.
      if (summary.pixels < pixelCount(in.facts.header)) {
        summary.pixels = pixelCount(in.facts.header);
        summary.allOpaque = false;
      }
    }
    alpha->decide(in.facts.header, summary, render.alpha);
    probe.rendering = alpha->rendering;
    if (!in.readError().empty()) {
      probe.outcome = Outcome::Failed;
      probe.reason = "cannot read: " + in.readError();
    }
  } else {
    probe.outcome = Outcome::Failed;
    probe.reason = "the plug-in accepted the file but handed out no image";
  }
  tgahost::disposeObject(services.table(), obj);
  plugin.shutDownTGAsrc(src);
  return probe;
}

bool lookAtInput(const std::string &path,
                 const std::function<void(tgahost::ByteSource &)> &look,
                 std::string *reason) {
  std::string error;
  Input in;
  if (!openInput(path, &in, &error)) {
    *reason = "cannot read: " + error;
    return false;
  }
  in.look(look);
  return true;
}

namespace {

// Sees that the second pass reads the pixel bytes the first pass read: a
// file rewritten between the passes would hand the writer rows that what
// the first pass learned does not describe (colours outside the palette
// it chose). It sums the bytes from the first pixel byte on as they come;
// a read of the first pixel byte begins a pass (the plug-in's start and
// its restart).
class SameBytes : public tgahost::ReadObserver {
public:
  explicit SameBytes(std::int64_t start) : start_(start) {}

  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override {
    const std::int64_t came = std::max(got, 0);
    if (position == start_ || (position < start_ && position + came > start_)) {
      if (begun_) {
        first_ = now_;
        second_ = true;
      }
      begun_ = true;
      now_ = Sum();
      next_ = start_;
    }
    if (!begun_ || position > next_) return;
    if (got < asked && !now_.ended) {
      now_.ended = true;
      if (!second_) end_ = position + came;
    }
    if (position + came <= next_) return;
    const std::uint8_t *p = data + (next_ - position);
    const std::uint64_t n = std::uint64_t(position + came - next_);
    // The second pass is summed over what the first read, and counted on.
    const std::uint64_t summed =
        !second_ ? n
        : now_.bytes >= first_.bytes
            ? 0
            : std::min<std::uint64_t>(n, first_.bytes - now_.bytes);
    now_.crc = libdeflate_crc32(now_.crc, p, static_cast<std::size_t>(summed));
    now_.bytes += n;
    next_ += std::int64_t(n);
  }

  // Where the first pass met the end of the data (a short read), or -1.
  std::int64_t firstEnd() const { return end_; }

  // After the second pass: it read the bytes the first read and, where
  // the first met the end of the data, no more.
  bool same() const {
    if (!second_) return true;
    if (now_.bytes < first_.bytes) return false;
    if (first_.ended && now_.bytes > first_.bytes) return false;
    return now_.crc == first_.crc;
  }

private:
  struct Sum {
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0;
    bool ended = false; // a read came back short
  };
  std::int64_t start_;
  std::int64_t next_ = 0;
  bool begun_ = false, second_ = false;
  std::int64_t end_ = -1;
  Sum first_, now_;
};

// Whether what the alpha holds can change the decision on it (and the
// note it gives): false when the decision is the same for every content.
bool contentDecides(const TgaHeader &h, const AlphaReading &alpha,
                    tgahost::AlphaMode mode) {
  if (!alpha.tap) return false;
  tgahost::AlphaInputs inputs = tgahost::alphaInputs(h, {});
  inputs.mode = mode;
  if (alpha.rendering.metadata.hasExtension)
    inputs.attributesType = alpha.rendering.metadata.extension.attributesType;
  const tgahost::AlphaContent contents[] = {tgahost::AlphaContent::AllZero,
                                            tgahost::AlphaContent::AllOpaque,
                                            tgahost::AlphaContent::Mixed};
  inputs.content = contents[0];
  const tgahost::AlphaDecision first = tgahost::decideAlpha(inputs);
  for (tgahost::AlphaContent c : contents) {
    inputs.content = c;
    const tgahost::AlphaDecision d = tgahost::decideAlpha(inputs);
    if (d.keep != first.keep || d.zeroTakenAsNone != first.zeroTakenAsNone ||
        d.premultiplied != first.premultiplied)
      return true;
  }
  return false;
}

} // namespace

struct Streamed::Impl {
  const tgahost::Plugin *plugin = nullptr;
  StreamSettings settings;
  Input in;
  tgahost::Services services;
  std::unique_ptr<tgahost::PixelDataTally> tally;
  std::unique_ptr<AlphaReading> alpha;
  std::unique_ptr<SameBytes> same;
  tgahost::ReadObservers observers;
  // The source reads it back at every hand-out: it lives as long.
  SrcInfo info;
  SrcHeader *src = nullptr;
  std::vector<std::uint8_t> alphaRow;

  ~Impl() {
    if (src) plugin->shutDownTGAsrc(src);
  }

  const TgaHeader &header() const { return in.facts.header; }
};

namespace {

// One pass's hooks after the mirror: the alpha row of each delivered row
// taken from the tap (mirrored with it), the strict stop, and the rows
// handed on: to the learner in the first pass, to the taker in the
// second.
class PassRows : public tgahost::RowHook {
public:
  PassRows(Streamed::Impl &s, bool withAlpha)
      : s_(s), withAlpha_(withAlpha),
        contentDecides_(
            contentDecides(s.header(), *s.alpha, s.settings.render.alpha)) {
    if (withAlpha_) s_.alphaRow.resize(std::size_t(s_.header().width));
  }
  RowLearner *learner = nullptr;
  const RowTaker *taker = nullptr;
  bool straighten = false; // in the second pass
  bool takerStopped = false;
  bool strictStop = false; // the data ended under --strict

  bool beforeRow(tgahost::RowCall &) override { return !ended(); }
  bool rowDelivered(const tgahost::RowCall &c) override {
    const std::size_t width = s_.alphaRow.size();
    const std::uint8_t *alpha = nullptr;
    if (withAlpha_) {
      s_.alpha->tap->takeRow(c.number, s_.alphaRow.data());
      if (s_.alpha->rendering.mirrored)
        tgahost::mirrorRow(s_.alphaRow.data(), width, 1);
      alpha = s_.alphaRow.data();
    }
    if (ended()) return false;
    if (learner) {
      const bool more = learner->learn(c.row, alpha);
      return more || alphaOpen() || s_.settings.wholeFirstPass;
    }
    if (straighten) tgahost::straightenRow(c.row, alpha, width);
    if (!(*taker)(c.number, c.row, alpha)) {
      takerStopped = true;
      return false;
    }
    return true;
  }

private:
  // Later rows' alpha may change the decision: it depends on the content,
  // and the alpha seen so far is not yet mixed (some 0, some not 255).
  bool alphaOpen() const {
    if (!contentDecides_) return false;
    const tgahost::AlphaSummary &a = s_.alpha->tap->summary();
    return !(a.anyNonZero && !a.allOpaque);
  }
  bool ended() {
    if (s_.settings.strict && s_.tally->ended()) strictStop = true;
    return strictStop;
  }
  Streamed::Impl &s_;
  bool withAlpha_;
  bool contentDecides_;
};

// Runs one pass over `obj`'s rows through the mirror (for a right-to-left
// file) and `rows`.
tgahost::RowStep runPass(Streamed::Impl &s, ImageObject *obj, PassRows &rows,
                         std::string *error) {
  std::unique_ptr<tgahost::MirrorRows> mirror;
  tgahost::RowHook *hook = &rows;
  if (s.alpha->rendering.mirrored) {
    mirror.reset(new tgahost::MirrorRows(s.header(), &rows));
    hook = mirror.get();
  }
  tgahost::RowLoop loop(&obj->desc, hook);
  const tgahost::RowStep step = loop.run();
  if (step == tgahost::RowStep::Broken) *error = loop.error();
  return step;
}

bool sameDescription(const tgahost::Image &a, const tgahost::Image &b) {
  return a.width == b.width && a.height == b.height &&
         a.colorModel == b.colorModel && a.bitsPerPixel == b.bitsPerPixel &&
         a.bytesPerRow == b.bytesPerRow && a.palette == b.palette;
}

} // namespace

Streamed::Streamed() : impl(new Impl) {}
Streamed::~Streamed() {
  impl.reset(); // the source shut down before the budget is let go
}

std::unique_ptr<Streamed> streamFile(const tgahost::Plugin &plugin,
                                     const std::string &path,
                                     const StreamSettings &settings,
                                     RowLearner &learner) {
  std::unique_ptr<Streamed> out(new Streamed);
  Streamed::Impl &s = *out->impl;
  s.plugin = &plugin;
  s.settings = settings;
  std::string error;
  Input &in = s.in;
  if (!openInput(path, &in, &error)) {
    out->reason = "cannot read: " + error;
    return out;
  }
  out->facts = in.facts;
  // Converting takes from the TGA 2.0 parts only what a footer leads to
  // (the attributes type, the PNG's text and time): a run-length file
  // without one is not walked for where its data ends.
  tgahost::MetadataOptions footerOnly;
  footerOnly.walkWithoutFooter = false;
  out->metadata = in.metadata(footerOnly);
  // Nothing to show but zeros: refused before anything is held for the
  // picture (a header can claim 65,535 x 65,535 pixels).
  if (holdsHeaderOnly(out->facts) && rejectionReason(out->facts).empty()) {
    out->outcome = Outcome::Failed;
    out->reason = "the file holds a header only: there is no pixel data for "
                  "its " +
                  sizeText(out->facts.header) + " pixels";
    return out;
  }
  const std::string beyond = beyondLimits(out->facts, settings.limits);
  if (!beyond.empty()) {
    out->outcome = Outcome::Failed;
    out->reason = beyond;
    return out;
  }
  // An uncompressed file that its size shows short is refused before any
  // row is read.
  if (settings.strict && out->facts.hasHeader &&
      rejectionReason(out->facts).empty() &&
      foretoldMissingBytes(out->facts) != 0) {
    out->outcome = Outcome::Failed;
    out->reason = strictRefusal(foretoldShortfall(out->facts));
    return out;
  }
  // Watching the stream, and the TGA 2.0 parts read, before the plug-in
  // starts.
  if (out->facts.hasHeader) {
    s.tally.reset(new tgahost::PixelDataTally(out->facts.header));
    s.alpha.reset(
        new AlphaReading(in, out->metadata, s.tally.get(), settings.render));
    if (!in.memory)
      s.same.reset(new SameBytes(tgahost::pixelDataOffset(out->facts.header)));
    s.observers.set({s.tally.get(), s.alpha->tap.get(), s.same.get()});
    in.stream().observe(&s.observers);
  }
  const bool withAlpha = s.alpha && s.alpha->tap;
  // Held until the caller has written the file and lets it go; the input
  // held in memory joins them, so that all are taken at once.
  const std::uint64_t room = pictureMemoryBudget() > in.heldBytes
                                 ? pictureMemoryBudget() - in.heldBytes
                                 : 0;
  const std::uint64_t writing =
      out->facts.hasHeader && settings.writerBytes
          ? settings.writerBytes(out->facts.header, withAlpha, room)
          : 0;
  const std::uint64_t bytes = writing + in.heldBytes;
  release(in.heldBytes);
  in.heldBytes = 0;
  if (!reserve(bytes)) {
    out->outcome = Outcome::Failed;
    out->reason = "the picture (" + sizeText(out->facts.header) +
                  " pixels) needs " + mebibytes(writing) +
                  " to write, more than the " +
                  mebibytes(pictureMemoryBudget()) +
                  " this program holds at once (half of the memory it may "
                  "use)";
    return out;
  }
  out->memory = Reservation(bytes);

  SrcInfo &info = s.info;
  std::memset(&info, 0, sizeof info);
  info.services = s.services.table();
  s.src = plugin.startSrcTGA(in.stream().table(), &info);
  if (!s.src) {
    if (!in.readError().empty()) {
      out->outcome = Outcome::Failed;
      out->reason = "cannot read: " + in.readError();
      return out;
    }
    out->outcome = Outcome::Rejected;
    out->reason = "rejected: " + rejection(out->facts);
    return out;
  }
  out->outcome = Outcome::Failed;
  ImageObject *obj = plugin.getTGAobject(s.src);
  if (!obj || tgahost::objectKind(obj) != OBJ_IMAGE) {
    tgahost::disposeObject(s.services.table(), obj);
    out->reason = "decoding failed: the plug-in handed out no image";
    return out;
  }
  out->image = tgahost::describeImage(obj->desc);
  out->image.widthInches = info.widthInches;
  out->image.heightInches = info.heightInches;
  if (!s.tally) {
    tgahost::disposeObject(s.services.table(), obj);
    out->reason = kAcceptedWithoutHeader;
    return out;
  }
  std::string why;
  if (!learner.begin(out->image, s.alpha->rendering, &why)) {
    tgahost::disposeObject(s.services.table(), obj);
    out->reason = why;
    return out;
  }
  PassRows rows(s, withAlpha);
  rows.learner = &learner;
  const tgahost::RowStep step = runPass(s, obj, rows, &error);
  tgahost::disposeObject(s.services.table(), obj);
  // A failed read ends the data early, or the start when it meets the
  // header or colormap: the file is unreadable, whatever the plug-in made
  // of what came.
  if (!in.readError().empty()) {
    out->reason = "cannot read: " + in.readError();
    return out;
  }
  if (rows.strictStop) {
    out->reason = strictRefusal(shortfallOf(*s.tally));
    return out;
  }
  if (step == tgahost::RowStep::Broken) {
    out->reason = "decoding failed: " + error;
    return out;
  }
  if (step == tgahost::RowStep::End) {
    out->shortfall = shortfallOf(*s.tally);
    out->shortfallKnown = true;
  }
  s.alpha->decide(out->facts.header,
                  s.alpha->tap ? s.alpha->tap->summary()
                               : tgahost::AlphaSummary(),
                  settings.render.alpha);
  out->rendering = s.alpha->rendering;
  out->outcome = Outcome::Accepted;
  return out;
}

bool Streamed::deliver(const RowTaker &take) {
  Impl &s = *impl;
  if (outcome != Outcome::Accepted) return false;
  outcome = Outcome::Failed;
  const bool keep = rendering.alpha.keep && s.alpha->tap;
  // The tap walks the alpha only when it is kept; the tally, only when the
  // first pass stopped before the data's end was known (what it counts
  // then is the same the second time).
  s.observers.set({shortfallKnown ? nullptr : s.tally.get(),
                   keep ? s.alpha->tap.get() : nullptr, s.same.get()});
  // A file that has grown since the first pass met its end is read to
  // that end again, as one pass would have read it.
  if (s.same && s.same->firstEnd() >= 0 && s.in.file)
    s.in.file->endAt(s.same->firstEnd());
  if (!s.src->restart(s.src, 1)) {
    reason = s.in.readError().empty() ? "decoding failed: the source could "
                                        "not be restarted"
                                      : "cannot read: " + s.in.readError();
    return false;
  }
  ImageObject *obj = s.plugin->getTGAobject(s.src);
  if (!obj || tgahost::objectKind(obj) != OBJ_IMAGE ||
      !sameDescription(tgahost::describeImage(obj->desc), image)) {
    const bool none = !obj || tgahost::objectKind(obj) != OBJ_IMAGE;
    tgahost::disposeObject(s.services.table(), obj);
    reason = none ? "decoding failed: the plug-in handed out no image on its "
                    "second pass"
                  : "decoding failed: the plug-in described another picture "
                    "on its second pass";
    return false;
  }
  PassRows rows(s, keep);
  rows.taker = &take;
  rows.straighten = keep && rendering.alpha.premultiplied;
  std::string error;
  const tgahost::RowStep step = runPass(s, obj, rows, &error);
  tgahost::disposeObject(s.services.table(), obj);
  if (!s.in.readError().empty()) {
    reason = "cannot read: " + s.in.readError();
    return false;
  }
  if (rows.strictStop) {
    reason = strictRefusal(shortfallOf(*s.tally));
    return false;
  }
  if (step == tgahost::RowStep::Broken) {
    reason = "decoding failed: " + error;
    return false;
  }
  if (rows.takerStopped) return false;
  if (s.same && !s.same->same()) {
    reason = "the file changed while it was read: its pixel data differs "
             "between the two passes over it";
    return false;
  }
  if (!shortfallKnown) {
    shortfall = shortfallOf(*s.tally);
    shortfallKnown = true;
  }
  outcome = Outcome::Accepted;
  return true;
}

} // namespace tgaread
