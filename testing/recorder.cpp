#include "recorder.h"

namespace tgarig {

const char *opName(Op op) {
  static const char *const names[kOpCount] = {
      "open",         "read",          "seek",          "tell",
      "close",        "alloc",         "allocZeroed",   "free",
      "createObject", "releaseObject", "createPalette", "createPaletteFrom",
      "freePalette",
  };
  return names[static_cast<int>(op)];
}

std::string describe(const Call &call) {
  return std::string(opName(call.op)) + "(" + std::to_string(call.a) + ", " +
         std::to_string(call.b) + ") = " + std::to_string(call.result);
}

} // namespace tgarig
