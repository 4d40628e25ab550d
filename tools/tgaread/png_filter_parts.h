// The row filter's parts, shared by its translation units: the plain
// routine's byte-at-a-time pieces and the vector routine, written once as
// templates over a vector type's traits. png_filter.cpp holds the plain
// routine and the choice between routines; png_filter_sse2.cpp and
// png_filter_avx2.cpp each give the vector routine one instruction set's
// traits and are compiled for that set. Everything here but the routines'
// entries is in an anonymous namespace, so each unit compiles its own copy
// with its own instructions and none is shared between units (a shared
// inline copy could run AVX2 instructions on a CPU without them).
#ifndef TGAREAD_PNG_FILTER_PARTS_H
#define TGAREAD_PNG_FILTER_PARTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tgaread {

// A routine's entry: filters one row of n bytes, bpp (1 to 4) bytes a
// pixel, against the row above into dst (type byte, then n bytes; dst
// either overlaps neither row or is cur - 1), with the filter of least
// sum. Each runs only on a CPU with its instruction
// set, as png_filter.cpp checks.
void filterRowSse2(const std::uint8_t *cur, const std::uint8_t *up,
                   std::size_t n, int bpp, std::uint8_t *dst);
void filterRowAvx2(const std::uint8_t *cur, const std::uint8_t *up,
                   std::size_t n, int bpp, std::uint8_t *dst);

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

// ----------------------------------------------------- byte at a time

