#include "session.h"

#include "counting.h"
#include "memcheck.h"
#include "model.h"
#include "recording_stream.h"
#include "stream.h"
#include "tga_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tgarig {

namespace {

using tgahost::objectKind;
using tgahost::Plugin;
using tgahost::RowCall;
using tgahost::RowStep;

// The largest picture a session keeps (the rows of larger ones are
// checked, not kept).
constexpr std::uint64_t kPictureLimit = std::uint64_t{256} << 20;
// What a row costs the budget beyond its bytes: one call.
constexpr std::size_t kRowCallCost = 16;

// "0x5b": a byte as a report names it.
std::string hexByte(unsigned byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte & 0xFFu);
  return text;
}

const char *const kChannelNames[] = {"red", "green", "blue"};

// The header as stored, all zero when the data is shorter than a header.
tgahost::TgaHeader headerOf(const std::uint8_t *data, std::size_t size) {
  return size >= static_cast<std::size_t>(tgahost::kHeaderBytes)
             ? tgahost::parseHeader(data)
             : tgahost::TgaHeader();
}

class Session {
public:
  Session(const Plugin &plugin, const std::uint8_t *data, std::size_t size,
          const SessionPlan &plan)
      : plugin_(plugin), header_(headerOf(data, size)), plan_(plan),
        memory_(data, size),
        stream_(memory_.table(),
                StreamPlan{plan.withOpen, plan.withClose, plan.maxRead,
                           &recorder_, plan.failedReadResult}),
        services_(&recorder_) {
    recorder_.keepLog(plan.keepLog);
    if (plan.faultAt > 0) {
      if (plan.sticky)
        recorder_.failFrom(plan.faultOp, plan.faultAt);
      else
        recorder_.failNth(plan.faultOp, plan.faultAt);
    }
    if (plan.checkPixels) {
      services_.fillBlocks(true);
      modelFile_.assign(data, data + size);
      model_ = modelStart(modelFile_);
    }
  }

  SessionReport run() {
    std::memset(&info_, kInfoFill, sizeof info_);
    info_.services = services_.table();
    info_.hostContext = &hostContextTarget_;
    std::memcpy(&infoBefore_, &info_, sizeof info_);

    SrcHeader *src = plugin_.startSrcTGA(stream_.table(), &info_);
    checkAcceptance(src != nullptr);
    if (!src) {
      report_.end = SessionEnd::StartFailed;
      checkFailedStart();
    } else {
      checkStarted(src);
      drive(src);
      shutDown(src);
    }
    finish();
    return std::move(report_);
  }

private:
  void violation(const std::string &what) {
    report_.violations.push_back(what);
  }
  bool faulted() const { return recorder_.failures(plan_.faultOp) > 0; }

  // Whether the model decoder describes the session as it stands: asked
  // for, no injected failure so far, no read cut short and nothing found
  // wrong yet (one difference is reported, not every one that follows).
  bool modelHolds() const {
    return plan_.checkPixels && !modelBroken_ && !faulted() &&
           stream_.cutReads() == 0;
  }
  // One difference from the model: reported, and the end of comparing.
  void modelDiffers(const std::string &what) {
    violation(what);
    modelBroken_ = true;
  }

  void checkAcceptance(bool started) {
    if (!modelHolds() || started == model_.accepted) return;
    modelDiffers(started ? "the start accepted a file the model decoder "
                           "refuses"
                         : "the start refused a file the model decoder "
                           "accepts");
  }

  // The facts of the image against the model's; `what` names the record.
  void checkFact(const char *what, const char *field, int value, int model) {
    if (!modelHolds() || value == model) return;
    modelDiffers(std::string(what) + " " + field + " is " +
                 std::to_string(value) + ", the model decoder's " +
                 std::to_string(model));
  }

  // A delivered row against the model's next row.
  void checkRow(ModelRows &rows, const RowCall &c) {
    rows.next(modelRow_);
    if (!modelHolds()) return;
    ++report_.rowsChecked;
    const std::size_t n = std::min(modelRow_.size(), c.bytes);
    const std::uint8_t *row = c.row;
    const auto at = std::mismatch(row, row + n, modelRow_.begin());
    if (at.first == row + n) return;
    const std::size_t byte = static_cast<std::size_t>(at.first - row);
    const int pixelBytes = model_.bitsPerPixel / 8;
    std::string pixel =
        "pixel " + std::to_string(byte / static_cast<std::size_t>(pixelBytes));
    if (pixelBytes == 3) pixel += std::string(", ") + kChannelNames[byte % 3];
    modelDiffers(passName_ + ", row " + std::to_string(c.number) + " (call " +
                 std::to_string(c.call) + "): byte " + std::to_string(byte) +
                 " (" + pixel + ") is " + hexByte(*at.first) +
                 ", the model decoder's " + hexByte(*at.second));
  }

