// The decode driver: start, hand-out, every row, shutdown; and the row
// loop under it, which every caller that reads rows shares.
#ifndef TGAHOST_DECODE_H
#define TGAHOST_DECODE_H

#include "loader.h"
#include "services.h"
#include "tga_explain.h"
#include "tgasrc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

// What an image object delivers: size, colour model, pixel format, row
// order and palette. With pixels, a decoded picture, top row first.
struct Image {
  int width = 0, height = 0;
  int colorModel = 0;   // CM_INDEXED, CM_GRAY or CM_RGB
  int bitsPerPixel = 0; // 8 or 24
  int bytesPerRow = 0;
  int topDown = 0; // the file stored its top row first
  double widthInches = 0, heightInches = 0;
  std::vector<std::uint8_t> pixels; // height x bytesPerRow
  // Entries of kPaletteEntryBytes (red, green, blue); none for CM_RGB.
  std::vector<std::uint8_t> palette;

  int paletteEntries() const {
    return static_cast<int>(palette.size() / kPaletteEntryBytes);
  }
};

// What an image object of this SDK's services describes (no pixels; the
// palette's entries copied).
Image describeImage(const ImageDesc &desc);

// Bytes of pattern behind the row the loop lends the reader, to catch a
// reader writing past bytesPerRow; and the pattern.
constexpr std::size_t kRowGuardBytes = 16;
constexpr std::uint8_t kRowFill = 0xE3;

// One call of the row reader as the loop shows it to a hook.
struct RowCall {
  int call = 0;      // 0 for the first call of the pass
  bool last = false; // call == height: the reader must return -1 and
                     // leave the row as it was (filled with kRowFill)
  // The buffer lent to the reader: the loop's own, or one of `bytes` bytes
  // that a hook's beforeRow puts here instead (a host placing rows
  // straight into its picture; the loop's guard then guards nothing). At
  // the last call it is always the loop's own.
  std::uint8_t *row = nullptr;
  std::size_t bytes = 0;         // bytesPerRow
  std::uint8_t *guard = nullptr; // kRowGuardBytes of kRowFill behind it
  int number = -1;               // after the call: what the reader returned
};

// What a caller adds to the loop. The default does nothing.
class RowHook {
public:
  virtual ~RowHook() = default;
  // Before the call; false gives the pass up here, the reader uncalled.
  virtual bool beforeRow(RowCall &) { return true; }
  // Right after the call, before the loop looks at what it returned.
  virtual void afterRow(RowCall &) {}
  // A row delivered: its number in range and not seen before in the pass.
  // False gives the pass up after it.
  virtual bool rowDelivered(const RowCall &) { return true; }
};

enum class RowStep {
  Row,     // a row was delivered (handed to the hook)
  End,     // the reader returned -1 after the last row: the pass is complete
  GivenUp, // the hook gave the pass up
  Broken,  // the reader broke a promise (error() says which)
};

// Reads the rows of one pass through `desc`, one call per step: checks
// that every number is in range and comes once, that the reader writes no
// more than bytesPerRow and that it returns -1, writing nothing, exactly
// after the last row.
class RowLoop {
public:
  explicit RowLoop(ImageDesc *desc, RowHook *hook = nullptr);
  RowStep step();
  // Every remaining step until the pass is over: End, GivenUp or Broken.
  RowStep run();
  const std::string &error() const { return error_; }
  int delivered() const { return delivered_; }

private:
  RowStep broken(const std::string &why);
  ImageDesc *desc_;
  RowHook *hook_;
  RowHook none_;
  int height_;
  std::size_t bytes_;
  std::vector<std::uint8_t> buffer_; // the row and its guard
  std::vector<bool> seen_;
  int call_ = 0, delivered_ = 0;
  RowStep over_ = RowStep::Row; // the step that ended the pass
  std::string error_;
};

enum class DecodeStatus {
  Ok,
  Rejected, // startSrcTGA returned null
  NoObject, // getTGAobject returned null or not an image
  BadRows,  // a row number out of range or repeated, or rows missing
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Rejected;
  std::string error; // a sentence, for anything but Ok
  // decodeBytes, Rejected: the first header rule the file breaks
  // (tgaExplain's verdict), TGA_ACCEPTED when it breaks none.
  TgaVerdict refusal = TGA_ACCEPTED;
  Image image;
  bool ok() const { return status == DecodeStatus::Ok; }
};

struct DecodeOptions {
  // Passes over the picture: each pass after the first restarts the source
  // and must deliver the same rows.
  int passes = 1;
  // Called at every row of every pass, besides the driver's own copying.
  RowHook *hook = nullptr;
};

// Decodes the stream with the plug-in, through `services` (this SDK's, or
// any that keep an object's kind and a palette's entry count the same
// way). Releases every object the plug-in hands out; shuts the source down
// in every case. A refused stream's error says only that (the plug-in
// gives no reason; decodeBytes, which has the bytes, says why).
DecodeResult decode(const Plugin &plugin, SrcStream *stream,
                    SrcServices *services, const DecodeOptions &options = {});

// Decodes bytes in memory with fresh services. A refusal's error is the
// reason: the first header rule the bytes break, as tgaExplain words it
// (its verdict in `refusal`); or that the services could not give the
// plug-in the memory it asked for; or, when neither, that the plug-in
// refused the file although its header passes every rule.
DecodeResult decodeBytes(const Plugin &plugin,
                         const std::vector<std::uint8_t> &bytes,
                         const DecodeOptions &options = {});

} // namespace tgahost

#endif
