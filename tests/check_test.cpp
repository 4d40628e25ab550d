// The SDK's naming of other formats (file_magic.h).
#include "file_magic.h"
#include "plugin.h"
#include "services.h"
#include "stream.h"
#include "tga_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tgawriter::Bytes;

// Whether the plug-in under test opens a source for `bytes`.
bool pluginAccepts(const Bytes &bytes) {
  tgahost::MemoryStream stream(bytes.data(), bytes.size());
  tgahost::Services services;
  SrcInfo info{};
  info.services = services.table();
  SrcHeader *src = tgatest::plugin().startSrcTGA(stream.table(), &info);
  if (!src) return false;
  tgatest::plugin().shutDownTGAsrc(src);
  return true;
}

// ---------------------------------------------------------------- magic

TEST(FileMagic, NamesOtherFormatsByTheirSignature) {
  struct Sample {
    std::string bytes;
    const char *name; // null: no other format
  };
  using namespace std::string_literals;
  const Sample samples[] = {
      {"\x89PNG\r\n\x1a\n"s, "PNG"},
      {"\xff\xd8\xff\xe0"s, "JPEG"},
      {"GIF89a"s, "GIF"},
      {"BM\x36\x10\0\0\0\0\0\0\x36\0\0\0\x28\0"s, "BMP"},
      {"BM\x36\x10\0\0\x01\0\0\0"s, nullptr}, // reserved words not zero
      {"II*\0"s, "TIFF"},
      {"MM\0*"s, "TIFF"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
      {"RIFF\x10\0\0\0WAVEfmt "s, nullptr},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "AVIF"},
      {"%PDF-1.7"s, "PDF"},
      {"PK\x03\x04"s, "ZIP"},
      {"\x1f\x8b\x08\0"s, "gzip"},
      {"P6\n3 2\n255\n"s, "netpbm"},
      {"P6x"s, nullptr},
      {"8BPS"s, "Photoshop"},
      {"qoif"s, "QOI"},
      {"\x7f"
       "ELF\x02"s,
       "ELF"},
      {"\0\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x02\0\x18\0"s, nullptr}, // a TGA
  };
  for (const Sample &s : samples) {
    const auto *data = reinterpret_cast<const std::uint8_t *>(s.bytes.data());
    const tgahost::FileMagic *m = tgahost::otherFormat(data, s.bytes.size());
    if (!s.name) {
      EXPECT_EQ(m, nullptr) << (m ? m->name : "");
      continue;
    }
    ASSERT_NE(m, nullptr) << s.name;
    EXPECT_STREQ(m->name, s.name);
    // Named only for a file the plug-in refuses, which every such file is.
    Bytes file(s.bytes.begin(), s.bytes.end());
    file.resize(64, 0);
    EXPECT_FALSE(pluginAccepts(file)) << s.name;
    // A signature cut short is no signature.
    EXPECT_EQ(tgahost::otherFormat(data, 1), nullptr) << s.name;
  }
  EXPECT_EQ(tgahost::notTgaSentence({"PNG"}), "this is a PNG file, not a TGA");
}

} // namespace
