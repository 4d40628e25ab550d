// The valgrind pass's own check: the decode driver with the rig's
// memory-checker row hook, run under memcheck, must report a row byte the
// plug-in leaves unwritten. The real plug-in
// decodes a generated picture through a stand-in row reader that writes
// every byte of each row ("intact") or all but the last ("unwritten").
// Run under valgrind by the suite: "intact" must be clean, "unwritten"
// must be reported.
//
// Exit status: 0 the picture decoded as the model says; 1 it did not;
// 2 wrong usage or the plug-in did not load.
#include "decode.h"
#include "memcheck.h"
#include "model.h"
#include "services.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool leaveLastByte = false;
RowReader realReader = nullptr;
ImageObject *(*realGetObject)(SrcHeader *) = nullptr;

int standInReader(ImageDesc *desc, unsigned char *dst) {
  std::vector<unsigned char> row(static_cast<std::size_t>(desc->bytesPerRow));
  const int n = realReader(desc, row.data());
  if (n < 0) return n; // nothing is written after the last row
  const std::size_t keep = row.size() - (leaveLastByte ? 1 : 0);
  if (keep) std::memcpy(dst, row.data(), keep);
  return n;
}

ImageObject *standInGetObject(SrcHeader *src) {
  ImageObject *obj = realGetObject(src);
  if (obj && tgahost::objectKind(obj) == OBJ_IMAGE) {
    realReader = obj->desc.readRow;
    obj->desc.readRow = standInReader;
  }
  return obj;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "intact" && mode != "unwritten") {
    std::fprintf(stderr, "usage: %s intact|unwritten\n", argv[0]);
    return 2;
  }
  leaveLastByte = mode == "unwritten";
  std::string error;
  auto plugin = tgahost::Plugin::load(TGASRC_PLUGIN_PATH, &error);
  if (!plugin) {
    std::fprintf(stderr, "memcheck_probe: %s\n", error.c_str());
    return 2;
  }
  realGetObject = plugin->getTGAobject;
  plugin->getTGAobject = standInGetObject;

  tgarig::Picture p;
  p.imageType = 10;
  p.width = 23;
  p.height = 4;
  const tgarig::Generated g = tgarig::generate(p);
  const tgahost::DecodeResult r = tgarig::decodeBytesChecked(*plugin, g.bytes);
  if (!r.ok()) {
    std::fprintf(stderr, "memcheck_probe: %s\n", r.error.c_str());
    return 1;
  }
  // The unwritten bytes hold whatever the driver's buffer held: compare
  // only what the stand-in wrote.
  const std::size_t rowBytes = static_cast<std::size_t>(r.image.bytesPerRow);
  if (r.image.pixels.size() != g.expected.size()) {
    std::fprintf(stderr, "memcheck_probe: the picture has the wrong size\n");
    return 1;
  }
  for (std::size_t i = 0; i < g.expected.size(); ++i)
    if ((!leaveLastByte || i % rowBytes != rowBytes - 1) &&
        r.image.pixels[i] != g.expected[i]) {
      std::fprintf(stderr, "memcheck_probe: byte %zu differs\n", i);
      return 1;
    }
  return 0;
}
