// Exhaustive fault injection: for generated files of every image type,
// depth and run-length form, every host call that can fail is made to fail
// at each of its calls in turn (the calls of a clean session counted
// first). Each case must end as the format's host contract says: a null
// start, a null hand-out, a refused restart, or every row delivered with
// the bytes a failed read did not bring decoded as zero; and always with
// every block, object and palette released once.
#include "harness.h"
#include "model.h"
#include "plugin.h"
#include "session.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

using namespace tgarig;

namespace {

struct Sample {
  std::string name;
  Bytes bytes;
};

// A generated picture with a seed of its own, named by its shape.
Sample sample(Picture p) {
  p.seed = static_cast<std::uint64_t>(p.imageType * 7919 + p.pixelDepth * 31 +
                                      p.width);
  const std::string name =
      "type " + std::to_string(p.imageType) + " depth " +
      std::to_string(p.pixelDepth) + " " + std::to_string(p.width) + "x" +
      std::to_string(p.height) +
      (p.colormapLength ? " map " + std::to_string(p.colormapLength) : "") +
      (p.content == Content::Flat    ? " flat"
       : p.content == Content::Noise ? " noise"
                                     : " photo") +
      (p.split == RleSplit::AtRowEnds ? " row-split" : "");
  return {name, generate(p).bytes};
}

// Every type and depth; run-length files of runs, of literals and mixed,
// split at row ends and across them; images whose pixel data spans
// several 20,480-byte fills, rows wider than one fill, a colormap longer
// than one fill, an ID field, cut-off pixel data, width 0.
std::vector<Sample> samples() {
  const auto across = RleSplit::AcrossRows, atEnds = RleSplit::AtRowEnds;
  std::vector<Sample> s = {
      sample({1, 8, 150, 150, 256, Content::Photo, across}),
      sample({1, 8, 8, 3, 7000, Content::Photo, across}),
      sample({3, 8, 150, 150, 0, Content::Photo, across, true}),
      sample({3, 8, 20, 4, 40, Content::Photo, across}),
      sample({2, 15, 110, 100, 0, Content::Photo, across}),
      sample({2, 16, 110, 100, 0, Content::Photo, across, true}),
      sample({2, 24, 100, 80, 0, Content::Photo, across}),
      sample({2, 32, 90, 60, 0, Content::Photo, across}),
      sample({2, 24, 9, 4, 12, Content::Photo, across}),
      sample({2, 24, 7000, 3, 0, Content::Noise, across}), // 21,000-byte rows
      sample({2, 32, 6000, 2, 0, Content::Photo, across}),
      sample({9, 8, 150, 150, 256, Content::Noise, across}),
      sample({9, 8, 150, 40, 30, Content::Flat, atEnds}),
      sample({11, 8, 150, 150, 0, Content::Photo, across}),
      sample({11, 8, 3, 60, 0, Content::Flat, across}), // runs cross rows
      sample({10, 15, 110, 100, 0, Content::Noise, across}),
      sample({10, 16, 110, 100, 0, Content::Flat, atEnds, true}),
      sample({10, 24, 100, 80, 0, Content::Noise, across}),
      sample({10, 24, 100, 80, 0, Content::Photo, atEnds}),
      sample({10, 24, 5, 40, 0, Content::Flat, across}),
      sample({10, 32, 90, 60, 0, Content::Noise, across}),
      sample({10, 32, 90, 60, 0, Content::Flat, across}),
      sample({9, 8, 200, 200, 64, Content::Photo, across, true}),
      sample({11, 8, 3, 20000, 0, Content::Noise, across}),
      sample({10, 16, 150, 150, 0, Content::Photo, atEnds}),
      sample({10, 24, 0, 5, 0, Content::Photo, across}),
  };
  // Run packets that end exactly where the first 20,480-byte fill ends,
  // so a failed refill meets a packet header: 8-bit and 24-bit.
  for (int depth : {8, 24}) {
    const int pb = depth / 8;
    TgaFile f = header(depth == 8 ? 11 : 10, depth, 100, 300);
    for (int i = 0; i < 15000; ++i) { // 2-pixel runs
      f.pixels.push_back(0x81);
      for (int b = 0; b < pb; ++b)
        f.pixels.push_back(static_cast<std::uint8_t>(i * 7 + b));
    }
    s.push_back({"runs ending at the fill, depth " + std::to_string(depth),
                 writeTga(f)});
  }
  // An ID field before the colormap.
  Generated g = generate(Picture{9, 8, 40, 30, 20});
  g.file.id.assign(21, 0x49);
  s.push_back({"ID field", writeTga(g.file)});
  // Pixel data cut off in the middle.
  Bytes cut = sample({10, 24, 100, 80, 0, Content::Noise, across}).bytes;
  cut.resize(cut.size() * 2 / 3);
  s.push_back({"cut-off run-length data", cut});
  Bytes cutRaw = sample({2, 24, 100, 80, 0, Content::Photo, across}).bytes;
  cutRaw.resize(cutRaw.size() / 2);
  s.push_back({"cut-off raw data", cutRaw});
  return s;
}

// The host calls that can fail.
const Op kFailable[] = {
    Op::Alloc,        Op::AllocZeroed,   Op::Open,
    Op::Read,         Op::Seek,          Op::Tell,
    Op::CreateObject, Op::CreatePalette, Op::CreatePaletteFrom,
};

// Where the k-th read of a session starts in the stream, and whether it
// primes the buffer (the read right after a seek to the first pixel byte,
// at a start or a restart), from the log of a clean session.
struct ReadAt {
  long position = 0;
  bool priming = false;
  long asked = 0; // the count the plug-in asked for
};
std::vector<ReadAt> readPositions(const std::vector<tgarig::Call> &log) {
  std::vector<ReadAt> reads;
  long pos = 0;
  bool afterSetSeek = false;
  for (const tgarig::Call &c : log) {
    if (c.op == Op::Seek) {
      pos = c.b == SRC_SEEK_SET ? static_cast<long>(c.a)
                                : pos + static_cast<long>(c.a);
      afterSetSeek = c.b == SRC_SEEK_SET;
    } else if (c.op == Op::Read) {
      reads.push_back({pos, afterSetSeek, static_cast<long>(c.a)});
      if (c.result > 0) pos += static_cast<long>(c.result);
      afterSetSeek = false;
    }
  }
  return reads;
}

// The file a host would have to hand over for the plug-in to decode, with
// no failure, what it decodes when the read at stream position `at` (a
// refill, not a priming read) fails: the row, or run-length packet, in
// progress there is completed from zero bytes, and decoding goes on with
// the byte at `at`. For a run-length image read up to a packet header the
// rest of the row in progress is zero. A run-length refill that kept
// `kept` bytes from a packet header on (the buffer ran low between
// packets) loses nothing: the packets kept decode, and the refill of the
// packet they end inside, or of the next header, reads on from `at`.
Bytes withFailedRead(const Bytes &file, const ModelImage &m, long at,
                     long kept) {
  const long data = m.dataOffset;
  const long q = at - data; // offset into the pixel data
  const long size = static_cast<long>(file.size());
  if (q < 0 || at >= size || m.width == 0) return file;
  const long pb = m.fileBytesPerPixel;
  Bytes insert;
  if (!m.runLength) {
    const long rowBytes = m.width * pb;
    insert.assign(static_cast<std::size_t>(rowBytes - q % rowBytes), 0);
  } else {
    // Walk the packets up to `at`, counting the pixels they decode.
    long h = 0, pixels = 0;
    for (;;) {
      if (kept > 0 && h == q - kept) return file;
      if (h == q) {
        long rest = m.width - pixels % m.width;
        while (rest > 0) { // zero-pixel run packets
          const long n = rest < 128 ? rest : 128;
          insert.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
          insert.insert(insert.end(), static_cast<std::size_t>(pb), 0);
          rest -= n;
        }
        break;
      }
      const unsigned head =
          model::byteAt(file, static_cast<std::size_t>(data + h));
      const long n = (head & 0x7F) + 1;
      const long bytes = (head & 0x80) ? pb : n * pb;
      if (q < h + 1 + bytes) {
        insert.assign(static_cast<std::size_t>(h + 1 + bytes - q), 0);
        break;
      }
      h += 1 + bytes;
      pixels += n;
    }
  }
  Bytes out(file.begin(), file.begin() + at);
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), file.begin() + at, file.end());
  return out;
}

