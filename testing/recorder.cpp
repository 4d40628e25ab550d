/*
 * Finds an operation's printable name by its enum value, so the table must list the names in
 * enumerator order.
 */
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

} // namespace tgarig
