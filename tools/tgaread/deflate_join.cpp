#include "deflate_join.h"

#include <cstring>
#include <new>

namespace tgaread {

namespace {

// libdeflate compresses whole buffers only and marks its last block final
// without saying where that block starts. The walker below finds it by
// decoding every block's header and every Huffman symbol, lengths,
// distances and their extra bits, but copies nothing: it keeps no window
// and writes no output, only the count of bytes the stream would make (a
// distance may not reach before the first).

// The deflate format's limits.
constexpr int kMaxCodeBits = 15;
constexpr int kLitLenSymbols = 288; // the fixed code's; 286 and 287 unused
constexpr int kMaxLitLenCodes = 286;
constexpr int kDistSymbols = 32; // the fixed code's; 30 and 31 unused
constexpr int kMaxDistCodes = 30;
constexpr int kCodeLengthSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr int kFirstLength = 257;

// A match's length and distance: a base and extra bits, by symbol.
struct Base {
  std::uint16_t base;
  std::uint8_t extraBits;
};
constexpr Base kLengths[] = {
    {3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},   {8, 0},
    {9, 0},   {10, 0},  {11, 1},  {13, 1},  {15, 1},  {17, 1},
    {19, 2},  {23, 2},  {27, 2},  {31, 2},  {35, 3},  {43, 3},
    {51, 3},  {59, 3},  {67, 4},  {83, 4},  {99, 4},  {115, 4},
    {131, 5}, {163, 5}, {195, 5}, {227, 5}, {258, 0},
};
constexpr int kLengthCodes = sizeof kLengths / sizeof kLengths[0];
constexpr Base kDistances[] = {
    {1, 0},     {2, 0},     {3, 0},     {4, 0},      {5, 1},      {7, 1},
    {9, 2},     {13, 2},    {17, 3},    {25, 3},     {33, 4},     {49, 4},
    {65, 5},    {97, 5},    {129, 6},   {193, 6},    {257, 7},    {385, 7},
    {513, 8},   {769, 8},   {1025, 9},  {1537, 9},   {2049, 10},  {3073, 10},
    {4097, 11}, {6145, 11}, {8193, 12}, {12289, 12}, {16385, 13}, {24577, 13},
};
static_assert(sizeof kDistances / sizeof kDistances[0] == kMaxDistCodes,
              "one base a distance code");

// The order a dynamic block gives its code-length code's lengths in.
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The code-length code's repeats: symbols 16 (the previous length), 17
// and 18 (zeros), each a base count and extra bits.
struct Repeat {
  std::uint8_t base;
  std::uint8_t extraBits;
  bool previous;
};
constexpr int kFirstRepeat = 16;
constexpr Repeat kRepeats[] = {{3, 2, true}, {3, 3, false}, {11, 7, false}};

// Codes of up to this many bits are decoded by one table lookup; longer
// ones, the rarest symbols, a bit at a time. 2^12 entries a table: the
// lookup covers two short literals at once, and building it stays cheap
// beside a block's thousands of symbols.
constexpr int kTableBits = 12;
constexpr unsigned kTableSize = 1u << kTableBits;

// What a code's symbols stand for, which its table's entries say.
enum class Alphabet { CodeLength, LitLen, Distance };

// A table entry: the bits a symbol takes with its extra bits (bits 0-4),
// its code's bits (5-8), its extra bits (9-12), a flag for literals and
// for the end of a block, and a value: a literal entry's count of
// literals (two where two short codes fit the table's bits; their values
// do not matter here), a length's or distance's base, a code-length
// symbol. 0: the code is longer than the table's bits, or no code.
using Entry = std::uint32_t;
constexpr unsigned kCodeBitsShift = 5, kExtraBitsShift = 9, kValueShift = 16;
constexpr Entry kTotalBitsMask = 31, kFieldMask = 15;
constexpr Entry kLiteral = 1u << 13, kEnd = 1u << 14;

constexpr Entry makeEntry(unsigned codeBits, unsigned extraBits, unsigned value,
                          Entry flags) {
  return value << kValueShift | flags | extraBits << kExtraBitsShift |
         codeBits << kCodeBitsShift | (codeBits + extraBits);
}

// Symbol s's entry with a code of `codeBits` bits; 0 for a symbol that has
// no meaning (literal/length 286 and 287, distances 30 and 31).
Entry entryFor(Alphabet a, int s, unsigned codeBits) {
  switch (a) {
  case Alphabet::CodeLength:
    return makeEntry(codeBits, 0, unsigned(s), 0);
  case Alphabet::LitLen:
    if (s < kEndOfBlock) return makeEntry(codeBits, 0, 1, kLiteral);
    if (s == kEndOfBlock) return makeEntry(codeBits, 0, 0, kEnd);
    if (s - kFirstLength >= kLengthCodes) return 0;
    return makeEntry(codeBits, kLengths[s - kFirstLength].extraBits,
                     kLengths[s - kFirstLength].base, 0);
  case Alphabet::Distance:
    if (s >= kMaxDistCodes) return 0;
    return makeEntry(codeBits, kDistances[s].extraBits, kDistances[s].base, 0);
  }
  return 0;
}

unsigned codeBitsOf(Entry e) {
  return e >> kCodeBitsShift & kFieldMask;
}
unsigned extraBitsOf(Entry e) {
  return e >> kExtraBitsShift & kFieldMask;
}

// A canonical Huffman code: the table by the next kTableBits bits, and
// the symbols by code length, then value, for the longer codes.
struct Huffman {
  Alphabet alphabet;
  Entry table[kTableSize];
  std::uint16_t count[kMaxCodeBits + 1];
  std::uint16_t symbols[kLitLenSymbols];
};

unsigned reversed(unsigned code, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i, code >>= 1)
    r = (r << 1) | (code & 1);
  return r;
}

// Builds the code of n symbols with these code lengths (0: unused), as
// inflate accepts them: never over-subscribed, and complete unless it has
// a single code of one bit or none at all (then decoding any symbol
// fails); the code-length code always complete.
bool build(Huffman &h, Alphabet alphabet, const std::uint8_t *lengths, int n) {
  h.alphabet = alphabet;
  std::memset(h.count, 0, sizeof h.count);
  for (int s = 0; s < n; ++s)
    ++h.count[lengths[s]];
  h.count[0] = 0;
  int longest = kMaxCodeBits;
  while (longest > 0 && h.count[longest] == 0)
    --longest;
  std::memset(h.table, 0, sizeof h.table);
  const bool codeLengthCode = alphabet == Alphabet::CodeLength;
  if (longest == 0) return !codeLengthCode;
  int left = 1; // codes of the current length not yet taken
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = 2 * left - h.count[len];
    if (left < 0) return false;
  }
  if (left > 0 && (codeLengthCode || longest != 1)) return false;
  std::uint16_t offset[kMaxCodeBits + 2] = {};
  for (int len = 1; len <= kMaxCodeBits; ++len)
    offset[len + 1] = static_cast<std::uint16_t>(offset[len] + h.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s])
      h.symbols[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  // Canonical codes go up by one within a length and double from one
  // length to the next; the stream holds each code's first bit first.
  unsigned code = 0;
  int k = 0;
  for (int len = 1; len <= kTableBits; ++len, code <<= 1)
    for (int j = 0; j < h.count[len]; ++j, ++code, ++k) {
      const Entry entry = entryFor(alphabet, h.symbols[k], unsigned(len));
      for (unsigned i = reversed(code, len); i < kTableSize; i += 1u << len)
        h.table[i] = entry;
    }
  if (alphabet != Alphabet::LitLen) return true;
  // Entry i's second code starts at bit `first`: its entry is that of
  // i >> first, whose code it covers when it is no longer than the bits
  // left. Downwards, so that i >> first (never above i) is still single.
  for (unsigned i = kTableSize; i-- > 0;) {
    const Entry e = h.table[i];
    if (!(e & kLiteral)) continue;
    const unsigned first = e & kTotalBitsMask;
    const Entry next = h.table[i >> first];
    const unsigned both = first + (next & kTotalBitsMask);
    if ((next & kLiteral) && both <= kTableBits)
      h.table[i] = makeEntry(both, 0, 2, kLiteral);
  }
  return true;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the bit reader loads 8 bytes as one little-endian word");

// Reads a deflate stream's bits, least significant first. Past the end it
// supplies zeros and counts them, so that the decoder may look ahead
// without a check at every step; whatever such bits decode to is refused
// by the checks on the position.
struct BitReader {
  const std::uint8_t *start, *in, *end;
  std::uint64_t buf = 0;
  unsigned count = 0;  // bits in buf
  std::size_t pad = 0; // zero bytes supplied past the end

  // At least this many bits are in buf after refill(): a length symbol, its
  // extra bits, a distance symbol and its extra bits (15 + 5 + 15 + 13).
  static constexpr unsigned kRefilled = 56;
  // More zero bytes than a refill's worth mean the stream ran past its end.
  static constexpr std::size_t kMaxPad = 8;

  BitReader(const std::uint8_t *data, std::size_t size)
      : start(data), in(data), end(data + size) {}

  // Fills buf to at least kRefilled bits; false once the reading has gone
  // past the end by more than a refill.
  bool refill() {
    if (end - in >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      buf |= word << count;
      // Whole bytes only: the bits of a byte half taken are in buf again
      // next time, at the same places.
      in += (63 - count) >> 3;
      count |= kRefilled;
      return true;
    }
    while (count <= kRefilled) {
      std::uint64_t byte = 0;
      if (in < end)
        byte = *in++;
      else
        ++pad;
      buf |= byte << count;
      count += 8;
    }
    return pad <= kMaxPad;
  }

  // Takes n bits (at most kRefilled, after a refill).
  unsigned take(unsigned n) {
    const auto v = static_cast<unsigned>(buf & ((std::uint64_t(1) << n) - 1));
    buf >>= n;
    count -= n;
    return v;
  }

  // Bits read so far.
  std::uint64_t position() const {
    return std::uint64_t(in - start + pad) * 8 - count;
  }
};

// The entry of a code longer than the table's bits, found bit by bit:
// `first` is the first code of length len, `index` that code's symbol in
// h.symbols. 0 where the bits are no code of h.
Entry longEntry(const Huffman &h, std::uint64_t buf) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code |= static_cast<int>(buf >> (len - 1)) & 1;
    const int n = h.count[len];
    if (code - first < n)
      return entryFor(h.alphabet, h.symbols[index + code - first],
                      unsigned(len));
    index += n;
    first = (first + n) << 1;
    code <<= 1;
  }
  return 0;
}