  // The SrcInfo fields a failed start must leave as the host had them.
  void checkFailedStart() {
    if (std::memcmp(&info_.x, &infoBefore_.x, sizeof info_.x) ||
        std::memcmp(&info_.y, &infoBefore_.y, sizeof info_.y) ||
        std::memcmp(&info_.width, &infoBefore_.width, sizeof info_.width) ||
        std::memcmp(&info_.height, &infoBefore_.height, sizeof info_.height) ||
        std::memcmp(&info_.widthInches, &infoBefore_.widthInches,
                    sizeof info_.widthInches) ||
        std::memcmp(&info_.heightInches, &infoBefore_.heightInches,
                    sizeof info_.heightInches))
      violation("a failed start wrote the size fields of the SrcInfo");
    // Closed if and only if this start opened it (and it can be closed).
    if (plan_.withClose && stream_.closes() != stream_.opens())
      violation("a failed start closed the stream " +
                std::to_string(stream_.closes()) + " times after " +
                std::to_string(stream_.opens()) + " opens");
  }

  void checkStarted(SrcHeader *src) {
    width_ = info_.width;
    height_ = info_.height;
    const int hw = header_.width;
    const int hh = header_.height;
    if (width_ != hw || height_ != hh)
      violation("SrcInfo reports " + std::to_string(width_) + "x" +
                std::to_string(height_) + " for a " + std::to_string(hw) + "x" +
                std::to_string(hh) + " header");
    if (src->tag != SRC_TAG_LIVE) violation("a live source has a wrong tag");
    if (src->stream != stream_.table() || src->info != &info_ ||
        src->services != services_.table() ||
        src->hostContext != &hostContextTarget_)
      violation("the source's head does not name the host's records");
    if (!src->getObject || !src->shutDown || !src->restart)
      violation("the source's head lacks a function");
    if (src->getObject != plugin_.getTGAobject ||
        src->shutDown != plugin_.shutDownTGAsrc)
      violation("the source's head names other functions than the exports");
    if (info_.formatCode != SRC_FORMAT_TGA ||
        info_.sourceKind != SRC_KIND_FILE || info_.imageCount != 1 ||
        info_.x != 0 || info_.y != 0)
      violation("SrcInfo: wrong format code, source kind, count or origin");
    // Stored through memory: x87 arithmetic would otherwise compare with
    // more precision than a double holds.
    volatile double wantW = hw / SRC_PIXELS_PER_INCH;
    volatile double wantH = hh / SRC_PIXELS_PER_INCH;
    if (info_.widthInches != wantW || info_.heightInches != wantH)
      violation("SrcInfo: the size in inches is not pixels / 96");
    const int cm = info_.colorModel;
    if (cm != CM_INDEXED && cm != CM_GRAY && cm != CM_RGB)
      violation("SrcInfo: colour model " + std::to_string(cm));
    checkFact("SrcInfo:", "width", info_.width, model_.width);
    checkFact("SrcInfo:", "height", info_.height, model_.height);
    checkFact("SrcInfo:", "colour model", cm, model_.colorModel);
  }

  // The restart a host makes; mode 2 first, which must change nothing.
  bool restart(SrcHeader *src) {
    const int before = callsSoFar();
    if (src->restart(src, 2) != 0) violation("restart(2) did not return 0");
    if (callsSoFar() != before) violation("restart(2) called the host");
    if (src->restart(src, 1)) return true;
    report_.end = SessionEnd::RestartFailed;
    if (!faulted()) violation("a restart failed with no fault injected");
    return false;
  }

  int callsSoFar() const {
    int n = 0;
    for (int i = 0; i < kOpCount; ++i)
      n += recorder_.count(static_cast<Op>(i));
    return n;
  }

  // The image hand-out of a pass, checked; null when it failed.
  ImageObject *handOut(SrcHeader *src) {
    ImageObject *obj = plugin_.getTGAobject(src);
    if (!obj) {
      report_.end = SessionEnd::HandoutFailed;
      if (!faulted()) violation("the hand-out failed with no fault injected");
      // The image counts as handed out: what follows is an end object.
      ImageObject *next = plugin_.getTGAobject(src);
      if (next) checkEndObject(next);
      return nullptr;
    }
    if (objectKind(obj) != OBJ_IMAGE) {
      violation("the first hand-out of a pass is not an image");
      services_.disposeObject(obj);
      return nullptr;
    }
    checkDesc(src, obj->desc);
    return obj;
  }

