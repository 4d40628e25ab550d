#include "alpha.h"

#include "alpha_forms.h"
#include "cpu_features.h"
#include "orientation.h"
#include "pixel_tally.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

namespace tgahost {

namespace {

// Image type 2 (10 run-length): true-colour, the only pixels with alpha.
constexpr int kTrueColourType = 2;
// The longest packet: its header and 128 pixels of the widest layout.
constexpr std::size_t kMaxPacketBytes = 1 + 128 * 4;
constexpr std::uint8_t kOpaque = 255;
// Bit 15 of a 2-byte pixel: bit 7 of its second byte.
constexpr std::uint8_t kAttributeBit = 0x80;
// The byte of a pixel that holds its alpha: a 2-byte pixel's second, a
// 4-byte pixel's fourth.
constexpr std::size_t kAlphaByte16 = 1, kAlphaByte32 = 3;
constexpr std::size_t kRgbBytes = 3, kRgbaBytes = 4;

// The values of a run of alpha bytes, noted in the summary.
void noteAlpha(unsigned any, unsigned all, AlphaSummary &s) {
  if (any != 0) s.anyNonZero = true;
  if (all != kOpaque) s.allOpaque = false;
}

// A pixel's alpha from the byte that holds it: with `bit` 0 the byte
// itself, else 0 or 255 as that bit of it is clear or set.
inline std::uint8_t alphaFromByte(std::uint8_t b, std::uint8_t bit) {
  if (bit == 0) return b;
  return (b & bit) ? kOpaque : 0;
}

// One routine per pixel layout: the alpha of `n` pixels at `p`, noted in
// the summary.
void alphaOf16(const std::uint8_t *p, std::size_t n, std::uint8_t *a,
               AlphaSummary &s) {
  unsigned any = 0, all = kOpaque;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = alphaFromByte(p[2 * i + kAlphaByte16], kAttributeBit);
    any |= a[i];
    all &= a[i];
  }
  noteAlpha(any, all, s);
}

void alphaOf32(const std::uint8_t *p, std::size_t n, std::uint8_t *a,
               AlphaSummary &s) {
  unsigned any = 0, all = kOpaque;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = p[4 * i + kAlphaByte32];
    any |= a[i];
    all &= a[i];
  }
  noteAlpha(any, all, s);
}

void interleaveBytes(const std::uint8_t *rgb, const std::uint8_t *alpha,
                     std::size_t width, std::uint8_t *rgba) {
  for (std::size_t i = 0; i < width; ++i) {
    rgba[4 * i] = rgb[3 * i];
    rgba[4 * i + 1] = rgb[3 * i + 1];
    rgba[4 * i + 2] = rgb[3 * i + 2];
    rgba[4 * i + 3] = alpha[i];
  }
}

// ------------------------------------------------------------- vectors

// 16 pixels at a time, the rest by the portable routine. SSE2 is part of
// x86_64, SSSE3 of neither ABI's baseline: the CPU is checked for what the
// baseline lacks.
#define TGAHOST_SSE2 __attribute__((target("sse2")))
#define TGAHOST_SSSE3 __attribute__((target("ssse3")))

constexpr std::size_t kVector = 16;
constexpr int kEveryLane = 0xFFFF; // a byte compare's movemask, all true
// A 4-byte pixel's alpha, the top byte of its little-endian 32-bit lane.
constexpr int kAlphaShift = 24;

