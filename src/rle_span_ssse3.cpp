// Run-length packets in spans with SSSE3, one decoder per file pixel size
// (the packet format is described in row_rle.cpp). Short packets, the bulk
// of a photograph, take no branch on their kind: 16-byte loads cover
// either kind's bytes, a shuffle mask chosen by the run bit makes them the
// packet's pixels, one or two stores write them, and the cursor moves to
// the next header by a conditional move. Longer runs are pattern fills of
// 16-byte stores (taken first: flat pictures are made of them), longer
// literals are converted in blocks of 16 pixels.
//
// Stores may run up to TGA_RLE_SPAN_SLACK pixels past a packet (the next
// packets overwrite them), so a packet is taken only when it and the slack
// fit in the room; loads stay within TGA_RLE_SPAN_MARGIN bytes.
#include "simd_ssse3.h"
#include "tga_source.h"

namespace tga {

using namespace simd;

namespace {

// The packet after the one at p, whose header is h: one pixel on for a
// run, n = h + 1 for a literal (whose h is below 128). Both candidates are
// formed and one is picked with a conditional move, not a branch, which
// the mix of runs and literals in a photograph would mispredict; the chain
// from one header to the next is one load, one add and the move.
template <int kInBytes>
inline const unsigned char *nextPacket(const unsigned char *p, unsigned h) {
  const unsigned char *run = p + 1 + kInBytes;
  const unsigned char *literal = run + kInBytes * h;
  __asm__("test %[h], %[h]\n\tcmovs %[run], %[literal]"
          : [literal] "+r"(literal)
          : [run] "r"(run), [h] "r"(static_cast<int>(h << 24))
          : "cc");
  return literal;
}

// Whether a packet of n pixels may be taken with `room` pixels left: it
// must fit, and a short packet's stores may write up to TGA_RLE_SPAN_SLACK
// pixels whatever its length. Packets of 16 pixels or more end their
// stores exactly at their last pixel.
inline bool fits(int n, int room) {
  return n + TGA_RLE_SPAN_SLACK <= room || (n >= TGA_SIMD_BLOCK && n <= room);
}

// All ones in every byte for a run packet, zero for a literal: the header
// byte (byte 0 of `head`) broadcast and compared as signed.
TGA_SSSE3 inline __m128i runBytes(__m128i head) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_cmpgt_epi8(zero, _mm_shuffle_epi8(head, zero));
}

// `ifClear` where `run` is zero, `ifSet` where it is all ones, given
// diff = ifClear ^ ifSet.
TGA_SSSE3 inline __m128i pick(__m128i run, __m128i ifClear, __m128i diff) {
  return _mm_xor_si128(ifClear, _mm_and_si128(diff, run));
}

// n copies of a pixel given as the 48-byte pattern of 16 copies (a, b, c),
// in blocks of 16 pixels. With n >= 16 the last block ends at the last
// pixel (the pattern repeats every 3 bytes, so an overlapping block
// matches); with n < 16 one block is written whole.
TGA_SSSE3 inline void fillPattern(unsigned char *out, __m128i a, __m128i b,
                                  __m128i c, int n) {
  int k = 0;
  for (; k < n - TGA_SIMD_BLOCK; k += TGA_SIMD_BLOCK) {
    store(out + 3 * k, a);
    store(out + 3 * k + 16, b);
    store(out + 3 * k + 32, c);
  }
  if (n >= TGA_SIMD_BLOCK) k = n - TGA_SIMD_BLOCK;
  store(out + 3 * k, a);
  store(out + 3 * k + 16, b);
  store(out + 3 * k + 32, c);
}

// The same for the pixel whose red, green, blue are bytes 0-2 of `px`.
TGA_SSSE3 inline void fillRgb(unsigned char *out, __m128i px, int n) {
  fillPattern(out, _mm_shuffle_epi8(px, load(kPattern[0])),
              _mm_shuffle_epi8(px, load(kPattern[1])),
              _mm_shuffle_epi8(px, load(kPattern[2])), n);
}

// n bytes (16 <= n <= 128) copied from `in`, or `v` repeated: 16-byte
// stores from the front and from the back, overlapping in the middle
// (where they write the same bytes), so that no length costs a loop.
TGA_SSSE3 inline void copyBytes(unsigned char *out, const unsigned char *in,
                                int n) {
  const int tail = n - 16;
  if (n > 64) {
    for (int k = 0; k < 64; k += 16) {
      store(out + k, load(in + k));
      store(out + tail - k, load(in + tail - k));
    }
  } else if (n > 32) {
    store(out, load(in));
    store(out + 16, load(in + 16));
    store(out + tail - 16, load(in + tail - 16));
    store(out + tail, load(in + tail));
  } else {
    store(out, load(in));
    store(out + tail, load(in + tail));
  }
}
TGA_SSSE3 inline void fillBytes(unsigned char *out, __m128i v, int n) {
  const int tail = n - 16;
  if (n > 64) {
    for (int k = 0; k < 64; k += 16) {
      store(out + k, v);
      store(out + tail - k, v);
    }
  } else if (n > 32) {
    store(out, v);
    store(out + 16, v);
    store(out + tail - 16, v);
    store(out + tail, v);
  } else {
    store(out, v);
    store(out + tail, v);
  }
}

// A long literal of n > 8 pixels in blocks of 16, the last block ending at
// the last pixel (a literal's pixels convert the same wherever a block
// starts); with n < 16 one block is written whole.
template <int kInBytes, class Block>
TGA_SSSE3 inline void literalBlocks(const unsigned char *in, unsigned char *out,
                                    int n, Block block) {
  int k = 0;
  for (; k + TGA_SIMD_BLOCK <= n; k += TGA_SIMD_BLOCK)
    block(in + kInBytes * k, out + 3 * k);
  if (k < n) {
    const int at = n >= TGA_SIMD_BLOCK ? n - TGA_SIMD_BLOCK : 0;
    block(in + kInBytes * at, out + 3 * at);
  }
}

constexpr ShuffleMask kIdentity = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

// The span loop shared by every pixel size. A Kernel decodes a packet of
// up to kShort pixels without looking at its kind, and long runs and long
// literals each its own way.
template <class Kernel>
TGA_SSSE3 inline int decodeSpan(TGAsrc *src, unsigned char *out, int room,
                                const Kernel &kernel) {
  const unsigned char *p = src->cursor;
  const unsigned char *const end = src->dataEnd;
  if (end - p < TGA_RLE_SPAN_MARGIN) return 0;
  const unsigned char *const last = end - TGA_RLE_SPAN_MARGIN;
  int left = room;
  while (p <= last) {
    const unsigned h = p[0];
    int n;
    if (h > TGA_RLE_RUN_BIT + Kernel::kShort - 1) {
      // A run longer than a short packet: the common case of flat
      // pictures, taken first and without the short packet's selects.
      n = static_cast<int>(h - TGA_RLE_RUN_BIT) + 1;
      // Where every long run has 16 pixels or more (8-bit pixels), it
      // only has to fit.
      constexpr bool kExact = Kernel::kShort + 1 >= TGA_SIMD_BLOCK;
      if (kExact ? n > left : !fits(n, left)) break;
      kernel.longRun(p + 1, out, n);
      p += 1 + Kernel::kInBytes;
    } else {
      n = (h & TGA_RLE_COUNT_MASK) + 1;
      if (!fits(n, left)) break;
      if (n <= Kernel::kShort) {
        kernel.shortPacket(p, out);
        p = nextPacket<Kernel::kInBytes>(p, h);
      } else {
        kernel.longLiteral(p + 1, out, n);
        p += 1 + Kernel::kInBytes * n;
      }
    }
    out += Kernel::kOutBytes * n;
    left -= n;
  }
  src->cursor = const_cast<unsigned char *>(p);
  return room - left;
}

// 8-bit pixels: the packet's bytes, or its one byte 16 times, by a shuffle
// whose mask is the identity for a literal and all zero for a run.
struct Kernel8 {
  static constexpr int kInBytes = 1, kOutBytes = 1, kShort = 16;
  __m128i identity;
  TGA_SSSE3 Kernel8() : identity(load(kIdentity)) {}
  TGA_SSSE3 void shortPacket(const unsigned char *p, unsigned char *out) const {
    const __m128i run = runBytes(load(p));
    store(out, _mm_shuffle_epi8(load(p + 1), _mm_andnot_si128(run, identity)));
  }
  TGA_SSSE3 void longRun(const unsigned char *q, unsigned char *out,
                         int n) const {
    fillBytes(out, _mm_set1_epi8(static_cast<char>(q[0])), n);
  }
  TGA_SSSE3 void longLiteral(const unsigned char *q, unsigned char *out,
                             int n) const {
    copyBytes(out, q, n);
  }
};

// 24- and 32-bit pixels: pixels 0-3 (or the run's pixel four times), then
// pixels 4-7 (or the same four copies), 12 bytes each.
template <int kBytes> struct KernelRgb {
  static constexpr int kInBytes = kBytes, kOutBytes = 3, kShort = 8;
  __m128i literal, diff, pixel;
  TGA_SSSE3 KernelRgb()
      : literal(load(kBytes == 3 ? kBgrToRgb : kBgraToRgb)),
        diff(_mm_xor_si128(literal, load(kRunOfBgr))),
        pixel(load(kPixelOfBgr)) {}
  TGA_SSSE3 void shortPacket(const unsigned char *p, unsigned char *out) const {
    const __m128i run = runBytes(load(p));
    const __m128i first =
        _mm_shuffle_epi8(load(p + 1), pick(run, literal, diff));
    const __m128i second = _mm_shuffle_epi8(load(p + 1 + 4 * kBytes), literal);
    store(out, first);
    store(out + 12, pick(run, second, _mm_xor_si128(second, first)));
  }
  TGA_SSSE3 void longRun(const unsigned char *q, unsigned char *out,
                         int n) const {
    fillRgb(out, _mm_shuffle_epi8(load(q), pixel), n);
  }
  TGA_SSSE3 void longLiteral(const unsigned char *q, unsigned char *out,
                             int n) const {
    literalBlocks<kBytes>(
        q, out, n, [](const unsigned char *in, unsigned char *o) TGA_SSSE3 {
          if (kBytes == 3)
            convertBlock24(in, o);
          else
            convertBlock32(in, o);
        });
  }
};

// Output byte k of 16 pixels is pixel k / 3, channel k % 3. With red and
// green of eight pixels packed in one vector (red of pixel i in byte i,
// green in byte 8 + i) and blue in another (byte i), mask `part` of each
// picks output bytes 16 x part to 16 x part + 15; bytes past the eighth
// pixel are zero.
constexpr ShuffleMask eightPixelMask(int part, bool blue) {
  ShuffleMask m = {};
  for (int k = 0; k < 16; ++k) {
    const int pos = 16 * part + k, pixel = pos / 3, channel = pos % 3;
    signed char v = Z;
    if (pixel < 8 && blue == (channel == 2))
      v = static_cast<signed char>(channel == 1 ? 8 + pixel : pixel);
    m.byte[k] = v;
  }
  return m;
}
constexpr ShuffleMask kEightRedGreen[2] = {eightPixelMask(0, false),
                                           eightPixelMask(1, false)};
constexpr ShuffleMask kEightBlue[2] = {eightPixelMask(0, true),
                                       eightPixelMask(1, true)};

// 16-bit pixels: eight file pixels (the packet's, or its one pixel eight
// times) in one vector: red and green expanded together, blue alone, 24
// bytes in two stores.
struct Kernel16 {
  static constexpr int kInBytes = 2, kOutBytes = 3, kShort = 8;
  Expand5Tables t;
  __m128i identity, diff, field, rg[2], b[2];
  TGA_SSSE3 Kernel16()
      : t{load(expand5to8), load(expand5to8 + 16)}, identity(load(kIdentity)),
        diff(_mm_xor_si128(identity, load(kRunOfWord))),
        field(_mm_set1_epi16(31)), rg{load(kEightRedGreen[0]),
                                      load(kEightRedGreen[1])},
        b{load(kEightBlue[0]), load(kEightBlue[1])} {}
  // The eight file pixels of `v` expanded, and output vector k of them.
  struct Planes {
    __m128i redGreen, blues;
  };
  TGA_SSSE3 Planes planes(__m128i v) const {
    const __m128i red = _mm_and_si128(_mm_srli_epi16(v, 10), field);
    const __m128i green = _mm_and_si128(_mm_srli_epi16(v, 5), field);
    const __m128i blue = _mm_and_si128(v, field);
    return {expand5(t, _mm_packus_epi16(red, green)),
            expand5(t, _mm_packus_epi16(blue, blue))};
  }
  TGA_SSSE3 __m128i part(const Planes &p, int k) const {
    return _mm_or_si128(_mm_shuffle_epi8(p.redGreen, rg[k]),
                        _mm_shuffle_epi8(p.blues, b[k]));
  }
  TGA_SSSE3 void shortPacket(const unsigned char *p, unsigned char *out) const {
    const __m128i run = runBytes(load(p));
    const Planes x =
        planes(_mm_shuffle_epi8(load(p + 1), pick(run, identity, diff)));
    store(out, part(x, 0));
    store(out + 16, part(x, 1));
  }
  TGA_SSSE3 void longRun(const unsigned char *q, unsigned char *out,
                         int n) const {
    // One pixel: three lookups in general registers, then its pattern.
    const unsigned v = q[0] | q[1] << 8;
    const unsigned rgb = expand5to8[(v >> 10) & 31] |
                         expand5to8[(v >> 5) & 31] << 8 |
                         expand5to8[v & 31] << 16;
    fillRgb(out, _mm_cvtsi32_si128(static_cast<int>(rgb)), n);
  }
  TGA_SSSE3 void longLiteral(const unsigned char *q, unsigned char *out,
                             int n) const {
    literalBlocks<2>(q, out, n, convertBlock16);
  }
};

} // namespace

TGA_SSSE3 int decodeTGArleSpan8ssse3(TGAsrc *src, unsigned char *out,
                                     int room) {
  return decodeSpan(src, out, room, Kernel8());
}

TGA_SSSE3 int decodeTGArleSpan16ssse3(TGAsrc *src, unsigned char *out,
                                      int room) {
  return decodeSpan(src, out, room, Kernel16());
}

TGA_SSSE3 int decodeTGArleSpan24ssse3(TGAsrc *src, unsigned char *out,
                                      int room) {
  return decodeSpan(src, out, room, KernelRgb<3>());
}

TGA_SSSE3 int decodeTGArleSpan32ssse3(TGAsrc *src, unsigned char *out,
                                      int room) {
  return decodeSpan(src, out, room, KernelRgb<4>());
}

} // namespace tga
