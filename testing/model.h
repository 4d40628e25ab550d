// The model TGA decoder of the tests, their one model of a pixel: reads a
// whole file held in memory the simple way, one pixel at a time, straight
// from the format's rules, and says what a host must receive for it: the
// facts of the start (modelStart), the rows one at a time in file order
// (ModelRows) or the whole picture (modelDecode). Bytes past the end of
// the file read as zero, the way the plug-in treats pixel data cut short.
// Generated pictures (the writer's) come with what the model makes of
// them.
#ifndef TGARIG_MODEL_H
#define TGARIG_MODEL_H

#include "tga_header.h"
#include "tga_writer.h"
#include "tgasrc.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tgarig {

// The writer's files, pictures and generators, under the tests' names.
using namespace tgawriter;

struct ModelImage {
  bool accepted = false;
  int colorModel = 0; // CM_INDEXED, CM_GRAY or CM_RGB
  int width = 0, height = 0;
  int bitsPerPixel = 0; // 8 or 24
  int bytesPerRow = 0;
  bool topDown = false;
  bool runLength = false;
  int fileBytesPerPixel = 0;
  long dataOffset = 0; // where the pixel data begins
  // The source palette (red, green, blue per entry): the file's colormap,
  // or the gray ramp; empty when there is neither.
  Bytes sourcePalette;
  // What the image object carries: the source palette, or nothing for
  // CM_RGB.
  Bytes imagePalette;
  Bytes pixels; // height x bytesPerRow, top row first
};

namespace model {

inline unsigned byteAt(const Bytes &f, std::size_t i) {
  return i < f.size() ? f[i] : 0u;
}

// The delivered bytes (1 or 3) of one file pixel of `fileBytes` bytes at
// `p`, straight from the format: 8-bit pixels pass through; 15- and 16-bit
// ones (x RRRRR GGGGG BBBBB, little-endian) become red, green, blue, each
// 5-bit field widened to the nearest 8-bit value, computed, not looked up;
// 24- and 32-bit ones are blue, green, red (, alpha) swapped to red, green,
// blue.
inline void pixel(const std::uint8_t *p, int fileBytes, std::uint8_t *out) {
  switch (fileBytes) {
  case 1:
    out[0] = p[0];
    return;
  case 2: {
    const unsigned v = static_cast<unsigned>(tgahost::le16(p));
    const unsigned fields[3] = {(v >> 10) & 31, (v >> 5) & 31, v & 31};
    for (int c = 0; c < 3; ++c)
      out[c] = static_cast<std::uint8_t>((fields[c] * 255 + 15) / 31);
    return;
  }
  default:
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
  }
}

// One file pixel of `size` bytes at `at`, delivered to `out`; bytes past
// the end of the file are zero. Returns the byte after the pixel's 1 or 3.
inline std::uint8_t *putPixel(const Bytes &f, std::size_t at, int size,
                              std::uint8_t *out) {
  const std::size_t bytes = static_cast<std::size_t>(size);
  if (at + bytes <= f.size()) {
    pixel(f.data() + at, size, out);
  } else {
    std::uint8_t in[4];
    for (std::size_t k = 0; k < bytes; ++k)
      in[k] = static_cast<std::uint8_t>(byteAt(f, at + k));
    pixel(in, size, out);
  }
  return out + (size == 1 ? 1 : 3);
}

} // namespace model

