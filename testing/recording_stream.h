// A recording stream: a SrcStream wrapped around any stream table that
// records every call (through a Recorder), fails the calls it is told to,
// makes reads short and counts opens and closes.
#ifndef TGARIG_RECORDING_STREAM_H
#define TGARIG_RECORDING_STREAM_H

#include "recorder.h"
#include "tgasrc.h"

namespace tgarig {

struct StreamPlan {
  bool withOpen = true;         // the open slot is filled
  bool withClose = true;        // the close slot is filled
  int maxRead = 0;              // > 0: no read returns more bytes than this
  Recorder *recorder = nullptr; // logs calls and injects faults
  // What a failed read returns: -1, or any other negative count a broken
  // host might report.
  int failedReadResult = -1;
};

class RecordingStream {
public:
  // Calls go on to `inner`, whose open and close slots are called when it
  // has them.
  RecordingStream(SrcStream *inner, const StreamPlan &plan);
  RecordingStream(const RecordingStream &) = delete;
  RecordingStream &operator=(const RecordingStream &) = delete;

  SrcStream *table() { return &handle_.table; }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  // Reads that maxRead made return fewer bytes than the stream had to
  // give, so far (a read cut exactly where the data ends counts too).
  int cutReads() const { return cutReads_; }

private:
  struct Handle {
    SrcStream table;
    RecordingStream *self;
  };
  static RecordingStream *self(SrcStream *s) {
    return reinterpret_cast<Handle *>(s)->self;
  }
  static int openSlot(SrcStream *s);
  static int readSlot(SrcStream *s, void *dst, int count);
  static int seekSlot(SrcStream *s, int offset, int origin);
  static int tellSlot(SrcStream *s);
  static void closeSlot(SrcStream *s);
  bool fails(Op op) { return plan_.recorder && plan_.recorder->enter(op); }
  void record(const Call &call) {
    if (plan_.recorder) plan_.recorder->record(call);
  }

  Handle handle_{};
  SrcStream *inner_;
  StreamPlan plan_;
  int opens_ = 0, closes_ = 0, cutReads_ = 0;
};

} // namespace tgarig

#endif
