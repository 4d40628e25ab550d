#include "fuzz_plugin.h"

// The plug-in asks the CPU which routines it may use (cpuid); its start
// is compiled here to ask fuzzTGAcpuFeatures instead (see CMakeLists.txt),
// which answers as the input chose.
namespace tga {
unsigned detectTGAcpuFeatures();
unsigned fuzzTGAcpuFeatures();
} // namespace tga

namespace {
bool plainOnly = false;
} // namespace

unsigned tga::fuzzTGAcpuFeatures() {
  return plainOnly ? 0 : detectTGAcpuFeatures();
}

namespace tgafuzz {

const tgahost::Plugin &plugin() {
  static const tgahost::Plugin *linked =
      tgahost::Plugin::linked(startSrcTGA, getTGAobject, shutDownTGAsrc)
          .release();
  return *linked;
}

void offerPlainRoutinesOnly(bool plain) {
  plainOnly = plain;
}

} // namespace tgafuzz
