// Loading a plug-in shared object by path.
#ifndef TGAHOST_LOADER_H
#define TGAHOST_LOADER_H

#include "tgasrc.h"

#include <memory>
#include <string>

namespace tgahost {

class Plugin {
public:
  // Loads the plug-in at `path`; null with a sentence in *error when the
  // file is missing, is not a shared object of this host's ABI, or lacks
  // one of the three entry points.
  static std::unique_ptr<Plugin> load(const std::string &path,
                                      std::string *error);
  // A plug-in linked into this executable (a fuzzer built from the
  // plug-in's sources): its three entry points, nothing to unload.
  static std::unique_ptr<Plugin>
  linked(SrcHeader *(*start)(SrcStream *, SrcInfo *),
         ImageObject *(*getObject)(SrcHeader *), void (*shutDown)(SrcHeader *));
  ~Plugin();
  Plugin(const Plugin &) = delete;
  Plugin &operator=(const Plugin &) = delete;

  const std::string &path() const { return path_; }
  // The version the loaded file records (pluginVersion), or empty.
  std::string version() const;
  SrcHeader *(*startSrcTGA)(SrcStream *, SrcInfo *) = nullptr;
  ImageObject *(*getTGAobject)(SrcHeader *) = nullptr;
  void (*shutDownTGAsrc)(SrcHeader *) = nullptr;

private:
  Plugin() = default;
  void *handle_ = nullptr;
  std::string path_;
};

// The plug-in a host finds without being told: tgasrc.so beside the
// running executable (a build tree), else the installed one relative to
// the executable's folder (bin/../lib/<multiarch>/tgasrc/tgasrc.so, as
// `cmake --install` and the Debian packages lay them out).
std::string defaultPluginPath();

// The version a plug-in file records in its ELF note (owner "tgasrc",
// type NT_VERSION; `readelf -n` lists it), or empty when the file is no
// ELF object of either ABI or records none.
std::string pluginVersion(const std::string &path);

// "i386" or "x86_64": the ABI this host was built for.
const char *hostAbi();

} // namespace tgahost

#endif