  void checkDesc(SrcHeader *src, const ImageDesc &d) {
    const int pixelBytes = d.bitsPerPixel / 8;
    if (d.source != src || !d.readRow)
      violation("the image names another source or no row reader");
    if (d.pixelWidth != width_ || d.pixelHeight != height_ ||
        d.width != info_.width || d.height != info_.height || d.x != info_.x ||
        d.y != info_.y || d.cornerX != info_.x || d.cornerY != info_.height)
      violation("the image's size or corner differs from the SrcInfo");
    if ((d.bitsPerPixel != 8 && d.bitsPerPixel != 24) ||
        d.bytesPerRow != width_ * pixelBytes)
      violation("the image has " + std::to_string(d.bitsPerPixel) +
                " bits per pixel and " + std::to_string(d.bytesPerRow) +
                " bytes per row at width " + std::to_string(width_));
    if (d.colorModel != info_.colorModel || (d.topDown != 0 && d.topDown != 1))
      violation("the image's colour model or row order is wrong");
    if ((d.colorModel == CM_RGB) != (d.palette == nullptr) ||
        (d.colorModel == CM_RGB) != (d.bitsPerPixel == 24))
      violation("the image's palette or depth does not fit its colour model");
    report_.image = tgahost::describeImage(d);
    if (d.palette) {
      const int entries = report_.image.paletteEntries();
      const int want = d.colorModel == CM_GRAY ? tgahost::kGrayLevels
                                               : header_.colormapLength;
      if (entries != want)
        violation("the image's palette has " + std::to_string(entries) +
                  " entries, not " + std::to_string(want));
    }
    checkFact("the image's", "colour model", d.colorModel, model_.colorModel);
    checkFact("the image's", "bits per pixel", d.bitsPerPixel,
              model_.bitsPerPixel);
    checkFact("the image's", "bytes per row", d.bytesPerRow,
              model_.bytesPerRow);
    checkFact("the image's", "row order (topDown)", d.topDown,
              model_.topDown ? 1 : 0);
    checkPalette();
  }

  // The image's palette against the model's, entry by entry.
  void checkPalette() {
    const Bytes &got = report_.image.palette;
    const Bytes &want = model_.imagePalette;
    checkFact("the image's", "palette size (entries)",
              report_.image.paletteEntries(),
              static_cast<int>(want.size() / tgahost::kPaletteEntryBytes));
    if (!modelHolds()) return;
    const auto at = std::mismatch(got.begin(), got.end(), want.begin());
    if (at.first == got.end()) return;
    const std::size_t byte = static_cast<std::size_t>(at.first - got.begin());
    modelDiffers("the image's palette entry " + std::to_string(byte / 3) +
                 " has " + kChannelNames[byte % 3] + " " + hexByte(*at.first) +
                 ", the model decoder's " + hexByte(*at.second));
  }

  // A later hand-out: an end object, exactly as the host made it.
  void checkEndObject(ImageObject *obj) {
    if (objectKind(obj) != OBJ_END)
      violation("a later hand-out of a pass is not an end object");
    const unsigned char *d =
        reinterpret_cast<const unsigned char *>(&obj->desc);
    for (std::size_t i = 0; i < sizeof obj->desc; ++i)
      if (d[i] != kObjectFill) {
        violation("the plug-in wrote into an end object");
        break;
      }
    services_.disposeObject(obj);
  }

  // One more hand-out after the image: it must be an end object.
  void handOutEnd(SrcHeader *src) {
    ImageObject *obj = plugin_.getTGAobject(src);
    if (obj)
      checkEndObject(obj);
    else if (!faulted())
      violation("an end hand-out failed with no fault injected");
  }

  // What the session adds to the row loop: the budget, the rows of a pass
  // given up, the memory checkers' marks, the file order of the rows, the
  // reads made by each row and the picture.
  class Rows : public tgahost::RowHook {
  public:
    Rows(Session *session, const ImageDesc &desc, int rows,
         std::vector<std::uint8_t> *picture, std::vector<int> *reads,
         ModelRows *model)
        : s_(session), desc_(desc), rows_(rows), picture_(picture),
          reads_(reads), model_(model), memcheck_() {}
    bool overBudget = false;

