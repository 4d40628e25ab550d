#include "loader.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

namespace tgahost {

const char *hostAbi() {
#if defined(__i386__)
  return "i386";
#else
  return "x86_64";
#endif
}

namespace {

// Names what an ELF file is built for, or says why it is no shared object.
std::string elfProblem(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return std::strerror(errno);
  unsigned char ident[EI_NIDENT + 12] = {};
  const std::size_t n = std::fread(ident, 1, sizeof ident, f);
  std::fclose(f);
  if (n < sizeof ident || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return "it is not an ELF shared object";
  const int machine = ident[EI_NIDENT + 2] | ident[EI_NIDENT + 3] << 8;
  const char *abi = machine == EM_386      ? "i386"
                    : machine == EM_X86_64 ? "x86_64"
                                           : nullptr;
  if (!abi) return "it is built for another machine";
  if (std::strcmp(abi, hostAbi()) != 0)
    return std::string("it is a plug-in for ") + abi +
           " hosts and this host is " + hostAbi();
  return "";
}

} // namespace

std::unique_ptr<Plugin> Plugin::load(const std::string &path,
                                     std::string *error) {
  auto fail = [&](const std::string &why) {
    if (error) *error = "cannot load plug-in " + path + ": " + why;
    return nullptr;
  };
  if (::access(path.c_str(), R_OK) != 0)
    return fail(errno == ENOENT ? "no such file" : std::strerror(errno));
  const std::string problem = elfProblem(path);
  if (!problem.empty()) return fail(problem);

  void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(::dlerror());

  std::unique_ptr<Plugin> plugin(new Plugin);
  plugin->handle_ = handle;
  plugin->path_ = path;
  struct Entry {
    const char *name;
    void **slot;
  };
  const Entry entries[] = {
      {"startSrcTGA", reinterpret_cast<void **>(&plugin->startSrcTGA)},
      {"getTGAobject", reinterpret_cast<void **>(&plugin->getTGAobject)},
      {"shutDownTGAsrc", reinterpret_cast<void **>(&plugin->shutDownTGAsrc)},
  };
  for (const Entry &e : entries) {
    *e.slot = ::dlsym(handle, e.name);
    if (!*e.slot) return fail(std::string("it does not export ") + e.name);
  }
  return plugin;
}

std::unique_ptr<Plugin> Plugin::linked(SrcHeader *(*start)(SrcStream *,
                                                           SrcInfo *),
                                       ImageObject *(*getObject)(SrcHeader *),
                                       void (*shutDown)(SrcHeader *)) {
  std::unique_ptr<Plugin> plugin(new Plugin);
  plugin->path_ = "(linked in)";
  plugin->startSrcTGA = start;
  plugin->getTGAobject = getObject;
  plugin->shutDownTGAsrc = shutDown;
  return plugin;
}

Plugin::~Plugin() {
  if (handle_) ::dlclose(handle_);
}

std::string defaultPluginPath() {
#ifdef TGASRC_PLUGIN
  return TGASRC_PLUGIN;
#else
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "tgasrc.so";
  std::string dir(exe, static_cast<std::size_t>(n));
  const std::size_t slash = dir.rfind('/');
  return dir.substr(0, slash + 1) + "tgasrc.so";
#endif
}

} // namespace tgahost