TGAHOST_SSE2 inline __m128i load(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
TGAHOST_SSE2 inline void store(std::uint8_t *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Each 32-bit lane's top byte, to its low byte; four loads packed to one.
TGAHOST_SSE2 void alphaOf32Sse2(const std::uint8_t *p, std::size_t n,
                                std::uint8_t *a, AlphaSummary &s) {
  if (n < kVector) { // a short literal packet
    alphaOf32(p, n, a, s);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero, all = _mm_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + kVector <= n; i += kVector) {
    const std::uint8_t *q = p + 4 * i;
    const __m128i v0 = _mm_srli_epi32(load(q), kAlphaShift);
    const __m128i v1 = _mm_srli_epi32(load(q + 16), kAlphaShift);
    const __m128i v2 = _mm_srli_epi32(load(q + 32), kAlphaShift);
    const __m128i v3 = _mm_srli_epi32(load(q + 48), kAlphaShift);
    const __m128i v =
        _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
    store(a + i, v);
    any = _mm_or_si128(any, v);
    all = _mm_and_si128(all, v);
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != kEveryLane)
    s.anyNonZero = true;
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1))) != kEveryLane)
    s.allOpaque = false;
  alphaOf32(p + 4 * i, n - i, a + i, s);
}

// Four pixels' red, green and blue (the first 12 bytes of v) spread to
// 16, a zero byte after each pixel for its alpha.
TGAHOST_SSSE3 inline __m128i spreadRgb(__m128i v) {
  const __m128i m =
      _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  return _mm_shuffle_epi8(v, m);
}

TGAHOST_SSSE3 void interleaveSsse3(const std::uint8_t *rgb,
                                   const std::uint8_t *alpha, std::size_t width,
                                   std::uint8_t *rgba) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + kVector <= width; i += kVector) {
    const std::uint8_t *q = rgb + kRgbBytes * i;
    const __m128i c0 = load(q), c1 = load(q + 16), c2 = load(q + 32);
    const __m128i a = load(alpha + i);
    // Each alpha to the top byte of a 32-bit lane: to the high byte of 16
    // bits (lo, hi), then to the high half of 32.
    const __m128i lo = _mm_unpacklo_epi8(zero, a),
                  hi = _mm_unpackhi_epi8(zero, a);
    // Pixels 0-3, 4-7, 8-11, 12-15: bytes 0, 12, 24 and 36 of the 48.
    std::uint8_t *d = rgba + kRgbaBytes * i;
    store(d, _mm_or_si128(spreadRgb(c0), _mm_unpacklo_epi16(zero, lo)));
    store(d + 16, _mm_or_si128(spreadRgb(_mm_alignr_epi8(c1, c0, 12)),
                               _mm_unpackhi_epi16(zero, lo)));
    store(d + 32, _mm_or_si128(spreadRgb(_mm_alignr_epi8(c2, c1, 8)),
                               _mm_unpacklo_epi16(zero, hi)));
    store(d + 48, _mm_or_si128(spreadRgb(_mm_srli_si128(c2, 4)),
                               _mm_unpackhi_epi16(zero, hi)));
  }
  interleaveBytes(rgb + kRgbBytes * i, alpha + i, width - i,
                  rgba + kRgbaBytes * i);
}

// The fastest form of each routine the CPU runs, chosen once.
AlphaOf32 fastAlphaOf32() {
  static const AlphaOf32 chosen = alphaOf32Forms().back().run;
  return chosen;
}

Interleave fastInterleave() {
  static const Interleave chosen = interleaveForms().back().run;
  return chosen;
}

using Extract = void (*)(const std::uint8_t *, std::size_t, std::uint8_t *,
                         AlphaSummary &);

Extract alphaOf16Form() {
  return alphaOf16;
}

// Each layout's routine, in the form the CPU runs best; and where one
// pixel keeps its alpha (alphaFromByte), for a run packet's one pixel.
struct Layout {
  int depth;
  Extract (*extract)();
  std::size_t alphaByte;
  std::uint8_t attributeBit;
};

const Layout kLayouts[] = {
    {15, alphaOf16Form, kAlphaByte16, kAttributeBit},
    {16, alphaOf16Form, kAlphaByte16, kAttributeBit},
    {32, fastAlphaOf32, kAlphaByte32, 0},
};

