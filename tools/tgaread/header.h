// What tgaread knows of a file before the plug-in sees it: its size and
// its header as stored, read with the SDK's parse, for showing it and for
// naming the field that the plug-in's rules refuse.
#ifndef TGAREAD_HEADER_H
#define TGAREAD_HEADER_H

#include "tga_header.h"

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
};

// Reads the header and ID field of `path`; false with the reason (the
// system's words, "is a directory" or "is not a regular file") when the
// file cannot be read.
bool readFacts(const std::string &path, FileFacts *facts, std::string *error);

// The ID text when every byte is printable ASCII (trailing NULs aside),
// else empty; *printable tells the two apart for an empty ID.
std::string idText(const TgaHeader &header, bool *printable);

// The first rule the plug-in applies that this file fails (the SDK's
// explainHeader), as a phrase naming the field: "colormap entry size 16: only
// 24-bit colormap entries are read". Empty when every rule passes.
std::string rejectionReason(const FileFacts &facts);

// For an uncompressed image, how many bytes short of its last row the file
// ends (0 when complete or run-length).
std::uint64_t missingPixelBytes(const FileFacts &facts);

} // namespace tgaread

#endif
