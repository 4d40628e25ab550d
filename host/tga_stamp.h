// The postage stamp of a TGA 2.0 file decoded to 8-bit red, green, blue
// and alpha. The stamp (its place found by readMetadata) is a width byte,
// a height byte and width x height pixels stored uncompressed in the
// image's own format, rows in the image's order:
//
//   true-colour  15 bits: x RRRRR GGGGG BBBBB (low byte first)
//                16 bits: A RRRRR GGGGG BBBBB (A: bit 15, alpha 0 or 255)
//                24 bits: blue, green, red; 32 bits: blue, green, red, alpha
//   grayscale    8 bits: gray; 16 bits: gray, alpha
//   colour-mapped 8 or 16 bits: an index into the file's colormap, whose
//                entries are 15, 16, 24 or 32 bits as above
//
// 5-bit channels widen as (v << 3) | (v >> 2), as the plug-in's do. Entry
// i of the colormap is index i (the header's first-entry field is not
// applied, as the plug-in does not).
#ifndef TGAHOST_STAMP_H
#define TGAHOST_STAMP_H

#include "byte_source.h"
#include "tga_metadata.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tgahost {

struct TgaStamp {
  int width = 0, height = 0;
  // width x height x 4 bytes: red, green, blue, alpha; top row first,
  // each row left to right (see decodeStamp).
  std::vector<std::uint8_t> rgba;
  // The format stores alpha (32- and 16-bit true-colour, gray with alpha,
  // colormap entries of 32 or 16 bits): each pixel's alpha is as stored,
  // whatever it means (the extension area's attributes type says).
  // Otherwise every alpha is 255.
  bool alphaStored = false;
  // Indices past the colormap's end, drawn opaque black.
  std::uint64_t beyondPalette = 0;
};

// Decodes the stamp that `metadata` (readMetadata over the same source)
// found placed. Rows come top first whichever order they are stored in;
// with `honourRightToLeft`, a right-to-left image's stamp is mirrored so
// that its rows run left to right too. False, with the reason, when the
// file has no placed stamp, its format is not one of those above, the
// colormap does not lie whole in the file, or a read fails.
bool decodeStamp(ByteSource &source, const TgaMetadata &metadata,
                 TgaStamp *stamp, std::string *error,
                 bool honourRightToLeft = true);

} // namespace tgahost

#endif
