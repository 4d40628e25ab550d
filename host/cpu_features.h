// Which of the instruction sets the SDK's and tgaread's vector routines
// use this CPU runs: known when the build's baseline has the set (SSE2 on
// x86_64), asked of the CPU otherwise. Compiled once, with the baseline's
// flags, so that no unit built for a wider set answers for it. Not
// installed: the SDK's own and tgaread's.
#ifndef TGAHOST_CPU_FEATURES_H
#define TGAHOST_CPU_FEATURES_H

namespace tgahost {

bool cpuRunsSse2();
bool cpuRunsSsse3();
bool cpuRunsAvx2();

} // namespace tgahost

#endif
