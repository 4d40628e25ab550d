// A checked session: drives one source the way a host may (start, the
// image hand-out and an end object, every row, restarts, also in the middle
// of a pass, shutdown) with the host misbehaving as planned (short reads, a
// stream without open or close, failing calls), and checks on the way every
// promise the plug-in makes to a host. The fuzzer and the reliability tests
// share it; its rows come through the SDK's row loop.
#ifndef TGARIG_SESSION_H
#define TGARIG_SESSION_H

#include "decode.h"
#include "loader.h"
#include "recorder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgarig {

struct SessionPlan {
  bool withOpen = true, withClose = true;
  int maxRead = 0; // > 0: no read returns more bytes than this
  // What a failed read returns (see faultOp): -1 or another negative.
  int failedReadResult = -1;
  // When faultAt > 0: the faultAt-th call of faultOp fails, and with
  // `sticky` every later one too.
  Op faultOp = Op::Alloc;
  int faultAt = 0;
  bool sticky = false;
  // >= 0: the first pass stops after this many rows and the source is
  // restarted before the full passes.
  int abandonAfter = -1;
  // Full passes; each after the first begins with a restart.
  int passes = 1;
  // Rows stop being read once the rows delivered in the session have cost
  // this much (bytesPerRow + 16 a call); 0: no limit.
  std::size_t budget = 0;
  // Keep the ordered log of every host call (in SessionReport::log).
  bool keepLog = false;
  // Judge the pixels too: whether the start accepts the file, the facts
  // of the SrcInfo and the image (size, colour model, depth, bytes per
  // row, row order, palette) and every byte of every row delivered must be
  // what the model decoder (model.h) makes of the file. Only while the
  // session is one the model describes: no injected failure yet, and no
  // read cut short by maxRead (the plug-in takes a short read as all the
  // stream has for now, so what follows depends on where it refills,
  // which is its own affair). Blocks from alloc are then filled with a
  // pattern, so a byte no fill brought differs from a zero.
  bool checkPixels = false;
};

enum class SessionEnd {
  Decoded,       // every planned pass was read to the end
  StartFailed,   // startSrcTGA returned null
  HandoutFailed, // getTGAobject returned null instead of the image
  RestartFailed, // a restart returned 0
  OverBudget,    // reading stopped when the budget ran out
};

const char *sessionEndName(SessionEnd end);

struct SessionReport {
  SessionEnd end = SessionEnd::StartFailed;
  // Every broken promise, one sentence each; empty when all were kept.
  std::vector<std::string> violations;
  bool clean() const { return violations.empty(); }
  // The violations as one line, each ended by "; ".
  std::string violationsText() const {
    std::string text;
    for (const std::string &v : violations)
      text += v + "; ";
    return text;
  }

  // What the image hand-out described (all zero when there was none);
  // its pixels stay empty: the passes' pictures are below.
  tgahost::Image image;
  // The pictures of the full passes read to the end (a picture above
  // 256 MiB is checked but not kept), top row first, and
  // for each the host reads made by the time each row (by number) came.
  std::vector<std::vector<std::uint8_t>> pictures;
  std::vector<std::vector<int>> readsByRow;
  // Rows compared with the model decoder's (SessionPlan::checkPixels).
  int rowsChecked = 0;

  std::array<int, kOpCount> calls{}; // calls of each operation
  int failedCalls = 0;               // calls the plan made fail
  bool readFailed = false;           // one of them was a read
  std::size_t peakBlockBytes = 0;    // blocks held at once, at most
  std::vector<Call> log;             // with SessionPlan::keepLog
};

// Runs one session over `size` bytes at `data`.
SessionReport runSession(const tgahost::Plugin &plugin,
                         const std::uint8_t *data, std::size_t size,
                         const SessionPlan &plan);

// The most the plug-in may hold in blocks at once for an image `width`
// pixels wide: the two run-length row halves of 3 x width bytes each, the
// work buffer and the source record within 24 KB.
std::size_t blockBound(int width);

} // namespace tgarig

#endif
