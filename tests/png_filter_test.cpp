// tgaread's PNG row filter against the filters written out one by one: the
// same filter chosen (least sum of the bytes read as signed, None first on
// ties) and the same bytes, nothing written past the row, into another
// buffer and in place, for every routine this CPU runs and the one
// filterPngRow picks, every pixel size, widths around both vector lengths
// and rows of each kind.
#include "png_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Filter f of byte x with a left, b above and c above-left, as the PNG
// format defines it.
std::uint8_t filtered(int f, int x, int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c),
            pc = std::abs(a + b - 2 * c);
  const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  const int predictors[] = {0, a, b, (a + b) / 2, paeth};
  return static_cast<std::uint8_t>(x - predictors[f]);
}

// Every filter's row in full, and the one of least sum.
Bytes reference(const Bytes &cur, const Bytes &up, int bpp) {
  Bytes best;
  long bestSum = -1;
  for (int f = 0; f < 5; ++f) {
    Bytes row{static_cast<std::uint8_t>(f)};
    long sum = 0;
    for (std::size_t i = 0; i < cur.size(); ++i) {
      const std::size_t left = static_cast<std::size_t>(bpp);
      const int a = i >= left ? cur[i - left] : 0;
      const int c = i >= left ? up[i - left] : 0;
      row.push_back(filtered(f, cur[i], a, up[i], c));
      sum += std::abs(static_cast<std::int8_t>(row.back()));
    }
    if (bestSum < 0 || sum < bestSum) {
      bestSum = sum;
      best = row;
    }
  }
  return best;
}

// Rows of each kind: noise (Paeth or None wins), gradients along the row
// (Sub) and down it (Up), smooth both ways (Average or Paeth), flat (ties).
enum class Rows { Noise, AlongRow, DownRows, Smooth, Flat };

void makeRows(Rows kind, std::size_t n, int bpp, std::mt19937 &rng, Bytes *up,
              Bytes *cur) {
  for (std::size_t i = 0; i < n; ++i) {
    const int x = static_cast<int>(i) / bpp, noise = int(rng() % 5);
    int u = 0, v = 0;
    switch (kind) {
    case Rows::Noise:
      u = int(rng());
      v = int(rng());
      break;
    case Rows::AlongRow:
      u = 3 * x + noise;
      v = 3 * x + int(rng() % 5);
      break;
    case Rows::DownRows:
      u = int(rng() % 256);
      v = u + 7;
      break;
    case Rows::Smooth:
      u = 2 * x + noise;
      v = 2 * x + 5 + int(rng() % 3);
      break;
    case Rows::Flat:
      u = v = 90;
      break;
    }
    (*up)[i] = static_cast<std::uint8_t>(u);
    (*cur)[i] = static_cast<std::uint8_t>(v);
  }
}

// Filters the n bytes at cur against up into dst.
using FilterRow =
    std::function<void(const std::uint8_t *cur, std::size_t n, const Bytes &up,
                       int bpp, std::uint8_t *dst)>;

// Bytes after the filtered row that no routine may touch.
constexpr std::size_t kGuardBytes = 64;
constexpr std::uint8_t kGuard = 0xEE;

void checkAgainstTheFilters(const FilterRow &filter) {
  std::mt19937 rng(2026);
  // Every remainder of both vector lengths after the first pixel, from
  // rows shorter than a vector to four AVX2 vectors and a tail, then
  // rows of a picture's size.
  std::vector<std::size_t> widths;
  for (std::size_t n = 1; n <= 140; ++n)
    widths.push_back(n);
  widths.push_back(3 * 1024);
  widths.push_back(4 * 1023 + 2);
  int chosen[5] = {};
  for (int bpp = 1; bpp <= 4; ++bpp)
    for (Rows kind : {Rows::Noise, Rows::AlongRow, Rows::DownRows, Rows::Smooth,
                      Rows::Flat})
      for (std::size_t n : widths) {
        Bytes up(n), cur(n);
        makeRows(kind, n, bpp, rng, &up, &cur);
        Bytes want = reference(cur, up, bpp);
        want.resize(n + 1 + kGuardBytes, kGuard);
        Bytes got(n + 1 + kGuardBytes, kGuard);
        filter(cur.data(), n, up, bpp, got.data());
        ASSERT_EQ(got, want)
            << "bpp " << bpp << ", width " << n << ", kind " << int(kind);
        // In place: the row a byte in, its type byte before it.
        Bytes place(n + 1 + kGuardBytes, kGuard);
        std::copy(cur.begin(), cur.end(), place.begin() + 1);
        filter(place.data() + 1, n, up, bpp, place.data());
        ASSERT_EQ(place, want) << "in place: bpp " << bpp << ", width " << n
                               << ", kind " << int(kind);
        ++chosen[want[0]];
      }
  // Every filter won somewhere, so every one was checked.
  for (int f = 0; f < 5; ++f)
    EXPECT_GT(chosen[f], 0) << "filter " << f;
}

TEST(PngFilter, ChoosesAndWritesAsTheFiltersOneByOne) {
  checkAgainstTheFilters([](const std::uint8_t *cur, std::size_t n,
                            const Bytes &up, int bpp, std::uint8_t *dst) {
    tgaread::filterPngRow(cur, up.data(), n, bpp, true, dst);
  });
}

const char *nameOf(tgaread::PngFilterRoutine r) {
  static const char *const kNames[] = {"Plain", "Sse2", "Avx2"};
  return kNames[int(r)];
}

class PngFilterRoutines
    : public testing::TestWithParam<tgaread::PngFilterRoutine> {};

TEST_P(PngFilterRoutines, ChoosesAndWritesAsTheFiltersOneByOne) {
  const tgaread::PngFilterRoutine routine = GetParam();
  if (!tgaread::pngFilterRoutineRuns(routine))
    GTEST_SKIP() << "this CPU does not run the " << nameOf(routine)
                 << " routine";
  checkAgainstTheFilters([routine](const std::uint8_t *cur, std::size_t n,
                                   const Bytes &up, int bpp,
                                   std::uint8_t *dst) {
    ASSERT_TRUE(
        tgaread::filterPngRowWith(routine, cur, up.data(), n, bpp, true, dst));
  });
}

INSTANTIATE_TEST_SUITE_P(
    EachRoutine, PngFilterRoutines,
    testing::Values(tgaread::PngFilterRoutine::Plain,
                    tgaread::PngFilterRoutine::Sse2,
                    tgaread::PngFilterRoutine::Avx2),
    [](const testing::TestParamInfo<tgaread::PngFilterRoutine> &info) {
      return std::string(nameOf(info.param));
    });

TEST(PngFilter, PaletteRowsAreStoredAsTheyAre) {
  std::mt19937 rng(1);
  Bytes up(100), cur(100);
  makeRows(Rows::AlongRow, 100, 1, rng, &up, &cur);
  Bytes got(101);
  tgaread::filterPngRow(cur.data(), up.data(), 100, 1, false, got.data());
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(Bytes(got.begin() + 1, got.end()), cur);
}

} // namespace