const Layout *layoutFor(const TgaHeader &h) {
  if (h.baseType() != kTrueColourType) return nullptr;
  for (const Layout &l : kLayouts)
    if (l.depth == h.pixelDepth) return &l;
  return nullptr;
}

} // namespace

std::vector<AlphaForm<AlphaOf32>> alphaOf32Forms() {
  std::vector<AlphaForm<AlphaOf32>> forms = {{"portable", alphaOf32}};
  if (cpuRunsSse2()) forms.push_back({"SSE2", alphaOf32Sse2});
  return forms;
}

std::vector<AlphaForm<Interleave>> interleaveForms() {
  std::vector<AlphaForm<Interleave>> forms = {{"portable", interleaveBytes}};
  if (cpuRunsSsse3()) forms.push_back({"SSSE3", interleaveSsse3});
  return forms;
}

AlphaContent AlphaSummary::content() const {
  if (allOpaque) return AlphaContent::AllOpaque;
  if (!anyNonZero) return AlphaContent::AllZero;
  return AlphaContent::Mixed;
}

bool storesAlpha(const TgaHeader &header) {
  return layoutFor(header) != nullptr;
}

AlphaTap::AlphaTap(const TgaHeader &h)
    : start_(pixelDataOffset(h)),
      pixelBytes_(static_cast<std::size_t>(filePixelBytes(h.pixelDepth))),
      runLength_(h.runLength()), topDown_(h.topDown()),
      width_(static_cast<std::size_t>(h.width)), height_(h.height) {
  if (pixelBytes_ == 0) pixelBytes_ = 1; // not a depth the plug-in accepts
  if (const Layout *l = layoutFor(h)) {
    extract_ = l->extract();
    alphaByte_ = l->alphaByte;
    attributeBit_ = l->attributeBit;
  }
  // A row's bytes: its pixels, and in run-length data at worst a header
  // byte before each; then the rest of a packet that crosses its end,
  // which the plug-in decodes whole before it delivers the row.
  rowBytesBound_ = width_ * (pixelBytes_ + (runLength_ ? 1 : 0)) +
                   (runLength_ ? kMaxPacketBytes : 0);
  if (!extract_) height_ = 0; // nothing to walk
  reset();
}

void AlphaTap::reset() {
  pending_.clear();
  head_ = 0;
  next_ = start_;
  dry_ = false;
  rowsWalked_ = 0;
  packetLeft_ = 0;
  packetRun_ = false;
  runAlpha_ = 0;
  summary_ = AlphaSummary();
}

void AlphaTap::onRead(std::int64_t position, const std::uint8_t *data,
                      int asked, int got) {
  if (asked > 0 && static_cast<std::size_t>(asked) > largestRead_)
    largestRead_ = static_cast<std::size_t>(asked);
  if (position <= start_) reset();
  if (dry_ || rowsWalked_ >= height_ || got <= 0) return;
  const std::int64_t end = position + got;
  if (position > next_ || end <= next_) return;
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  pending_.insert(pending_.end(), data + (next_ - position), data + got);
  next_ = end;
  // The plug-in holds at most one read of bytes it has not decoded (it
  // reads only when its buffer runs low). Beyond those, and the row under
  // way with the packet crossing its end, the bytes held belong to rows
  // it has delivered that the caller did not take: they are walked past,
  // so that what is held stays bounded.
  while (rowsWalked_ < height_ && avail() > largestRead_ + rowBytesBound_)
    walkRow(scratch());
}

std::uint8_t *AlphaTap::scratch() {
  if (scratch_.size() < width_) scratch_.resize(width_);
  return scratch_.data();
}

bool AlphaTap::takeRow(int number, std::uint8_t *dst) {
  if (!extract_ || number < 0 || number >= height_) return false;
  const int row = topDown_ ? number : height_ - 1 - number;
  if (row < rowsWalked_) return false;
  while (rowsWalked_ < row)
    walkRow(scratch());
  walkRow(dst);
  return true;
}

