#include "convert.h"

#include "header.h"
#include "metadata_info.h"
#include "outfile.h"
#include "output.h"
#include "source.h"

#include "alpha.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

namespace tgaread {

namespace {

// Messages on standard error, a line each.
class LineReporter : public Reporter {
public:
  void say(const std::string &file, const std::string &what) override {
    std::fprintf(stderr, "tgaread: %s: %s\n", file.c_str(), what.c_str());
  }
};

// "39 pixels have an index beyond the 72-entry palette, drawn black", and
// when the header's first colormap entry, which the plug-in ignores,
// explains every such index, that field.
std::string beyondPaletteText(const Decoded &d, long beyond, int highest) {
  const int entries = d.image.paletteEntries();
  std::string text = std::to_string(beyond) +
                     (beyond == 1 ? " pixel has" : " pixels have") +
                     " an index beyond the " + std::to_string(entries) +
                     "-entry palette, drawn black";
  const int first = d.facts.header.colormapFirst;
  if (first > 0 && highest < first + entries)
    text += "; the header's first colormap entry is " + std::to_string(first) +
            ", which is ignored (entry i is palette index i)";
  return text;
}

// Colours premultiplied by their alpha made straight, for formats of
// straight alpha (PNG, PAM).
void straighten(tgahost::Image &image, const std::vector<std::uint8_t> &alpha) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  for (int y = 0; y < image.height; ++y)
    tgahost::straightenRow(image.pixels.data() +
                               static_cast<std::size_t>(y) *
                                   static_cast<std::size_t>(image.bytesPerRow),
                           alpha.data() + static_cast<std::size_t>(y) * w, w);
}

// The notes about a file's alpha: zero everywhere and so taken as none,
// or kept but not held by the output format (said once a run).
void alphaNotes(const std::string &name, const Decoded &d,
                const OutputFormat &format, bool toStandardOutput,
                Reporter &report) {
  const tgahost::AlphaDecision &a = d.rendering.alpha;
  if (a.zeroTakenAsNone)
    report.say(name, "note: the alpha is 0 on every pixel, which is taken as "
                     "no alpha (--alpha keep keeps it)");
  const bool writable =
      (format.models & static_cast<ColorModels>(d.image.colorModel)) != 0;
  if (a.keep && !format.alpha && writable && report.firstFormatNote()) {
    std::vector<std::string> keeping;
    for (const OutputFormat &f : outputFormats())
      if (f.alpha) keeping.push_back(f.extensions[0]);
    std::string others;
    for (std::size_t i = 0; i < keeping.size(); ++i)
      others += (i ? " or " : "") + keeping[i];
    report.say(name,
               std::string("note: the alpha is dropped, as ") +
                   (toStandardOutput ? std::string("standard output is P6")
                                     : std::string(format.extensions[0])) +
                   " holds none (write " + others +
                   " to keep it); said for the first such file only");
  }
}

} // namespace

bool convertFile(const tgahost::Plugin &plugin, const std::string &in,
                 const std::string &out, const OutputFormat &format,
                 const PngSettings &png, bool strict, const InputLimits &limits,
                 std::uint64_t threadBytes, Reporter &report,
                 const RenderSettings &render) {
  const std::string name = inputName(in);
  const bool toStandardOutput = isStandardOutput(out);
  try {
    DecodeSettings settings;
    settings.strict = strict;
    settings.limits = limits;
    settings.render = render;
    // A PNG is compressed on as many of png.threads as the budget holds
    // beside the picture.
    PngSettings fitted = png;
    settings.writerBytes = [&](const TgaHeader &h, bool withAlpha,
                               std::uint64_t room) {
      const WriterPlan plan =
          format.plan(h, format.alpha && withAlpha, png,
                      room > threadBytes ? room - threadBytes : 0);
      fitted.threads = plan.threads;
      return plan.bytes + threadBytes;
    };
    Decoded d = decodeFile(plugin, in, settings);
    if (d.outcome != Outcome::Accepted) {
      report.say(name, d.reason);
      return false;
    }
    if (d.shortfall.any())
      report.say(name, "warning: the pixel data " + shortfallText(d.shortfall));
    int highest = -1;
    const long beyond = countOutOfPalette(d.image, &highest);
    if (beyond)
      report.say(name, "warning: " + beyondPaletteText(d, beyond, highest));
    fitted.chunks = pngChunksOf(d.metadata);
    alphaNotes(name, d, format, toStandardOutput, report);
    const bool withAlpha = d.rendering.alpha.keep && format.alpha;
    if (withAlpha && d.rendering.alpha.premultiplied)
      straighten(d.image, d.alpha);
    const Picture picture{d.image, withAlpha ? d.alpha.data() : nullptr};
    std::string error;
    if (!toStandardOutput) {
      const bool ok = writeImageFile(picture, format, fitted, out, &error);
      if (!ok) report.say(name, "cannot write " + out + ": " + error);
      return ok;
    }
    errno = 0;
    const bool ok = writeImageStream(picture, format, fitted, stdout, &error);
    if (!ok) {
      endIfPipeClosed(errno);
      report.say(name, "cannot write standard output: " + error);
    }
    return ok;
  } catch (const std::bad_alloc &) {
    report.say(name, "not enough memory to convert the picture");
    return false;
  }
}

int convertOne(const tgahost::Plugin &plugin, const std::string &in,
               const std::string &out, const PngSettings &png, bool strict,
               const InputLimits &limits, const RenderSettings &render) {
  const OutputFormat *format =
      isStandardOutput(out) ? &standardOutputFormat() : formatForName(out);
  if (!format) return 2; // checked before
  LineReporter report;
  return convertFile(plugin, in, out, *format, png, strict, limits, 0, report,
                     render)
             ? 0
             : 1;
}

int convertStamp(const std::string &in, const std::string &out,
                 const PngSettings &png) {
  const bool toStandardOutput = isStandardOutput(out);
  const OutputFormat *format =
      toStandardOutput ? &standardOutputFormat() : formatForName(out);
  if (!format) return 2; // checked before
  LineReporter report;
  const std::string name = inputName(in);
  try {
    tgahost::Image stamp;
    std::string error;
    bool got = false;
    if (!lookAtInput(
            in,
            [&](tgahost::ByteSource &bytes) {
              got = stampPicture(bytes, &stamp, &error);
            },
            &error) ||
        !got) {
      report.say(name, error);
      return 1;
    }
    const Picture picture{stamp, nullptr};
    if (!toStandardOutput) {
      if (writeImageFile(picture, *format, png, out, &error)) return 0;
      report.say(name, "cannot write " + out + ": " + error);
      return 1;
    }
    errno = 0;
    if (writeImageStream(picture, *format, png, stdout, &error)) return 0;
    endIfPipeClosed(errno);
    report.say(name, "cannot write standard output: " + error);
    return 1;
  } catch (const std::bad_alloc &) {
    report.say(name, "not enough memory to convert the postage stamp");
    return 1;
  }
}

} // namespace tgaread