// The entry of the next symbol of h, and that symbol's extra bits in
// *extra, taken from the bits; 0 where the bits are no code of h.
inline Entry next(const Huffman &h, BitReader &bits, unsigned *extra) {
  Entry e = h.table[bits.buf & (kTableSize - 1)];
  if (!e) {
    e = longEntry(h, bits.buf);
    if (!e) return 0;
  }
  *extra = static_cast<unsigned>(bits.buf >> codeBitsOf(e)) &
           ((1u << extraBitsOf(e)) - 1);
  bits.take(e & kTotalBitsMask);
  return e;
}

// The codes the walker decodes with: the fixed ones, made once, and a
// dynamic block's.
struct Codes {
  Huffman fixedLitLen, fixedDist;
  Huffman litLen, dist, codeLength;
  std::uint8_t lengths[kMaxLitLenCodes + kMaxDistCodes];
};

// The symbols of one Huffman-coded block, up to its end code; *made is
// the count of bytes the stream makes, carried across blocks.
bool walkCodes(const Huffman &litLen, const Huffman &dist, BitReader &in,
               std::uint64_t *made) {
  // In locals, which the compiler keeps in registers.
  BitReader bits = in;
  std::uint64_t n = *made;
  bool ok = false;
  for (;;) {
    if (!bits.refill()) break;
    unsigned extra;
    const Entry e = next(litLen, bits, &extra);
    if (e & kLiteral) {
      n += e >> kValueShift;
      continue;
    }
    if (!e) break;
    if (e & kEnd) {
      ok = true;
      break;
    }
    const unsigned length = (e >> kValueShift) + extra;
    const Entry d = next(dist, bits, &extra);
    if (!d || (d >> kValueShift) + extra > n) break;
    n += length;
  }
  in = bits;
  *made = n;
  return ok;
}

