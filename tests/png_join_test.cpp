// tgaread's slice join: the block walker that finds where a deflate
// stream's final block starts and ends, checked against zlib's inflate
// stopping at every block boundary (Z_BLOCK), on libdeflate's streams of
// every level and on streams broken on purpose; and joined slices
// inflating to the whole.
#include "deflate_join.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tgaread::DeflateEnd;
using tgaread::DeflateJoiner;

// ----------------------------------------------------------- the oracle

// What zlib's inflate says of a raw deflate stream: whether it is one
// complete stream, its final block's header and end (in bits), and the
// block types it met.
struct Inflated {
  bool ok = false;
  DeflateEnd end;
  std::set<unsigned> types;
  Bytes out;
};

unsigned bitsAt(const Bytes &data, std::uint64_t bit, unsigned n) {
  unsigned v = 0;
  for (unsigned i = 0; i < n; ++i, ++bit)
    v |= unsigned(data[bit / 8] >> (bit % 8) & 1) << i;
  return v;
}

Inflated inflateBlocks(const Bytes &data) {
  Inflated r;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return r;
  Bytes sink(1 << 16);
  z.next_in = const_cast<std::uint8_t *>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  // inflate stops at the boundaries after a block, not before the first.
  if (!data.empty()) r.types.insert(bitsAt(data, 1, 2));
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int rc = inflate(&z, Z_BLOCK);
    r.out.insert(r.out.end(), sink.data(), z.next_out);
    if (rc == Z_STREAM_END) {
      r.ok = true;
      // The last boundary inflate stopped at was the final block's end.
      break;
    }
    if (rc != Z_OK) break; // broken, or cut short: no progress

    // Bit 128: stopped at a block boundary; bit 64: the block just ended
    // was the last; the low 6 bits: bits inflate holds but has not used.
    if (z.data_type & 128) {
      const std::uint64_t at =
          std::uint64_t(z.total_in) * 8 - std::uint64_t(z.data_type & 63);
      if (z.data_type & 64) {
        r.end.end = at;
      } else {
        r.end.lastHeader = at;
        if (at + 3 <= data.size() * 8) r.types.insert(bitsAt(data, at + 1, 2));
      }
    }
  }
  inflateEnd(&z);
  return r;
}

// ------------------------------------------------------------ the data

// Bytes of each kind the walker must meet: libdeflate stores random
// bytes, and codes short input with the fixed code and long input of few
// symbols with dynamic codes.
enum class Data { Random, Text, Runs };

Bytes makeData(Data kind, std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  const char *const words[] = {"tga ",     "png ",   "row ", "slice ",
                               "deflate ", "block ", "\n"};
  std::size_t i = 0;
  while (i < size) {
    switch (kind) {
    case Data::Random:
      b[i++] = static_cast<std::uint8_t>(rng());
      break;
    case Data::Text:
      for (const char *w = words[rng() % 7]; *w && i < size; ++w)
        b[i++] = static_cast<std::uint8_t>(*w);
      break;
    case Data::Runs: {
      const std::uint8_t v = static_cast<std::uint8_t>(rng() % 4);
      for (std::size_t n = 1 + rng() % 300; n && i < size; --n)
        b[i++] = v;
      break;
    }
    }
  }
  return b;
}

Bytes compress(const Bytes &data, int level) {
  libdeflate_compressor *c = libdeflate_alloc_compressor(level);
  EXPECT_NE(c, nullptr);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()) +
            tgaread::kSliceEndBytes);
  const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(),
                                                    out.data(), out.size());
  libdeflate_free_compressor(c);
  EXPECT_NE(n, 0u);
  out.resize(n);
  return out;
}

std::string describe(Data kind, std::size_t size, int level) {
  const char *const names[] = {"random", "text", "runs"};
  return std::string(names[int(kind)]) + " " + std::to_string(size) +
         " bytes, level " + std::to_string(level);
}

// ------------------------------------------------------------ the tests

TEST(DeflateWalker, FindsTheFinalBlockWhereInflateDoes) {
  DeflateJoiner joiner;
  ASSERT_TRUE(joiner.ready());
  const std::size_t sizes[] = {0, 1, 40, 300, 70000, 5u << 20};
  std::set<unsigned> typesMet;
  for (int level = 0; level <= 12; ++level)
    for (Data kind : {Data::Random, Data::Text, Data::Runs})
      for (std::size_t size : sizes) {
        // The largest inputs at a few levels only: level 12 is slow.
        if (size > (1u << 20) && level % 4 != 1) continue;
        const Bytes stream =
            compress(makeData(kind, size, std::uint32_t(size + level)), level);
        const Inflated want = inflateBlocks(stream);
        ASSERT_TRUE(want.ok) << describe(kind, size, level);
        typesMet.insert(want.types.begin(), want.types.end());
        DeflateEnd got;
        ASSERT_TRUE(joiner.findEnd(stream.data(), stream.size(), &got))
            << describe(kind, size, level);
        EXPECT_EQ(got.lastHeader, want.end.lastHeader)
            << describe(kind, size, level);
        EXPECT_EQ(got.end, want.end.end) << describe(kind, size, level);
      }
  // Stored, fixed and dynamic blocks were all walked.
  EXPECT_EQ(typesMet, (std::set<unsigned>{0, 1, 2}));
}

