#include "info.h"

#include "source.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tgaread {

namespace {

std::string colorModelText(const Probe &p) {
  const std::string name = colorModelName(p.colorModel);
  switch (p.colorModel) {
  case CM_INDEXED:
    return name + " (8-bit indices into a palette of " +
           std::to_string(p.paletteEntries) + " entries)";
  case CM_GRAY:
    return name + " (8-bit gray levels)";
  case CM_RGB:
    return name + " (red, green, blue)";
  default:
    return name;
  }
}

std::string descriptorText(const TgaHeader &h) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", h.descriptor);
  std::string s = hex;
  s += ": ";
  const int bits = h.attributeBits();
  s += bits == 0   ? std::string("no attribute bits")
       : bits == 1 ? std::string("1 attribute bit")
                   : std::to_string(bits) + " attribute bits";
  s += h.topDown() ? ", top row first" : ", bottom row first";
  if (h.rightToLeft()) s += ", right to left (no effect)";
  if (h.interleave())
    s += ", interleave " + std::to_string(h.interleave()) + " (no effect)";
  return s;
}

std::string idDescription(const TgaHeader &h) {
  if (h.idLength == 0) return "none";
  bool printable = false;
  const std::string text = idText(h, &printable);
  std::string s = printable ? "\"" + text + "\" (" : "not printable text (";
  s += std::to_string(h.idLength) + " bytes";
  if (static_cast<int>(h.id.size()) < h.idLength)
    s += ", only " + std::to_string(h.id.size()) + " in the file";
  return s + ")";
}

std::string inches(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void line(const char *label, const std::string &value) {
  std::printf("    %-18s%s\n", label, value.c_str());
}

void printText(const std::string &path, const Probe &p) {
  std::printf("%s (%llu bytes)\n", path.c_str(),
              static_cast<unsigned long long>(p.facts.size));
  std::printf("  header as stored\n");
  if (!p.facts.hasHeader) {
    line("header", "missing: the file is shorter than 18 bytes");
  } else {
    const TgaHeader &h = p.facts.header;
    line("image type", std::to_string(h.imageType) + " (" +
                           imageKind(h.imageType) +
                           (h.runLength() ? ", run-length)" : ", raw)"));
    line("pixel depth", std::to_string(h.pixelDepth) + " bits");
    line("colormap type", std::to_string(h.colormapType));
    line("colormap", "first entry " + std::to_string(h.colormapFirst) +
                         ", length " + std::to_string(h.colormapLength) +
                         ", entry size " + std::to_string(h.colormapEntrySize) +
                         " bits");
    line("origin",
         std::to_string(h.xOrigin) + ", " + std::to_string(h.yOrigin));
    line("size", std::to_string(h.width) + " x " + std::to_string(h.height));
    line("descriptor", descriptorText(h));
    line("ID", idDescription(h));
    const std::uint64_t missing = missingPixelBytes(p.facts);
    if (missing && p.outcome == Outcome::Accepted)
      line("pixel data", "ends " + std::to_string(missing) +
                             " bytes short; the missing bytes read as zero");
  }
  std::printf("  the plug-in\n");
  switch (p.outcome) {
  case Outcome::Accepted:
    line("verdict", "accepted");
    line("colour model", colorModelText(p));
    line("delivered", std::to_string(p.bitsPerPixel) + " bits per pixel, " +
                          std::to_string(p.bytesPerRow) + " bytes per row");
    line("row order", p.topDown ? "top row first" : "bottom row first");
    line("physical size", inches(p.widthInches) + " x " +
                              inches(p.heightInches) +
                              " inches (96 pixels per inch)");
    break;
  case Outcome::Rejected:
    line("verdict", p.reason);
    break;
  case Outcome::Failed:
  case Outcome::Unreadable:
    line("verdict", "failed: " + p.reason);
    break;
  }
}

nlohmann::json headerJson(const TgaHeader &h) {
  bool printable = false;
  const std::string text = idText(h, &printable);
  return {
      {"idLength", h.idLength},
      {"id", printable ? nlohmann::json(text) : nlohmann::json(nullptr)},
      {"colormapType", h.colormapType},
      {"imageType", h.imageType},
      {"imageKind", imageKind(h.imageType)},
      {"runLength", h.runLength()},
      {"colormapFirst", h.colormapFirst},
      {"colormapLength", h.colormapLength},
      {"colormapEntrySize", h.colormapEntrySize},
      {"xOrigin", h.xOrigin},
      {"yOrigin", h.yOrigin},
      {"width", h.width},
      {"height", h.height},
      {"pixelDepth", h.pixelDepth},
      {"descriptor", h.descriptor},
      {"attributeBits", h.attributeBits()},
      {"topDown", h.topDown()},
      {"rightToLeft", h.rightToLeft()},
      {"interleave", h.interleave()},
  };
}

nlohmann::json probeJson(const std::string &path, const Probe &p) {
  nlohmann::json j;
  j["file"] = path;
  if (p.outcome == Outcome::Unreadable) {
    j["error"] = p.reason;
    return j;
  }
  j["fileBytes"] = p.facts.size;
  j["header"] =
      p.facts.hasHeader ? headerJson(p.facts.header) : nlohmann::json(nullptr);
  j["accepted"] = p.outcome == Outcome::Accepted;
  if (p.outcome == Outcome::Rejected) {
    j["rejection"] = p.rejection;
    return j;
  }
  if (p.outcome == Outcome::Failed) {
    j["error"] = p.reason;
    return j;
  }
  j["colorModel"] = colorModelName(p.colorModel);
  j["paletteEntries"] = p.paletteEntries;
  j["bitsPerPixel"] = p.bitsPerPixel;
  j["bytesPerRow"] = p.bytesPerRow;
  j["rowOrder"] = p.topDown ? "top-down" : "bottom-up";
  j["width"] = p.width;
  j["height"] = p.height;
  j["widthInches"] = p.widthInches;
  j["heightInches"] = p.heightInches;
  j["missingPixelBytes"] = missingPixelBytes(p.facts);
  return j;
}

} // namespace

int runInfo(const tgahost::Plugin &plugin,
            const std::vector<std::string> &files, bool json) {
  int status = 0;
  bool first = true;
  for (const std::string &path : files) {
    const Probe p = probeFile(plugin, path);
    if (p.outcome != Outcome::Accepted) {
      status = 1;
      std::fflush(stdout);
      std::fprintf(stderr, "tgaread: %s: %s\n", path.c_str(), p.reason.c_str());
    }
    if (json) {
      // File names need not be UTF-8; bytes that are not become U+FFFD.
      const std::string text = probeJson(path, p).dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::printf("%s\n", text.c_str());
    } else if (p.outcome != Outcome::Unreadable) {
      if (!first) std::printf("\n");
      printText(path, p);
      first = false;
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      // Nothing more can be shown; the rest of the files are not looked at.
      std::fprintf(stderr, "tgaread: cannot write standard output: %s\n",
                   std::strerror(errno ? errno : EIO));
      return 1;
    }
  }
  return status;
}

} // namespace tgaread