// A dynamic block's header: the code-length code, then the codes.
bool readDynamicCodes(Codes &s, BitReader &bits) {
  if (!bits.refill()) return false;
  const int litLenCodes = static_cast<int>(bits.take(5)) + kFirstLength;
  const int distCodes = static_cast<int>(bits.take(5)) + 1;
  const int codeLengthCodes = static_cast<int>(bits.take(4)) + 4;
  if (litLenCodes > kMaxLitLenCodes || distCodes > kMaxDistCodes) return false;
  std::uint8_t codeLengths[kCodeLengthSymbols] = {};
  for (int i = 0; i < codeLengthCodes; ++i) {
    if (!bits.refill()) return false;
    codeLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits.take(3));
  }
  if (!build(s.codeLength, Alphabet::CodeLength, codeLengths,
             kCodeLengthSymbols))
    return false;
  const int total = litLenCodes + distCodes;
  for (int n = 0; n < total;) {
    if (!bits.refill()) return false;
    unsigned none;
    const Entry e = next(s.codeLength, bits, &none);
    if (!e) return false;
    const int sym = static_cast<int>(e >> kValueShift);
    if (sym < kFirstRepeat) {
      s.lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    const Repeat &r = kRepeats[sym - kFirstRepeat];
    if (r.previous && n == 0) return false;
    const int times = r.base + static_cast<int>(bits.take(r.extraBits));
    if (times > total - n) return false;
    std::memset(s.lengths + n, r.previous ? s.lengths[n - 1] : 0,
                static_cast<std::size_t>(times));
    n += times;
  }
  return s.lengths[kEndOfBlock] != 0 &&
         build(s.litLen, Alphabet::LitLen, s.lengths, litLenCodes) &&
         build(s.dist, Alphabet::Distance, s.lengths + litLenCodes, distCodes);
}

