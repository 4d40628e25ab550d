#include "fuzz_plugin.h"

#include "pixel_convert.h"
#include "tga_source.h"

// The plug-in's objects are linked in; sources start through the internal
// entry that takes the CPU features, which answer as the input chose (the
// libFuzzer build), or as a CPU without SSSE3 whatever the input
// says (the plain replay driver, built with TGAFUZZ_PLAIN_ROUTINES_ONLY).
namespace {

#ifdef TGAFUZZ_PLAIN_ROUTINES_ONLY
constexpr bool kPlainAlways = true;
#else
constexpr bool kPlainAlways = false;
#endif

bool plainOnly = kPlainAlways;

SrcHeader *startForFuzzing(SrcStream *stream, SrcInfo *info) {
  return tga::startSrcTGAwithFeatures(stream, info,
                                      plainOnly ? 0 : tga::TGA_CPU_ALL);
}

} // namespace

namespace tgafuzz {

const tgahost::Plugin &plugin() {
  static const tgahost::Plugin *linked =
      tgahost::Plugin::linked(startForFuzzing, getTGAobject, shutDownTGAsrc)
          .release();
  return *linked;
}

void offerPlainRoutinesOnly(bool plain) {
  plainOnly = plain || kPlainAlways;
}

} // namespace tgafuzz
