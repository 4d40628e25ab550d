// The plug-in's pixel converters and run fills, linked in from its objects:
// every routine a CPU may be given (plain, and the vector ones when this
// CPU has them) writes exactly the bytes of the tests' pixel model, for every
// depth, widths around every block size and every alignment of input and
// output, writes nothing outside its output and reads nothing past its last
// input pixel.
#include "model.h"
#include "pixel_convert.h"
#include "stream.h"
#include "tga_source.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The delivered bytes of one file pixel: the tests' pixel model.
void modelPixel(const unsigned char *p, int fileBytes, unsigned char *out) {
  tgarig::model::pixel(p, fileBytes, out);
}

int outBytesOf(int fileBytes) {
  return fileBytes == 1 ? 1 : 3;
}

// Input bytes that end exactly at an unreadable page, so that a read past
// the last input pixel faults.
class GuardedInput {
public:
  GuardedInput() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
    if (base_) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedInput() {
    if (base_) munmap(base_, 2 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  std::size_t capacity() const { return page_; }
  // Places `bytes` so that their last byte is the page's last.
  const unsigned char *place(const Bytes &bytes) {
    unsigned char *at = base_ + page_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

private:
  std::size_t page_ = 0;
  unsigned char *base_ = nullptr;
};

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto &x : b) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    x = static_cast<unsigned char>(s >> 7);
  }
  return b;
}

// Guard bytes around every output.
constexpr int kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

struct Variant {
  const char *name;
  unsigned features;
};

// The feature sets a CPU may report that this one can run.
std::vector<Variant> runnableVariants() {
  std::vector<Variant> v = {{"plain", 0}};
  const unsigned have = tga::detectTGAcpuFeatures();
  if (have & tga::TGA_CPU_SSSE3) v.push_back({"ssse3", tga::TGA_CPU_SSSE3});
  if (have & tga::TGA_CPU_AVX2)
    v.push_back({"avx2", tga::TGA_CPU_SSSE3 | tga::TGA_CPU_AVX2});
  return v;
}

