// Whether a picture's alpha means something: the choice between keeping
// the alpha a file stores (AlphaTap) and dropping it, from what the file
// declares and what the alpha holds.
//
// Two places declare it: the descriptor's attribute bits (header byte 17,
// bits 0-3: the bits of alpha in each pixel) and, in a TGA 2.0 file, the
// extension area's attributes type (its byte 494):
//
//   0  no alpha data          1  undefined data, may be ignored
//   2  undefined data, to be retained                3  alpha
//   4  premultiplied alpha    5-255  not defined
//
// The attributes type decides where there is one; alpha that is zero on
// every pixel is taken as no alpha (writers that fill the byte with zero
// are common, and a picture shown through such alpha would be invisible).
#ifndef TGAHOST_ALPHA_DECISION_H
#define TGAHOST_ALPHA_DECISION_H

#include "alpha.h"
#include "tga_header.h"

#include <string>

namespace tgahost {

// What the caller asks for: decide from the file, or keep or drop the
// alpha whatever the file says.
enum class AlphaMode { Auto, Keep, Drop };

// No attributes type: the file has no extension area (or none that holds
// the field).
constexpr int kNoAttributesType = -1;
// The attributes types that say what the alpha is.
constexpr int kAttributesNoAlpha = 0;
constexpr int kAttributesIgnorable = 1;
constexpr int kAttributesRetained = 2;
constexpr int kAttributesAlpha = 3;
constexpr int kAttributesPremultiplied = 4;

struct AlphaInputs {
  AlphaMode mode = AlphaMode::Auto;
  bool stored = false;   // the pixels store alpha (storesAlpha)
  int attributeBits = 0; // the descriptor's bits 0-3
  int attributesType = kNoAttributesType; // or the byte, 0-255
  AlphaContent content = AlphaContent::Mixed;
};

// The facts of a header and of the alpha a tap read from its pixels; the
// mode Auto and no attributes type, for the caller to set.
AlphaInputs alphaInputs(const TgaHeader &header, const AlphaSummary &summary);

struct AlphaDecision {
  bool keep = false;
  // The kept alpha is premultiplied: the colours are to be made straight
  // (straightenRow) for a format of straight alpha such as PNG.
  bool premultiplied = false;
  // Alpha zero on every pixel was taken as none (a note to show).
  bool zeroTakenAsNone = false;
  // Why, as one phrase for a reader: "the descriptor declares 8 attribute
  // bits and the attributes type is 3 (alpha)".
  std::string reason;
};

AlphaDecision decideAlpha(const AlphaInputs &inputs);

} // namespace tgahost

#endif
