// The row routines under the alpha path (alpha.h) in each form this build
// has: the portable one and the vector forms, those this CPU runs. The tap
// and interleaveAlpha run the last form of each list; a test holds every
// form to the portable one. Not installed: the SDK's own.
#ifndef TGAHOST_ALPHA_FORMS_H
#define TGAHOST_ALPHA_FORMS_H

#include "alpha.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgahost {

// The alpha of `count` 4-byte pixels at `pixels` (each pixel's fourth
// byte) to `alpha`; sets summary.anyNonZero when a value is not 0 and
// clears summary.allOpaque when one is not 255 (the pixel count is the
// caller's).
using AlphaOf32 = void (*)(const std::uint8_t *pixels, std::size_t count,
                           std::uint8_t *alpha, AlphaSummary &summary);
// interleaveAlpha's work.
using Interleave = void (*)(const std::uint8_t *rgb, const std::uint8_t *alpha,
                            std::size_t width, std::uint8_t *rgba);

template <class Routine> struct AlphaForm {
  const char *name;
  Routine run;
};

// The forms this CPU runs, portable first, fastest last.
std::vector<AlphaForm<AlphaOf32>> alphaOf32Forms();
std::vector<AlphaForm<Interleave>> interleaveForms();

} // namespace tgahost

#endif
