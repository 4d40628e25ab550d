/*
 * Decodes the 18 header bytes into numbers and finds the first rule they break, if there is one.
 * parseHeader only decodes, explainHeader only judges and returns at the first failure, and
 * explainBytes joins the two for raw bytes. tgaExplain wraps explainBytes for C callers and copies
 * the reason into their buffer. Nothing is kept between calls, so the functions can be called in
 * any order.
 */
#include "tga_header.h"

#include <cstring>

namespace tgahost {

namespace {

// Colormap types 0 (none) and 1 (present) are read.
constexpr int kMaxColormapType = 1;

std::string typePhrase(int imageType) {
  return "image type " + describeImageType(imageType);
}

std::string depthPhrase(int depth) {
  return "pixel depth " + std::to_string(depth);
}

Explanation refuse(TgaVerdict verdict, std::string reason) {
  return Explanation{verdict, std::move(reason)};
}

} // namespace

// Reads h[0] to h[17] unchecked, so the caller must hold all 18 bytes. Bytes give 0 to 255 and
// words 0 to 65535, so no field is negative.
TgaHeader parseHeader(const std::uint8_t *h) {
  TgaHeader t;
  t.idLength = h[0];
  t.colormapType = h[1];
  t.imageType = h[2];
  t.colormapFirst = le16(h + 3);
  t.colormapLength = le16(h + 5);
  t.colormapEntrySize = h[7];
  t.xOrigin = le16(h + 8);
  t.yOrigin = le16(h + 10);
  t.width = le16(h + 12);
  t.height = le16(h + 14);
  t.pixelDepth = h[16];
  t.descriptor = h[17];
  return t;
}

int filePixelBytes(int pixelDepth) {
  switch (pixelDepth) {
  case 8:
    return 1;
  case 15:
  case 16:
    return 2;
  case 24:
    return 3;
  case 32:
    return 4;
  default:
    return 0;
  }
}

// Types above 8 are reduced by 8, so 10 is named like 2. Type 8 itself is not above the offset,
// stays 8 and is "unknown".
const char *imageKind(int imageType) {
  const int base = imageType > kRunLengthTypeOffset
                       ? imageType - kRunLengthTypeOffset
                       : imageType;
  switch (base) {
  case 0:
    return imageType == 0 ? "no image data" : "unknown";
  case 1:
    return "colour-mapped";
  case 2:
    return "true-colour";
  case 3:
    return "grayscale";
  default:
    return "unknown";
  }
}

std::string describeImageType(int imageType) {
  const bool runLength = imageType > kRunLengthTypeOffset;
  const int base = runLength ? imageType - kRunLengthTypeOffset : imageType;
  std::string s = std::to_string(imageType) + " (" + imageKind(imageType);
  if (base >= 1 && base <= 3)
    s += runLength ? ", run-length" : ", uncompressed";
  return s + ")";
}

// The checks come in the order the plug-in makes them, so the first one
// that fails is the one that stops it.
Explanation explainHeader(const TgaHeader &h, long long fileSize) {
  const bool sized = fileSize >= 0;
  if (sized && fileSize < kHeaderBytes)
    return refuse(TGA_REFUSED_SHORT_FILE,
                  "the file holds " + std::to_string(fileSize) +
                      " bytes, fewer than the 18-byte TGA header");
  // With an ID length of 10 the ID ends at byte 28: a 28-byte file passes this rule and a 27-byte
  // one is refused.
  const long long afterId = kHeaderBytes + static_cast<long long>(h.idLength);
  if (sized && afterId > fileSize)
    return refuse(TGA_REFUSED_ID_PAST_END,
                  "ID length " + std::to_string(h.idLength) +
                      ": the ID field runs past the end of the file");
  if (h.colormapType > kMaxColormapType)
    return refuse(TGA_REFUSED_COLORMAP_TYPE,
                  "colormap type " + std::to_string(h.colormapType) +
                      ": only colormap types 0 and 1 are read");
  // With length 0 there are no entries, so the entry size is ignored. The length decides this, not
  // the colormap type: a type of 0 with a non-zero length is still judged.
  if (h.colormapLength != 0 && h.colormapEntrySize != kColormapEntryBits)
    return refuse(TGA_REFUSED_ENTRY_SIZE,
                  "colormap entry size " + std::to_string(h.colormapEntrySize) +
                      ": only 24-bit colormap entries are read");
  const int bytes = filePixelBytes(h.pixelDepth);
  if (bytes == 0)
    return refuse(TGA_REFUSED_PIXEL_DEPTH,
                  depthPhrase(h.pixelDepth) +
                      ": only depths 8, 15, 16, 24 and 32 are read");
  const std::string typeAtDepth =
      typePhrase(h.imageType) + " at " + depthPhrase(h.pixelDepth);
  switch (h.baseType()) {
  case 1:
    if (bytes != 1)
      return refuse(TGA_REFUSED_TYPE_AND_DEPTH,
                    typeAtDepth + ": colour-mapped pixels must be 8-bit");
    // The depth is judged before this, so a 24-bit colour-mapped file with no colormap is refused
    // for its depth.
    if (h.colormapLength == 0)
      return refuse(TGA_REFUSED_NO_COLORMAP,
                    typePhrase(h.imageType) +
                        " with colormap length 0: a colour-mapped image "
                        "needs a colormap");
    break;
  case 2:
    if (bytes == 1)
      return refuse(TGA_REFUSED_TYPE_AND_DEPTH,
                    typeAtDepth +
                        ": true-colour pixels are 15, 16, 24 or 32 bits");
    break;
  case 3:
    if (bytes != 1)
      return refuse(TGA_REFUSED_TYPE_AND_DEPTH,
                    typeAtDepth + ": grayscale pixels must be 8-bit");
    break;
  default:
    return refuse(TGA_REFUSED_IMAGE_TYPE,
                  typePhrase(h.imageType) +
                      ": only types 1, 2, 3 and their run-length forms 9, "
                      "10, 11 are read");
  }
  // Three bytes an entry holds because other entry sizes were refused above. A map of 256 entries
  // takes 768 bytes, so with no ID the file needs at least 18 + 768 = 786.
  const long long mapBytes =
      kColormapEntryBytes * static_cast<long long>(h.colormapLength);
  if (sized && h.colormapLength != 0 && afterId + mapBytes > fileSize)
    return refuse(TGA_REFUSED_COLORMAP_PAST_END,
                  "colormap length " + std::to_string(h.colormapLength) +
                      ": the colormap (" + std::to_string(mapBytes) +
                      " bytes) runs past the end of the file");
  return Explanation{};
}

// The size is tested before the pointer, so null with a size of 0 to 17 gets the reason that
// states the byte count. The default header passed there is a placeholder: explainHeader returns
// before using its fields.
Explanation explainBytes(const std::uint8_t *bytes, long long fileSize) {
  const bool sized = fileSize >= 0;
  if (sized && fileSize < kHeaderBytes)
    return explainHeader(TgaHeader(), fileSize);
  if (!bytes)
    return refuse(TGA_REFUSED_SHORT_FILE,
                  "no header was given: a TGA file begins with an 18-byte "
                  "header");
  return explainHeader(parseHeader(bytes), fileSize);
}

} // namespace tgahost

extern "C" int tgaExplain(const unsigned char *header, long long fileSize,
                          char *reason, size_t size) {
  const tgahost::Explanation e = tgahost::explainBytes(header, fileSize);
  // Testing size first keeps size - 1 from wrapping round. A longer reason is cut to size - 1
  // bytes, and a size of 1 gets just the NUL.
  if (reason && size > 0) {
    const std::size_t n =
        e.reason.size() < size - 1 ? e.reason.size() : size - 1;
    std::memcpy(reason, e.reason.data(), n);
    reason[n] = '\0';
  }
  return e.verdict;
}