    bool beforeRow(RowCall &c) override {
      // A pass given up: its rows, never the call after the last.
      if (rows_ >= 0 && (c.call >= rows_ || c.last)) return false;
      const std::size_t bpr = c.bytes;
      if (s_->plan_.budget &&
          s_->spent_ + bpr + kRowCallCost > s_->plan_.budget) {
        overBudget = true;
        return false;
      }
      s_->spent_ += bpr + kRowCallCost;
      return memcheck_.beforeRow(c);
    }
    void afterRow(RowCall &c) override { memcheck_.afterRow(c); }
    bool rowDelivered(const RowCall &c) override {
      memcheck_.rowDelivered(c);
      const int height = desc_.pixelHeight;
      const int want = desc_.topDown ? c.call : height - 1 - c.call;
      if (c.number != want)
        s_->violation("row call " + std::to_string(c.call) + " returned row " +
                      std::to_string(c.number) + ", not " +
                      std::to_string(want));
      const std::size_t n = static_cast<std::size_t>(c.number);
      if (reads_) (*reads_)[n] = s_->recorder_.count(Op::Read);
      if (picture_ && c.bytes)
        std::memcpy(picture_->data() + n * c.bytes, c.row, c.bytes);
      if (model_) s_->checkRow(*model_, c);
      return true;
    }

  private:
    Session *s_;
    const ImageDesc &desc_;
    int rows_;
    std::vector<std::uint8_t> *picture_;
    std::vector<int> *reads_;
    ModelRows *model_; // null: rows not judged
    MemcheckRows memcheck_;
  };

  // Reads up to `rows` rows (all of them, then -1, when rows < 0) through
  // the row loop, whose broken promises become violations. False when the
  // budget ran out.
  bool readRows(ImageObject *obj, int rows, std::vector<std::uint8_t> *picture,
                std::vector<int> *reads) {
    // Each pass reads the pixel data from its first byte.
    ModelRows model(modelFile_, model_);
    const bool judged = modelHolds() && model_.accepted;
    Rows hook(this, obj->desc, rows, picture, reads, judged ? &model : nullptr);
    tgahost::RowLoop loop(&obj->desc, &hook);
    if (loop.run() == RowStep::Broken) violation(loop.error());
    if (hook.overBudget) {
      report_.end = SessionEnd::OverBudget;
      return false;
    }
    return true;
  }

  // Whether a pass's picture is kept: when the whole pass fits the budget
  // and the picture a kPictureLimit. Counted in 64 bits: a 65,535-row
  // image of 196,605-byte rows overflows a 32-bit size.
  bool passFits(const ImageDesc &d) const {
    const std::uint64_t rows = static_cast<std::uint64_t>(d.pixelHeight);
    const std::uint64_t bpr = static_cast<std::uint64_t>(d.bytesPerRow);
    if (rows * bpr > kPictureLimit) return false;
    return !plan_.budget ||
           spent_ + rows * (bpr + kRowCallCost) <= plan_.budget;
  }

  void drive(SrcHeader *src) {
    report_.end = SessionEnd::Decoded;
    std::vector<std::uint8_t> early; // the rows of a pass given up
    if (plan_.abandonAfter >= 0) {
      ImageObject *obj = handOut(src);
      if (!obj) return;
      handOutEnd(src); // rows still come through the image object
      const ImageDesc &d = obj->desc;
      const bool keep = passFits(d);
      if (keep)
        early.assign(static_cast<std::size_t>(d.pixelHeight) *
                         static_cast<std::size_t>(d.bytesPerRow),
                     0);
      const int rows = plan_.abandonAfter;
      passName_ = "the pass given up";
      const bool within = readRows(obj, rows, keep ? &early : nullptr, nullptr);
      earlyTopDown_ = d.topDown;
      earlyRows_ = rows < d.pixelHeight ? rows : d.pixelHeight;
      services_.disposeObject(obj);
      if (!within) return;
      if (!restart(src)) return;
    }
    for (int pass = 0; pass < plan_.passes; ++pass) {
      if (pass > 0 && !restart(src)) return;
      ImageObject *obj = handOut(src);
      if (!obj) return;
      const ImageDesc &d = obj->desc;
      const bool keep = passFits(d);
      std::vector<std::uint8_t> picture;
      std::vector<int> reads;
      if (keep) {
        picture.assign(static_cast<std::size_t>(d.pixelHeight) *
                           static_cast<std::size_t>(d.bytesPerRow),
                       0);
        reads.assign(static_cast<std::size_t>(d.pixelHeight), 0);
      }
      passName_ = "pass " + std::to_string(pass + 1);
      const bool within =
          readRows(obj, -1, keep ? &picture : nullptr, keep ? &reads : nullptr);
      const std::size_t bpr = static_cast<std::size_t>(d.bytesPerRow);
      const int height = d.pixelHeight;
      services_.disposeObject(obj);
      if (!within) return;
      handOutEnd(src);
      if (!faulted()) {
        if (keep && !report_.pictures.empty() &&
            report_.pictures.front() != picture)
          violation("pass " + std::to_string(pass + 1) +
                    " delivered another picture than the first");
        if (keep && !early.empty()) compareEarly(early, picture, bpr, height);
      }
      early.clear();
      report_.pictures.push_back(std::move(picture));
      report_.readsByRow.push_back(std::move(reads));
    }
  }

