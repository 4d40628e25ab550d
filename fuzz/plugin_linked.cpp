#include "fuzz_plugin.h"

namespace tgafuzz {

const tgahost::Plugin &plugin() {
  static const tgahost::Plugin *linked =
      tgahost::Plugin::linked(startSrcTGA, getTGAobject, shutDownTGAsrc)
          .release();
  return *linked;
}

} // namespace tgafuzz
