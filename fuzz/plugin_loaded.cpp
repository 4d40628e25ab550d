#include "fuzz_plugin.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tgafuzz {

// TGASRC_PLUGIN_PATH at build time; the environment variable TGASRC_PLUGIN
// overrides it (to replay against another build of the plug-in).
const tgahost::Plugin &plugin() {
  static const tgahost::Plugin *loaded = [] {
    const char *env = std::getenv("TGASRC_PLUGIN");
    const std::string path = env && *env ? env : TGASRC_PLUGIN_PATH;
    std::string error;
    auto p = tgahost::Plugin::load(path, &error);
    if (!p) {
      std::fprintf(stderr, "tgafuzz: %s\n", error.c_str());
      std::exit(2);
    }
    return p.release();
  }();
  return *loaded;
}

void offerPlainRoutinesOnly(bool) {}

} // namespace tgafuzz