// What a session that failed call k of `op` must end with, given the
// clean session `clean` (its log kept).
SessionEnd expectedEnd(Op op, int k, const SessionReport &clean,
                       const std::vector<ReadAt> &reads, int startReads) {
  switch (op) {
  case Op::Alloc:
  case Op::AllocZeroed:
  case Op::Open:
  case Op::Tell:
  case Op::CreatePalette:
    return SessionEnd::StartFailed; // all of them made while starting
  case Op::Read:
    // Header and colormap reads fail the start; the priming read and the
    // refills do not.
    return k <= startReads && !reads[static_cast<std::size_t>(k - 1)].priming
               ? SessionEnd::StartFailed
               : SessionEnd::Decoded;
  case Op::Seek: {
    // The ID skip and the priming seek of the start, then the restarts.
    int startSeeks = 0;
    for (const tgarig::Call &c : clean.log) {
      if (c.op == Op::Seek) ++startSeeks;
      if (c.op == Op::Seek && c.b == SRC_SEEK_SET) break;
    }
    return k <= startSeeks ? SessionEnd::StartFailed
                           : SessionEnd::RestartFailed;
  }
  case Op::CreateObject:
  case Op::CreatePaletteFrom: {
    // The image of each pass is the odd-numbered object; the even ones
    // are end objects, whose failure ends nothing.
    if (op == Op::CreatePaletteFrom) return SessionEnd::HandoutFailed;
    return k % 2 == 1 ? SessionEnd::HandoutFailed : SessionEnd::Decoded;
  }
  default:
    return SessionEnd::Decoded;
  }
}

