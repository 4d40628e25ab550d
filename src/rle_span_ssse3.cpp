// Run-length packets in spans with SSSE3, one decoder per file pixel size
// (the packet format is described in row_rle.cpp). Short packets, the bulk
// of a photograph, take no branch on their kind: one 16-byte load covers
// either kind's bytes, a mask chosen by the run bit makes it the packet's
// pixels, one store writes them, and the cursor moves by an amount computed
// from the header. Longer runs are pattern fills of 16-byte stores, longer
// literals go through the vector converters.
//
// Stores may run up to TGA_RLE_SPAN_SLACK pixels past a packet (the next
// packets overwrite them), so a packet is taken only when it and the slack
// fit in the room; loads stay within TGA_RLE_SPAN_MARGIN bytes.
#include "simd_ssse3.h"
#include "tga_source.h"

namespace tga {

using namespace simd;

namespace {

// All ones for a run packet, zero for a literal, in every byte.
TGA_SSSE3 inline __m128i runMask(unsigned h) {
  return _mm_set1_epi8(static_cast<char>(-static_cast<int>(h >> 7)));
}

TGA_SSSE3 inline __m128i select(__m128i mask, __m128i ifSet, __m128i ifClear) {
  return _mm_or_si128(_mm_and_si128(mask, ifSet),
                      _mm_andnot_si128(mask, ifClear));
}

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
// must fit, and a short packet's stores write TGA_RLE_SPAN_SLACK pixels
// whatever its length. Packets of 16 pixels or more end their stores
// exactly at their last pixel.
inline bool fits(int n, int room) {
  return n + TGA_RLE_SPAN_SLACK <= room || (n >= TGA_SIMD_BLOCK && n <= room);
}

// n copies of the pixel whose red, green, blue are bytes 0-2 of `px`, in
// blocks of 16 pixels. With n >= 16 the last block ends at the last pixel
// (the pattern repeats every 3 bytes, so an overlapping block matches);
// with n < 16 one block is written whole.
TGA_SSSE3 inline void fillRgb(unsigned char *out, __m128i px, int n) {
  const __m128i a = _mm_shuffle_epi8(px, load(kPattern[0]));
  const __m128i b = _mm_shuffle_epi8(px, load(kPattern[1]));
  const __m128i c = _mm_shuffle_epi8(px, load(kPattern[2]));
  unsigned char *const last = out + 3 * (n - TGA_SIMD_BLOCK);
  for (; out < last; out += 3 * TGA_SIMD_BLOCK) {
    store(out, a);
    store(out + 16, b);
    store(out + 32, c);
  }
  if (n >= TGA_SIMD_BLOCK) out = last;
  store(out, a);
  store(out + 16, b);
  store(out + 32, c);
}

// n bytes (n >= 16) copied from `in`, or `v` repeated, in 16-byte stores
// of which the last ends at the last byte.
TGA_SSSE3 inline void copyBytes(unsigned char *out, const unsigned char *in,
                                int n) {
  for (int k = 0; k < n - TGA_SIMD_BLOCK; k += TGA_SIMD_BLOCK)
    store(out + k, load(in + k));
  store(out + n - TGA_SIMD_BLOCK, load(in + n - TGA_SIMD_BLOCK));
}
TGA_SSSE3 inline void fillBytes(unsigned char *out, __m128i v, int n) {
  for (int k = 0; k < n - TGA_SIMD_BLOCK; k += TGA_SIMD_BLOCK)
    store(out + k, v);
  store(out + n - TGA_SIMD_BLOCK, v);
}

// Packets of 24- or 32-bit pixels: up to eight pixels in two shuffles.
template <int kInBytes>
TGA_SSSE3 inline int decodeSpanRgb(TGAsrc *src, unsigned char *out, int room,
                                   PixelConverter literal) {
  constexpr int kShort = 8; // pixels two 16-byte loads hold
  const __m128i literalMask = load(kInBytes == 3 ? kBgrToRgb : kBgraToRgb);
  const __m128i repeatMask = load(kRunOfBgr);
  const __m128i pixelMask = load(kPixelOfBgr);
  const unsigned char *p = src->cursor;
  int done = 0;
  const unsigned char *const end = src->dataEnd;
  while (end - p >= TGA_RLE_SPAN_MARGIN) {
    const unsigned h = p[0];
    const int n = (h & TGA_RLE_COUNT_MASK) + 1;
    if (!fits(n, room - done)) break;
    if (n <= kShort) {
      // Pixels 0-3 (or the run's pixel four times), then pixels 4-7 (or
      // the same four copies), 12 bytes each.
      const __m128i run = runMask(h);
      const __m128i first =
          _mm_shuffle_epi8(load(p + 1), select(run, repeatMask, literalMask));
      const __m128i second =
          select(run, first,
                 _mm_shuffle_epi8(load(p + 1 + 4 * kInBytes), literalMask));
      store(out, first);
      store(out + 12, second);
    } else if (h & TGA_RLE_RUN_BIT) {
      fillRgb(out, _mm_shuffle_epi8(load(p + 1), pixelMask), n);
    } else {
      literal(p + 1, out, n);
    }
    p = nextPacket<kInBytes>(p, h);
    out += 3 * n;
    done += n;
  }
  src->cursor = const_cast<unsigned char *>(p);
  return done;
}

} // namespace

TGA_SSSE3 int decodeTGArleSpan8ssse3(TGAsrc *src, unsigned char *out,
                                     int room) {
  const unsigned char *p = src->cursor;
  int done = 0;
  const unsigned char *const end = src->dataEnd;
  while (end - p >= TGA_RLE_SPAN_MARGIN) {
    const unsigned h = p[0];
    const int n = (h & TGA_RLE_COUNT_MASK) + 1;
    if (!fits(n, room - done)) break;
    const __m128i repeat = _mm_set1_epi8(static_cast<char>(p[1]));
    if (n < TGA_SIMD_BLOCK) {
      store(out, select(runMask(h), repeat, load(p + 1)));
    } else if (h & TGA_RLE_RUN_BIT) {
      fillBytes(out, repeat, n);
    } else {
      copyBytes(out, p + 1, n);
    }
    p = nextPacket<1>(p, h);
    out += n;
    done += n;
  }
  src->cursor = const_cast<unsigned char *>(p);
  return done;
}

TGA_SSSE3 int decodeTGArleSpan16ssse3(TGAsrc *src, unsigned char *out,
                                      int room) {
  constexpr int kShort = 8; // pixels one 16-byte load holds
  const Expand5Tables t = {load(expand5to8), load(expand5to8 + 16)};
  const __m128i masks0[3] = {load(kInterleave[0][0]), load(kInterleave[0][1]),
                             load(kInterleave[0][2])};
  const __m128i masks1[3] = {load(kInterleave[1][0]), load(kInterleave[1][1]),
                             load(kInterleave[1][2])};
  const __m128i repeatMask = load(kRunOfWord);
  const __m128i zero = _mm_setzero_si128();
  const unsigned char *p = src->cursor;
  int done = 0;
  const unsigned char *const end = src->dataEnd;
  while (end - p >= TGA_RLE_SPAN_MARGIN) {
    const unsigned h = p[0];
    const int n = (h & TGA_RLE_COUNT_MASK) + 1;
    if (!fits(n, room - done)) break;
    if (n <= kShort) {
      // Eight file pixels (the packet's, or its one pixel eight times),
      // converted as the first half of a 16-pixel block: 24 bytes, in two
      // stores.
      const __m128i in = load(p + 1);
      const __m128i v =
          select(runMask(h), _mm_shuffle_epi8(in, repeatMask), in);
      const __m128i rgb[3] = {expand5(t, field5(v, zero, 10)),
                              expand5(t, field5(v, zero, 5)),
                              expand5(t, field5(v, zero, 0))};
      store(out, interleave(rgb, masks0));
      store(out + 16, interleave(rgb, masks1));
    } else if (h & TGA_RLE_RUN_BIT) {
      unsigned char px[3];
      convertTGA16(p + 1, px, 1);
      fillRgb(out, _mm_cvtsi32_si128(px[0] | px[1] << 8 | px[2] << 16), n);
    } else {
      convertTGA16ssse3(p + 1, out, n);
    }
    p = nextPacket<2>(p, h);
    out += 3 * n;
    done += n;
  }
  src->cursor = const_cast<unsigned char *>(p);
  return done;
}

TGA_SSSE3 int decodeTGArleSpan24ssse3(TGAsrc *src, unsigned char *out,
                                      int room) {
  return decodeSpanRgb<3>(src, out, room, convertTGA24ssse3);
}

TGA_SSSE3 int decodeTGArleSpan32ssse3(TGAsrc *src, unsigned char *out,
                                      int room) {
  return decodeSpanRgb<4>(src, out, room, convertTGA32ssse3);
}

} // namespace tga
