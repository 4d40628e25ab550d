/*
 * Probes each file in turn and prints what was found, as an indented text block or as one JSON
 * line. runInfo drives it: probeFile yields a Probe, whose outcome decides which of its parts are
 * printed, and small helpers turn single fields into phrases. Text and JSON are built separately
 * from the same Probe, so a new field has to be added to both printText and the JSON builders. A
 * file that fails sets the exit status but does not stop the loop; a failed write to standard
 * output does.
 */
#include "info.h"

#include "metadata_info.h"
#include "outfile.h"
#include "source.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

namespace tgaread {

namespace {

// The palette size is given for indexed images only; a model without a case here shows its bare
// name.
std::string colorModelText(const Probe &p) {
  const std::string name = colorModelName(p.image.colorModel);
  switch (p.image.colorModel) {
  case CM_INDEXED:
    return name + " (8-bit indices into a palette of " +
           std::to_string(p.image.paletteEntries()) + " entries)";
  case CM_GRAY:
    return name + " (8-bit gray levels)";
  case CM_RGB:
    return name + " (red, green, blue)";
  default:
    return name;
  }
}

// "1 byte", "2 bytes".
std::string count(long long n, const char *unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// The header's fields that the plug-in reads but does not act on are
// marked where they hold something.
std::string colormapText(const TgaHeader &h) {
  std::string s = "first entry " + std::to_string(h.colormapFirst);
  if (h.colormapFirst != 0) s += " (ignored: entry i is palette index i)";
  return s + ", length " + std::to_string(h.colormapLength) + ", entry size " +
         count(h.colormapEntrySize, "bit");
}

std::string originText(const TgaHeader &h) {
  std::string s = std::to_string(h.xOrigin) + ", " + std::to_string(h.yOrigin);
  if (h.xOrigin != 0 || h.yOrigin != 0) s += " (ignored)";
  return s;
}

// A descriptor of 0x28 gives "0x28: 8 attribute bits (ignored), top row first". Right to left and
// interleave are mentioned only when set.
std::string descriptorText(const TgaHeader &h) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", h.descriptor);
  std::string s = hex;
  s += ": ";
  const int bits = h.attributeBits();
  s += bits == 0 ? std::string("no attribute bits")
                 : count(bits, "attribute bit") + " (ignored)";
  s += h.topDown() ? ", top row first" : ", bottom row first";
  if (h.rightToLeft()) s += ", right to left (ignored)";
  if (h.interleave())
    s += ", interleave " + std::to_string(h.interleave()) + " (ignored)";
  return s;
}

std::string idDescription(const TgaHeader &h) {
  if (h.idLength == 0) return "none";
  const IdField id = idField(h);
  std::string s = id.text ? "\"" + escapeControls(id.value) + "\" ("
                          : "not UTF-8 text: " + id.value + " in hex (";
  // The length shown is the one the header declares, while h.id holds the bytes that were there:
  // 40 declared and 12 present reads "40 bytes, only 12 in the file".
  s += count(h.idLength, "byte");
  if (static_cast<int>(h.id.size()) < h.idLength)
    s += ", only " + std::to_string(h.id.size()) + " in the file";
  return s + ")";
}

// Three decimals: 640 pixels at 96 per inch shows as 6.667.
std::string inches(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The header-only case is tested first, so that such a file gets its own wording instead of the
// general shortfall text.
std::string pixelDataText(const Probe &p) {
  if (holdsHeaderOnly(p.facts))
    return "none: the file holds a header only (" +
           std::to_string(p.shortfall.pixels) + " pixels read as zero)";
  return p.shortfall.any() ? shortfallText(p.shortfall) : "complete";
}

// The label is padded to 18 columns to line the values up. %s stops at a NUL, which stored ID text
// cannot bring here because escapeControls has made it \x00.
void line(const char *label, const std::string &value) {
  std::printf("    %-18s%s\n", label, value.c_str());
}

// What convert makes of the alpha and the orientation, beyond what the
// plug-in delivers: "kept: the descriptor declares 8 attribute bits and
// the attributes type is 3 (alpha)"; "bottom right: rows mirrored".
std::string alphaText(const Rendering &r) {
  // "dropped" means the file stores alpha that convert will not write; "none" means it stores
  // none.
  std::string s = r.alpha.keep ? "kept" : r.alphaStored ? "dropped" : "none";
  if (r.alpha.keep && r.alpha.premultiplied)
    s += " (premultiplied, made straight for PNG and PAM)";
  return s + ": " + r.alpha.reason;
}

std::string orientationText(const Rendering &r) {
  return std::string(tgahost::originName(r.origin)) +
         (r.mirrored ? ": rows mirrored (stored right to left)"
                     : ": rows as stored");
}

void printRendering(const Rendering &r) {
  std::printf("  convert\n");
  line("alpha", alphaText(r));
  line("origin", orientationText(r));
}

nlohmann::json renderingJson(const Rendering &r) {
  return {
      {"alphaStored", r.alphaStored},
      {"alphaKept", r.alpha.keep},
      {"alphaPremultiplied", r.alpha.premultiplied},
      {"alphaZeroTakenAsNone", r.alpha.zeroTakenAsNone},
      {"alphaReason", r.alpha.reason},
      {"origin", tgahost::originName(r.origin)},
      {"mirrored", r.mirrored},
  };
}

void printText(const std::string &path, const Probe &p) {
  std::printf("%s (%s)\n", inputName(path).c_str(),
              count(static_cast<long long>(p.facts.size), "byte").c_str());
  std::printf("  header as stored\n");
  if (!p.facts.hasHeader) {
    line("header", "missing: the file is shorter than 18 bytes");
  } else {
    const TgaHeader &h = p.facts.header;
    line("image type", describeImageType(h.imageType));
    line("pixel depth", count(h.pixelDepth, "bit"));
    line("colormap type", std::to_string(h.colormapType));
    line("colormap", colormapText(h));
    line("origin", originText(h));
    line("size", std::to_string(h.width) + " x " + std::to_string(h.height));
    line("descriptor", descriptorText(h));
    line("ID", idDescription(h));
  }
  std::printf("  the plug-in\n");
  // Image and rendering details are printed for an accepted file only. runInfo does not call
  // printText for an unreadable one, so in practice the last case serves Failed.
  switch (p.outcome) {
  case Outcome::Accepted:
    line("verdict", "accepted");
    line("colour model", colorModelText(p));
    line("delivered", count(p.image.bitsPerPixel, "bit") + " per pixel, " +
                          count(p.image.bytesPerRow, "byte") + " per row");
    line("row order", p.image.topDown ? "top row first" : "bottom row first");
    line("physical size", inches(p.image.widthInches) + " x " +
                              inches(p.image.heightInches) +
                              " inches (96 pixels per inch)");
    line("pixel data", pixelDataText(p));
    printRendering(p.rendering);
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

// idEncoding has to go with id: "41FF" could be four characters of text or two bytes in hex. The
// text form lacks trailing NULs, so it can be shorter than idLength.
nlohmann::json headerJson(const TgaHeader &h) {
  const IdField id = idField(h);
  return {
      {"idLength", h.idLength},
      {"id", id.value},
      {"idEncoding", id.text ? "utf-8" : "hex"},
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

// The keys depend on the outcome: an unreadable file has only file and error, a rejected one adds
// its size, header and rejection, and an accepted one goes on to the image and convert keys.
// Readers of the JSON should test accepted before using the later keys.
nlohmann::json probeJson(const std::string &path, const Probe &p) {
  nlohmann::json j;
  j["file"] = path;
  if (p.outcome == Outcome::Unreadable) {
    j["error"] = p.reason;
    return j;
  }
  j["fileBytes"] = p.facts.size;
  // A file too short for a header gets an explicit null, so the key is present for every file that
  // could be read.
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
  j["colorModel"] = colorModelName(p.image.colorModel);
  j["paletteEntries"] = p.image.paletteEntries();
  j["bitsPerPixel"] = p.image.bitsPerPixel;
  j["bytesPerRow"] = p.image.bytesPerRow;
  j["rowOrder"] = p.image.topDown ? "top-down" : "bottom-up";
  j["width"] = p.image.width;
  j["height"] = p.image.height;
  j["widthInches"] = p.image.widthInches;
  j["heightInches"] = p.image.heightInches;
  // Counted from the reads of a decode of the rows.
  j["missingPixelBytes"] = p.shortfall.missingBytes;
  j["fillPixels"] = p.shortfall.fillPixels;
  j["convert"] = renderingJson(p.rendering);
  return j;
}

} // namespace

int runInfo(const tgahost::Plugin &plugin,
            const std::vector<std::string> &files, bool json,
            const InputLimits &limits) {
  int status = 0;
  bool first = true;
  for (const std::string &path : files) {
    try {
      const Probe p = probeFile(plugin, path, limits);
      if (p.outcome != Outcome::Accepted) {
        status = 1;
        // Flushed first so that the blocks of earlier files come out before this message when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "tgaread: %s: %s\n", inputName(path).c_str(),
                     p.reason.c_str());
      }
      if (json) {
        // File names need not be UTF-8; bytes that are not become U+FFFD.
        nlohmann::json j = probeJson(path, p);
        // Metadata is added for rejected and failed files too, as the text form does.
        if (p.outcome != Outcome::Unreadable)
          j["tga2"] = metadataJson(p.metadata);
        // An indent of -1 keeps the object on one line. The replace handler matters: by default
        // dump throws on invalid UTF-8, and the catch below takes only bad_alloc.
        const std::string text =
            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::printf("%s\n", text.c_str());
      } else if (p.outcome != Outcome::Unreadable) {
        // first changes only after a block has been printed, so blank lines stand between blocks
        // and none leads the output when the first files are unreadable.
        if (!first) std::printf("\n");
        printText(path, p);
        printMetadataText(p.metadata);
        first = false;
      }
    } catch (const std::bad_alloc &) {
      // Said without taking more memory; the next file may fit.
      status = 1;
      // The path is printed directly because inputName returns a string, which could need memory
      // again.
      std::fflush(stdout);
      std::fprintf(stderr, "tgaread: %s: not enough memory to show it\n",
                   path == "-" ? "standard input" : path.c_str());
    }
    // Cleared so that an error left over from the probe is not reported as a write error. If an
    // earlier printf failed, ferror is set while errno may stay 0, and EIO stands in. Flushing
    // after each file also shows its result before the next one is decoded.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      // Nothing more can be shown; the rest of the files are not looked at.
      const int err = errno ? errno : EIO;
      // Called before the message, so that a closed pipe can end the run without one.
      endIfPipeClosed(err);
      std::fprintf(stderr, "tgaread: cannot write standard output: %s\n",
                   std::strerror(err));
      return 1;
    }
  }
  return status;
}

} // namespace tgaread
