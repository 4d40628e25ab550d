// The model TGA decoder of the tests, their one model of a pixel: reads a
// whole file held in memory the simple way, one pixel at a time, straight
// from the format's rules, and says what a host must receive for it. Bytes
// past the end of the file read as zero, the way the plug-in treats pixel
// data cut short. Generated pictures (the writer's) come with what the
// model makes of them.
#ifndef TGATEST_MODEL_H
#define TGATEST_MODEL_H

#include "tga_header.h"
#include "tga_writer.h"
#include "tgasrc.h"

#include <cstddef>
#include <cstdint>

namespace tgatest {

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

// One file pixel of `size` bytes at `at`, appended as delivered; bytes
// past the end of the file are zero.
inline void putPixel(const Bytes &f, std::size_t at, int size, Bytes &out) {
  std::uint8_t in[4], delivered[3];
  for (int k = 0; k < size; ++k)
    in[k] = static_cast<std::uint8_t>(byteAt(f, at + static_cast<std::size_t>(k)));
  pixel(in, size, delivered);
  out.insert(out.end(), delivered, delivered + (size == 1 ? 1 : 3));
}

} // namespace model

// Decodes `file`. Header, ID field and colormap must be complete (a file
// cut short there is refused, as a host's stream would refuse the seek or
// the read); pixel data may be cut short anywhere.
inline ModelImage modelDecode(const Bytes &file) {
  using namespace model;
  ModelImage m;
  if (file.size() < static_cast<std::size_t>(tgahost::kHeaderBytes)) return m;
  const tgahost::TgaHeader h = tgahost::parseHeader(file.data());
  const unsigned idLength = static_cast<unsigned>(h.idLength);
  const unsigned mapType = static_cast<unsigned>(h.colormapType);
  unsigned type = static_cast<unsigned>(h.imageType);
  const unsigned mapLength = static_cast<unsigned>(h.colormapLength);
  const unsigned entryBits = static_cast<unsigned>(h.colormapEntrySize);
  const unsigned depth = static_cast<unsigned>(h.pixelDepth);
  if (18 + idLength > file.size()) return m;
  if (mapType > 1) return m;
  if (type > 8) {
    m.runLength = true;
    type -= 8;
  }
  if (mapLength != 0 && entryBits != 24) return m;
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

  const std::size_t mapAt = 18 + idLength;
  if (mapAt + 3 * static_cast<std::size_t>(mapLength) > file.size()) return m;
  for (unsigned i = 0; i < mapLength; ++i) {
    const std::size_t e = mapAt + 3 * i;
    m.sourcePalette.push_back(file[e + 2]);
    m.sourcePalette.push_back(file[e + 1]);
    m.sourcePalette.push_back(file[e]);
  }
  if (m.colorModel == CM_GRAY)
    for (int i = 0; i < 256; ++i)
      m.sourcePalette.insert(m.sourcePalette.end(), 3,
                             static_cast<std::uint8_t>(i));
  if (m.colorModel != CM_RGB) m.imagePalette = m.sourcePalette;
  m.dataOffset = static_cast<long>(mapAt + 3 * mapLength);
  m.accepted = true;

  // Every pixel of the picture in file order, as delivered.
  const long total = static_cast<long>(m.width) * m.height;
  const int size = m.fileBytesPerPixel;
  Bytes inFileOrder;
  std::size_t at = static_cast<std::size_t>(m.dataOffset);
  long done = 0;
  while (done < total) {
    if (!m.runLength) {
      putPixel(file, at, size, inFileOrder);
      at += static_cast<std::size_t>(size);
      ++done;
      continue;
    }
    const unsigned h = byteAt(file, at++);
    const long n = (h & 0x7F) + 1;
    for (long k = 0; k < n; ++k) {
      // A packet running past the last pixel is cut.
      if (done + k < total) putPixel(file, at, size, inFileOrder);
      if (!(h & 0x80)) at += static_cast<std::size_t>(size);
    }
    if (h & 0x80) at += static_cast<std::size_t>(size);
    done += n;
  }

  const std::size_t rowBytes = static_cast<std::size_t>(m.bytesPerRow);
  m.pixels.resize(rowBytes * static_cast<std::size_t>(m.height));
  for (int fileRow = 0; fileRow < m.height; ++fileRow) {
    const int y = m.topDown ? fileRow : m.height - 1 - fileRow;
    std::copy(inFileOrder.begin() + static_cast<long>(fileRow * rowBytes),
              inFileOrder.begin() + static_cast<long>((fileRow + 1) * rowBytes),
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

} // namespace tgatest

#endif
