#include "services.h"

#include <cstdlib>
#include <cstring>

namespace tgahost {

namespace {
// Host words of an ImageObject: [0] its kind, [1] a marker.
const std::uintptr_t kObjectMarker = 0x0B1EC7u;
// The largest palette this host makes: the TGA colormap length limit.
constexpr int kMaxPaletteEntries = 65535;
} // namespace

CountingServices::CountingServices(Recorder *recorder) : recorder_(recorder) {
  handle_.self = this;
  SrcServices &t = handle_.table;
  t.alloc = allocSlot;
  t.allocZeroed = allocZeroedSlot;
  t.free = freeSlot;
  t.createObject = createObjectSlot;
  t.releaseObject = releaseObjectSlot;
  t.createPalette = createPaletteSlot;
  t.createPaletteFrom = createPaletteFromSlot;
  t.freePalette = freePaletteSlot;
}

CountingServices::~CountingServices() {
  for (auto &b : blocks_)
    std::free(b.first);
  for (auto &p : palettes_)
    std::free(p.first);
  for (auto &o : objects_)
    std::free(o.first);
}

void *CountingServices::newBlock(std::size_t bytes, bool zeroed) {
  // malloc(0) may return null; a zero-byte block is still a block.
  void *block = zeroed ? std::calloc(bytes ? bytes : 1, 1)
                       : std::malloc(bytes ? bytes : 1);
  if (!block) return nullptr;
  blocks_[block] = bytes;
  blockBytes_ += bytes;
  if (blockBytes_ > peakBlockBytes_) peakBlockBytes_ = blockBytes_;
  bytesHeld_ += bytes;
  if (bytesHeld_ > peakBytes_) peakBytes_ = bytesHeld_;
  if (bytes > largestBlock_) largestBlock_ = bytes;
  return block;
}

bool CountingServices::dropBlock(void *block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    ++badReleases_;
    return false;
  }
  bytesHeld_ -= it->second;
  blockBytes_ -= it->second;
  blocks_.erase(it);
  std::free(block);
  return true;
}

void *CountingServices::allocSlot(SrcServices *s, int size) {
  CountingServices *c = self(s);
  void *block = nullptr;
  if (!c->fails(Op::Alloc) && size >= 0)
    block = c->newBlock(static_cast<std::size_t>(size), false);
  c->record({Op::Alloc, size, 0, block != nullptr});
  return block;
}

void *CountingServices::allocZeroedSlot(SrcServices *s, int count, int size) {
  CountingServices *c = self(s);
  void *block = nullptr;
  if (!c->fails(Op::AllocZeroed) && count >= 0 && size >= 0)
    block = c->newBlock(
        static_cast<std::size_t>(count) * static_cast<std::size_t>(size), true);
  c->record({Op::AllocZeroed, count, size, block != nullptr});
  return block;
}

void CountingServices::freeSlot(SrcServices *s, void *block) {
  CountingServices *c = self(s);
  c->fails(Op::Free);
  c->record({Op::Free, 0, 0, c->dropBlock(block)});
}

ImageObject *CountingServices::createObjectSlot(SrcServices *s, int kind) {
  CountingServices *c = self(s);
  ImageObject *obj = nullptr;
  if (!c->fails(Op::CreateObject)) {
    obj = static_cast<ImageObject *>(std::malloc(sizeof(ImageObject)));
    if (obj) {
      std::memset(obj, kObjectFill, sizeof(ImageObject));
      obj->hostWords[0] = reinterpret_cast<void *>(
          static_cast<std::uintptr_t>(static_cast<unsigned>(kind)));
      obj->hostWords[1] = reinterpret_cast<void *>(kObjectMarker);
      c->objects_[obj] = kind;
    }
  }
  c->record({Op::CreateObject, kind, 0, obj != nullptr});
  return obj;
}

bool CountingServices::dropObject(ImageObject *object) {
  auto it = objects_.find(object);
  if (it == objects_.end()) {
    ++badReleases_;
    return false;
  }
  objects_.erase(it);
  std::free(object);
  return true;
}

void CountingServices::releaseObjectSlot(SrcServices *s, ImageObject *object) {
  CountingServices *c = self(s);
  c->fails(Op::ReleaseObject);
  c->record({Op::ReleaseObject, 0, 0, c->dropObject(object)});
}

Palette *CountingServices::newPalette(int entries) {
  if (entries < 0 || entries > kMaxPaletteEntries) return nullptr;
  const std::size_t bytes =
      TGA_PALETTE_HOST_BYTES + 3 * static_cast<std::size_t>(entries);
  Palette *p = static_cast<Palette *>(std::malloc(bytes));
  if (!p) return nullptr;
  std::memcpy(p->hostBytes, &entries, sizeof entries);
  std::memset(TGA_PALETTE_ENTRIES(p), kPaletteFill, bytes - 4);
  palettes_[p] = bytes;
  bytesHeld_ += bytes;
  if (bytesHeld_ > peakBytes_) peakBytes_ = bytesHeld_;
  return p;
}

bool CountingServices::dropPalette(Palette *palette) {
  auto it = palettes_.find(palette);
  if (it == palettes_.end()) {
    ++badReleases_;
    return false;
  }
  bytesHeld_ -= it->second;
  palettes_.erase(it);
  std::free(palette);
  return true;
}

Palette *CountingServices::createPaletteSlot(SrcServices *s, int entries) {
  CountingServices *c = self(s);
  Palette *p = c->fails(Op::CreatePalette) ? nullptr : c->newPalette(entries);
  c->record({Op::CreatePalette, entries, 0, p != nullptr});
  return p;
}

Palette *CountingServices::createPaletteFromSlot(SrcServices *s,
                                                 Palette *model) {
  CountingServices *c = self(s);
  Palette *p = nullptr;
  const bool known = model && c->palettes_.count(model);
  if (!c->fails(Op::CreatePaletteFrom) && known)
    p = c->newPalette(paletteEntries(model));
  c->record({Op::CreatePaletteFrom, known ? paletteEntries(model) : -1, 0,
             p != nullptr});
  return p;
}

void CountingServices::freePaletteSlot(SrcServices *s, Palette *palette) {
  CountingServices *c = self(s);
  c->fails(Op::FreePalette);
  c->record({Op::FreePalette, 0, 0, c->dropPalette(palette)});
}

int CountingServices::objectKind(const ImageObject *object) {
  return static_cast<int>(
      reinterpret_cast<std::uintptr_t>(object->hostWords[0]));
}

int CountingServices::paletteEntries(const Palette *palette) {
  int entries;
  std::memcpy(&entries, palette->hostBytes, sizeof entries);
  return entries;
}

void CountingServices::disposeObject(ImageObject *object) {
  if (!object) return;
  if (objectKind(object) == OBJ_IMAGE && object->desc.palette)
    dropPalette(object->desc.palette);
  dropObject(object);
}

} // namespace tgahost
