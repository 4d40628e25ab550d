// What tgaread knows of a file before the plug-in sees it: its size and
// its header as stored, read with the SDK's parse, for showing it and for
// naming the field that the plug-in's rules refuse.
#ifndef TGAREAD_HEADER_H
#define TGAREAD_HEADER_H

#include "file_magic.h"
#include "tga_header.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgaread {

using tgahost::describeImageType;
using tgahost::filePixelBytes;
using tgahost::imageKind;
using tgahost::kHeaderBytes;
using tgahost::TgaHeader;

// What the host knows of a file before the plug-in sees it.
struct FileFacts {
  std::uint64_t size = 0; // bytes in the file
  bool hasHeader = false; // the file holds all 18 header bytes
  TgaHeader header;       // meaningful when hasHeader
  // The other format whose signature the file begins with (a PNG, JPEG,
  // ... renamed), or null.
  const tgahost::FileMagic *otherFormat = nullptr;
};

// Bytes of a file's head that hold everything shown of it before the
// plug-in reads it: the header and the longest ID field (its length is
// one byte).
constexpr std::size_t kMaxIdBytes = 255;
constexpr std::size_t kHeadBytes = kHeaderBytes + kMaxIdBytes;

// The facts of a file of `size` bytes from the first `count` bytes of it
// at `head` (its header and as much of its ID field as they hold).
FileFacts factsOf(const std::uint8_t *head, std::size_t count,
                  std::uint64_t size);

// How an ID field shows: when its bytes, less the NULs that pad a fixed
// field at its end, are valid UTF-8, as that text; otherwise as hex
// digits ("41FF00").
struct IdField {
  bool text = true;  // valid UTF-8
  std::string value; // the UTF-8 text, or the hex digits of every byte
};
IdField idField(const TgaHeader &header);

// Text with its control characters escaped for a terminal: \n, \t, \r,
// \" and \\ as in C, any other below U+0020, U+007F and U+0080 to U+009F
// as \xNN or \u00NN.
std::string escapeControls(const std::string &utf8);

// The first rule the plug-in applies that this file fails (the SDK's
// explainHeader), as a phrase naming the field: "colormap entry size 16: only
// 24-bit colormap entries are read". Empty when every rule passes.
std::string rejectionReason(const FileFacts &facts);

// For an uncompressed image, how many bytes short of its last row the
// file's size says it ends (0 when complete or run-length). Only a
// forecast, to refuse early: the reads of the decode have the last word.
std::uint64_t foretoldMissingBytes(const FileFacts &facts);

// Pixels in the picture the header claims.
std::uint64_t pixelCount(const TgaHeader &header);

// The file ends where its pixel data would begin (after the header, the ID
// field and the colormap), although its header claims pixels: there is
// nothing to show but zeros.
bool holdsHeaderOnly(const FileFacts &facts);

} // namespace tgaread

#endif
