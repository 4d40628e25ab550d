// The i386 plug-in called on a stack aligned to 4 bytes only, as a host
// built for the original i386 System V ABI calls it: every entry point and
// callback goes through a trampoline that enters it with the stack 0, 4, 8
// or 12 bytes off a 16-byte boundary, on files of every type and depth, raw
// and run-length, and the rows must still equal the model's. A routine that
// spills a vector register to an aligned stack slot faults here.
#include "counting.h"
#include "model.h"
#include "plugin.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__i386__)

// int callMisaligned(const void *fn, int offset, int argc,
//                    const std::uint32_t *argv)
// Calls fn(argv[0], ..., argv[argc - 1]) (cdecl) so that the stack pointer
// at its call instruction is `offset` bytes past a 16-byte boundary
// (offset 0 is what current compilers keep; 4, 8 and 12 are what the
// original ABI allows), and returns fn's result.
extern "C" int callMisaligned(const void *fn, int offset, int argc,
                              const std::uint32_t *argv);
asm(R"(
  .text
  .globl callMisaligned
  .type callMisaligned, @function
callMisaligned:
  pushl %ebp
  movl  %esp, %ebp
  pushl %esi
  pushl %edi
  movl  16(%ebp), %ecx        # argc
  movl  20(%ebp), %esi        # argv
  leal  0(,%ecx,4), %eax
  subl  %eax, %esp
  andl  $-16, %esp            # the arguments start on a 16-byte boundary
  subl  12(%ebp), %esp        # ... then moved off it by `offset` bytes
  movl  %esp, %edi
  cld
  rep movsl                   # copy the arguments
  call  *8(%ebp)
  leal  -8(%ebp), %esp
  popl  %edi
  popl  %esi
  popl  %ebp
  ret
  .size callMisaligned, .-callMisaligned
)");

using namespace tgarig;

namespace {

std::uint32_t word(const void *p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}
template <typename Fn> const void *code(Fn fn) {
  return reinterpret_cast<const void *>(fn);
}

// Each call the host makes into the plug-in, entered at `offset`.
struct MisalignedHost {
  int offset;
  SrcHeader *start(SrcStream *stream, SrcInfo *info) const {
    const std::uint32_t argv[] = {word(stream), word(info)};
    return reinterpret_cast<SrcHeader *>(
        callMisaligned(code(plugin().startSrcTGA), offset, 2, argv));
  }
  ImageObject *getObject(const void *fn, SrcHeader *src) const {
    const std::uint32_t argv[] = {word(src)};
    return reinterpret_cast<ImageObject *>(callMisaligned(fn, offset, 1, argv));
  }
  int restart(SrcHeader *src) const {
    const std::uint32_t argv[] = {word(src), 1};
    return callMisaligned(code(src->restart), offset, 2, argv);
  }
  int readRow(ImageDesc *desc, std::uint8_t *dst) const {
    const std::uint32_t argv[] = {word(desc), word(dst)};
    return callMisaligned(code(desc->readRow), offset, 2, argv);
  }
  void shutDown(const void *fn, SrcHeader *src) const {
    const std::uint32_t argv[] = {word(src)};
    callMisaligned(fn, offset, 1, argv);
  }
};

struct Kind {
  int imageType, pixelDepth, colormapLength;
};
const Kind kKinds[] = {{1, 8, 256}, {3, 8, 0},  {2, 15, 0},
                       {2, 16, 0},  {2, 24, 0}, {2, 32, 0}};

// Two passes (the second after a misaligned restart, through the source's
// getObject slot), every row read misaligned; shut down through the slot
// or the export.
void decodeMisaligned(const MisalignedHost &host, const Generated &g,
                      bool shutDownThroughSlot) {
  tgahost::MemoryStream stream(g.bytes);
  tgarig::CountingServices services;
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services.table();
  SrcHeader *src = host.start(stream.table(), &info);
  ASSERT_NE(src, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0) {
      ASSERT_EQ(host.restart(src), 1);
    }
    ImageObject *obj = host.getObject(
        pass == 0 ? code(plugin().getTGAobject) : code(src->getObject), src);
    ASSERT_NE(obj, nullptr);
    ImageDesc *desc = &obj->desc;
    const std::size_t rowBytes = static_cast<std::size_t>(desc->bytesPerRow);
    const int height = desc->pixelHeight;
    std::vector<std::uint8_t> rows(rowBytes * static_cast<std::size_t>(height));
    std::vector<std::uint8_t> row(rowBytes);
    int delivered = 0;
    for (int n; (n = host.readRow(desc, row.data())) != -1; ++delivered) {
      ASSERT_GE(n, 0);
      ASSERT_LT(n, height);
      std::memcpy(&rows[static_cast<std::size_t>(n) * rowBytes], row.data(),
                  rowBytes);
    }
    EXPECT_EQ(delivered, height);
    EXPECT_TRUE(rows == g.expected) << "pass " << pass + 1;
    // The end object of the pass: a later getObject call.
    ImageObject *end = host.getObject(code(src->getObject), src);
    EXPECT_NE(end, nullptr);
    services.disposeObject(end);
    services.disposeObject(obj);
  }
  host.shutDown(shutDownThroughSlot ? code(src->shutDown)
                                    : code(plugin().shutDownTGAsrc),
                src);
  EXPECT_TRUE(services.allReleased());
}

} // namespace

TEST(StackAlignment, EveryEntryWorksOnAStackOffASixteenByteBoundary) {
  if (!__builtin_cpu_supports("ssse3"))
    std::fprintf(stderr, "note: no SSSE3 here, only the plain routines run\n");
  for (int offset : {0, 4, 8, 12})
    for (const Kind &k : kKinds)
      for (bool rle : {false, true})
        for (Content content : {Content::Photo, Content::Flat}) {
          Picture p;
          p.imageType = k.imageType + (rle ? 8 : 0);
          p.pixelDepth = k.pixelDepth;
          p.colormapLength = k.colormapLength;
          p.width = 203; // past the vector blocks, with a ragged end
          p.height = 40;
          p.content = content;
          const Generated g = generate(p);
          SCOPED_TRACE("offset " + std::to_string(offset) + ", type " +
                       std::to_string(p.imageType) + ", depth " +
                       std::to_string(p.pixelDepth) +
                       (content == Content::Flat ? ", flat" : ", photo"));
          decodeMisaligned(MisalignedHost{offset}, g, rle);
        }
}

#endif
