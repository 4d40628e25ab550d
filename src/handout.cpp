// Handing out the image: the first call after a start or a restart makes
// the pass's OBJ_IMAGE object, with its descriptor, its own copy of the
// palette and the row reader; every later call makes a bare OBJ_END.
#include "tga_source.h"

using namespace tga;

TGA_EXPORT ImageObject *getTGAobject(SrcHeader *head) {
  TGAsrc *src = asTGAsrc(head);
  SrcServices *services = src->head.services;
  const SrcInfo *info = src->head.info;

  int kind = OBJ_END;
  if (src->rowsDelivered == -1) {
    src->rowsDelivered = 0; // handed out, even if the object fails below
    kind = OBJ_IMAGE;
  }
  ImageObject *obj = services->createObject(services, kind);
  if (!obj || kind == OBJ_END) return obj;

  ImageDesc *desc = &obj->desc;
  if (info->colorModel == CM_RGB) {
    desc->palette = nullptr;
  } else {
    Palette *palette = services->createPaletteFrom(services, src->palette);
    if (!palette) {
      services->releaseObject(services, obj);
      return nullptr;
    }
    __builtin_memcpy(TGA_PALETTE_ENTRIES(palette),
                     TGA_PALETTE_ENTRIES(src->palette),
                     3u * static_cast<unsigned>(src->colormapLength));
    desc->palette = palette;
  }

  desc->source = &src->head;
  desc->x = info->x;
  desc->y = info->y;
  desc->width = info->width;
  desc->height = info->height;
  desc->cornerX = info->x;
  desc->cornerY = info->height;
  desc->pixelWidth = src->width;
  desc->pixelHeight = src->height;
  desc->bitsPerPixel = src->outBitsPerPixel;
  desc->bytesPerRow = src->outRowBytes;
  desc->topDown = src->topDown;
  desc->colorModel = info->colorModel;
  desc->readRow = src->runLength ? readTGArleRow : readTGArow;
  return obj;
}
