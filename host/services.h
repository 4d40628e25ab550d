// Services on malloc: the host side of SrcServices that a host can take as
// it stands. Blocks come from malloc and calloc; an image object carries
// its kind in its first host word; a palette keeps its entry count in its
// host bytes, which is what createPaletteFrom needs (a palette the plug-in
// hands back has as many entries as the one it was made from).
#ifndef TGAHOST_SERVICES_H
#define TGAHOST_SERVICES_H

#include "tgasrc.h"

namespace tgahost {

// The most entries a palette may have: the longest TGA colormap.
constexpr int kMaxPaletteEntries = 65535;
// Bytes of one palette entry after the host bytes: red, green, blue.
constexpr int kPaletteEntryBytes = 3;

class Services {
public:
  Services();
  Services(const Services &) = delete;
  Services &operator=(const Services &) = delete;

  SrcServices *table() { return &table_; }

private:
  SrcServices table_{};
};

// The kind an object of these services was made with (OBJ_IMAGE or
// OBJ_END), and the entries a palette of theirs was made with.
int objectKind(const ImageObject *object);
int paletteEntries(const Palette *palette);

// Hands an object, and for an image the palette inside it, back through
// `services`: the host's own clean-up once it is done with an image.
// Null does nothing.
void disposeObject(SrcServices *services, ImageObject *object);

} // namespace tgahost

#endif
