#include "source.h"

#include "services.h"
#include "stream.h"

#include <cstring>
#include <limits>
#include <new>

namespace tgaread {

namespace {

// The stream opens the file when it is made, so that a file that vanished
// since its header was read counts as unreadable, not as rejected; the
// plug-in closes it at shutdown.
const tgahost::StreamOptions kFileStream{false, true, 0, nullptr};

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

} // namespace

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
  tgahost::CountingServices services;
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
  if (obj && tgahost::CountingServices::objectKind(obj) == OBJ_IMAGE) {
    const ImageDesc &d = obj->desc;
    probe.outcome = Outcome::Accepted;
    probe.bitsPerPixel = d.bitsPerPixel;
    probe.bytesPerRow = d.bytesPerRow;
    probe.topDown = d.topDown;
    probe.colorModel = d.colorModel;
    probe.paletteEntries =
        d.palette ? tgahost::CountingServices::paletteEntries(d.palette) : 0;
  } else {
    probe.outcome = Outcome::Failed;
    probe.reason = "the plug-in accepted the file but handed out no image";
  }
  services.disposeObject(obj);
  plugin.shutDownTGAsrc(src);
  return probe;
}

Decoded decodeFile(const tgahost::Plugin &plugin, const std::string &path) {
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
  tgahost::FileStream stream(path, kFileStream);
  if (!stream.ok()) {
    out.reason = "cannot read: " + stream.error();
    return out;
  }
  tgahost::CountingServices services;
  tgahost::DecodeResult result;
  try {
    result = tgahost::decode(plugin, stream, services);
  } catch (const std::bad_alloc &) {
    out.outcome = Outcome::Failed;
    out.reason = "not enough memory for the " + sizeText(out.facts.header) +
                 " picture";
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