  // The rows of a pass given up must be those the next full pass
  // delivers first (rows come in file order: the bottom rows of a
  // bottom-up file). Both pictures are laid out by row number.
  void compareEarly(const std::vector<std::uint8_t> &early,
                    const std::vector<std::uint8_t> &picture, std::size_t bpr,
                    int height) {
    const int first = earlyTopDown_ ? 0 : height - earlyRows_;
    const std::size_t at = static_cast<std::size_t>(first) * bpr;
    const std::size_t bytes = static_cast<std::size_t>(earlyRows_) * bpr;
    if (early.size() != picture.size() || bytes == 0) return;
    if (std::memcmp(early.data() + at, picture.data() + at, bytes))
      violation("after a restart in the middle of a pass the rows differ");
  }

  void shutDown(SrcHeader *src) {
    plugin_.shutDownTGAsrc(src);
    const int wantCloses = plan_.withClose ? 1 : 0;
    if (stream_.closes() != wantCloses)
      violation("shutdown closed the stream " +
                std::to_string(stream_.closes()) + " times");
  }

  void finish() {
    if (services_.liveBlocks() || services_.liveObjects() ||
        services_.livePalettes())
      violation("left live: " + std::to_string(services_.liveBlocks()) +
                " blocks, " + std::to_string(services_.liveObjects()) +
                " objects, " + std::to_string(services_.livePalettes()) +
                " palettes");
    if (services_.badReleases())
      violation(std::to_string(services_.badReleases()) +
                " releases of something not live");
    const int width = header_.width;
    report_.peakBlockBytes = services_.peakBlockBytes();
    if (report_.peakBlockBytes > blockBound(width))
      violation("held " + std::to_string(report_.peakBlockBytes) +
                " bytes in blocks at width " + std::to_string(width) +
                ", above " + std::to_string(blockBound(width)));
    for (int i = 0; i < kOpCount; ++i)
      report_.calls[static_cast<std::size_t>(i)] =
          recorder_.count(static_cast<Op>(i));
    report_.failedCalls = recorder_.failures(plan_.faultOp);
    report_.readFailed = plan_.faultOp == Op::Read && report_.failedCalls > 0;
    if (plan_.keepLog) report_.log = recorder_.calls();
  }

  const Plugin &plugin_;
  const tgahost::TgaHeader header_;
  const SessionPlan &plan_;
  Recorder recorder_;
  tgahost::MemoryStream memory_;
  RecordingStream stream_;
  CountingServices services_;
  SrcInfo info_, infoBefore_;
  int hostContextTarget_ = 0;
  int width_ = 0, height_ = 0;
  std::uint64_t spent_ = 0;
  int earlyTopDown_ = 0, earlyRows_ = 0;
  // With SessionPlan::checkPixels: the file, what the model makes of it,
  // the model's row and whether a difference has been found.
  Bytes modelFile_;
  ModelImage model_;
  Bytes modelRow_;
  bool modelBroken_ = false;
  std::string passName_;
  SessionReport report_;
};

} // namespace

const char *sessionEndName(SessionEnd end) {
  switch (end) {
  case SessionEnd::Decoded:
    return "decoded";
  case SessionEnd::StartFailed:
    return "start failed";
  case SessionEnd::HandoutFailed:
    return "hand-out failed";
  case SessionEnd::RestartFailed:
    return "restart failed";
  case SessionEnd::OverBudget:
    return "over budget";
  }
  return "?";
}

SessionReport runSession(const Plugin &plugin, const std::uint8_t *data,
                         std::size_t size, const SessionPlan &plan) {
  Session session(plugin, data, size, plan);
  return session.run();
}

std::size_t blockBound(int width) {
  return 6 * static_cast<std::size_t>(width > 0 ? width : 0) + 24 * 1024;
}

} // namespace tgarig
