/*
 * Builds the blocks that follow the pixel data as little-endian byte vectors and works out their
 * file offsets. The extension area, the directory and the footer are built independently, and
 * TrailerLayout supplies the offsets that link them. The footer takes both offsets and must end
 * the file, so it is placed last.
 */
#include "tga_trailer.h"

#include <algorithm>

namespace tgawriter {

namespace {

constexpr std::size_t kShortText = 41;   // author, job, software
constexpr std::size_t kCommentLine = 81; // each of the four lines
constexpr char kSignature[] = "TRUEVISION-XFILE.";

void put16(Bytes &b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes &b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

void putText(Bytes &b, const std::string &text, std::size_t field) {
  // The cut keeps `field - n` from wrapping below zero: in a 41-byte field, 3 letters get 38 NULs,
  // while 50 letters lose 9 and get none.
  const std::size_t n = std::min(text.size(), field);
  b.insert(b.end(), text.begin(), text.begin() + static_cast<long>(n));
  b.insert(b.end(), field - n, 0);
}

} // namespace

Bytes extensionArea(const Extension &e) {
  Bytes b;
  b.reserve(kExtensionBytes);
  put16(b, e.size);
  putText(b, e.authorName, kShortText);
  for (const std::string &line : e.authorComments)
    putText(b, line, kCommentLine);
  for (std::uint16_t v : e.date)
    put16(b, v);
  putText(b, e.jobName, kShortText);
  for (std::uint16_t v : e.jobTime)
    put16(b, v);
  putText(b, e.softwareId, kShortText);
  put16(b, e.softwareVersion);
  b.push_back(e.softwareLetter);
  put32(b, e.keyColor);
  put16(b, e.pixelAspect[0]);
  put16(b, e.pixelAspect[1]);
  put16(b, e.gamma[0]);
  put16(b, e.gamma[1]);
  put32(b, e.colorCorrectionOffset);
  put32(b, e.stampOffset);
  put32(b, e.scanLineOffset);
  b.push_back(e.attributesType);
  return b;
}

Bytes developerDirectory(const std::vector<DeveloperEntry> &entries) {
  Bytes b;
  put16(b, static_cast<unsigned>(entries.size()));
  for (const DeveloperEntry &e : entries) {
    put16(b, e.tag);
    put32(b, e.offset);
    put32(b, e.size);
  }
  return b;
}

Bytes footer(std::uint32_t extensionOffset, std::uint32_t developerOffset) {
  Bytes b;
  put32(b, extensionOffset);
  put32(b, developerOffset);
  // `sizeof` counts 17 characters and the NUL, so 4 + 4 + 18 gives the 26 bytes.
  b.insert(b.end(), kSignature, kSignature + sizeof kSignature); // NUL too
  return b;
}

void patch16(Bytes &bytes, std::size_t at, std::uint16_t value) {
  // `at` throws std::out_of_range past the end, so a patch never grows the block.
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

void patch32(Bytes &bytes, std::size_t at, std::uint32_t value) {
  patch16(bytes, at, static_cast<std::uint16_t>(value));
  patch16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

TrailerLayout::TrailerLayout(const TgaFile &file)
    : base_(writeTga(file).size()) {}

std::uint32_t TrailerLayout::place(const Bytes &block) {
  // `base_` stays as measured at construction: behind an 800-byte file, blocks of 495 and 26 bytes
  // land at 800 and 1295.
  const std::size_t at = base_ + trailer_.size();
  trailer_.insert(trailer_.end(), block.begin(), block.end());
  return static_cast<std::uint32_t>(at);
}

} // namespace tgawriter
