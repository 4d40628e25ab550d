#include "fuzz_plugin.h"

#include "convert.h"
#include "tga_source.h"

// The plug-in's objects are linked in; sources start through the internal
// entry that takes the CPU features, which answer as the input chose.
namespace {

bool plainOnly = false;

SrcHeader *startForFuzzing(SrcStream *stream, SrcInfo *info) {
  return tga::startSrcTGAwithFeatures(stream, info,
                                      plainOnly ? 0
                                                : tga::detectTGAcpuFeatures());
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
  plainOnly = plain;
}

} // namespace tgafuzz
