#include "file_magic.h"

#include <cstring>
#include <string_view>

namespace tgahost {

namespace {

using namespace std::string_view_literals;

// Bytes a signature requires at an offset from the start of the file.
struct Part {
  std::size_t offset;
  std::string_view bytes; // empty: no second part
};

// One format's signature: one or two parts, all of which must match.
// netpbm's "P1" to "P7" alone are too short to name a format by, so
// they also want white space after them, as every netpbm header has.
struct Signature {
  FileMagic magic;
  Part first;
  Part second;
  bool spaceAfter = false; // the byte after `first` is white space
};

// First matching entry wins: the longer signatures of one family come
// before the shorter.
const Signature kSignatures[] = {
    {{"PNG"}, {0, "\x89PNG\r\n\x1a\n"sv}, {}},
    {{"JPEG"}, {0, "\xff\xd8\xff"sv}, {}},
    {{"GIF"}, {0, "GIF87a"sv}, {}},
    {{"GIF"}, {0, "GIF89a"sv}, {}},
    // "BM", then the file size, then two reserved 16-bit words, zero.
    {{"BMP"}, {0, "BM"sv}, {6, "\0\0\0\0"sv}},
    {{"TIFF"}, {0, "II*\0"sv}, {}},
    {{"TIFF"}, {0, "MM\0*"sv}, {}},
    {{"WebP"}, {0, "RIFF"sv}, {8, "WEBP"sv}},
    // ISO media files begin with the length of their first box (big
    // endian; the zeros are its high bytes), then "ftyp" and a brand.
    {{"AVIF"}, {0, "\0\0\0"sv}, {4, "ftypavif"sv}},
    {{"HEIF"}, {0, "\0\0\0"sv}, {4, "ftypheic"sv}},
    {{"HEIF"}, {0, "\0\0\0"sv}, {4, "ftypheix"sv}},
    {{"HEIF"}, {0, "\0\0\0"sv}, {4, "ftypmif1"sv}},
    {{"JPEG 2000"}, {0, "\0\0\0\x0cjP  \r\n\x87\n"sv}, {}},
    {{"JPEG XL"}, {0, "\0\0\0\x0cJXL \r\n\x87\n"sv}, {}},
    {{"JPEG XL"}, {0, "\xff\x0a"sv}, {}},
    {{"Photoshop"}, {0, "8BPS"sv}, {}},
    {{"GIMP XCF"}, {0, "gimp xcf"sv}, {}},
    {{"OpenEXR"}, {0, "v/1\x01"sv}, {}},
    {{"Radiance HDR"}, {0, "#?RADIANCE"sv}, {}},
    {{"DDS"}, {0, "DDS "sv}, {}},
    {{"QOI"}, {0, "qoif"sv}, {}},
    {{"netpbm"}, {0, "P1"sv}, {}, true},
    {{"netpbm"}, {0, "P2"sv}, {}, true},
    {{"netpbm"}, {0, "P3"sv}, {}, true},
    {{"netpbm"}, {0, "P4"sv}, {}, true},
    {{"netpbm"}, {0, "P5"sv}, {}, true},
    {{"netpbm"}, {0, "P6"sv}, {}, true},
    {{"netpbm"}, {0, "P7"sv}, {}, true},
    {{"SVG"}, {0, "<svg"sv}, {}},
    {{"XML"}, {0, "<?xml"sv}, {}},
    {{"PDF"}, {0, "%PDF-"sv}, {}},
    {{"ZIP"}, {0, "PK\x03\x04"sv}, {}},
    {{"ZIP"}, {0, "PK\x05\x06"sv}, {}},
    {{"gzip"}, {0, "\x1f\x8b"sv}, {}},
    {{"bzip2"}, {0, "BZh"sv}, {}},
    {{"xz"},
     {0, "\xfd"
         "7zXZ\0"sv},
     {}},
    {{"7-Zip"}, {0, "7z\xbc\xaf\x27\x1c"sv}, {}},
    {{"Zstandard"}, {0, "\x28\xb5\x2f\xfd"sv}, {}},
    {{"ELF"},
     {0, "\x7f"
         "ELF"sv},
     {}},
};

bool matches(const Part &part, const std::uint8_t *data, std::size_t size) {
  if (part.bytes.empty()) return true;
  return part.offset + part.bytes.size() <= size &&
         std::memcmp(data + part.offset, part.bytes.data(),
                     part.bytes.size()) == 0;
}

bool isSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

const FileMagic *otherFormat(const std::uint8_t *data, std::size_t size) {
  if (size > kMagicProbeBytes) size = kMagicProbeBytes;
  for (const Signature &s : kSignatures) {
    if (!matches(s.first, data, size) || !matches(s.second, data, size))
      continue;
    if (s.spaceAfter) {
      const std::size_t at = s.first.offset + s.first.bytes.size();
      if (at >= size || !isSpace(data[at])) continue;
    }
    return &s.magic;
  }
  return nullptr;
}

std::string notTgaSentence(const FileMagic &magic) {
  return std::string("this is a ") + magic.name + " file, not a TGA";
}

} // namespace tgahost
