#include "source.h"

#include "services.h"
#include "stream.h"

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace tgaread {

namespace {

// The stream opens the file when it is made, so that a file that vanished
// since its header was read counts as unreadable, not as rejected; the
// plug-in closes it at shutdown.
const tgahost::StreamOptions kFileStream{false, true};

// The header field the plug-in's rules refuse; the plug-in's answer is the
// judge, so a header that passes every rule known here still is rejected.
std::string rejection(const FileFacts &facts) {
  const std::string why = rejectionReason(facts);
  if (!why.empty()) return why;
  return "the plug-in refused the file, although its header passes every "
         "rule checked here";
}

// Bytes the decoded picture takes in memory.
std::uint64_t decodedBytes(const TgaHeader &h) {
  const int pixelBytes = filePixelBytes(h.pixelDepth) == 1 ? 1 : 3;
  return std::uint64_t(h.width) * std::uint64_t(h.height) *
         std::uint64_t(pixelBytes);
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

Probe probeFile(const tgahost::Plugin &plugin, const std::string &path) {
  Probe probe;
  std::string error;
  if (!readFacts(path, &probe.facts, &error)) {
    probe.reason = "cannot read: " + error;
    return probe;
  }
  tgahost::FileStream stream(path, kFileStream);
  if (!stream.ok()) {
    probe.reason = "cannot read: " + stream.error();
    return probe;
  }
  tgahost::Services services;
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services.table();
  SrcHeader *src = plugin.startSrcTGA(stream.table(), &info);
  if (!src) {
    probe.outcome = Outcome::Rejected;
    probe.rejection = rejection(probe.facts);
    probe.reason = "rejected: " + probe.rejection;
    return probe;
  }
  probe.width = info.width;
  probe.height = info.height;
  probe.colorModel = info.colorModel;
  probe.widthInches = info.widthInches;
  probe.heightInches = info.heightInches;
  ImageObject *obj = plugin.getTGAobject(src);
  if (obj && tgahost::objectKind(obj) == OBJ_IMAGE) {
    const ImageDesc &d = obj->desc;
    probe.outcome = Outcome::Accepted;
    probe.bitsPerPixel = d.bitsPerPixel;
    probe.bytesPerRow = d.bytesPerRow;
    probe.topDown = d.topDown;
    probe.colorModel = d.colorModel;
    probe.paletteEntries = d.palette ? tgahost::paletteEntries(d.palette) : 0;
  } else {
    probe.outcome = Outcome::Failed;
    probe.reason = "the plug-in accepted the file but handed out no image";
  }
  tgahost::disposeObject(services.table(), obj);
  plugin.shutDownTGAsrc(src);
  return probe;
}

Decoded decodeFile(const tgahost::Plugin &plugin, const std::string &path,
                   const WriterBytes &writerBytes) {
  Decoded out;
  std::string error;
  if (!readFacts(path, &out.facts, &error)) {
    out.reason = "cannot read: " + error;
    return out;
  }
  // The whole picture is held in memory; refuse one this process cannot
  // address before the plug-in is asked for it.
  if (out.facts.hasHeader &&
      decodedBytes(out.facts.header) >
          std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max())) {
    out.outcome = Outcome::Failed;
    out.reason = "the picture (" + sizeText(out.facts.header) +
                 " pixels) is too large for this program's address space";
    return out;
  }
  // Held until the caller has written the picture and lets it go.
  const std::uint64_t picture =
      out.facts.hasHeader ? decodedBytes(out.facts.header) : 0;
  const std::uint64_t writing =
      out.facts.hasHeader ? writerBytes(out.facts.header) : 0;
  const std::uint64_t bytes = picture + writing;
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
  tgahost::FileStream stream(path, kFileStream);
  if (!stream.ok()) {
    out.reason = "cannot read: " + stream.error();
    return out;
  }
  tgahost::Services services;
  tgahost::DecodeResult result;
  try {
    result = tgahost::decode(plugin, stream.table(), services.table());
  } catch (const std::bad_alloc &) {
    out.outcome = Outcome::Failed;
    out.reason =
        "not enough memory for the " + sizeText(out.facts.header) + " picture";
    return out;
  }
  switch (result.status) {
  case tgahost::DecodeStatus::Ok:
    out.outcome = Outcome::Accepted;
    out.image = std::move(result.image);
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
