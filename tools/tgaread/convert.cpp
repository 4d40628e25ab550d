#include "convert.h"

#include "header.h"
#include "metadata_info.h"
#include "outfile.h"
#include "output.h"
#include "source.h"

#include "alpha.h"

#include <algorithm>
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

// What the first pass learns beside what the driver learns: whether the
// format can hold the picture, and the census of its rows.
class ConvertLearner : public RowLearner {
public:
  ConvertLearner(const OutputFormat &format, const std::string &outName,
                 bool reduce)
      : format_(format), outName_(outName), reduce_(reduce) {}

  bool begin(const tgahost::Image &image, const Rendering &tentative,
             std::string *why) override {
    std::string error;
    if (!checkWritable(image, format_, &error)) {
      *why = "cannot write " + outName_ + ": " + error;
      return false;
    }
    census_.reset(new RowCensus(image, format_, tentative.alpha.keep,
                                tentative.alpha.premultiplied, reduce_));
    return true;
  }
  bool learn(const std::uint8_t *row, const std::uint8_t *alpha) override {
    return census_->add(row, alpha);
  }
  const RowCensus &census() const { return *census_; }

private:
  const OutputFormat &format_;
  std::string outName_;
  bool reduce_;
  std::unique_ptr<RowCensus> census_;
};

// "39 pixels have an index beyond the 72-entry palette, drawn black", and
// when the header's first colormap entry, which the plug-in ignores,
// explains every such index, that field.
std::string beyondPaletteText(const Streamed &d, std::uint64_t beyond,
                              int highest) {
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

// The notes about a file's alpha: zero everywhere and so taken as none,
// or kept but not held by the output format (said once a run).
void alphaNotes(const std::string &name, const Streamed &d,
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
                 const ConvertSettings &convert, std::uint64_t threadBytes,
                 Reporter &report, PngWorkspace *workspace) {
  const std::string name = inputName(in);
  const bool toStandardOutput = isStandardOutput(out);
  const PngSettings &png = convert.png;
  try {
    StreamSettings settings;
    settings.strict = convert.strict;
    settings.limits = convert.limits;
    settings.render = convert.render;
    // Standard output cannot be taken back: a file that fails does so
    // before its first byte is written.
    settings.wholeFirstPass = toStandardOutput;
    const bool placeable = outputPlaceable(out, toStandardOutput);
    // A PNG is compressed on as many of png.threads as the budget holds.
    PngSettings fitted = png;
    settings.writerBytes = [&](const TgaHeader &h, bool withAlpha,
                               std::uint64_t room) {
      const WriterPlan plan =
          format.plan(h, format.alpha && withAlpha, placeable, png,
                      room > threadBytes ? room - threadBytes : 0);
      fitted.threads = plan.threads;
      // A workspace kept from larger files holds their buffers still.
      const std::uint64_t held = workspace ? workspace->heldBytes() : 0;
      return std::max(plan.bytes, held) + threadBytes;
    };
    ConvertLearner learner(format, toStandardOutput ? "standard output" : out,
                           convert.reduce);
    const std::unique_ptr<Streamed> d =
        streamFile(plugin, in, settings, learner);
    if (d->outcome != Outcome::Accepted) {
      report.say(name, d->reason);
      return false;
    }
    // The warnings and notes, in this order, once what the pixel data
    // lacks is known: after the first pass when it read every row, else
    // after the second.
    bool noted = false;
    const auto notes = [&] {
      if (noted || !d->shortfallKnown) return;
      noted = true;
      if (d->shortfall.any())
        report.say(name,
                   "warning: the pixel data " + shortfallText(d->shortfall));
      const RowCensus &census = learner.census();
      if (census.beyondPalette())
        report.say(name,
                   "warning: " + beyondPaletteText(*d, census.beyondPalette(),
                                                   census.highestIndex()));
      alphaNotes(name, *d, format, toStandardOutput, report);
    };
    notes();
    fitted.chunks = pngChunksOf(d->metadata);
    RowPicture picture{d->image,
                       writesAlpha(d->image, format, d->rendering.alpha.keep)};
    PngLayout layout;
    if (format.layout) layout = learner.census().layout(picture.alpha);
    picture.layout = &layout;
    picture.workspace = workspace;
    // The second pass, into the format's writer. A failure of the file
    // (not of the write) is said as the file's.
    bool fileFailed = false;
    int writeErrno = 0;
    const auto write = [&](std::FILE *o, std::string *why) {
      std::unique_ptr<RowWriter> w = format.open(picture, fitted, o, why);
      if (!w) {
        writeErrno = errno;
        return false;
      }
      const bool delivered =
          d->deliver([&](int y, std::uint8_t *row, const std::uint8_t *alpha) {
            if (w->row(y, row, picture.alpha ? alpha : nullptr, why))
              return true;
            writeErrno = errno;
            return false;
          });
      if (!delivered) {
        if (w->rowsChanged()) d->reason = *why;
        fileFailed = !d->reason.empty();
        return false;
      }
      if (w->finish(why)) return true;
      writeErrno = errno;
      return false;
    };
    std::string error;
    const bool ok = toStandardOutput ? write(stdout, &error)
                                     : writeOutputFile(out, write, &error);
    notes();
    if (ok) return true;
    if (fileFailed) {
      report.say(name, d->reason);
      return false;
    }
    if (toStandardOutput) {
      endIfPipeClosed(writeErrno);
      report.say(name, "cannot write standard output: " + error);
    } else {
      report.say(name, "cannot write " + out + ": " + error);
    }
    return false;
  } catch (const std::bad_alloc &) {
    report.say(name, "not enough memory to convert the picture");
    return false;
  }
}

int convertOne(const tgahost::Plugin &plugin, const std::string &in,
               const std::string &out, const ConvertSettings &settings) {
  const OutputFormat *format =
      isStandardOutput(out) ? &standardOutputFormat() : formatForName(out);
  if (!format) return 2; // checked before
  LineReporter report;
  return convertFile(plugin, in, out, *format, settings, 0, report) ? 0 : 1;
}

int convertStamp(const std::string &in, const std::string &out,
                 const ConvertSettings &settings) {
  const PngSettings &png = settings.png;
  const bool toStandardOutput = isStandardOutput(out);
  const OutputFormat *format =
      toStandardOutput ? &standardOutputFormat() : formatForName(out);
  if (!format) return 2; // checked before
  LineReporter report;
  const std::string name = inputName(in);
  try {
    tgahost::Image stamp;
    std::vector<std::uint8_t> alpha;
    std::string error;
    bool got = false;
    if (!lookAtInput(
            in,
            [&](tgahost::ByteSource &bytes) {
              got = stampPicture(bytes, settings.render.alpha, &stamp, &alpha,
                                 &error);
            },
            &error) ||
        !got) {
      report.say(name, error);
      return 1;
    }
    const Picture picture{
        stamp, alpha.empty() || !format->alpha ? nullptr : alpha.data()};
    if (!toStandardOutput) {
      if (writeImageFile(picture, *format, png, settings.reduce, out, &error))
        return 0;
      report.say(name, "cannot write " + out + ": " + error);
      return 1;
    }
    errno = 0;
    if (writeImageStream(picture, *format, png, settings.reduce, stdout,
                         &error))
      return 0;
    endIfPipeClosed(errno);
    report.say(name, "cannot write standard output: " + error);
    return 1;
  } catch (const std::bad_alloc &) {
    report.say(name, "not enough memory to convert the postage stamp");
    return 1;
  }
}

} // namespace tgaread
