/*
 * Wraps an inner stream in a table of static slots that forward to it. A slot recovers its object
 * from the handle, asks whether this call should fail, and logs the result it returns; a failing
 * open, read, seek or tell never reaches the inner stream.
 */
#include "recording_stream.h"

namespace tgarig {

RecordingStream::RecordingStream(SrcStream *inner, const StreamPlan &plan)
    : inner_(inner), plan_(plan) {
  handle_.self = this;
  handle_.table.open = plan.withOpen ? openSlot : nullptr;
  handle_.table.read = readSlot;
  handle_.table.seek = seekSlot;
  handle_.table.tell = tellSlot;
  handle_.table.close = plan.withClose ? closeSlot : nullptr;
}

int RecordingStream::openSlot(SrcStream *s) {
  RecordingStream *st = self(s);
  int result = 0;
  if (!st->fails(Op::Open)) {
    ++st->opens_;
    // An inner stream without an open slot counts as opened.
    result = st->inner_->open ? st->inner_->open(st->inner_) : 1;
  }
  st->record({Op::Open, 0, 0, result});
  return result;
}

int RecordingStream::readSlot(SrcStream *s, void *dst, int count) {
  RecordingStream *st = self(s);
  int result = st->plan_.failedReadResult;
  if (!st->fails(Op::Read)) {
    if (count < 0) count = 0;
    const bool limited = st->plan_.maxRead > 0 && count > st->plan_.maxRead;
    if (limited) count = st->plan_.maxRead;
    result = st->inner_->read(st->inner_, dst, count);
    // Only a capped read that was filled counts as cut: with maxRead 4 and 10 bytes requested, a
    // result of 4 counts, but 3 does not.
    if (limited && result == count) ++st->cutReads_;
    if (result < 0) result = st->plan_.failedReadResult;
  }
  st->record({Op::Read, count, 0, result});
  return result;
}

int RecordingStream::seekSlot(SrcStream *s, int offset, int origin) {
  RecordingStream *st = self(s);
  int result = 0;
  if (!st->fails(Op::Seek))
    result = st->inner_->seek(st->inner_, offset, origin);
  st->record({Op::Seek, offset, origin, result});
  return result;
}

int RecordingStream::tellSlot(SrcStream *s) {
  RecordingStream *st = self(s);
  int result = -1;
  if (!st->fails(Op::Tell)) result = st->inner_->tell(st->inner_);
  st->record({Op::Tell, 0, 0, result});
  return result;
}

void RecordingStream::closeSlot(SrcStream *s) {
  RecordingStream *st = self(s);
  // The answer is ignored, since close returns nothing and the inner stream must still be closed.
  st->fails(Op::Close);
  st->record({Op::Close, 0, 0, 0});
  ++st->closes_;
  if (st->inner_->close) st->inner_->close(st->inner_);
}

} // namespace tgarig
