#include "source.h"

#include "alpha.h"
#include "byte_source.h"
#include "pixel_tally.h"
#include "services.h"
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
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

// Bytes the decoded picture takes in memory, with its alpha plane when
// the alpha is collected.
std::uint64_t decodedBytes(const TgaHeader &h, bool withAlpha) {
  const int pixelBytes = filePixelBytes(h.pixelDepth) == 1 ? 1
                         : withAlpha                       ? 3 + 1
                                                           : 3;
  return pixelCount(h) * std::uint64_t(pixelBytes);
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

Input::~Input() {
  release(heldBytes);
}

void Input::look(const std::function<void(tgahost::ByteSource &)> &look) {
  tgahost::StreamSource bytes(stream().table(),
                              static_cast<std::int64_t>(facts.size));
  look(bytes);
  stream().table()->seek(stream().table(), 0, SRC_SEEK_SET);
}

tgahost::TgaMetadata Input::metadata() {
  tgahost::TgaMetadata m;
  look([&m](tgahost::ByteSource &bytes) { m = tgahost::readMetadata(bytes); });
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
    in->file.reset(new tgahost::FileStream(fd, kFileStream));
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

// Shows each read to two observers.
class BothObservers : public tgahost::ReadObserver {
public:
  BothObservers(tgahost::ReadObserver *a, tgahost::ReadObserver *b)
      : a_(a), b_(b) {}
  void onRead(std::int64_t position, const std::uint8_t *data, int asked,
              int got) override {
    a_->onRead(position, data, asked, got);
    b_->onRead(position, data, asked, got);
  }

private:
  tgahost::ReadObserver *a_, *b_;
};

// What rendering a picture's alpha and orientation takes from its file:
// the alpha tap on its stream (when the alpha is collected) and the TGA
// 2.0 parts (for the attributes type), read before the plug-in starts.
struct AlphaReading {
  std::unique_ptr<tgahost::AlphaTap> tap;
  std::unique_ptr<BothObservers> observers;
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
      observers.reset(new BothObservers(tally, tap.get()));
      in.stream().observe(observers.get());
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

Shortfall shortfallOf(const tgahost::PixelDataTally &tally) {
  Shortfall s;
  s.missingBytes = tally.missingBytes();
  s.fillPixels = tally.fillPixels();
  s.pixels = tally.pixels();
  s.runLength = tally.runLength();
  return s;
}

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

Decoded decodeFile(const tgahost::Plugin &plugin, const std::string &path,
                   const DecodeSettings &settings) {
  Decoded out;
  std::string error;
  Input in;
  if (!openInput(path, &in, &error)) {
    out.reason = "cannot read: " + error;
    return out;
  }
  out.facts = in.facts;
  out.metadata = in.metadata();
  // Nothing to show but zeros: refused before anything is held for the
  // picture (a header can claim 65,535 x 65,535 pixels).
  if (holdsHeaderOnly(out.facts) && rejectionReason(out.facts).empty()) {
    out.outcome = Outcome::Failed;
    out.reason = "the file holds a header only: there is no pixel data for "
                 "its " +
                 sizeText(out.facts.header) + " pixels";
    return out;
  }
  const std::string beyond = beyondLimits(out.facts, settings.limits);
  if (!beyond.empty()) {
    out.outcome = Outcome::Failed;
    out.reason = beyond;
    return out;
  }
  // An uncompressed file that its size shows short is refused before its
  // picture is held.
  if (settings.strict && out.facts.hasHeader &&
      rejectionReason(out.facts).empty() &&
      foretoldMissingBytes(out.facts) != 0) {
    out.outcome = Outcome::Failed;
    out.reason = strictRefusal(foretoldShortfall(out.facts));
    return out;
  }
  // The whole picture is held in memory; refuse one this process cannot
  // address before the plug-in is asked for it.
  // Watching the stream, and the TGA 2.0 parts read, before the plug-in
  // starts; the alpha plane is held with the picture when it is read.
  std::unique_ptr<tgahost::PixelDataTally> tally;
  std::unique_ptr<AlphaReading> alpha;
  if (out.facts.hasHeader) {
    tally.reset(new tgahost::PixelDataTally(out.facts.header));
    alpha.reset(
        new AlphaReading(in, out.metadata, tally.get(), settings.render));
  }
  const bool withAlpha = alpha && alpha->tap;
  if (out.facts.hasHeader &&
      decodedBytes(out.facts.header, withAlpha) >
          std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max())) {
    out.outcome = Outcome::Failed;
    out.reason = "the picture (" + sizeText(out.facts.header) +
                 " pixels) is too large for this program's address space";
    return out;
  }
  // Held until the caller has written the picture and lets it go; the
  // input held in memory joins them, so that all are taken at once.
  const std::uint64_t picture =
      out.facts.hasHeader ? decodedBytes(out.facts.header, withAlpha) : 0;
  const std::uint64_t beside = picture + in.heldBytes;
  const std::uint64_t room =
      pictureMemoryBudget() > beside ? pictureMemoryBudget() - beside : 0;
  const std::uint64_t writing =
      out.facts.hasHeader && settings.writerBytes
          ? settings.writerBytes(out.facts.header, withAlpha, room)
          : 0;
  const std::uint64_t bytes = picture + writing + in.heldBytes;
  release(in.heldBytes);
  in.heldBytes = 0;
  if (!reserve(bytes)) {
    out.outcome = Outcome::Failed;
    out.reason = "the picture (" + sizeText(out.facts.header) + " pixels, " +
                 mebibytes(picture) + " decoded and " + mebibytes(writing) +
                 " to write it) is larger than the " +
                 mebibytes(pictureMemoryBudget()) +
                 " this program holds at once (half of the memory it may "
                 "use)";
    return out;
  }
  out.memory = Reservation(bytes);
  std::unique_ptr<StopAtEnd> stop;
  std::unique_ptr<tgahost::AlphaPlane> plane;
  std::unique_ptr<tgahost::MirrorRows> mirror;
  tgahost::DecodeOptions options;
  tgahost::Services services;
  tgahost::DecodeResult result;
  try {
    if (out.facts.hasHeader) {
      const TgaHeader &h = out.facts.header;
      // The rows pass, as the reader delivers them, through the mirror,
      // the alpha plane and the strict stop, in that order.
      if (settings.strict) {
        stop.reset(new StopAtEnd(*tally, false));
        options.hook = stop.get();
      }
      if (alpha->tap) {
        out.alpha.resize(static_cast<std::size_t>(pixelCount(h)));
        plane.reset(
            new tgahost::AlphaPlane(alpha->tap.get(), h, out.alpha.data(),
                                    settings.render.mirror, options.hook));
        options.hook = plane.get();
      }
      if (alpha->rendering.mirrored) {
        mirror.reset(new tgahost::MirrorRows(h, options.hook));
        options.hook = mirror.get();
      }
    }
    result =
        tgahost::decode(plugin, in.stream().table(), services.table(), options);
  } catch (const std::bad_alloc &) {
    out.outcome = Outcome::Failed;
    out.reason =
        "not enough memory for the " + sizeText(out.facts.header) + " picture";
    return out;
  }
  // A failed read ends the data early, or the start when it meets the
  // header or colormap: the file is unreadable, whatever the plug-in made
  // of what came.
  if (!in.readError().empty()) {
    out.outcome = Outcome::Failed;
    out.reason = "cannot read: " + in.readError();
    return out;
  }
  if (tally && settings.strict && tally->ended() &&
      result.status != tgahost::DecodeStatus::Rejected) {
    out.outcome = Outcome::Failed;
    out.reason = strictRefusal(shortfallOf(*tally));
    return out;
  }
  switch (result.status) {
  case tgahost::DecodeStatus::Ok:
    if (!tally) {
      out.outcome = Outcome::Failed;
      out.reason = kAcceptedWithoutHeader;
      break;
    }
    out.outcome = Outcome::Accepted;
    out.image = std::move(result.image);
    out.shortfall = shortfallOf(*tally);
    alpha->decide(out.facts.header,
                  alpha->tap ? alpha->tap->summary() : tgahost::AlphaSummary(),
                  settings.render.alpha);
    out.rendering = alpha->rendering;
    if (!out.rendering.alpha.keep) std::vector<std::uint8_t>().swap(out.alpha);
    break;
  case tgahost::DecodeStatus::Rejected:
    out.outcome = Outcome::Rejected;
    out.reason = "rejected: " + rejection(out.facts);
    break;
  case tgahost::DecodeStatus::NoObject:
  case tgahost::DecodeStatus::BadRows:
    out.outcome = Outcome::Failed;
    out.reason = "decoding failed: " + result.error;
    break;
  }
  return out;
}

} // namespace tgaread
