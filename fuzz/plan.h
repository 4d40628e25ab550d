// The fuzz input: an optional host plan, then the TGA file.
//
// An input that begins with the two plan marker bytes carries a plan in
// its first kPlanBytes bytes and the file after them; any other input is
// a file as it stands, read by a well-behaved host. The marker is a TGA
// header whose colormap type (byte 1) is 255, which the plug-in always
// rejects, so no file worth decoding is lost to it.
//
//   byte  meaning
//   0, 1  'H', 0xFF: a plan follows
//   2     flags (kNoOpen ... kPasses below)
//   3     short reads: no read returns more than 1..64 bytes (values
//         0-63), or (value - 63) x 107 bytes (up to 20,544)
//   4     the failing operation: kFaultOps[value % kFaultOpCount]
//   5     the failing call: value + 1 (1..256)
//   6     rows read before the restart in the middle of a pass
//   7     what a failed read returns: -1 - value x 8,421,504 (-1 down to
//         -2,147,483,521)
//   8     bit 0: the plug-in is offered no SIMD routines, as on a CPU
//         without SSSE3 (the libFuzzer build; the loaded plug-in of the
//         replay asks the CPU, the plain replay's is offered none anyway)
#ifndef TGAFUZZ_PLAN_H
#define TGAFUZZ_PLAN_H

#include "recorder.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgafuzz {

constexpr std::uint8_t kPlanMarker0 = 'H';
constexpr std::uint8_t kPlanMarker1 = 0xFF;
constexpr std::size_t kPlanBytes = 9;

enum PlanFlags : std::uint8_t {
  kNoOpen = 1,     // the stream has no open slot
  kNoClose = 2,    // the stream has no close slot
  kShortReads = 4, // reads return at most the byte-3 count
  kFault = 8,      // one call of the byte-4 operation fails
  kSticky = 16,    // ... and every later one too
  kAbandon = 32,   // a pass stops after byte-6 rows and restarts
  kPassShift = 6,  // bits 6-7: full passes beyond the first (0-3)
};

// Every host operation whose failure the plug-in must survive.
constexpr tgarig::Op kFaultOps[] = {
    tgarig::Op::Alloc,
    tgarig::Op::AllocZeroed,
    tgarig::Op::Open,
    tgarig::Op::Read,
    tgarig::Op::Seek,
    tgarig::Op::Tell,
    tgarig::Op::CreateObject,
    tgarig::Op::CreatePalette,
    tgarig::Op::CreatePaletteFrom,
};
constexpr int kFaultOpCount = sizeof kFaultOps / sizeof kFaultOps[0];

// Rows stop once the delivered rows have cost this much (row bytes plus a
// call each): an image of 65,535 x 65,535 pixels must not turn one input
// into minutes of copying.
constexpr std::size_t kRowBudget = 1 << 20;

// Steps between the negative counts a failed read may return.
constexpr int kFailedReadStep = 8421504;

struct Input {
  tgarig::SessionPlan plan;
  bool plainRoutines = false;
  const std::uint8_t *file;
  std::size_t size;
};

inline Input parseInput(const std::uint8_t *data, std::size_t size) {
  Input in;
  in.plan.budget = kRowBudget;
  // Every row against the model decoder, wherever the host's plan leaves
  // the model able to say what the plug-in must deliver.
  in.plan.checkPixels = true;
  in.file = data;
  in.size = size;
  if (size < kPlanBytes || data[0] != kPlanMarker0 || data[1] != kPlanMarker1)
    return in;
  const std::uint8_t flags = data[2];
  tgarig::SessionPlan &p = in.plan;
  p.withOpen = !(flags & kNoOpen);
  p.withClose = !(flags & kNoClose);
  if (flags & kShortReads)
    p.maxRead = data[3] < 64 ? data[3] + 1 : (data[3] - 63) * 107;
  if (flags & kFault) {
    p.faultOp = kFaultOps[data[4] % kFaultOpCount];
    p.faultAt = data[5] + 1;
    p.sticky = flags & kSticky;
  }
  if (flags & kAbandon) p.abandonAfter = data[6];
  p.failedReadResult = -1 - data[7] * kFailedReadStep;
  in.plainRoutines = data[8] & 1;
  p.passes = 1 + (flags >> kPassShift);
  in.file = data + kPlanBytes;
  in.size = size - kPlanBytes;
  return in;
}

// The plan bytes for a file: marker, flags and the four parameters.
inline std::vector<std::uint8_t>
withPlan(const std::vector<std::uint8_t> &file, std::uint8_t flags,
         std::uint8_t readLimit = 0, std::uint8_t faultOp = 0,
         std::uint8_t faultCall = 0, std::uint8_t abandonAfter = 0,
         std::uint8_t failedRead = 0, std::uint8_t routines = 0) {
  std::vector<std::uint8_t> in = {kPlanMarker0, kPlanMarker1, flags,
                                  readLimit,    faultOp,      faultCall,
                                  abandonAfter, failedRead,   routines};
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

} // namespace tgafuzz

#endif
