/* tga2ppm: a host of the tgasrc plug-in in plain C99. It loads the
 * plug-in, lends it a stream over the input read into memory and services
 * of its own, and writes the rows it delivers to a binary PPM (P6),
 * palette applied.
 *
 *   tga2ppm IN.tga OUT.ppm [PLUGIN]      IN may be a pipe; - is stdin
 *
 * Built against an installed tgasrc (see README.md):
 *   cc -std=c99 tga2ppm.c $(pkg-config --cflags --libs tgasrc) \
 *      -DTGASRC_PLUGIN="\"$(pkg-config --variable=plugin tgasrc)\""
 * Exit status: 0 written, 1 refused or failed, 2 usage error. */
#define _POSIX_C_SOURCE 200809L /* dlopen */
#include "tga_explain.h" /* the SDK's explainer: why a header is refused */
#include "tgasrc.h"      /* the boundary: records, tables, three exports */

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TGASRC_PLUGIN
#define TGASRC_PLUGIN "tgasrc.so"
#endif

/* ---- The input, whole in memory. The stream must seek: the start skips
 * the ID field with a seek and seeks to the first pixel byte, as every
 * restart does. A pipe cannot, so the input, file or pipe, is read into
 * memory first, and a refusal is explained from those same bytes. ---- */
typedef struct {
  unsigned char *bytes;
  size_t size, room, pos;
} Input;

/* Reads on until the input ends or `in` holds `limit` bytes; 0 on a read
 * error or when memory runs out, errno saying which. */
static int readUpTo(FILE *f, unsigned long long limit, Input *in) {
  while (in->size < limit) {
    size_t got, want;
    if (in->size == in->room) { /* the room doubles, up to the limit */
      size_t grow = in->room ? in->room : 65536;
      unsigned char *more;
      if (grow > limit - in->room) grow = (size_t)(limit - in->room);
      if (grow > SIZE_MAX - in->room) return errno = ENOMEM, 0;
      if (!(more = realloc(in->bytes, in->room + grow))) return 0;
      in->bytes = more, in->room += grow;
    }
    want = in->room - in->size;
    in->size += got = fread(in->bytes + in->size, 1, want, f);
    if (got < want) return !ferror(f);
  }
  return 1;
}

/* The most bytes the plug-in can use of a file with this header: header,
 * ID field and colormap, then at worst a packet byte and a 4-byte pixel
 * for every pixel. Nothing after them changes the picture, so the input
 * is read no further: an endless pipe costs no more than its picture. */
static unsigned long long usefulBytes(const unsigned char *h) {
  const unsigned long long pixels =
      (unsigned long long)(h[12] | h[13] << 8) * (unsigned)(h[14] | h[15] << 8);
  return 18u + h[0] + 3u * (unsigned)(h[5] | h[6] << 8) + 5 * pixels;
}

/* ---- The stream over it: hostSlots[0] is the Input. No open or close
 * slot: the bytes are ours, freed once shutDownTGAsrc has returned. ---- */
/* The full count whenever that many bytes remain; a short count is the
 * end of the data, and missing pixels read as 0. */
static int streamRead(SrcStream *s, void *dst, int count) {
  Input *in = s->hostSlots[0];
  size_t n = in->size - in->pos;
  if (n > (size_t)count) n = (size_t)count;
  if (n) memcpy(dst, in->bytes + in->pos, n);
  in->pos += n;
  return (int)n;
}
/* Non-zero on success. Nothing lies beyond the end: a seek there fails,
 * so an ID field that runs past the end fails the start. */
