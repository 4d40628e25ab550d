/*
 * The boundary header as a C99 host sees it: compiled with -std=c99
 * -pedantic -Werror, using every type, slot and constant it declares, so
 * anything that is C++ only (or a GNU extension) breaks the build.
 */
#include "tgasrc.h"

#include <stddef.h>

int tgaHeaderC99(SrcStream *stream, SrcServices *services, SrcInfo *info);

int tgaHeaderC99(SrcStream *stream, SrcServices *services, SrcInfo *info) {
  SrcHeader *src;
  ImageObject *obj;
  ImageDesc *desc;
  Palette *palette;
  unsigned char row[3];
  int n = 0;

  info->services = services;
  src = startSrcTGA(stream, info);
  if (!src) return info->colorModel == CM_INDEXED || info->colorModel == CM_GRAY;
  if (src->tag != SRC_TAG_LIVE) n |= 1;
  obj = getTGAobject(src);
  if (obj) {
    desc = &obj->desc;
    palette = desc->palette;
    if (palette) n += TGA_PALETTE_ENTRIES(palette)[0];
    n += desc->readRow(desc, row);
    services->releaseObject(services, obj);
  }
  obj = src->getObject(src);
  if (obj && services->createObject(services, OBJ_END)) n |= 2;
  if (!src->restart(src, 1)) n |= 4;
  if (info->formatCode != SRC_FORMAT_TGA || info->sourceKind != SRC_KIND_FILE)
    n |= 8;
  if (info->widthInches * SRC_PIXELS_PER_INCH != (double)info->width) n |= 16;
  if (stream->seek(stream, 0, SRC_SEEK_SET) && stream->seek(stream, 0, SRC_SEEK_CUR))
    n |= 32;
  if (CM_RGB == OBJ_IMAGE) n |= 64;
  src->shutDown(src);
  (void)shutDownTGAsrc;
  return n;
}
