// The plug-in under test, loaded once per test binary.
#ifndef TGARIG_PLUGIN_H
#define TGARIG_PLUGIN_H

#include "loader.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tgarig {

inline const tgahost::Plugin &plugin() {
  static const tgahost::Plugin *loaded = [] {
    std::string error;
    auto p = tgahost::Plugin::load(TGASRC_PLUGIN_PATH, &error);
    if (!p) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return p.release();
  }();
  return *loaded;
}

} // namespace tgarig

#endif
