// PNG row filtering: each row's filter chosen from the five the format
// has, and the row written filtered.
#ifndef TGAREAD_PNG_FILTER_H
#define TGAREAD_PNG_FILTER_H

#include <cstddef>
#include <cstdint>

namespace tgaread {

// Filters one row of n bytes, `bpp` bytes a pixel (1 to 4), against the
// row above (`up`, n bytes; zeros above the first row) into dst: the
// filter's type byte, then n bytes. dst overlaps neither row, or is
// cur - 1: the row filtered in place, its type byte in the byte before it.
// `adaptive` false stores the row unfiltered (filter None), as palette rows
// are: differences of palette indices mean nothing. The filter chosen is the
// one whose output, read as signed bytes, has the least sum of absolute
// values (None on ties, then the lower type): the heuristic libpng uses
// and the PNG format's authors suggest. Every filter's output is summed
// without being stored, so it needs no scratch. Runs the fastest of the
// routines below that this CPU has.
void filterPngRow(const std::uint8_t *cur, const std::uint8_t *up,
                  std::size_t n, int bpp, bool adaptive, std::uint8_t *dst);

// The routines that filter a row, slowest first: byte at a time, 16 bytes
// a step with SSE2 and 32 with AVX2. Every one writes the same bytes.
enum class PngFilterRoutine { Plain, Sse2, Avx2 };
constexpr int kPngFilterRoutines = 3;

// Whether this CPU runs routine r.
bool pngFilterRoutineRuns(PngFilterRoutine r);

// filterPngRow with routine r; false, dst untouched, where this CPU does
// not run it.
bool filterPngRowWith(PngFilterRoutine r, const std::uint8_t *cur,
                      const std::uint8_t *up, std::size_t n, int bpp,
                      bool adaptive, std::uint8_t *dst);

} // namespace tgaread

#endif
