/*
 * Turns the first bytes of a TGA file into facts that can be shown or judged before any decode.
 * factsOf comes first: it fills the FileFacts that the size and rejection checks read, and the
 * header whose ID idField renders. The functions share no state, and they call the host's own
 * header rules instead of restating them.
 */
#include "header.h"

#include "pixel_tally.h"
#include "tga_metadata.h"

#include <algorithm>
#include <cstdio>

namespace tgaread {

FileFacts factsOf(const std::uint8_t *head, std::size_t count,
                  std::uint64_t size) {
  FileFacts facts;
  facts.size = size;
  facts.otherFormat = tgahost::otherFormat(head, count);
  if (count < static_cast<std::size_t>(kHeaderBytes)) return facts;
  facts.hasHeader = true;
  facts.header = tgahost::parseHeader(head);
  // The early return above keeps this subtraction from wrapping. With idLength 40 and count 30, 30
  // - 18 leaves 12 ID bytes; idLength itself stays 40.
  const std::size_t id = std::min(
      static_cast<std::size_t>(facts.header.idLength), count - kHeaderBytes);
  facts.header.id.assign(head + kHeaderBytes, head + kHeaderBytes + id);
  return facts;
}

IdField idField(const TgaHeader &header) {
  std::size_t end = header.id.size();
  while (end > 0 && header.id[end - 1] == 0)
    --end;
  IdField f;
  f.value.assign(header.id.begin(), header.id.begin() + static_cast<long>(end));
  if (tgahost::isUtf8(f.value)) return f;
  static const char kHex[] = "0123456789ABCDEF";
  f.text = false;
  f.value.clear();
  // Hex covers the whole ID, trailing NULs included, so no stored byte is lost.
  for (std::uint8_t b : header.id) {
    f.value += kHex[b >> 4];
    f.value += kHex[b & 0x0F];
  }
  return f;
}

std::string escapeControls(const std::string &utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    char buf[8];
    switch (c) {
    case '\n':
      out += "\\n";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls: C2 80 to C2 9F.
      std::snprintf(buf, sizeof buf, "\\u%04X",
                    static_cast<unsigned char>(utf8[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string rejectionReason(const FileFacts &facts) {
  const long long size = static_cast<long long>(facts.size);
  if (!facts.hasHeader) return tgahost::explainHeader(TgaHeader(), size).reason;
  return tgahost::explainHeader(facts.header, size).reason;
}

std::uint64_t foretoldMissingBytes(const FileFacts &facts) {
  const TgaHeader &h = facts.header;
  if (!facts.hasHeader || h.runLength()) return 0;
  // For 4 x 2 pixels of 3 bytes at offset 18, need is 42; a 40-byte file is 2 short.
  const std::uint64_t need =
      std::uint64_t(tgahost::pixelDataOffset(h)) +
      pixelCount(h) * std::uint64_t(filePixelBytes(h.pixelDepth));
  return need > facts.size ? need - facts.size : 0;
}

std::uint64_t pixelCount(const TgaHeader &h) {
  // Widened before multiplying: 65535 x 65535 does not fit a 32-bit int.
  return std::uint64_t(h.width) * std::uint64_t(h.height);
}

bool holdsHeaderOnly(const FileFacts &facts) {
  return facts.hasHeader && pixelCount(facts.header) != 0 &&
         facts.size == std::uint64_t(tgahost::pixelDataOffset(facts.header));
}

} // namespace tgaread
