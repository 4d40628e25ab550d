// A decode through the plug-in with the SDK's alpha tap on the stream:
// the delivered picture and, beside it, the alpha of every row, in
// row-number order; rows of a right-to-left file mirrored on request.
// And the tests' own reading of alpha, one pixel at a time.
#ifndef TESTS_ALPHA_ROWS_H
#define TESTS_ALPHA_ROWS_H

#include "alpha.h"
#include "decode.h"
#include "model.h"
#include "orientation.h"
#include "plugin.h"
#include "services.h"
#include "stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tgarig {

struct AlphaDecode {
  tgahost::DecodeResult result;
  Bytes alpha; // width x height, top row first
  tgahost::AlphaSummary summary;
  int taken = 0;            // rows whose alpha the tap gave
  std::size_t mostHeld = 0; // the most bytes the tap held at a row
  bool mirrored = false;    // the rows were mirrored
};

// Notes the bytes the tap holds at each row; with `onlyCall` 0 or more,
// takes the alpha of that call's row alone (into the plane, unmirrored).
class Probe : public tgahost::RowHook {
public:
  Probe(tgahost::AlphaTap *tap, const tgahost::TgaHeader &h, AlphaDecode *out,
        int onlyCall)
      : tap_(tap), width_(static_cast<std::size_t>(h.width)), out_(out),
        onlyCall_(onlyCall) {}
  bool rowDelivered(const tgahost::RowCall &c) override {
    if (c.call == onlyCall_ &&
        tap_->takeRow(c.number,
                      out_->alpha.data() +
                          static_cast<std::size_t>(c.number) * width_))
      ++out_->taken;
    out_->mostHeld = std::max(out_->mostHeld, tap_->heldBytes());
    return true;
  }

private:
  tgahost::AlphaTap *tap_;
  std::size_t width_;
  AlphaDecode *out_;
  int onlyCall_;
};

// Decodes `file` with an alpha tap on its stream: every row's alpha put in
// place by the SDK's AlphaPlane, the rows (colours and alpha) mirrored
// with `mirror` when the file is right to left; or, with `onlyCall` 0 or
// more, the alpha of that call's row alone.
inline AlphaDecode decodeAlpha(const Bytes &file, bool mirror = false,
                               int onlyCall = -1) {
  const tgahost::TgaHeader h = tgahost::parseHeader(file.data());
  AlphaDecode out;
  out.alpha.assign(std::size_t(h.width) * std::size_t(h.height), 0xEE);
  tgahost::MemoryStream stream(file.data(), file.size());
  tgahost::AlphaTap tap(h);
  stream.observe(&tap);
  Probe probe(&tap, h, &out, onlyCall);
  tgahost::AlphaPlane plane(&tap, h, out.alpha.data(), mirror, &probe);
  tgahost::RowHook *alpha =
      onlyCall < 0 ? static_cast<tgahost::RowHook *>(&plane) : &probe;
  tgahost::MirrorRows mirrorRows(h, alpha);
  tgahost::DecodeOptions options;
  options.hook = mirror ? &mirrorRows : alpha;
  out.mirrored = mirror && mirrorRows.mirrors();
  tgahost::Services services;
  out.result =
      tgahost::decode(plugin(), stream.table(), services.table(), options);
  if (onlyCall < 0) out.taken = plane.rows();
  out.summary = tap.summary();
  return out;
}

// The picture as red, green, blue, alpha: the delivered 24-bit rows with
// the alpha beside them.
inline Bytes rgbaOf(const AlphaDecode &d) {
  const std::size_t pixels = d.alpha.size();
  Bytes rgba(4 * pixels);
  if (d.result.image.pixels.size() == 3 * pixels)
    tgahost::interleaveAlpha(d.result.image.pixels.data(), d.alpha.data(),
                             pixels, rgba.data());
  return rgba;
}

// The alpha of the file pixel of `size` bytes at `at`: the attribute bit
// of a 2-byte pixel, the fourth byte of a 4-byte one; bytes past the end
// of the file are zero.
inline std::uint8_t modelAlphaAt(const Bytes &f, std::size_t at, int size) {
  if (size == 2) return (model::byteAt(f, at + 1) & 0x80) ? 255 : 0;
  return static_cast<std::uint8_t>(model::byteAt(f, at + 3));
}

// The alpha of every pixel of an accepted 15-, 16- or 32-bit true-colour
// file, top row first, read the simple way (as ModelRows reads colours):
// a run packet's one pixel stands for all of its pixels, bytes past the
// end of the file are zero.
inline Bytes modelAlpha(const Bytes &file) {
  const ModelImage m = modelStart(file);
  Bytes alpha(std::size_t(m.width) * std::size_t(m.height));
  std::size_t at = static_cast<std::size_t>(m.dataOffset);
  const std::size_t size = static_cast<std::size_t>(m.fileBytesPerPixel);
  int left = 0;
  bool run = false;
  for (int r = 0; r < m.height; ++r) {
    const int y = m.topDown ? r : m.height - 1 - r;
    for (int x = 0; x < m.width; ++x) {
      if (m.runLength && left == 0) {
        const unsigned h = model::byteAt(file, at++);
        left = static_cast<int>(h & 0x7F) + 1;
        run = (h & 0x80) != 0;
      }
      alpha[std::size_t(y) * std::size_t(m.width) + std::size_t(x)] =
          modelAlphaAt(file, at, m.fileBytesPerPixel);
      if (m.runLength) --left;
      if (!m.runLength || !run || left == 0) at += size;
    }
  }
  return alpha;
}

} // namespace tgarig

#endif