// The Paeth predictor: whichever of a, b, c is nearest a + b - c, in that
// order on ties.
inline int paeth(int a, int b, int c) {
  const int ab = b - c, ac = a - c;
  const int pa = ab < 0 ? -ab : ab, pb = ac < 0 ? -ac : ac,
            pc = ab + ac < 0 ? -(ab + ac) : ab + ac;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Byte x's difference from filter f's predictor.
inline std::uint8_t residual(int f, int x, int a, int b, int c) {
  int p = 0;
  switch (f) {
  case kSub:
    p = a;
    break;
  case kUp:
    p = b;
    break;
  case kAverage:
    p = (a + b) >> 1;
    break;
  case kPaeth:
    p = paeth(a, b, c);
    break;
  default:
    break;
  }
  return static_cast<std::uint8_t>(x - p);
}

// A filtered byte's weight in the choice: its absolute value read as a
// signed byte.
inline std::uint32_t weight(std::uint8_t v) {
  const int s = static_cast<std::int8_t>(v);
  return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

// Adds bytes [from, to) of the row to each filter's sums, a byte at a
// time; a and c are zero left of the row.
template <int bpp>
void sumBytes(const std::uint8_t *cur, const std::uint8_t *up, std::size_t from,
              std::size_t to, std::uint32_t sums[]) {
  for (std::size_t i = from; i < to; ++i) {
    const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
    for (int f = kNone; f < kFilterCount; ++f)
      sums[f] += weight(residual(f, cur[i], a, up[i], c));
  }
}

// Writes bytes [from, to) of the row filtered with f, the last first: a
// byte's predictor lies at or left of it, so `out` may be `cur` itself.
template <int bpp>
void writeBytes(int f, const std::uint8_t *cur, const std::uint8_t *up,
                std::size_t from, std::size_t to, std::uint8_t *out) {
  for (std::size_t i = to; i-- > from;) {
    const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
    out[i] = residual(f, cur[i], a, up[i], c);
  }
}

// The filter of least sum; the first such on ties, None before the rest.
inline int leastSum(const std::uint32_t sums[]) {
  int best = kNone;
  for (int f = kSub; f < kFilterCount; ++f)
    if (sums[f] < sums[best]) best = f;
  return best;
}

template <int bpp>
void plainRow(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
              std::uint8_t *dst) {
  std::uint32_t sums[kFilterCount] = {};
  sumBytes<bpp>(cur, up, 0, n, sums);
  const int f = leastSum(sums);
  dst[0] = static_cast<std::uint8_t>(f);
  writeBytes<bpp>(f, cur, up, 0, n, dst + 1);
}

// ------------------------------------------------------------ vectors

// The vector routine over traits V: V::Reg holds V::kBytes bytes, and V
// gives the byte operations below (loads and stores unaligned, compares
// all ones where true). Every filter's differences are made in one pass
// over the row and summed as they are made, none stored; then only the
// chosen filter's are written. The row's first pixel (a = c = 0) is done
// a byte at a time, then whole vectors from byte bpp on, and the last
// 1 to kBytes - 1 bytes as one more vector ending at the row's end: its
// bytes already summed are masked out of the sums, and its store writes
// bytes already written with the same values again. Rows shorter than a
// pixel and a vector go a byte at a time.

// The tail mask: kKeepLast.byte + kMaxVector - kBytes + r holds a vector
// whose last r bytes are all ones and the rest zeros.
constexpr std::size_t kMaxVector = 32; // the widest vector, AVX2's
struct KeepLast {
  std::uint8_t byte[2 * kMaxVector];
};
constexpr KeepLast keepLast() {
  KeepLast k{};
  for (std::size_t i = kMaxVector; i < 2 * kMaxVector; ++i)
    k.byte[i] = 0xFF;
  return k;
}
constexpr KeepLast kKeepLast = keepLast();

// x <= y, and x >= y, of unsigned bytes.
template <class V, class R> inline R atMost(R x, R y) {
  return V::equal(V::min(x, y), x);
}
template <class V, class R> inline R atLeast(R x, R y) {
  return V::equal(V::max(x, y), x);
}

// Paeth without widening: pa = |b - c| and pb = |a - c| fit a byte;
// pc = |(b - c) + (a - c)| is pa + pb where the two differences have the
// same sign, saturated at 255 (then above both, as the true value is, so
// every comparison comes out the same), and |pa - pb| where not.
template <class V, class R> inline R paethBytes(R a, R b, R c) {
  const R pa = V::bitOr(V::subSat(b, c), V::subSat(c, b));
  const R pb = V::bitOr(V::subSat(a, c), V::subSat(c, a));
  const R sameSign = V::equal(atLeast<V>(b, c), atLeast<V>(a, c));
  const R pc = V::select(sameSign, V::addSat(pa, pb),
                         V::sub(V::max(pa, pb), V::min(pa, pb)));
  const R useA = V::bitAnd(atMost<V>(pa, pb), atMost<V>(pa, pc));
  return V::select(useA, a, V::select(atMost<V>(pb, pc), b, c));
}

// (a + b) >> 1: the rounding-up average less the half where a + b is odd.
template <class V, class R> inline R averageBytes(R a, R b) {
  return V::sub(V::average(a, b), V::bitAnd(V::bitXor(a, b), V::ones()));
}

// The bytes' differences from filter f's predictor.
template <class V, int f, class R> inline R residuals(R x, R a, R b, R c) {
  switch (f) {
  case kSub:
    return V::sub(x, a);
  case kUp:
    return V::sub(x, b);
  case kAverage:
    return V::sub(x, averageBytes<V>(a, b));
  case kPaeth:
    return V::sub(x, paethBytes<V>(a, b, c));
  default:
    return x;
  }
}

// Adds the weights of the vector at byte i, those where keep is all ones,
// to each filter's sum vector.
template <class V, int bpp, class R>
inline void addWeights(const std::uint8_t *cur, const std::uint8_t *up,
                       std::size_t i, R keep, R acc[]) {
  const R x = V::load(cur + i), a = V::load(cur + i - bpp), b = V::load(up + i),
          c = V::load(up + i - bpp);
  const R r[kFilterCount] = {
      residuals<V, kNone>(x, a, b, c), residuals<V, kSub>(x, a, b, c),
      residuals<V, kUp>(x, a, b, c), residuals<V, kAverage>(x, a, b, c),
      residuals<V, kPaeth>(x, a, b, c)};
  for (int f = kNone; f < kFilterCount; ++f)
    acc[f] = V::addWeights(acc[f], V::bitAnd(r[f], keep));
}

template <class V, int bpp>
void vectorSums(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
                std::uint32_t sums[]) {
  using R = typename V::Reg;
  sumBytes<bpp>(cur, up, 0, bpp, sums);
  const R all = V::allOnes();
  R acc[kFilterCount] = {V::zero(), V::zero(), V::zero(), V::zero(), V::zero()};
  std::size_t i = bpp;
  for (; i + V::kBytes <= n; i += V::kBytes)
    addWeights<V, bpp>(cur, up, i, all, acc);
  if (i < n)
    addWeights<V, bpp>(
        cur, up, n - V::kBytes,
        V::load(kKeepLast.byte + kMaxVector - V::kBytes + (n - i)), acc);
  for (int f = kNone; f < kFilterCount; ++f)
    sums[f] += V::total(acc[f]);
}

// Writes the row filtered with f, so that `out` may be `cur` itself (the
// row filtered in place): the vectors from the last whole one down, each
// loaded before it is stored and reading only bytes left of those stored;
// the tail vector, which overlaps the last whole one, made first and
// stored last (its overlap with the same values); the first pixel last.
template <class V, int bpp, int f>
void vectorWrite(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
                 std::uint8_t *out) {
  using R = typename V::Reg;
  const auto made = [&](std::size_t i) {
    const R x = V::load(cur + i), a = V::load(cur + i - bpp),
            b = V::load(up + i), c = V::load(up + i - bpp);
    return residuals<V, f>(x, a, b, c);
  };
  const std::size_t whole = bpp + (n - bpp) / V::kBytes * V::kBytes;
  const bool tail = whole < n;
  R last{};
  if (tail) last = made(n - V::kBytes);
  for (std::size_t i = whole; i > std::size_t(bpp);) {
    i -= V::kBytes;
    V::store(out + i, made(i));
  }
  if (tail) V::store(out + n - V::kBytes, last);
  writeBytes<bpp>(f, cur, up, 0, bpp, out);
}

template <class V, int bpp>
void vectorRow(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
               std::uint8_t *dst) {
  if (n < bpp + V::kBytes) {
    plainRow<bpp>(cur, up, n, dst);
    return;
  }
  std::uint32_t sums[kFilterCount] = {};
  vectorSums<V, bpp>(cur, up, n, sums);
  const int f = leastSum(sums);
  dst[0] = static_cast<std::uint8_t>(f);
  using Write = void (*)(const std::uint8_t *, const std::uint8_t *,
                         std::size_t, std::uint8_t *);
  // By filter; None is the row itself.
  static constexpr Write kWrites[] = {
      nullptr, vectorWrite<V, bpp, kSub>, vectorWrite<V, bpp, kUp>,
      vectorWrite<V, bpp, kAverage>, vectorWrite<V, bpp, kPaeth>};
  if (f != kNone)
    kWrites[f](cur, up, n, dst + 1);
  else if (dst + 1 != cur)
    std::memcpy(dst + 1, cur, n);
}

// The vector routine's entry for traits V, by bytes a pixel (1 to 4).
template <class V>
void vectorRowOf(const std::uint8_t *cur, const std::uint8_t *up, std::size_t n,
                 int bpp, std::uint8_t *dst) {
  using Row = void (*)(const std::uint8_t *, const std::uint8_t *, std::size_t,
                       std::uint8_t *);
  static constexpr Row kRows[] = {vectorRow<V, 1>, vectorRow<V, 2>,
                                  vectorRow<V, 3>, vectorRow<V, 4>};
  kRows[bpp - 1](cur, up, n, dst);
}

} // namespace

} // namespace tgaread

#endif
