/*
 * Backs the SrcServices table with plain functions over malloc, calloc and free. None of them uses
 * its SrcServices argument, so what must be remembered travels in the blocks: the kind in an
 * object's first host word, the entry count in a palette's host bytes. objectKind and
 * paletteEntries read these back, and disposeObject relies on the kind to decide whether there is
 * a palette to free.
 */
#include "services.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tgahost {

namespace {

void *allocSlot(SrcServices *, int size) {
  // malloc(0) may return null; a zero-byte block is still a block.
  if (size < 0) return nullptr;
  return std::malloc(size ? static_cast<std::size_t>(size) : 1);
}

void *allocZeroedSlot(SrcServices *, int count, int size) {
  if (count < 0 || size < 0) return nullptr;
  const std::size_t bytes =
      static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
  return std::calloc(bytes ? bytes : 1, 1);
}

void freeSlot(SrcServices *, void *block) {
  std::free(block);
}

// calloc leaves the rest zero, so an image has no palette until one is set.
ImageObject *createObjectSlot(SrcServices *, int kind) {
  ImageObject *object =
      static_cast<ImageObject *>(std::calloc(1, sizeof(ImageObject)));
  if (object)
    object->hostWords[0] = reinterpret_cast<void *>(
        static_cast<std::uintptr_t>(static_cast<unsigned>(kind)));
  return object;
}

void releaseObjectSlot(SrcServices *, ImageObject *object) {
  std::free(object);
}

// Accepts 0 to 65535 entries. For 256 entries the block is the host bytes plus 768 zeroed colour
// bytes.
Palette *newPalette(int entries) {
  if (entries < 0 || entries > kMaxPaletteEntries) return nullptr;
  Palette *p = static_cast<Palette *>(std::calloc(
      1, TGA_PALETTE_HOST_BYTES +
             kPaletteEntryBytes * static_cast<std::size_t>(entries)));
  if (p) std::memcpy(p->hostBytes, &entries, sizeof entries);
  return p;
}

Palette *createPaletteSlot(SrcServices *, int entries) {
  return newPalette(entries);
}

// The model must carry its count in its host bytes, as newPalette writes it. Only the size is
// taken over, not the colours.
Palette *createPaletteFromSlot(SrcServices *, Palette *model) {
  return model ? newPalette(paletteEntries(model)) : nullptr;
}

void freePaletteSlot(SrcServices *, Palette *palette) {
  std::free(palette);
}

} // namespace

Services::Services() {
  table_.alloc = allocSlot;
  table_.allocZeroed = allocZeroedSlot;
  table_.free = freeSlot;
  table_.createObject = createObjectSlot;
  table_.releaseObject = releaseObjectSlot;
  table_.createPalette = createPaletteSlot;
  table_.createPaletteFrom = createPaletteFromSlot;
  table_.freePalette = freePaletteSlot;
}

int objectKind(const ImageObject *object) {
  return static_cast<int>(
      reinterpret_cast<std::uintptr_t>(object->hostWords[0]));
}

int paletteEntries(const Palette *palette) {
  int entries;
  std::memcpy(&entries, palette->hostBytes, sizeof entries);
  return entries;
}

// The palette goes first, because the pointer to it lies inside the object.
void disposeObject(SrcServices *services, ImageObject *object) {
  if (!object) return;
  if (objectKind(object) == OBJ_IMAGE && object->desc.palette)
    services->freePalette(services, object->desc.palette);
  services->releaseObject(services, object);
}

} // namespace tgahost