// What a start makes of `file`: whether it is accepted, the facts a host
// is told, the palettes and where the pixel data begins; no pixels.
// Header, ID field and colormap must be complete (a file cut short there
// is refused, as a host's stream would refuse the seek or the read).
inline ModelImage modelStart(const Bytes &file) {
  ModelImage m;
  const std::size_t idAt = static_cast<std::size_t>(tgahost::kHeaderBytes);
  if (file.size() < idAt) return m;
  const tgahost::TgaHeader h = tgahost::parseHeader(file.data());
  const unsigned idLength = static_cast<unsigned>(h.idLength);
  const unsigned mapType = static_cast<unsigned>(h.colormapType);
  unsigned type = static_cast<unsigned>(h.imageType);
  const unsigned mapLength = static_cast<unsigned>(h.colormapLength);
  const unsigned entryBits = static_cast<unsigned>(h.colormapEntrySize);
  const unsigned depth = static_cast<unsigned>(h.pixelDepth);
  if (idAt + idLength > file.size()) return m;
  if (mapType > 1) return m;
  if (type > tgahost::kRunLengthTypeOffset) {
    m.runLength = true;
    type -= tgahost::kRunLengthTypeOffset;
  }
  if (mapLength != 0 && entryBits != tgahost::kColormapEntryBits) return m;
  if (depth == 8)
    m.fileBytesPerPixel = 1;
  else if (depth == 15 || depth == 16)
    m.fileBytesPerPixel = 2;
  else if (depth == 24)
    m.fileBytesPerPixel = 3;
  else if (depth == 32)
    m.fileBytesPerPixel = 4;
  else
    return m;
  const bool index = m.fileBytesPerPixel == 1;
  if (type == 1 && !(index && mapLength != 0)) return m;
  if (type == 2 && index) return m;
  if (type == 3 && !index) return m;
  if (type < 1 || type > 3) return m;

  m.width = h.width;
  m.height = h.height;
  m.topDown = h.topDown();
  m.colorModel = !index ? CM_RGB : mapLength != 0 ? CM_INDEXED : CM_GRAY;
  m.bitsPerPixel = index ? 8 : 24;
  m.bytesPerRow = m.width * (index ? 1 : 3);

  const std::size_t mapAt = idAt + idLength;
  const std::size_t entryBytes = tgahost::kColormapEntryBytes;
  if (mapAt + entryBytes * mapLength > file.size()) return m;
  for (unsigned i = 0; i < mapLength; ++i) {
    const std::size_t e = mapAt + entryBytes * i;
    m.sourcePalette.push_back(file[e + 2]);
    m.sourcePalette.push_back(file[e + 1]);
    m.sourcePalette.push_back(file[e]);
  }
  if (m.colorModel == CM_GRAY)
    for (int i = 0; i < tgahost::kGrayLevels; ++i)
      m.sourcePalette.insert(m.sourcePalette.end(), 3,
                             static_cast<std::uint8_t>(i));
  if (m.colorModel != CM_RGB) m.imagePalette = m.sourcePalette;
  m.dataOffset = static_cast<long>(mapAt + entryBytes * mapLength);
  m.accepted = true;
  return m;
}

// The pixel data of a file modelStart accepted, one row at a time in file
// order (a bottom-up file's bottom row first), each as delivered. Pixel
// data may be cut short anywhere: bytes past the end of the file are zero.
// A run-length packet may run on into the next row; one running past the
// last pixel is cut.
class ModelRows {
public:
  // `file` must outlive the rows.
  ModelRows(const Bytes &file, const ModelImage &m)
      : file_(file), width_(m.width), size_(m.fileBytesPerPixel),
        runLength_(m.runLength), at_(static_cast<std::size_t>(m.dataOffset)) {}

  // The next row, bytesPerRow bytes, into `row`.
  void next(Bytes &row) {
    using namespace model;
    const std::size_t size = static_cast<std::size_t>(size_);
    row.resize(static_cast<std::size_t>(width_) * (size_ == 1 ? 1 : 3));
    std::uint8_t *out = row.data();
    for (int x = 0; x < width_; ++x) {
      // Past the end of the file every byte is zero, and so is every
      // pixel made of them (a zero header is a literal packet of one).
      if (at_ >= file_.size()) {
        std::fill(out, row.data() + row.size(), std::uint8_t{0});
        return;
      }
      if (!runLength_) {
        out = putPixel(file_, at_, size_, out);
        at_ += size;
        continue;
      }
      if (left_ == 0) {
        const unsigned h = byteAt(file_, at_++);
        left_ = static_cast<int>(h & tgahost::kPacketCountMask) + 1;
        run_ = (h & tgahost::kRunPacketBit) != 0;
      }
      out = putPixel(file_, at_, size_, out);
      --left_;
      // A run packet's one pixel stands for all of its pixels.
      if (!run_ || left_ == 0) at_ += size;
    }
  }

private:
  const Bytes &file_;
  int width_, size_;
  bool runLength_;
  std::size_t at_; // the next byte of pixel data
  int left_ = 0;   // pixels left in the current packet
  bool run_ = false;
};

// Decodes `file` whole: what modelStart makes of it and every row, top row
// first.
inline ModelImage modelDecode(const Bytes &file) {
  ModelImage m = modelStart(file);
  if (!m.accepted) return m;
  ModelRows rows(file, m);
  const std::size_t rowBytes = static_cast<std::size_t>(m.bytesPerRow);
  m.pixels.resize(rowBytes * static_cast<std::size_t>(m.height));
  Bytes row;
  for (int fileRow = 0; fileRow < m.height; ++fileRow) {
    const int y = m.topDown ? fileRow : m.height - 1 - fileRow;
    rows.next(row);
    std::copy(row.begin(), row.end(),
              m.pixels.begin() + static_cast<long>(y * rowBytes));
  }
  return m;
}

// A generated picture (the writer's) with what a host must receive for it,
// from the model.
struct Generated : Written {
  Bytes expected; // the delivered rows, top row first
  Bytes palette;  // the palette the plug-in hands out (red, green, blue)
};

inline Generated generate(const Picture &picture) {
  Generated g;
  static_cast<Written &>(g) = writePicture(picture);
  const ModelImage m = modelDecode(g.bytes);
  g.expected = m.pixels;
  g.palette = m.imagePalette;
  return g;
}

} // namespace tgarig

#endif
