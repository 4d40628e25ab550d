// The stand-in plug-in built as C++ without extern "C": the three entry
// points are exported under mangled names only.
#include "bad_plugin.c"