// The plug-in's own reading of the CPU (cpuid and xgetbv by instruction)
// agrees with the compiler's runtime.
TEST(ConvertEquivalence, FeaturesDetectedAsTheCompilerSeesThem) {
  const unsigned have = tga::detectTGAcpuFeatures();
  EXPECT_EQ((have & tga::TGA_CPU_SSSE3) != 0,
            __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ((have & tga::TGA_CPU_AVX2) != 0,
            __builtin_cpu_supports("avx2") != 0 &&
                __builtin_cpu_supports("ssse3") != 0);
}

// Widths around the 16-pixel blocks and the 4-pixel groups, and a few
// long rows.
std::vector<int> testWidths() {
  std::vector<int> w;
  for (int i = 0; i <= 67; ++i)
    w.push_back(i);
  for (int i : {95, 96, 97, 127, 128, 129, 255, 256, 257, 1000})
    w.push_back(i);
  return w;
}

// Runs `convert` on `pixels` pixels read from input offset `inAlign` and
// written at output offset `outAlign`; checks the bytes against the model
// and the guards. Returns a description of the first fault, or "".
std::string checkConversion(tga::PixelConverter convert, int fileBytes,
                            int pixels, const unsigned char *in, int outAlign) {
  const int outBytes = outBytesOf(fileBytes);
  const std::size_t n = static_cast<std::size_t>(pixels) * outBytes;
  Bytes want(n);
  for (int i = 0; i < pixels; ++i)
    modelPixel(in + i * fileBytes, fileBytes, want.data() + i * outBytes);
  Bytes out(n + 2 * kGuard + 16, kGuardByte);
  unsigned char *dst = out.data() + kGuard + outAlign;
  convert(in, dst, pixels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char *p = out.data() + i;
    if (p >= dst && p < dst + n) {
      const std::size_t k = static_cast<std::size_t>(p - dst);
      if (*p != want[k])
        return "byte " + std::to_string(k) + " is " + std::to_string(*p) +
               ", not " + std::to_string(want[k]);
    } else if (*p != kGuardByte) {
      return "wrote outside its output, at offset " + std::to_string(p - dst);
    }
  }
  return "";
}

TEST(ConvertEquivalence, EveryConverterWritesTheModelsBytes) {
  GuardedInput guarded;
  ASSERT_TRUE(guarded.ok());
  for (const Variant &variant : runnableVariants())
    for (int fileBytes = 1; fileBytes <= 4; ++fileBytes) {
      const tga::PixelConverter convert =
          tga::selectTGAconverterFor(fileBytes, variant.features);
      ASSERT_NE(convert, nullptr);
      for (int pixels : testWidths()) {
        const std::size_t bytes = static_cast<std::size_t>(pixels) * fileBytes;
        const Bytes data = randomBytes(
            bytes, static_cast<std::uint32_t>(pixels * 7 + fileBytes));
        // Input at every offset from a 16-byte boundary...
        Bytes buffer(bytes + 32);
        const std::size_t lead =
            (16 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 16) % 16;
        for (int inAlign = 0; inAlign < 16; ++inAlign) {
          unsigned char *in = buffer.data() + lead + inAlign;
          if (bytes) std::memcpy(in, data.data(), bytes);
          for (int outAlign = 0; outAlign < 16; outAlign += 3) {
            const std::string fault =
                checkConversion(convert, fileBytes, pixels, in, outAlign);
            ASSERT_EQ(fault, "")
                << variant.name << " converter for " << fileBytes
                << "-byte pixels, " << pixels << " pixels, input offset "
                << inAlign << ", output offset " << outAlign;
          }
        }
        // ...and ending at an unreadable page.
        ASSERT_LE(bytes, guarded.capacity());
        const std::string fault =
            checkConversion(convert, fileBytes, pixels, guarded.place(data), 0);
        ASSERT_EQ(fault, "") << variant.name << " converter for " << fileBytes
                             << "-byte pixels, " << pixels
                             << " pixels ending at an unreadable page";
      }
    }
}

// Every 16-bit value, bit 15 included, through every converter.
TEST(ConvertEquivalence, EverySixteenBitValue) {
  Bytes in(2 * 65536);
  for (unsigned v = 0; v < 65536; ++v) {
    in[2 * v] = static_cast<unsigned char>(v);
    in[2 * v + 1] = static_cast<unsigned char>(v >> 8);
  }
  for (const Variant &variant : runnableVariants()) {
    const std::string fault =
        checkConversion(tga::selectTGAconverterFor(2, variant.features), 2,
                        65536, in.data(), 3);
    EXPECT_EQ(fault, "") << variant.name;
  }
}

// A converter for a CPU that has no SSSE3 must be the plain routine: the
// vector ones would fault there.
TEST(ConvertEquivalence, NoVectorRoutineWithoutSsse3) {
  for (int fileBytes = 1; fileBytes <= 4; ++fileBytes) {
    const tga::PixelConverter plain = tga::selectTGAconverterFor(fileBytes, 0);
    EXPECT_EQ(tga::selectTGAconverterFor(fileBytes, ~tga::TGA_CPU_SSSE3),
              plain);
  }
  EXPECT_EQ(tga::selectTGAconverterFor(3, 0), &tga::convertTGA24);
  EXPECT_EQ(tga::selectTGAconverterFor(4, 0), &tga::convertTGA32);
  EXPECT_EQ(tga::selectTGAconverterFor(2, 0), &tga::convertTGA16);
  // AVX2 is taken only beside SSSE3 (its routines finish with the SSSE3
  // ones), for 15- to 32-bit pixels, so the "avx2" variant above runs them.
  const tga::PixelConverter avx2[] = {
      &tga::convertTGA16avx2, &tga::convertTGA24avx2, &tga::convertTGA32avx2};
  for (int fileBytes = 2; fileBytes <= 4; ++fileBytes) {
    EXPECT_EQ(tga::selectTGAconverterFor(fileBytes, tga::TGA_CPU_AVX2),
              tga::selectTGAconverterFor(fileBytes, 0));
    EXPECT_EQ(tga::selectTGAconverterFor(fileBytes, tga::TGA_CPU_ALL),
              avx2[fileBytes - 2]);
  }
}

// Run fills: n copies of a 1- or 3-byte pixel, for every run length a
// packet can have, at every output alignment, nothing written outside.
TEST(ConvertEquivalence, RunFillsWriteExactlyNCopies) {
  const unsigned char pixel[3] = {0x11, 0x82, 0xF3};
  for (int pixelBytes : {1, 3})
    for (int n = 1; n <= 128; ++n)
      for (int align = 0; align < 16; ++align) {
        const std::size_t bytes = static_cast<std::size_t>(n) * pixelBytes;
        Bytes out(bytes + 2 * kGuard + 16, kGuardByte);
        unsigned char *dst = out.data() + kGuard + align;
        tga::fillTGArun(dst, pixel, pixelBytes, n);
        for (std::size_t i = 0; i < out.size(); ++i) {
          const unsigned char *p = out.data() + i;
          const bool inside = p >= dst && p < dst + bytes;
          const unsigned char want =
              inside ? pixel[static_cast<std::size_t>(p - dst) % pixelBytes]
                     : kGuardByte;
          ASSERT_EQ(*p, want) << pixelBytes << "-byte pixel, run of " << n
                              << ", offset " << align << ", byte " << (p - dst);
        }
      }
}

} // namespace