static int streamSeek(SrcStream *s, int offset, int origin) {
  Input *in = s->hostSlots[0];
  const long long to =
      (origin == SRC_SEEK_SET ? 0 : (long long)in->pos) + offset;
  if (to < 0 || (unsigned long long)to > in->size) return 0;
  return in->pos = (size_t)to, 1;
}
/* Asked once, for the first pixel byte: within an int (at most 196,878). */
static int streamTell(SrcStream *s) {
  return (int)((Input *)s->hostSlots[0])->pos;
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

/* A null start carries no reason: the SDK's tgaExplain names the header
 * field that the plug-in's rules refuse, judged from the bytes the plug-in
 * was given. All of them are at hand, so the size is known (-1 would
 * leave out the checks against the end of the file). */
static void refused(const char *path, const Input *in) {
  char reason[200];
  if (tgaExplain(in->bytes, (long long)in->size, reason, sizeof reason) ==
      TGA_ACCEPTED) /* our services are all that remain: out of memory */
    strcpy(reason, "its header passes every rule (out of memory?)");
  fprintf(stderr, "tga2ppm: %s: refused: %s\n", path, reason);
}

/* dlsym returns a data pointer, which POSIX lets a function's hold. */
static int bind(void *plugin, const char *name, void *fn) {
  void *sym = dlsym(plugin, name);
  return memcpy(fn, &sym, sizeof sym), sym != NULL;
}

/* The first hand-out of a pass is the image, whose ImageDesc says how its
 * rows are laid out (the object and its palette are the host's from now
 * on); draws the picture from its rows and writes it to `outPath`.
 * Returns the exit status. */
static int writePicture(ImageObject *obj, const char *inPath,
                        const char *outPath) {
  ImageDesc *d = obj ? &obj->desc : NULL;
  unsigned char *picture = NULL, *row = NULL;
  int status = 1, n, entries;
  size_t w, h;
  FILE *out;
  if (!obj || (intptr_t)obj->hostWords[0] != OBJ_IMAGE)
    return fprintf(stderr, "tga2ppm: %s: no image handed out\n", inPath), 1;
  w = (size_t)d->width, h = (size_t)d->height;
  entries = d->palette ? paletteEntries(d->palette) : 0;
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
    fprintf(stderr, "tga2ppm: %s: empty or too large\n", inPath);
  else if (!(out = fopen(outPath, "wb")))
    perror(outPath);
  else {
    fprintf(out, "P6\n%d %d\n255\n", d->width, d->height);
    fwrite(picture, 3 * w, h, out);
    status = ferror(out) | fclose(out) ? (perror(outPath), 1) : 0;
  }
  free(picture), free(row);
  return status;
}

int main(int argc, char **argv) {
  SrcHeader *(*start)(SrcStream *, SrcInfo *), *src;
  ImageObject *(*getObject)(SrcHeader *), *obj;
  void (*shutDown)(SrcHeader *);
  SrcStream stream = {
      .read = streamRead, .seek = streamSeek, .tell = streamTell};
  SrcInfo info = {.services = &services}; /* the rest is the plug-in's */
  Input in = {0};
  int status = 1;
  void *plugin;
  FILE *f;
  if (argc < 3 || argc > 4)
    return fprintf(stderr, "usage: tga2ppm IN.tga OUT.ppm [PLUGIN]\n"), 2;
  /* The plug-in of this host's ABI, and its three unmangled exports. */
  plugin = dlopen(argc == 4 ? argv[3] : TGASRC_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) return fprintf(stderr, "tga2ppm: %s\n", dlerror()), 1;
  if (!bind(plugin, "startSrcTGA", &start) ||
      !bind(plugin, "getTGAobject", &getObject) ||
      !bind(plugin, "shutDownTGAsrc", &shutDown))
    return fprintf(stderr, "tga2ppm: not a tgasrc plug-in\n"), dlclose(plugin),
           1;

  /* The input whole, its header first: that says how much can be used. */
  f = strcmp(argv[1], "-") ? fopen(argv[1], "rb") : stdin;
  if (!f || !readUpTo(f, 18, &in) ||
      !readUpTo(f, in.size < 18 ? 18 : usefulBytes(in.bytes), &in))
    perror(argv[1]);
  else {
    /* Stream, services and info stay valid until shutDownTGAsrc returns. */
    stream.hostSlots[0] = &in;
    if (!(src = start(&stream, &info)))
      refused(argv[1], &in);
    else {
      obj = getObject(src);
      status = writePicture(obj, argv[1], argv[2]);
      /* The host disposes of what it was handed: the palette, the object. */
      if (obj && obj->desc.palette)
        svcFreePalette(&services, obj->desc.palette);
      if (obj) svcReleaseObject(&services, obj);
      shutDown(src); /* releases the source */
    }
  }
  if (f && f != stdin) fclose(f);
  free(in.bytes);
  return dlclose(plugin), status;
}
