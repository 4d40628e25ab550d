/*
 * Reports SSE2, SSSE3 and AVX2 support, as a compile-time true or a run-time query; AVX2 is always
 * queried.
 */
#include "cpu_features.h"

namespace tgahost {

bool cpuRunsSse2() {
#if defined(__SSE2__)
  return true;
#else
  return __builtin_cpu_supports("sse2");
#endif
}

bool cpuRunsSsse3() {
#if defined(__SSSE3__)
  return true;
#else
  return __builtin_cpu_supports("ssse3");
#endif
}

bool cpuRunsAvx2() {
  return __builtin_cpu_supports("avx2");
}

} // namespace tgahost
