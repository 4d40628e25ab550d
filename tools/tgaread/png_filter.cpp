#include "png_filter.h"

#include <cstdlib>
#include <cstring>

namespace tgaread {

namespace {

// The PNG filter types; a filtered row starts with the byte that names
// its filter. Each filter stores a byte's difference from a predictor made
// of a = the byte one pixel to the left, b = the byte above, c = the byte
// above a (0 where there is none, and the row above the first is zeros).
enum Filter : std::uint8_t {
  kNone = 0,
  kSub = 1,
  kUp = 2,
  kAverage = 3,
  kPaeth = 4
};
constexpr int kFilterCount = 5;

// The Paeth predictor: whichever of a, b, c is nearest a + b - c, in that
// order on ties.
inline std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c),
            pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The heuristic libpng uses and the PNG format's authors suggest: the
// filter whose output, read as signed bytes, has the least sum of absolute
// values; None on ties.
inline std::uint32_t signedSum(const std::uint8_t *row, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = static_cast<std::int8_t>(row[i]);
    sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

// Each filter in a loop of its own, which the compiler vectorises;
// `bpp` (1 to 4) as a constant lets it. `trial` holds 4 rows.
template <int bpp>
inline __attribute__((always_inline)) void
filterRowOf(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
            std::uint8_t *trial, std::uint8_t *dst) {
  std::uint8_t *sub = trial, *upf = trial + n, *avg = trial + 2 * n,
               *pth = trial + 3 * n;
  for (std::size_t i = 0; i < bpp && i < n; ++i) {
    sub[i] = cur[i];
    upf[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
    avg[i] = static_cast<std::uint8_t>(cur[i] - (up[i] >> 1));
    pth[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
  }
  for (std::size_t i = bpp; i < n; ++i)
    sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
  for (std::size_t i = bpp; i < n; ++i)
    upf[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
  for (std::size_t i = bpp; i < n; ++i)
    avg[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + up[i]) >> 1));
  for (std::size_t i = bpp; i < n; ++i)
    pth[i] = static_cast<std::uint8_t>(cur[i] -
                                       paeth(cur[i - bpp], up[i], up[i - bpp]));
  const std::uint8_t *best = cur;
  std::uint8_t type = kNone;
  std::uint32_t bestSum = signedSum(cur, n);
  for (int f = kSub; f < kFilterCount; ++f) {
    const std::uint8_t *row = trial + static_cast<std::size_t>(f - 1) * n;
    const std::uint32_t sum = signedSum(row, n);
    if (sum < bestSum) {
      bestSum = sum;
      best = row;
      type = static_cast<std::uint8_t>(f);
    }
  }
  dst[0] = type;
  std::memcpy(dst + 1, best, n);
}

// The i386 build's baseline has no vector instructions: each of these has
// an SSE2 version too, picked when the program starts on a CPU that has it.
#if defined(__i386__)
#define TGAREAD_VECTOR_CLONES __attribute__((target_clones("sse2", "default")))
#else
#define TGAREAD_VECTOR_CLONES
#endif

TGAREAD_VECTOR_CLONES void filterRgbRow(const std::uint8_t *cur,
                                        const std::uint8_t *up, std::size_t n,
                                        std::uint8_t *trial,
                                        std::uint8_t *dst) {
  filterRowOf<3>(cur, up, n, trial, dst);
}

TGAREAD_VECTOR_CLONES void filterRgbaRow(const std::uint8_t *cur,
                                         const std::uint8_t *up, std::size_t n,
                                         std::uint8_t *trial,
                                         std::uint8_t *dst) {
  filterRowOf<4>(cur, up, n, trial, dst);
}

TGAREAD_VECTOR_CLONES void
filterGrayAlphaRow(const std::uint8_t *cur, const std::uint8_t *up,
                   std::size_t n, std::uint8_t *trial, std::uint8_t *dst) {
  filterRowOf<2>(cur, up, n, trial, dst);
}

TGAREAD_VECTOR_CLONES void filterGrayRow(const std::uint8_t *cur,
                                         const std::uint8_t *up, std::size_t n,
                                         std::uint8_t *trial,
                                         std::uint8_t *dst) {
  filterRowOf<1>(cur, up, n, trial, dst);
}

} // namespace

void filterPngRow(const std::uint8_t *cur, const std::uint8_t *up,
                  std::size_t n, int bpp, bool adaptive, std::uint8_t *scratch,
                  std::uint8_t *dst) {
  using RowFilter = void (*)(const std::uint8_t *, const std::uint8_t *,
                             std::size_t, std::uint8_t *, std::uint8_t *);
  // By bytes a pixel.
  static constexpr RowFilter kFilters[] = {filterGrayRow, filterGrayAlphaRow,
                                           filterRgbRow, filterRgbaRow};
  if (!adaptive || bpp < 1 || bpp > 4) {
    dst[0] = kNone;
    std::memcpy(dst + 1, cur, n);
    return;
  }
  kFilters[bpp - 1](cur, up, n, scratch, dst);
}

} // namespace tgaread