// ---------------------------------------------------------------------
// Run-length rows through each span decoder a CPU may be given.

namespace rle {

// A packet stream with every header value likely: short packets of both
// kinds (the bulk of a photograph), packets around 16 pixels, and any
// length up to 128. `model` receives the delivered pixels.
Bytes makePackets(int fileBytes, long pixels, std::uint32_t seed,
                  Bytes *model) {
  Bytes packets;
  std::uint32_t s = seed * 747796405u + 2891336453u;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  const int outBytes = outBytesOf(fileBytes);
  for (long done = 0; done < pixels;) {
    const std::uint32_t r = next();
    int n;
    switch (r % 4) {
    case 0:
    case 1:
      n = 1 + static_cast<int>((r >> 8) % 8);
      break;
    case 2:
      n = 12 + static_cast<int>((r >> 8) % 10);
      break;
    default:
      n = 1 + static_cast<int>((r >> 8) % 128);
    }
    const bool run = (r >> 20) & 1;
    packets.push_back(static_cast<unsigned char>((run ? 0x80 : 0) | (n - 1)));
    const std::size_t first = packets.size();
    for (int i = 0; i < (run ? 1 : n) * fileBytes; ++i)
      packets.push_back(static_cast<unsigned char>(next() >> 11));
    unsigned char px[3];
    for (int i = 0; i < n; ++i) {
      modelPixel(packets.data() + first + (run ? 0 : i * fileBytes), fileBytes,
                 px);
      model->insert(model->end(), px, px + outBytes);
    }
    done += n;
  }
  return packets;
}

constexpr int kRowGuard = 48;

// Decodes `height` rows of `width` from `packets` with the reader of the
// plug-in, its converter and span decoder chosen for `features`. Rows go
// to `rows` one after another; false if a row or rleBuf was overrun.
bool decodeRows(const Bytes &packets, int fileBytes, int width, int height,
                unsigned features, Bytes *rows) {
  tgahost::MemoryStream stream(packets.data(), packets.size());
  tga::TGAsrc src{};
  Bytes workBuf(tga::TGA_WORKBUF_SIZE);
  src.head.stream = stream.table();
  src.workBuf = workBuf.data();
  src.width = width;
  src.height = height;
  src.fileBytesPerPixel = fileBytes;
  src.outPixelBytes = outBytesOf(fileBytes);
  src.outRowBytes = width * src.outPixelBytes;
  src.fileRowBytes = width * fileBytes;
  src.runLength = 1;
  src.topDown = 1;
  src.convert = tga::selectTGAconverterFor(fileBytes, features);
  src.decodeSpan = tga::selectTGArleSpan(fileBytes, features);
  // The run-length buffer as the plug-in sizes it, guards behind.
  const int rleBytes =
      width < tga::TGA_RLE_NARROW_WIDTH
          ? (width + tga::TGA_RLE_NARROW_WIDTH) * src.outPixelBytes
          : 2 * src.outRowBytes;
  Bytes rleBuf(static_cast<std::size_t>(rleBytes) + kRowGuard, kGuardByte);
  src.rleBuf = rleBuf.data();
  if (!tga::restartTGAsrc(&src.head, 1)) return false;
  src.rowsDelivered = 0;
  ImageDesc desc{};
  desc.source = &src.head;
  bool ok = true;
  Bytes row(static_cast<std::size_t>(src.outRowBytes) + kRowGuard);
  for (int y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), kGuardByte);
    ok = ok && tga::readTGArleRow(&desc, row.data()) == y;
    for (int k = 0; k < kRowGuard; ++k)
      ok = ok &&
           row[static_cast<std::size_t>(src.outRowBytes + k)] == kGuardByte;
    rows->insert(rows->end(), row.begin(), row.begin() + src.outRowBytes);
  }
  for (int k = 0; k < kRowGuard; ++k)
    ok = ok && rleBuf[static_cast<std::size_t>(rleBytes + k)] == kGuardByte;
  return ok && tga::readTGArleRow(&desc, row.data()) == -1;
}