// Slices made continuable and put one after the other inflate to the
// slices' bytes, as the PNG writer joins them.
TEST(DeflateWalker, JoinedSlicesInflateToTheWhole) {
  DeflateJoiner joiner;
  ASSERT_TRUE(joiner.ready());
  for (int level : {0, 1, 6, 12}) {
    Bytes whole, joined;
    const Data kinds[] = {Data::Text, Data::Random, Data::Runs, Data::Text};
    for (int s = 0; s < 4; ++s) {
      const Bytes slice = makeData(kinds[s], 40000 + 977 * s, 7 + s);
      whole.insert(whole.end(), slice.begin(), slice.end());
      Bytes stream = compress(slice, level);
      if (s < 3) {
        std::size_t size = stream.size();
        stream.resize(size + tgaread::kSliceEndBytes);
        ASSERT_TRUE(joiner.continueStream(stream.data(), &size))
            << "level " << level << ", slice " << s;
        stream.resize(size);
      }
      joined.insert(joined.end(), stream.begin(), stream.end());
    }
    const Inflated r = inflateBlocks(joined);
    ASSERT_TRUE(r.ok) << "level " << level;
    EXPECT_EQ(r.out, whole) << "level " << level;
  }
}

// A stream cut short anywhere, or followed by a byte more, is not one
// that ends where its size says.
TEST(DeflateWalker, RefusesAStreamCutShortOrRunningOn) {
  DeflateJoiner joiner;
  ASSERT_TRUE(joiner.ready());
  for (Data kind : {Data::Random, Data::Text, Data::Runs}) {
    const Bytes full = compress(makeData(kind, 3000, 5), 6);
    for (std::size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n));
      cut.resize(n + tgaread::kSliceEndBytes);
      std::size_t size = n;
      EXPECT_FALSE(joiner.continueStream(cut.data(), &size))
          << describe(kind, 3000, 6) << ", cut to " << n;
    }
    Bytes longer = full;
    longer.push_back(0);
    longer.resize(longer.size() + tgaread::kSliceEndBytes);
    std::size_t size = full.size() + 1;
    EXPECT_FALSE(joiner.continueStream(longer.data(), &size))
        << describe(kind, 3000, 6) << ", a byte more";
  }
}

// Writes deflate's bits, least significant first; Huffman codes go in
// from their first bit.
struct BitWriter {
  Bytes bytes;
  std::uint64_t bits = 0;
  void put(unsigned value, unsigned n) {
    for (unsigned i = 0; i < n; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<std::uint8_t>((value >> i & 1) << (bits % 8));
    }
  }
  void code(unsigned code, unsigned n) {
    for (unsigned i = n; i-- > 0;)
      put(code >> i & 1, 1);
  }
};