// Reads made while starting: up to and including the priming read.
int startReads(const std::vector<tgarig::Call> &log) {
  int reads = 0;
  bool primed = false;
  for (const tgarig::Call &c : log) {
    if (c.op == Op::Seek && c.b == SRC_SEEK_SET) primed = true;
    if (c.op == Op::Read) {
      ++reads;
      if (primed) return reads;
    }
  }
  return reads;
}

struct HostPlan {
  const char *name;
  bool withOpen, withClose;
  int abandonAfter, passes;
  bool sticky;
};
const HostPlan kHosts[] = {
    {"plain host", true, true, -1, 1, false},
    {"restarts, no close", true, false, 3, 2, false},
    {"no open, broken for good", false, true, -1, 1, true},
};

} // namespace

TEST(Faults, EveryFailingCallEndsAsSpecifiedAndReleasesEverything) {
  long injected = 0, negatives = 0;
  const std::vector<Sample> all = samples();
  for (const Sample &sample : all) {
    const ModelImage m = modelDecode(sample.bytes);
    ASSERT_TRUE(m.accepted) << sample.name;
    for (const HostPlan &host : kHosts) {
      SessionPlan plan;
      plan.withOpen = host.withOpen;
      plan.withClose = host.withClose;
      plan.abandonAfter = host.abandonAfter;
      plan.passes = host.passes;
      plan.keepLog = true;
      const SessionReport clean =
          runSession(plugin(), sample.bytes.data(), sample.bytes.size(), plan);
      SCOPED_TRACE(sample.name + ", " + host.name);
      ASSERT_TRUE(clean.clean()) << clean.violationsText();
      ASSERT_EQ(clean.end, SessionEnd::Decoded);
      ASSERT_TRUE(clean.pictures.front() == m.pixels);
      const std::vector<ReadAt> reads = readPositions(clean.log);
      const int inStart = startReads(clean.log);

      for (Op op : kFailable) {
        const int calls = clean.calls[static_cast<int>(op)];
        for (int k = 1; k <= calls; ++k) {
          SessionPlan faulty = plan;
          faulty.keepLog = false;
          faulty.faultOp = op;
          faulty.faultAt = k;
          faulty.sticky = host.sticky;
          const SessionReport r = runSession(plugin(), sample.bytes.data(),
                                             sample.bytes.size(), faulty);
          ++injected;
          SCOPED_TRACE(std::string(tgarig::opName(op)) + " call " +
                       std::to_string(k) + " of " + std::to_string(calls));
          EXPECT_TRUE(r.clean()) << r.violationsText();
          EXPECT_GE(r.failedCalls, 1);
          const SessionEnd want = expectedEnd(op, k, clean, reads, inStart);
          EXPECT_EQ(r.end, want) << tgarig::sessionEndName(r.end);
          if (op == Op::CreateObject && want == SessionEnd::Decoded) {
            ASSERT_FALSE(r.pictures.empty());
            EXPECT_TRUE(r.pictures.front() == m.pixels);
          }
          // Any negative count a failed read reports counts as 0: the
          // session ends the same, with the same picture.
          if (op == Op::Read && !host.sticky) {
            for (int negative : {-2, -65536, INT_MIN}) {
              faulty.failedReadResult = negative;
              const SessionReport n = runSession(plugin(), sample.bytes.data(),
                                                 sample.bytes.size(), faulty);
              ++negatives;
              EXPECT_TRUE(n.clean()) << n.violationsText();
              EXPECT_EQ(n.end, r.end) << "read result " << negative;
              EXPECT_TRUE(n.pictures == r.pictures)
                  << "read result " << negative;
            }
          }
          // One failed refill on a plain host: the picture the plug-in
          // would decode from the file with zeros in place of what the
          // read did not bring.
          if (op == Op::Read && want == SessionEnd::Decoded &&
              host.passes == 1 && !host.sticky) {
            const ReadAt &at = reads[static_cast<std::size_t>(k - 1)];
            const Bytes file =
                at.priming ? sample.bytes
                           : withFailedRead(sample.bytes, m, at.position,
                                            20480 - at.asked);
            ASSERT_EQ(r.pictures.size(), 1u);
            EXPECT_TRUE(r.pictures.front() == modelDecode(file).pixels)
                << "read at " << at.position
                << (at.priming ? " (priming)" : "");
          }
        }
      }
    }
  }
  RecordProperty("faultsInjected", static_cast<int>(injected));
  std::printf("faults: %zu files x %zu hosts: %ld failing calls injected, "
              "%ld failed reads again with other negative counts\n",
              all.size(), sizeof kHosts / sizeof kHosts[0], injected,
              negatives);
}