std::vector<int> rowWidths() {
  std::vector<int> w;
  for (int i = 0; i <= 40; ++i)
    w.push_back(i);
  for (int i : {63, 64, 65, 126, 127, 128, 129, 200, 1000, 2048, 5001})
    w.push_back(i);
  return w;
}

TEST(RleEquivalence, EverySpanDecoderDeliversTheModelsRows) {
  for (const Variant &variant : runnableVariants())
    for (int fileBytes = 1; fileBytes <= 4; ++fileBytes)
      for (int width : rowWidths()) {
        // Enough rows for several work-buffer refills.
        const int height = width == 0 ? 3 : 1 + 60000 / (width + 1);
        Bytes model;
        const Bytes packets = makePackets(
            fileBytes, static_cast<long>(width) * height,
            static_cast<std::uint32_t>(width * 4 + fileBytes), &model);
        Bytes rows;
        ASSERT_TRUE(decodeRows(packets, fileBytes, width, height,
                               variant.features, &rows))
            << variant.name << ", " << fileBytes << "-byte pixels, width "
            << width << ": a row was wrong in number or overrun";
        model.resize(rows.size());
        ASSERT_TRUE(rows == model)
            << variant.name << ", " << fileBytes << "-byte pixels, width "
            << width << ": rows differ from the model";
      }
}

// A stream cut short anywhere (inside a header, a run's pixel, a literal)
// gives the same rows from every decoder: the part before the cut is the
// model's.
TEST(RleEquivalence, CutStreamsGiveTheSameRowsFromEveryDecoder) {
  const std::vector<Variant> variants = runnableVariants();
  for (int fileBytes = 1; fileBytes <= 4; ++fileBytes)
    for (int width : {7, 33, 300}) {
      const int height = 40;
      Bytes model;
      Bytes packets = makePackets(fileBytes, static_cast<long>(width) * height,
                                  99u + width, &model);
      for (std::size_t cut :
           {packets.size() / 3, packets.size() / 2 + 1, packets.size() - 2}) {
        const Bytes part(packets.begin(),
                         packets.begin() + static_cast<long>(cut));
        Bytes first;
        ASSERT_TRUE(decodeRows(part, fileBytes, width, height,
                               variants[0].features, &first));
        for (const Variant &variant : variants) {
          Bytes rows;
          ASSERT_TRUE(decodeRows(part, fileBytes, width, height,
                                 variant.features, &rows));
          EXPECT_TRUE(rows == first)
              << variant.name << ", " << fileBytes << "-byte pixels, width "
              << width << ", cut at " << cut;
        }
      }
    }
}

} // namespace rle