// Streams of a few bits, each broken in one way inflate refuses.
Bytes brokenStream(int which) {
  BitWriter w;
  switch (which) {
  case 0: // block type 3
    w.put(1, 1);
    w.put(3, 2);
    break;
  case 1: // a stored block whose length's complement is wrong
    w.put(1, 1);
    w.put(0, 2);
    w.put(0, 5);
    w.put(2, 16);
    w.put(0xFFFF, 16);
    w.put(0x4141, 16);
    break;
  case 2: // fixed: a match before any byte (length 3 is 0000001)
    w.put(1, 1);
    w.put(1, 2);
    w.code(1, 7);
    w.code(0, 5);
    w.code(0, 7);
    break;
  case 3: // fixed: literal/length symbol 286 (11000110)
    w.put(1, 1);
    w.put(1, 2);
    w.code(0x30, 8); // literal 0
    w.code(0xC6, 8);
    break;
  case 4: // fixed: distance code 30
    w.put(1, 1);
    w.put(1, 2);
    w.code(0x30, 8);
    w.code(1, 7);
    w.code(30, 5);
    w.code(0, 7);
    break;
  case 5: // dynamic: the code-length code over-subscribed (three of 1 bit)
  case 6: // dynamic: no code for the end of the block
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5); // 257 literal/length codes
    w.put(0, 5); // 1 distance code
    w.put(which == 5 ? 0 : 15, 4);
    if (which == 5) {
      for (int i = 0; i < 3; ++i)
        w.put(1, 3); // 16, 17, 18: 1 bit each
      w.put(0, 3);
    } else {
      // 18 and 1 of length 1 (order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13
      // 2 14 1 15): symbol 1 is code 0, 18 is code 1.
      for (int i = 0; i < 19; ++i)
        w.put(i == 2 || i == 17 ? 1 : 0, 3);
      w.code(1, 1); // 18: 11 + 127 zeros
      w.put(127, 7);
      w.code(1, 1); // 18: 11 + 108 zeros, 257 in all: none for 256
      w.put(108, 7);
      w.code(0, 1); // the distance code has length 1
    }
    for (int i = 0; i < 16; ++i)
      w.put(0, 8);
    break;
  case 7: // dynamic: the code-length code incomplete, all else sound
  case 8: // dynamic: a repeat of the previous length before any length
  {
    // Each is whole but for its fault: with a complete code-length code
    // (case 7), or without the repeat and with literal 0 (case 8), inflate
    // makes one byte of it. 257 literal/length codes, 1 distance code, 18
    // code-length codes (in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13
    // 2 14 1).
    w.put(0, 1); // a final block follows this one
    w.put(2, 2);
    w.put(0, 5);
    w.put(0, 5);
    w.put(14, 4);
    // Case 7: 1 of 1 bit (code 0), 18 of 2 (code 10), 11 unused. Case 8:
    // 0, 1, 16 and 18 of 2 bits each (codes 00, 01, 10, 11), complete.
    const unsigned clen16 = which == 8 ? 2 : 0, clen18 = 2,
                   clen0 = which == 8 ? 2 : 0, clen1 = which == 8 ? 2 : 1;
    for (int i = 0; i < 18; ++i)
      w.put(i == 0    ? clen16
            : i == 2  ? clen18
            : i == 3  ? clen0
            : i == 17 ? clen1
                      : 0,
            3);
    const unsigned one = which == 8 ? 1 : 0, eighteen = which == 8 ? 3 : 2;
    const unsigned bits = which == 8 ? 2 : 1;
    int literal = 0; // the one literal the code has, beside 256
    if (which == 8) {
      w.code(2, 2); // 16 first: 3 repeats of a length before any
      w.put(0, 2);
      literal = 3;
    }
    w.code(one, bits); // the literal: 1 bit
    // zeros to 255: 138, then the rest
    w.code(eighteen, 2);
    w.put(127, 7);
    w.code(eighteen, 2);
    w.put(255 - literal - 138 - 11, 7);
    w.code(one, bits); // 256: 1 bit
    w.code(one, bits); // the distance code: 1 bit
    w.code(0, 1);      // the literal
    w.code(1, 1);      // the end of the block
    // A final stored block of no bytes, so that the stream is whole.
    w.put(1, 1);
    w.put(0, 2);
    w.put(0, unsigned(8 - w.bits % 8) % 8);
    w.put(0, 16);
    w.put(0xFFFF, 16);
    break;
  }
  }
  return w.bytes;
}

TEST(DeflateWalker, RefusesWhatInflateRefuses) {
  DeflateJoiner joiner;
  ASSERT_TRUE(joiner.ready());
  // By brokenStream's cases.
  const char *const names[] = {
      "block type 3",         "stored length",    "distance too far",
      "symbol 286",           "distance code 30", "over-subscribed code",
      "missing end of block", "incomplete code",  "repeat before a length"};
  for (int which = 0; which < int(std::size(names)); ++which) {
    const Bytes stream = brokenStream(which);
    ASSERT_FALSE(inflateBlocks(stream).ok) << names[which];
    DeflateEnd e;
    EXPECT_FALSE(joiner.findEnd(stream.data(), stream.size(), &e))
        << names[which];
  }
}

// Bytes changed at random in streams of each block type: the walker
// accepts what inflate accepts, with the same final block, and nothing
// else; never reading past the stream (the sanitizer builds watch).
TEST(DeflateWalker, AgreesWithInflateOnDamagedStreams) {
  DeflateJoiner joiner;
  ASSERT_TRUE(joiner.ready());
  std::mt19937 rng(17);
  int refused = 0, accepted = 0;
  for (Data kind : {Data::Random, Data::Text, Data::Runs})
    for (std::size_t size : {std::size_t(40), std::size_t(20000)}) {
      const Bytes stream = compress(makeData(kind, size, 3), 6);
      for (int trial = 0; trial < 300; ++trial) {
        Bytes damaged = stream;
        for (int k = 0; k < 1 + trial % 3; ++k)
          damaged[rng() % damaged.size()] ^=
              static_cast<std::uint8_t>(1 + rng() % 255);
        // A copy of its exact size, so that the sanitizer catches a read
        // past it.
        const Bytes exact = damaged;
        const Inflated want = inflateBlocks(exact);
        DeflateEnd got;
        const bool ok = joiner.findEnd(exact.data(), exact.size(), &got);
        // inflate reads no further than it must; the walker too, but
        // inflate also stops at a stream that ends early and reports it.
        ASSERT_EQ(ok, want.ok)
            << describe(kind, size, 6) << ", trial " << trial;
        if (ok) {
          EXPECT_EQ(got.lastHeader, want.end.lastHeader);
          EXPECT_EQ(got.end, want.end.end);
          ++accepted;
        } else {
          ++refused;
        }
      }
    }
  // Both verdicts were met.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

} // namespace