// A stored block after its 3 header bits: to the next byte, a length and
// its complement, that many bytes.
bool skipStored(BitReader &bits, std::size_t size, std::uint64_t *made) {
  const std::uint64_t at = (bits.position() + 7) / 8;
  if (at + 4 > size) return false;
  const std::uint8_t *p = bits.start + at;
  const unsigned length = p[0] | unsigned(p[1]) << 8;
  const unsigned complement = p[2] | unsigned(p[3]) << 8;
  if (length != (~complement & 0xFFFFu) || length > size - at - 4) return false;
  bits.in = p + 4 + length;
  bits.buf = 0;
  bits.count = 0;
  bits.pad = 0;
  *made += length;
  return true;
}

// The block types a header's 2 bits name.
enum BlockType : unsigned { kStored = 0, kFixed = 1, kDynamic = 2 };

} // namespace

struct DeflateJoiner::State {
  Codes codes;
};

DeflateJoiner::DeflateJoiner() {
  state_ = new (std::nothrow) State;
  if (!state_) return;
  // The fixed codes: literal/length 0-143 of 8 bits, 144-255 of 9, 256-279
  // of 7, 280-287 of 8; every distance of 5 bits.
  std::uint8_t fixed[kLitLenSymbols];
  std::memset(fixed, 8, 144);
  std::memset(fixed + 144, 9, 112);
  std::memset(fixed + 256, 7, 24);
  std::memset(fixed + 280, 8, 8);
  std::uint8_t fixedDist[kDistSymbols];
  std::memset(fixedDist, 5, sizeof fixedDist);
  ready_ = build(state_->codes.fixedLitLen, Alphabet::LitLen, fixed,
                 kLitLenSymbols) &&
           build(state_->codes.fixedDist, Alphabet::Distance, fixedDist,
                 kDistSymbols);
}

DeflateJoiner::~DeflateJoiner() {
  delete state_;
}

std::uint64_t DeflateJoiner::bytes() {
  return sizeof(State);
}

bool DeflateJoiner::findEnd(const std::uint8_t *data, std::size_t size,
                            DeflateEnd *end) {
  if (!ready_) return false;
  Codes &s = state_->codes;
  BitReader bits(data, size);
  const std::uint64_t sizeBits = std::uint64_t(size) * 8;
  std::uint64_t made = 0;
  for (;;) {
    if (!bits.refill()) return false;
    const std::uint64_t header = bits.position();
    const bool final = bits.take(1);
    bool ok = false;
    switch (bits.take(2)) {
    case kStored:
      ok = bits.position() <= sizeBits && skipStored(bits, size, &made);
      break;
    case kFixed:
      ok = walkCodes(s.fixedLitLen, s.fixedDist, bits, &made);
      break;
    case kDynamic:
      ok =
          readDynamicCodes(s, bits) && walkCodes(s.litLen, s.dist, bits, &made);
      break;
    default:
      break;
    }
    if (!ok || bits.position() > sizeBits) return false;
    if (final) {
      end->lastHeader = header;
      end->end = bits.position();
      return true;
    }
  }
}

bool DeflateJoiner::continueStream(std::uint8_t *data, std::size_t *size) {
  DeflateEnd e;
  if (!findEnd(data, *size, &e)) return false;
  // The stream must end in its last byte.
  if (e.end + 8 <= std::uint64_t(*size) * 8) return false;
  // A block header's first bit is its final-block flag.
  data[e.lastHeader / 8] &=
      static_cast<std::uint8_t>(~(1u << (e.lastHeader % 8)));
  const unsigned used = static_cast<unsigned>(e.end % 8); // in the last byte
  if (used) data[*size - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
  // The stored block's header is 3 zero bits, then the rest of its byte.
  const unsigned room = used ? 8 - used : 0;
  if (room < 3) data[(*size)++] = 0;
  std::memcpy(data + *size, kEmptyStoredLength, sizeof kEmptyStoredLength);
  *size += sizeof kEmptyStoredLength;
  return true;
}

} // namespace tgaread
