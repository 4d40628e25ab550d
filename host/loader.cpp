#include "loader.h"

#include "stream.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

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

namespace {

// The note that carries a plug-in's version (src/version.cpp writes it):
// owner "tgasrc", type NT_VERSION, the version as text.
constexpr char kVersionNoteOwner[] = "tgasrc";
// Every ELF note starts with three 4-byte words: name size, description
// size, type.
constexpr std::size_t kNoteHeadBytes = 12;

std::uint32_t word32(const std::uint8_t *p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The version in the notes of one PT_NOTE segment (`bytes` long), or empty.
// Name and description are padded to the segment's alignment: 4 bytes, or
// 8 for the 8-aligned notes of an x86_64 object.
std::string versionIn(const std::uint8_t *p, std::uint64_t bytes,
                      std::uint64_t align) {
  const std::uint64_t pad = align == 8 ? 8 : 4;
  auto padded = [pad](std::uint64_t n) { return (n + pad - 1) / pad * pad; };
  while (bytes >= kNoteHeadBytes) {
    const std::uint64_t nameSize = word32(p), descSize = word32(p + 4);
    const std::uint32_t type = word32(p + 8);
    const std::uint64_t length =
        padded(kNoteHeadBytes + nameSize) + padded(descSize);
    if (length > bytes) break;
    const std::uint8_t *name = p + kNoteHeadBytes;
    const std::uint8_t *desc = p + padded(kNoteHeadBytes + nameSize);
    if (type == NT_VERSION && nameSize == sizeof kVersionNoteOwner &&
        std::memcmp(name, kVersionNoteOwner, nameSize) == 0)
      return std::string(reinterpret_cast<const char *>(desc),
                         ::strnlen(reinterpret_cast<const char *>(desc),
                                   static_cast<std::size_t>(descSize)));
    p += length;
    bytes -= length;
  }
  return "";
}

// The version in the program headers' note segments of an ELF file of one
// class (Elf32 or Elf64 records), every offset checked against the file.
template <class Ehdr, class Phdr>
std::string versionOf(const std::vector<std::uint8_t> &file) {
  Ehdr eh;
  if (file.size() < sizeof eh) return "";
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_phentsize != sizeof(Phdr)) return "";
  for (std::uint64_t i = 0; i < eh.e_phnum; ++i) {
    const std::uint64_t at = eh.e_phoff + i * sizeof(Phdr);
    if (at > file.size() || file.size() - at < sizeof(Phdr)) return "";
    Phdr ph;
    std::memcpy(&ph, file.data() + at, sizeof ph);
    if (ph.p_type != PT_NOTE || ph.p_offset > file.size() ||
        ph.p_filesz > file.size() - ph.p_offset)
      continue;
    const std::string v =
        versionIn(file.data() + ph.p_offset, ph.p_filesz, ph.p_align);
    if (!v.empty()) return v;
  }
  return "";
}

#ifndef TGASRC_PLUGIN_FROM_BINDIR
#error "TGASRC_PLUGIN_FROM_BINDIR names the installed plug-in relative to bin/"
#endif

// The folder of the running executable, with its slash; empty when
// /proc cannot say.
std::string executableFolder() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  const std::string path(exe, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

} // namespace

std::string pluginVersion(const std::string &path) {
  std::vector<std::uint8_t> file;
  std::string error;
  // Both ABIs are little-endian, as is every host that reads them.
  if (!readFile(path, &file, &error) || file.size() < EI_NIDENT ||
      std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_DATA] != ELFDATA2LSB)
    return "";
  switch (file[EI_CLASS]) {
  case ELFCLASS32:
    return versionOf<Elf32_Ehdr, Elf32_Phdr>(file);
  case ELFCLASS64:
    return versionOf<Elf64_Ehdr, Elf64_Phdr>(file);
  default:
    return "";
  }
}

std::string Plugin::version() const {
  return handle_ ? pluginVersion(path_) : std::string();
}

std::string defaultPluginPath() {
  const std::string dir = executableFolder();
  if (dir.empty()) return "tgasrc.so";
  const std::string beside = dir + "tgasrc.so";
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  // Without the "bin/..", so that messages name the file plainly.
  return std::filesystem::path(dir + TGASRC_PLUGIN_FROM_BINDIR)
      .lexically_normal()
      .string();
}

} // namespace tgahost
