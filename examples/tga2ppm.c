/* tga2ppm: a host of the tgasrc plug-in in plain C99. It loads the
 * plug-in, lends it a file stream and services of its own, and writes the
 * rows it delivers to a binary PPM (P6), palette applied.
 *
 *   tga2ppm IN.tga OUT.ppm [PLUGIN]
 *
 * Built against an installed tgasrc (see README.md):
 *   cc -std=c99 tga2ppm.c $(pkg-config --cflags --libs tgasrc) \
 *      -DTGASRC_PLUGIN="\"$(pkg-config --variable=plugin tgasrc)\""
 * Exit status: 0 written, 1 refused or failed, 2 usage error. */
#define _POSIX_C_SOURCE 200809L /* dlopen */
#include "tga_explain.h" /* the SDK's explainer: why a header is refused */
#include "tgasrc.h"      /* the boundary: records, tables, three exports */

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TGASRC_PLUGIN
#define TGASRC_PLUGIN "tgasrc.so"
#endif

/* ---- The stream: hostSlots[0] is our FILE, hostSlots[1] its path. ---- */
/* startSrcTGA calls open itself; if the start then fails, it calls close
 * before it returns null: the host never closes the file itself. */
static int streamOpen(SrcStream *s) {
  s->hostSlots[0] = fopen((const char *)s->hostSlots[1], "rb");
  return s->hostSlots[0] != NULL;
}
/* The full count whenever that many bytes remain (fread keeps reading);
 * a short count is the end of the data, and missing pixels read as 0. */
static int streamRead(SrcStream *s, void *dst, int count) {
  return (int)fread(dst, 1, (size_t)count, s->hostSlots[0]);
}
/* Non-zero on success; restart seeks back to the first pixel byte. */
static int streamSeek(SrcStream *s, int offset, int origin) {
  return !fseek(s->hostSlots[0], offset,
                origin == SRC_SEEK_SET ? SEEK_SET : SEEK_CUR);
}
static int streamTell(SrcStream *s) {
  return (int)ftell(s->hostSlots[0]);
}
/* Called by shutDownTGAsrc, or by a start that fails after open. */
static void streamClose(SrcStream *s) {
  fclose(s->hostSlots[0]);
}

/* ---- Services on malloc: every block, object and palette the plug-in
 * uses comes from here, and the blocks it keeps go back at shutdown. ---- */
static void *svcAlloc(SrcServices *s, int size) {
  return (void)s, malloc((size_t)size);
}
static void *svcAllocZeroed(SrcServices *s, int count, int size) {
  return (void)s, calloc((size_t)count, (size_t)size);
}
static void svcFree(SrcServices *s, void *block) {
  (void)s, free(block);
}
/* An image object keeps the kind it was made as in its first host word:
 * OBJ_IMAGE for the pass's image, OBJ_END for every later hand-out. */
static ImageObject *svcCreateObject(SrcServices *s, int kind) {
  ImageObject *o = calloc(1, sizeof *o);
  if (o) o->hostWords[0] = (void *)(intptr_t)kind;
  return (void)s, o;
}
static void svcReleaseObject(SrcServices *s, ImageObject *o) {
  (void)s, free(o);
}
/* A palette is 4 host bytes, then 3 bytes (red, green, blue) an entry.
 * The plug-in never says how long a palette is, so the host keeps each
 * palette's entry count itself, here in its host bytes: createPaletteFrom
 * must make one as long as its model. */
static int paletteEntries(const Palette *p) {
  int n;
  return memcpy(&n, p->hostBytes, sizeof n), n;
}
static Palette *svcCreatePalette(SrcServices *s, int entries) {
  Palette *p = entries < 0 || entries > 65535
                   ? NULL
                   : malloc(TGA_PALETTE_HOST_BYTES + 3 * (size_t)entries);
  if (p) memcpy(p->hostBytes, &entries, sizeof entries);
  return (void)s, p;
}
static Palette *svcCreatePaletteFrom(SrcServices *s, Palette *model) {
  return model ? svcCreatePalette(s, paletteEntries(model)) : NULL;
}
static void svcFreePalette(SrcServices *s, Palette *p) {
  (void)s, free(p);
}

static SrcServices services = {.alloc = svcAlloc,
                               .allocZeroed = svcAllocZeroed,
                               .free = svcFree,
                               .createObject = svcCreateObject,
                               .releaseObject = svcReleaseObject,
                               .createPalette = svcCreatePalette,
                               .createPaletteFrom = svcCreatePaletteFrom,
                               .freePalette = svcFreePalette};