void AlphaTap::runDry() {
  dry_ = true;
  pending_.clear();
  head_ = 0;
}

// Whole pixels as far as the bytes go; past the end of the data, alpha 0.
// Inline, for the packets of run-length data: the end of the bytes held
// is the rare case.
inline void AlphaTap::walkPixels(std::uint8_t *dst, std::size_t count) {
  const std::size_t bytes = count * pixelBytes_;
  if (avail() < bytes) {
    walkPastTheEnd(dst, count);
    return;
  }
  extract_(pending_.data() + head_, count, dst, summary_);
  head_ += bytes;
}

void AlphaTap::walkPastTheEnd(std::uint8_t *dst, std::size_t count) {
  const std::size_t whole = avail() / pixelBytes_;
  if (whole != 0) extract_(pending_.data() + head_, whole, dst, summary_);
  runDry();
  std::memset(dst + whole, 0, count - whole);
  noteAlpha(0, 0, summary_);
}

void AlphaTap::walkPackets(std::uint8_t *dst, std::size_t count) {
  while (count > 0) {
    if (packetLeft_ == 0) {
      if (avail() == 0) { // zero headers from here: one zero pixel each
        runDry();
        std::memset(dst, 0, count);
        noteAlpha(0, 0, summary_);
        return;
      }
      const std::uint8_t h = pending_[head_++];
      packetLeft_ = (h & kPacketCountMask) + 1u;
      packetRun_ = (h & kRunPacketBit) != 0;
      if (packetRun_ && avail() < pixelBytes_) {
        walkPastTheEnd(&runAlpha_, 1);
      } else if (packetRun_) { // the run's one pixel
        runAlpha_ = alphaFromByte(pending_[head_ + alphaByte_], attributeBit_);
        noteAlpha(runAlpha_, runAlpha_, summary_);
        head_ += pixelBytes_;
      }
    }
    const std::size_t n = std::min(packetLeft_, count);
    if (packetRun_)
      std::memset(dst, runAlpha_, n);
    else
      walkPixels(dst, n);
    dst += n;
    count -= n;
    packetLeft_ -= n;
  }
}

void AlphaTap::walkRow(std::uint8_t *dst) {
  ++rowsWalked_;
  if (width_ == 0) return;
  if (runLength_)
    walkPackets(dst, width_);
  else
    walkPixels(dst, width_);
  summary_.pixels += width_;
}

AlphaPlane::AlphaPlane(AlphaTap *tap, const TgaHeader &header,
                       std::uint8_t *plane, bool mirrorRightToLeft,
                       RowHook *next)
    : tap_(tap), plane_(plane), width_(static_cast<std::size_t>(header.width)),
      height_(header.height),
      mirror_(mirrorRightToLeft && header.rightToLeft()),
      next_(next ? next : &none_) {}

bool AlphaPlane::rowDelivered(const RowCall &c) {
  if (c.number >= 0 && c.number < height_) {
    std::uint8_t *row = plane_ + static_cast<std::size_t>(c.number) * width_;
    if (tap_->takeRow(c.number, row)) {
      ++rows_;
      if (mirror_) mirrorRow(row, width_, 1);
    }
  }
  return next_->rowDelivered(c);
}

void interleaveAlpha(const std::uint8_t *rgb, const std::uint8_t *alpha,
                     std::size_t width, std::uint8_t *rgba) {
  fastInterleave()(rgb, alpha, width, rgba);
}

void straightenRow(std::uint8_t *rgb, const std::uint8_t *alpha,
                   std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    const unsigned a = alpha[i];
    for (std::size_t c = 3 * i; c < 3 * i + 3; ++c) {
      const unsigned v = a == 0 ? 0 : (rgb[c] * 255u + a / 2) / a;
      rgb[c] = static_cast<std::uint8_t>(std::min(v, 255u));
    }
  }
}

} // namespace tgahost
