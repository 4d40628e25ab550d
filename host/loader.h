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
  SrcHeader *(*startSrcTGA)(SrcStream *, SrcInfo *) = nullptr;
  ImageObject *(*getTGAobject)(SrcHeader *) = nullptr;
  void (*shutDownTGAsrc)(SrcHeader *) = nullptr;

private:
  Plugin() = default;
  void *handle_ = nullptr;
  std::string path_;
};

// The plug-in of this build's ABI beside the running executable's folder
// or, when TGASRC_PLUGIN is set at build time, that path.
std::string defaultPluginPath();

// "i386" or "x86_64": the ABI this host was built for.
const char *hostAbi();

} // namespace tgahost

#endif