/* A null start carries no reason: the SDK's tgaExplain reads the header
 * and names the field that the plug-in's rules refuse. */
static int refused(const char *path) {
  unsigned char header[18];
  char reason[200];
  size_t n;
  FILE *f = fopen(path, "rb");
  if (!f) return perror(path), 1; /* open failed: not the plug-in's no */
  n = fread(header, 1, sizeof header, f);
  if (ferror(f)) return perror(path), fclose(f), 1; /* a folder, say */
  fseek(f, 0, SEEK_END);
  tgaExplain(header, n < sizeof header ? (long long)n : ftell(f), reason,
             sizeof reason);
  fclose(f);
  return fprintf(stderr, "tga2ppm: %s: refused: %s\n", path, reason), 1;
}

/* dlsym returns a data pointer, which POSIX lets a function's hold. */
static int bind(void *plugin, const char *name, void *fn) {
  void *sym = dlsym(plugin, name);
  return memcpy(fn, &sym, sizeof sym), sym != NULL;
}

int main(int argc, char **argv) {
  SrcHeader *(*start)(SrcStream *, SrcInfo *), *src;
  ImageObject *(*getObject)(SrcHeader *), *obj;
  void (*shutDown)(SrcHeader *);
  SrcStream stream = {.open = streamOpen,
                      .read = streamRead,
                      .seek = streamSeek,
                      .tell = streamTell,
                      .close = streamClose};
  SrcInfo info = {.services = &services}; /* the rest is the plug-in's */
  unsigned char *picture = NULL, *row = NULL;
  int status = 1, n;
  void *plugin;
  FILE *out;
  if (argc < 3 || argc > 4)
    return fprintf(stderr, "usage: tga2ppm IN.tga OUT.ppm [PLUGIN]\n"), 2;
  /* The plug-in of this host's ABI, and its three unmangled exports. */
  plugin = dlopen(argc == 4 ? argv[3] : TGASRC_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) return fprintf(stderr, "tga2ppm: %s\n", dlerror()), 1;
  if (!bind(plugin, "startSrcTGA", &start) ||
      !bind(plugin, "getTGAobject", &getObject) ||
      !bind(plugin, "shutDownTGAsrc", &shutDown))
    return fprintf(stderr, "tga2ppm: not a tgasrc plug-in\n"), 1;

  /* Stream, services and info stay valid until shutDownTGAsrc returns. */
  stream.hostSlots[1] = argv[1];
  if (!(src = start(&stream, &info))) return refused(argv[1]);
  /* The first hand-out of a pass is the image, whose ImageDesc says how
   * its rows are laid out. The object and its palette are now ours. */
  obj = getObject(src);
  if (obj && (intptr_t)obj->hostWords[0] == OBJ_IMAGE) {
    ImageDesc *d = &obj->desc;
    const size_t w = (size_t)d->width, h = (size_t)d->height;
    const int entries = d->palette ? paletteEntries(d->palette) : 0;
    if (w && h && h <= SIZE_MAX / 3 / w) picture = calloc(h, 3 * w);
    if (picture) row = malloc((size_t)d->bytesPerRow);
    /* Each call writes bytesPerRow bytes and returns the row's number from
     * the top (a file may store its bottom row first), -1 after the last. */
    while (row && (n = d->readRow(d, row)) >= 0 && n < (int)h) {
      unsigned char *px = picture + (size_t)n * 3 * w;
      size_t x;
      if (d->bitsPerPixel == 24) /* red, green, blue */
        memcpy(px, row, 3 * w);
      else /* palette indices; one beyond the palette stays black */
        for (x = 0; x < w; ++x, px += 3)
          if (row[x] < entries)
            memcpy(px, TGA_PALETTE_ENTRIES(d->palette) + 3 * row[x], 3);
    }
    if (!row)
      fprintf(stderr, "tga2ppm: %s: empty or too large\n", argv[1]);
    else if (!(out = fopen(argv[2], "wb")))
      perror(argv[2]);
    else {
      fprintf(out, "P6\n%d %d\n255\n", d->width, d->height);
      fwrite(picture, 3 * w, h, out);
      status = ferror(out) | fclose(out) ? (perror(argv[2]), 1) : 0;
    }
  } else
    fprintf(stderr, "tga2ppm: %s: no image handed out\n", argv[1]);
  /* The host disposes of what it was handed: the palette, the object. */
  if (obj && obj->desc.palette) svcFreePalette(&services, obj->desc.palette);
  if (obj) svcReleaseObject(&services, obj);
  shutDown(src); /* closes the stream and releases the source */
  free(picture), free(row);
  return dlclose(plugin), status;
}
