// The plug-in the fuzz target drives: linked in from its sources in the
// libFuzzer build and the plain replay driver (plugin_linked.cpp), loaded
// from tgasrc.so in the replay driver (plugin_loaded.cpp).
#ifndef TGAFUZZ_PLUGIN_H
#define TGAFUZZ_PLUGIN_H

#include "loader.h"

namespace tgafuzz {

const tgahost::Plugin &plugin();

// Whether the next sources started are offered the plain routines only,
// as on a CPU without SSSE3. Only the linked-in plug-in can be
// told (the plain replay driver's offers them only, whatever it is told);
// the loaded one asks the CPU itself.
void offerPlainRoutinesOnly(bool plain);

} // namespace tgafuzz

#endif
