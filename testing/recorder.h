// The log shared by a recording stream and counting services: every call
// the plug-in makes, in order, and the faults to inject into them.
#ifndef TGARIG_RECORDER_H
#define TGARIG_RECORDER_H

#include <array>
#include <cstdint>
#include <vector>

namespace tgarig {

// Every host operation the plug-in can call.
enum class Op : int {
  Open,
  Read,
  Seek,
  Tell,
  Close,
  Alloc,
  AllocZeroed,
  Free,
  CreateObject,
  ReleaseObject,
  CreatePalette,
  CreatePaletteFrom,
  FreePalette,
};
constexpr int kOpCount = static_cast<int>(Op::FreePalette) + 1;

const char *opName(Op op);

// One call: its operation, up to two integer arguments and its result.
struct Call {
  Op op;
  std::int64_t a = 0, b = 0;
  std::int64_t result = 0;
};

class Recorder {
public:
  // The n-th call (1-based) of `op` fails; 0 clears it.
  void failNth(Op op, int n) {
    failAt_[index(op)] = n;
    failOn_[index(op)] = false;
  }
  // The n-th call of `op` and every later one fail: a stream or an
  // allocator that breaks for good. 0 clears it.
  void failFrom(Op op, int n) {
    failAt_[index(op)] = n;
    failOn_[index(op)] = n > 0;
  }
  // Counts a call of `op`; true when this call is one to fail.
  bool enter(Op op) {
    const int i = index(op);
    ++counts_[i];
    return failOn_[i] ? counts_[i] >= failAt_[i] : counts_[i] == failAt_[i];
  }
  // Calls of `op` that were made to fail so far.
  int failures(Op op) const {
    const int i = index(op);
    if (failAt_[i] <= 0 || counts_[i] < failAt_[i]) return 0;
    return failOn_[i] ? counts_[i] - failAt_[i] + 1 : 1;
  }
  void record(const Call &call) {
    if (keepLog_) calls_.push_back(call);
  }
  // Stops keeping the log (counts and faults go on).
  void keepLog(bool keep) { keepLog_ = keep; }

  int count(Op op) const { return counts_[index(op)]; }
  const std::vector<Call> &calls() const { return calls_; }

private:
  static int index(Op op) { return static_cast<int>(op); }
  std::vector<Call> calls_;
  std::array<int, kOpCount> counts_{};
  std::array<int, kOpCount> failAt_{};
  std::array<bool, kOpCount> failOn_{};
  bool keepLog_ = true;
};

} // namespace tgarig

#endif
