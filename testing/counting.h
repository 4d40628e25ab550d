// Counting services: a SrcServices wrapped around any services table (the
// SDK's plain ones unless told otherwise) that counts live blocks, objects
// and palettes and the bytes held, records every call in order (through a
// Recorder) and fails the calls it is told to. Fresh objects and palettes
// (and, when asked, blocks) are filled with a pattern, so a test can tell
// the plug-in's writes from the host's.
#ifndef TGARIG_COUNTING_H
#define TGARIG_COUNTING_H

#include "recorder.h"
#include "services.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tgarig {

// What a fresh ImageObject holds beyond its host words.
constexpr std::uint8_t kObjectFill = 0xA5;
// What the entries of a fresh palette hold before the plug-in fills them.
constexpr std::uint8_t kPaletteFill = 0xCD;
// What a block from alloc holds, when blocks are filled (fillBlocks): not
// zero, so a reader that uses bytes nobody filled shows it.
constexpr std::uint8_t kBlockFill = 0x5B;
// What the rig's hosts fill a SrcInfo with before the start, so that every
// byte the plug-in writes, or leaves as it was, shows.
constexpr std::uint8_t kInfoFill = 0x77;

class CountingServices {
public:
  // Calls go on to `inner` (null: services of the SDK's own).
  explicit CountingServices(Recorder *recorder = nullptr,
                            SrcServices *inner = nullptr);
  ~CountingServices(); // releases whatever is still live
  CountingServices(const CountingServices &) = delete;
  CountingServices &operator=(const CountingServices &) = delete;

  SrcServices *table() { return &handle_.table; }

  // Fills every block from alloc with kBlockFill (allocZeroed's stay
  // zero). Off unless asked for: valgrind reports a row byte computed from
  // a block byte nobody wrote only while that byte stays undefined.
  void fillBlocks(bool fill) { fillBlocks_ = fill; }

  long liveBlocks() const { return static_cast<long>(blocks_.size()); }
  long liveObjects() const { return static_cast<long>(objects_.size()); }
  long livePalettes() const { return static_cast<long>(palettes_.size()); }
  bool allReleased() const {
    return blocks_.empty() && objects_.empty() && palettes_.empty();
  }
  // Releases of something this host never handed out, or already released.
  long badReleases() const { return badReleases_; }
  // The most bytes ever held in live blocks and palettes at once.
  std::size_t peakBytes() const { return peakBytes_; }
  // The most bytes ever held in blocks alone (palettes left out).
  std::size_t peakBlockBytes() const { return peakBlockBytes_; }

  // Hands an object, and the palette inside it, back to this host; the
  // host's own clean-up after it is done with an image, neither recorded
  // nor counted as a call of the plug-in's.
  void disposeObject(ImageObject *object);

private:
  struct Handle {
    SrcServices table;
    CountingServices *self;
  };
  static CountingServices *self(SrcServices *s) {
    return reinterpret_cast<Handle *>(s)->self;
  }
  static void *allocSlot(SrcServices *s, int size);
  static void *allocZeroedSlot(SrcServices *s, int count, int size);
  static void freeSlot(SrcServices *s, void *block);
  static ImageObject *createObjectSlot(SrcServices *s, int kind);
  static void releaseObjectSlot(SrcServices *s, ImageObject *object);
  static Palette *createPaletteSlot(SrcServices *s, int entries);
  static Palette *createPaletteFromSlot(SrcServices *s, Palette *model);
  static void freePaletteSlot(SrcServices *s, Palette *palette);

  bool fails(Op op) { return recorder_ && recorder_->enter(op); }
  void record(const Call &call) {
    if (recorder_) recorder_->record(call);
  }
  void *keepBlock(void *block, std::size_t bytes);
  bool dropBlock(void *block);
  Palette *keepPalette(Palette *palette);
  bool dropPalette(Palette *palette);
  bool dropObject(ImageObject *object);
  void hold(std::size_t bytes);

  Handle handle_{};
  Recorder *recorder_;
  tgahost::Services own_;
  SrcServices *inner_;
  std::unordered_map<void *, std::size_t> blocks_;
  std::unordered_map<void *, std::size_t> palettes_;
  std::unordered_map<void *, int> objects_;
  bool fillBlocks_ = false;
  long badReleases_ = 0;
  std::size_t bytesHeld_ = 0, peakBytes_ = 0; // in live blocks and palettes
  std::size_t blockBytes_ = 0, peakBlockBytes_ = 0;
};

} // namespace tgarig

#endif
