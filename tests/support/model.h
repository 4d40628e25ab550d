// A model TGA decoder for the tests: reads a whole file held in memory the
// simple way, one pixel at a time, straight from the format's rules, and
// says what a host must receive for it. Bytes past the end of the file
// read as zero, the way the plug-in treats pixel data cut short.
#ifndef TGATEST_MODEL_H
#define TGATEST_MODEL_H

#include "tga_writer.h"
#include "tgasrc.h"

#include <cstddef>
#include <cstdint>

namespace tgatest {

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
inline unsigned le16At(const Bytes &f, std::size_t i) {
  return byteAt(f, i) | byteAt(f, i + 1) << 8;
}
inline std::uint8_t five(unsigned v) {
  return static_cast<std::uint8_t>((v * 255 + 15) / 31);
}

// One file pixel of `size` bytes at `at`, appended as delivered.
inline void putPixel(const Bytes &f, std::size_t at, int size, Bytes &out) {
  if (size == 1) {
    out.push_back(static_cast<std::uint8_t>(byteAt(f, at)));
  } else if (size == 2) {
    const unsigned v = le16At(f, at);
    out.push_back(five((v >> 10) & 31));
    out.push_back(five((v >> 5) & 31));
    out.push_back(five(v & 31));
  } else {
    out.push_back(static_cast<std::uint8_t>(byteAt(f, at + 2)));
    out.push_back(static_cast<std::uint8_t>(byteAt(f, at + 1)));
    out.push_back(static_cast<std::uint8_t>(byteAt(f, at)));
  }
}

} // namespace model

// Decodes `file`. Header, ID field and colormap must be complete (a file
// cut short there is refused, as a host's stream would refuse the seek or
// the read); pixel data may be cut short anywhere.
inline ModelImage modelDecode(const Bytes &file) {
  using namespace model;
  ModelImage m;
  if (file.size() < 18) return m;
  const unsigned idLength = file[0], mapType = file[1];
  unsigned type = file[2];
  const unsigned mapLength = le16At(file, 5), entryBits = file[7];
  const unsigned depth = file[16], descriptor = file[17];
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

  m.width = static_cast<int>(le16At(file, 12));
  m.height = static_cast<int>(le16At(file, 14));
  m.topDown = (descriptor & 0x20) != 0;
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

} // namespace tgatest

#endif
