/*
 * Calls the row-filter routine that suits the CPU. filterPngRow uses the last runnable entry of a
 * table, looked up once; filterPngRowWith finds a named entry and checks the CPU on each call.
 * Both go through filterWith, which stores the row unfiltered when no filter is to be chosen.
 */
#include "png_filter.h"

#include "png_filter_parts.h"

#include "cpu_features.h" // the SDK's

#include <cstring>

namespace tgaread {

namespace {

using RowRoutine = void (*)(const std::uint8_t *, const std::uint8_t *,
                            std::size_t, int, std::uint8_t *);

void filterRowPlain(const std::uint8_t *cur, const std::uint8_t *up,
                    std::size_t n, int bpp, std::uint8_t *dst) {
  using Row = void (*)(const std::uint8_t *, const std::uint8_t *, std::size_t,
                       std::uint8_t *);
  // By bytes a pixel.
  static constexpr Row kRows[] = {plainRow<1>, plainRow<2>, plainRow<3>,
                                  plainRow<4>};
  // bpp 3 takes kRows[2]; filterWith lets only 1 to 4 through, so the index stays inside the
  // table.
  kRows[bpp - 1](cur, up, n, dst);
}

bool always() {
  return true;
}

struct Routine {
  PngFilterRoutine name;
  RowRoutine row;
  bool (*runsHere)();
};

// Slowest first.
constexpr Routine kRoutines[] = {
    {PngFilterRoutine::Plain, filterRowPlain, always},
    {PngFilterRoutine::Sse2, filterRowSse2, tgahost::cpuRunsSse2},
    {PngFilterRoutine::Avx2, filterRowAvx2, tgahost::cpuRunsAvx2},
};
static_assert(sizeof kRoutines / sizeof kRoutines[0] == kPngFilterRoutines,
              "one routine for each name");

const Routine *routineOf(PngFilterRoutine r) {
  for (const Routine &each : kRoutines)
    if (each.name == r) return &each;
  return nullptr;
}

// The fastest routine this CPU runs.
RowRoutine fastest() {
  RowRoutine best = filterRowPlain;
  // A later entry that runs replaces an earlier one, so the result rests on the table's order.
  for (const Routine &each : kRoutines)
    if (each.runsHere()) best = each.row;
  return best;
}

void filterWith(RowRoutine row, const std::uint8_t *cur, const std::uint8_t *up,
                std::size_t n, int bpp, bool adaptive, std::uint8_t *dst) {
  // The routines index their tables by bpp - 1, so any other bpp must stop here.
  if (!adaptive || bpp < 1 || bpp > 4) {
    dst[0] = kNone;
    // In place, the bytes already lie at dst + 1, and memcpy must not get overlapping ranges.
    if (dst + 1 != cur) std::memcpy(dst + 1, cur, n);
    return;
  }
  row(cur, up, n, bpp, dst);
}

} // namespace

bool pngFilterRoutineRuns(PngFilterRoutine r) {
  const Routine *routine = routineOf(r);
  return routine && routine->runsHere();
}

void filterPngRow(const std::uint8_t *cur, const std::uint8_t *up,
                  std::size_t n, int bpp, bool adaptive, std::uint8_t *dst) {
  // Initialised on the first call only, even when several threads arrive together.
  static const RowRoutine row = fastest();
  filterWith(row, cur, up, n, bpp, adaptive, dst);
}

bool filterPngRowWith(PngFilterRoutine r, const std::uint8_t *cur,
                      const std::uint8_t *up, std::size_t n, int bpp,
                      bool adaptive, std::uint8_t *dst) {
  const Routine *routine = routineOf(r);
  if (!routine || !routine->runsHere()) return false;
  filterWith(routine->row, cur, up, n, bpp, adaptive, dst);
  return true;
}

} // namespace tgaread
