/*
 * Every slot follows one path: recover the CountingServices from the table pointer, ask the
 * recorder whether this call must fail, pass it on to the inner services, book the result and log
 * the call. The keep functions enter a result in a map of live pointers and the drop functions
 * take it out again, so a release is checked against what was really handed out. Byte totals and
 * peaks move with those maps.
 */
#include "counting.h"

#include <cstring>

namespace tgarig {

using tgahost::objectKind;
using tgahost::paletteEntries;

// own_ is declared before inner_, so it is already constructed when its table is taken here.
CountingServices::CountingServices(Recorder *recorder, SrcServices *inner)
    : recorder_(recorder), inner_(inner ? inner : own_.table()) {
  // self() casts the table pointer back to a Handle, which works only while table is the first
  // member.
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

// Leftovers go straight to the inner services: nothing is recorded, and the maps are not changed
// while they are walked.
CountingServices::~CountingServices() {
  for (auto &b : blocks_)
    inner_->free(inner_, b.first);
  for (auto &p : palettes_)
    inner_->freePalette(inner_, static_cast<Palette *>(p.first));
  for (auto &o : objects_)
    inner_->releaseObject(inner_, static_cast<ImageObject *>(o.first));
}

// Only growth can raise the peak; holding 100 and 50, freeing the 100 and taking 30 leaves 80 held
// and a peak of 150.
void CountingServices::hold(std::size_t bytes) {
  bytesHeld_ += bytes;
  if (bytesHeld_ > peakBytes_) peakBytes_ = bytesHeld_;
}

void *CountingServices::keepBlock(void *block, std::size_t bytes) {
  if (!block) return nullptr;
  blocks_[block] = bytes;
  blockBytes_ += bytes;
  if (blockBytes_ > peakBlockBytes_) peakBlockBytes_ = blockBytes_;
  hold(bytes);
  return block;
}

// A pointer not in the map is counted and not passed on, so a double free cannot reach the inner
// services. Null is never booked, so freeing it counts as a bad release too.
bool CountingServices::dropBlock(void *block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    ++badReleases_;
    return false;
  }
  bytesHeld_ -= it->second;
  blockBytes_ -= it->second;
  blocks_.erase(it);
  inner_->free(inner_, block);
  return true;
}

void *CountingServices::allocSlot(SrcServices *s, int size) {
  CountingServices *c = self(s);
  void *block = nullptr;
  // The recorder is asked first, so it sees calls with a negative size as well; those return null.
  if (!c->fails(Op::Alloc) && size >= 0)
    block = c->keepBlock(c->inner_->alloc(c->inner_, size),
                         static_cast<std::size_t>(size));
  if (block && c->fillBlocks_)
    std::memset(block, kBlockFill, static_cast<std::size_t>(size));
  c->record({Op::Alloc, size, 0, block != nullptr});
  return block;
}

void *CountingServices::allocZeroedSlot(SrcServices *s, int count, int size) {
  CountingServices *c = self(s);
  void *block = nullptr;
  // The product is formed in size_t because it can pass the int range: 65536 x 40000 is
  // 2,621,440,000.
  if (!c->fails(Op::AllocZeroed) && count >= 0 && size >= 0)
    block = c->keepBlock(c->inner_->allocZeroed(c->inner_, count, size),
                         static_cast<std::size_t>(count) *
                             static_cast<std::size_t>(size));
  c->record({Op::AllocZeroed, count, size, block != nullptr});
  return block;
}

void CountingServices::freeSlot(SrcServices *s, void *block) {
  CountingServices *c = self(s);
  // The answer is ignored: a free returns nothing, so it goes ahead regardless.
  c->fails(Op::Free);
  c->record({Op::Free, 0, 0, c->dropBlock(block)});
}

ImageObject *CountingServices::createObjectSlot(SrcServices *s, int kind) {
  CountingServices *c = self(s);
  ImageObject *obj = nullptr;
  if (!c->fails(Op::CreateObject)) {
    obj = c->inner_->createObject(c->inner_, kind);
    if (obj) {
      // Everything but the kind in the first host word.
      std::memset(&obj->hostWords[1], kObjectFill,
                  sizeof(ImageObject) - sizeof obj->hostWords[0]);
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
  inner_->releaseObject(inner_, object);
  return true;
}

void CountingServices::releaseObjectSlot(SrcServices *s, ImageObject *object) {
  CountingServices *c = self(s);
  c->fails(Op::ReleaseObject);
  c->record({Op::ReleaseObject, 0, 0, c->dropObject(object)});
}

Palette *CountingServices::keepPalette(Palette *p) {
  if (!p) return nullptr;
  const int entries = paletteEntries(p);
  // This also overwrites any colors createPaletteFrom copied from its model.
  std::memset(TGA_PALETTE_ENTRIES(p), kPaletteFill,
              3 * static_cast<std::size_t>(entries));
  const std::size_t bytes =
      TGA_PALETTE_HOST_BYTES + 3 * static_cast<std::size_t>(entries);
  palettes_[p] = bytes;
  hold(bytes);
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
  inner_->freePalette(inner_, palette);
  return true;
}

Palette *CountingServices::createPaletteSlot(SrcServices *s, int entries) {
  CountingServices *c = self(s);
  Palette *p =
      c->fails(Op::CreatePalette)
          ? nullptr
          : c->keepPalette(c->inner_->createPalette(c->inner_, entries));
  c->record({Op::CreatePalette, entries, 0, p != nullptr});
  return p;
}

Palette *CountingServices::createPaletteFromSlot(SrcServices *s,
                                                 Palette *model) {
  CountingServices *c = self(s);
  Palette *p = nullptr;
  // An unknown model is never dereferenced: the call returns null and is logged with -1 entries.
  const bool known = model && c->palettes_.count(model);
  if (!c->fails(Op::CreatePaletteFrom) && known)
    p = c->keepPalette(c->inner_->createPaletteFrom(c->inner_, model));
  c->record({Op::CreatePaletteFrom, known ? paletteEntries(model) : -1, 0,
             p != nullptr});
  return p;
}

void CountingServices::freePaletteSlot(SrcServices *s, Palette *palette) {
  CountingServices *c = self(s);
  c->fails(Op::FreePalette);
  c->record({Op::FreePalette, 0, 0, c->dropPalette(palette)});
}

void CountingServices::disposeObject(ImageObject *object) {
  if (!object) return;
  // The palette goes first, since its pointer is read from the object.
  if (objectKind(object) == OBJ_IMAGE && object->desc.palette)
    dropPalette(object->desc.palette);
  dropObject(object);
}

} // namespace tgarig
