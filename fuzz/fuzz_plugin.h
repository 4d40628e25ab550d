// The plug-in the fuzz target drives: linked in from its sources in the
// libFuzzer build (plugin_linked.cpp), loaded from tgasrc.so in the replay
// driver (plugin_loaded.cpp).
#ifndef TGAFUZZ_PLUGIN_H
#define TGAFUZZ_PLUGIN_H

#include "loader.h"

namespace tgafuzz {

const tgahost::Plugin &plugin();

} // namespace tgafuzz

#endif
