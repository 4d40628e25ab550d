/*
 * abi_host - a host written in plain C99 that trusts nothing but the byte
 * offsets of the i386 boundary records.
 *
 * It does not include the project's boundary header: the stream, the
 * services, SrcInfo, SrcHeader, ImageObject/ImageDesc and Palette are raw
 * byte arrays here, and every field and slot is read and written at the
 * offset named below. A plug-in (or a header) whose layout drifts from
 * those offsets passes the C++ tests, which share its header, but fails
 * here. The host dlopens the i386 tgasrc.so, decodes a few small TGA files
 * it builds in memory, and checks every field the plug-in writes, every host
 * byte it must leave alone, the rows, the restart and the teardown.
 *
 * Usage: abi_host [path-to-tgasrc.so]   (default: TGASRC_PLUGIN_PATH)
 * Exit status: 0 when every check holds, 1 when one fails (each failure is
 * printed as one line), 2 when the plug-in cannot be loaded.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(__i386__)
#error "abi_host lays out the i386 records: build it for i386 only"
#endif

/* Words, pointers and function pointers are 32 bits on i386. */
typedef char assertPointerIs32Bits[sizeof(void *) == 4 ? 1 : -1];
typedef char assertFunctionIs32Bits[sizeof(void (*)(void)) == 4 ? 1 : -1];

/* ---- SrcStream: slots (byte offsets) ---------------------------------- */
enum {
  STREAM_HOST_SELF = 0, /* host's own: this host keeps its state here */
  STREAM_OPEN = 32,
  STREAM_READ = 36,
  STREAM_SEEK = 44,
  STREAM_TELL = 48,
  STREAM_CLOSE = 52,
  STREAM_SIZE = 56
};

/* ---- SrcServices: slots (byte offsets) -------------------------------- */
enum {
  SERVICES_HOST_SELF = 0, /* host's own */
  SERVICES_ALLOC = 16,
  SERVICES_ALLOC_ZEROED = 20,
  SERVICES_FREE = 28,
  SERVICES_CREATE_OBJECT = 36,
  SERVICES_RELEASE_OBJECT = 40,
  SERVICES_CREATE_PALETTE = 72,
  SERVICES_CREATE_PALETTE_FROM = 76,
  SERVICES_FREE_PALETTE = 80,
  SERVICES_SIZE = 84
};

/* ---- SrcInfo (byte offsets) ------------------------------------------- */
enum {
  INFO_FORMAT_CODE = 8,
  INFO_SOURCE_KIND = 16,
  INFO_WIDTH_INCHES = 24,  /* double */
  INFO_HEIGHT_INCHES = 32, /* double */
  INFO_X = 56,
  INFO_Y = 60,
  INFO_WIDTH = 64,
  INFO_HEIGHT = 68,
  INFO_COLOR_MODEL = 88,
  INFO_IMAGE_COUNT = 96,
  INFO_SERVICES = 120,
  INFO_HOST_CONTEXT = 124,
  INFO_SIZE = 128
};

/* ---- SrcHeader (byte offsets) ----------------------------------------- */
enum {
  HDR_TAG = 0,
  HDR_STREAM = 4,
  HDR_INFO = 8,
  HDR_GET_OBJECT = 12,
  HDR_SHUT_DOWN = 16,
  HDR_RESTART = 20,
  HDR_RESERVED24 = 24,
  HDR_RESERVED28 = 28,
  HDR_SERVICES = 32,
  HDR_HOST_CONTEXT = 36,
  HDR_SIZE = 40
};

/* ---- ImageObject and its ImageDesc (byte offsets) --------------------- */
enum {
  OBJ_HOST_KIND = 0, /* host's own words 0..11: kind, mark, fill */
  OBJ_HOST_MARK = 4,
  OBJ_HOST_FILL = 8,
  OBJ_DESC = 12, /* the ImageDesc starts here */
  OBJ_SIZE = 76, /* 12 host bytes and the 64-byte ImageDesc */
  DESC_X = 0,
  DESC_Y = 4,
  DESC_WIDTH = 8,
  DESC_HEIGHT = 12,
  DESC_CORNER_X = 16,
  DESC_CORNER_Y = 20,
  DESC_PIXEL_WIDTH = 24,
  DESC_PIXEL_HEIGHT = 28,
  DESC_BITS_PER_PIXEL = 32,
  DESC_BYTES_PER_ROW = 36,
  DESC_TOP_DOWN = 40,
  DESC_COLOR_MODEL = 44,
  DESC_PALETTE = 48,
  DESC_RESERVED52 = 52,
  DESC_READ_ROW = 56,
  DESC_SOURCE = 60
};

/* ---- Palette (byte offsets) ------------------------------------------- */
enum {
  PAL_HOST_BYTES = 4, /* host's own; this host keeps the entry count there */
  PAL_ENTRY_BYTES = 3 /* entry i at 4 + 3i: red, green, blue */
};

/* ---- Values ------------------------------------------------------------ */
enum {
  CM_INDEXED = 1,
  CM_GRAY = 2,
  CM_RGB = 4,
  OBJ_IMAGE = 22,
  OBJ_END = 1,
  SRC_TAG_LIVE = 0x1091,
  FORMAT_TGA = 18,
  SOURCE_KIND_FILE = 2,
  IMAGE_COUNT = 1
};

/* Fill patterns of the host's bytes, so every byte the plug-in writes shows;
 * and the guard behind every block, object, palette and row it gets. */
enum {
  FILL_STREAM = 0x3C,
  FILL_SERVICES = 0x4B,
  FILL_INFO = 0x5C,
  FILL_OBJECT = 0xA5,
  FILL_PALETTE = 0xCD,
  FILL_GUARD = 0xEE,
  FILL_ROW = 0x99,
  GUARD_BYTES = 32,
  OBJECT_MARK = 0x4F424A21, /* "OBJ!" */
  MAX_LIVE = 64
};

/* ---- Function types of the slots, as this host calls or provides them -- */
typedef unsigned char *(*StartFn)(unsigned char *stream, unsigned char *info);
typedef unsigned char *(*GetObjectFn)(unsigned char *src);
typedef void (*ShutDownFn)(unsigned char *src);
typedef int (*RestartFn)(unsigned char *src, int mode);
typedef int (*ReadRowFn)(unsigned char *desc, unsigned char *dst);

/* ---- Failures ---------------------------------------------------------- */
static int failures;
static const char *currentCase = "";

static int check(int ok, int line, const char *format, ...) {
  va_list args;
  if (ok) return 1;
  ++failures;
  fprintf(stderr, "abi_host: %s: line %d: ", currentCase, line);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return 0;
}
#define CHECK(cond, ...) check((cond) != 0, __LINE__, __VA_ARGS__)

/* ---- Byte-level access ------------------------------------------------- */
static uint32_t getWord(const unsigned char *base, int offset) {
  const unsigned char *p = base + offset;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}
static int getInt(const unsigned char *base, int offset) {
  return (int)(int32_t)getWord(base, offset);
}
static void putWord(unsigned char *base, int offset, uint32_t v) {
  unsigned char *p = base + offset;
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}
static uint32_t wordOf(const void *p) {
  return (uint32_t)(uintptr_t)p;
}
static unsigned char *pointerAt(const unsigned char *base, int offset) {
  return (unsigned char *)(uintptr_t)getWord(base, offset);
}
static double getDouble(const unsigned char *base, int offset) {
  double d;
  memcpy(&d, base + offset, sizeof d); /* little-endian IEEE on i386 */
  return d;
}
/* A function pointer stored in or read from a 32-bit slot. */
#define PUT_FN(base, offset, fn)                                               \
  do {                                                                         \
    uint32_t w_;                                                               \
    memcpy(&w_, &(fn), sizeof w_);                                             \
    putWord((base), (offset), w_);                                             \
  } while (0)
#define GET_FN(var, base, offset)                                              \
  do {                                                                         \
    uint32_t w_ = getWord((base), (offset));                                   \
    memcpy(&(var), &w_, sizeof w_);                                            \
  } while (0)

static int allBytes(const unsigned char *p, int n, unsigned char value) {
  int i;
  for (i = 0; i < n; ++i)
    if (p[i] != value) return 0;
  return 1;
}

/* ---- The host: stream over memory, services on malloc ------------------ */
enum { BLOCK, OBJECT, PALETTE };

struct Live {
  unsigned char *p;
  int bytes;     /* as asked (before the guard) */
  int what;      /* BLOCK, OBJECT or PALETTE */
  int fromModel; /* PALETTE: made by createPaletteFrom */
};

struct Host {
  unsigned char stream[STREAM_SIZE];
  unsigned char services[SERVICES_SIZE];
  const unsigned char *data;
  int size, pos;
  int opens, closes, reads, seeks, tells;
  struct Live live[MAX_LIVE];
  int liveCount;
  long mallocs, mallocFrees; /* every malloc of this host, and its free */
  int blocksAsked, blocksFreed, objectsMade, objectsReleased;
  int palettesMade, palettesFreed, badReleases, guardsBroken;
  int lastKind, lastPaletteEntries;
  unsigned char *record; /* the first zeroed block: the source record */
  int recordTagAtFree;   /* its tag when the plug-in freed it */
  unsigned char *sourcePalette;
};

static struct Host *hostOf(const unsigned char *object, int selfOffset) {
  return (struct Host *)(uintptr_t)getWord(object, selfOffset);
}

static unsigned char *hostMalloc(struct Host *h, int bytes, struct Live **out) {
  unsigned char *p;
  if (bytes < 0 || h->liveCount == MAX_LIVE) return NULL;
  p = malloc((size_t)bytes + GUARD_BYTES);
  if (!p) return NULL;
  ++h->mallocs;
  memset(p + bytes, FILL_GUARD, GUARD_BYTES);
  h->live[h->liveCount].p = p;
  h->live[h->liveCount].bytes = bytes;
  h->live[h->liveCount].fromModel = 0;
  *out = &h->live[h->liveCount++];
  return p;
}

static struct Live *findLive(struct Host *h, const void *p, int what) {
  int i;
  for (i = 0; i < h->liveCount; ++i)
    if (h->live[i].p == p && h->live[i].what == what) return &h->live[i];
  return NULL;
}

/* Frees a live allocation; 0 when this host never handed it out. */
static int hostFree(struct Host *h, void *p, int what) {
  struct Live *l = findLive(h, p, what);
  if (!l) {
    ++h->badReleases;
    return 0;
  }
  if (!allBytes(l->p + l->bytes, GUARD_BYTES, FILL_GUARD)) ++h->guardsBroken;
  free(l->p);
  ++h->mallocFrees;
  *l = h->live[--h->liveCount];
  return 1;
}

static int countLive(const struct Host *h, int what) {
  int i, n = 0;
  for (i = 0; i < h->liveCount; ++i)
    n += h->live[i].what == what;
  return n;
}

/* Stream slots. */
static int streamOpen(unsigned char *s) {
  ++hostOf(s, STREAM_HOST_SELF)->opens;
  return 1;
}
static int streamRead(unsigned char *s, unsigned char *dst, int count) {
  struct Host *h = hostOf(s, STREAM_HOST_SELF);
  int n = h->size - h->pos;
  ++h->reads;
  if (count < n) n = count;
  if (n < 0) n = 0;
  memcpy(dst, h->data + h->pos, (size_t)n);
  h->pos += n;
  return n;
}
static int streamSeek(unsigned char *s, int offset, int origin) {
  struct Host *h = hostOf(s, STREAM_HOST_SELF);
  long to = origin == 0 ? offset : origin == 1 ? (long)h->pos + offset : -1;
  ++h->seeks;
  if (to < 0 || to > h->size) return 0;
  h->pos = (int)to;
  return 1;
}
static int streamTell(unsigned char *s) {
  struct Host *h = hostOf(s, STREAM_HOST_SELF);
  ++h->tells;
  return h->pos;
}
static void streamClose(unsigned char *s) {
  ++hostOf(s, STREAM_HOST_SELF)->closes;
}

/* Service slots. */
static unsigned char *servicesAlloc(unsigned char *sv, int size) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  struct Live *l;
  unsigned char *p = hostMalloc(h, size, &l);
  if (!p) return NULL;
  l->what = BLOCK;
  memset(p, FILL_OBJECT, (size_t)size); /* not zero: alloc promises none */
  ++h->blocksAsked;
  return p;
}
static unsigned char *servicesAllocZeroed(unsigned char *sv, int count,
                                          int size) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  struct Live *l;
  unsigned char *p;
  if (count < 0 || size < 0 || (size && count > 0x7FFFFFFF / size)) return NULL;
  p = hostMalloc(h, count * size, &l);
  if (!p) return NULL;
  l->what = BLOCK;
  memset(p, 0, (size_t)(count * size));
  ++h->blocksAsked;
  if (!h->record) h->record = p;
  return p;
}
static void servicesFree(unsigned char *sv, unsigned char *block) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  if (block && block == h->record) h->recordTagAtFree = getInt(block, HDR_TAG);
  if (hostFree(h, block, BLOCK)) ++h->blocksFreed;
}
static unsigned char *servicesCreateObject(unsigned char *sv, int kind) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  struct Live *l;
  unsigned char *p = hostMalloc(h, OBJ_SIZE, &l);
  h->lastKind = kind;
  if (!p) return NULL;
  l->what = OBJECT;
  memset(p, FILL_OBJECT, OBJ_SIZE);
  putWord(p, OBJ_HOST_KIND, (uint32_t)kind);
  putWord(p, OBJ_HOST_MARK, OBJECT_MARK);
  ++h->objectsMade;
  return p;
}
static void servicesReleaseObject(unsigned char *sv, unsigned char *object) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  if (hostFree(h, object, OBJECT)) ++h->objectsReleased;
}
static unsigned char *newPalette(struct Host *h, int entries, int fromModel) {
  struct Live *l;
  unsigned char *p;
  if (entries < 0 || entries > 65535) return NULL;
  p = hostMalloc(h, PAL_HOST_BYTES + PAL_ENTRY_BYTES * entries, &l);
  if (!p) return NULL;
  l->what = PALETTE;
  l->fromModel = fromModel;
  putWord(p, 0, (uint32_t)entries);
  memset(p + PAL_HOST_BYTES, FILL_PALETTE, (size_t)(PAL_ENTRY_BYTES * entries));
  ++h->palettesMade;
  return p;
}
static unsigned char *servicesCreatePalette(unsigned char *sv, int entries) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  unsigned char *p = newPalette(h, entries, 0);
  h->lastPaletteEntries = entries;
  if (!h->sourcePalette) h->sourcePalette = p;
  return p;
}
static unsigned char *servicesCreatePaletteFrom(unsigned char *sv,
                                                unsigned char *model) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  if (!findLive(h, model, PALETTE)) {
    ++h->badReleases; /* a model this host never made */
    return NULL;
  }
  return newPalette(h, getInt(model, 0), 1);
}
static void servicesFreePalette(unsigned char *sv, unsigned char *palette) {
  struct Host *h = hostOf(sv, SERVICES_HOST_SELF);
  if (hostFree(h, palette, PALETTE)) ++h->palettesFreed;
}

/* Sets up the stream over `data` and the services, both filled with their
 * pattern around the slots. */
static void hostInit(struct Host *h, const unsigned char *data, int size) {
  memset(h, 0, sizeof *h);
  h->data = data;
  h->size = size;
  memset(h->stream, FILL_STREAM, sizeof h->stream);
  putWord(h->stream, STREAM_HOST_SELF, wordOf(h));
  {
    int (*open)(unsigned char *) = streamOpen;
    int (*read)(unsigned char *, unsigned char *, int) = streamRead;
    int (*seek)(unsigned char *, int, int) = streamSeek;
    int (*tell)(unsigned char *) = streamTell;
    void (*close)(unsigned char *) = streamClose;
    PUT_FN(h->stream, STREAM_OPEN, open);
    PUT_FN(h->stream, STREAM_READ, read);
    PUT_FN(h->stream, STREAM_SEEK, seek);
    PUT_FN(h->stream, STREAM_TELL, tell);
    PUT_FN(h->stream, STREAM_CLOSE, close);
  }
  memset(h->services, FILL_SERVICES, sizeof h->services);
  putWord(h->services, SERVICES_HOST_SELF, wordOf(h));
  {
    unsigned char *(*alloc)(unsigned char *, int) = servicesAlloc;
    unsigned char *(*allocZeroed)(unsigned char *, int, int) =
        servicesAllocZeroed;
    void (*freeBlock)(unsigned char *, unsigned char *) = servicesFree;
    unsigned char *(*createObject)(unsigned char *, int) = servicesCreateObject;
    void (*releaseObject)(unsigned char *, unsigned char *) =
        servicesReleaseObject;
    unsigned char *(*createPalette)(unsigned char *, int) =
        servicesCreatePalette;
    unsigned char *(*createPaletteFrom)(unsigned char *, unsigned char *) =
        servicesCreatePaletteFrom;
    void (*freePalette)(unsigned char *, unsigned char *) = servicesFreePalette;
    PUT_FN(h->services, SERVICES_ALLOC, alloc);
    PUT_FN(h->services, SERVICES_ALLOC_ZEROED, allocZeroed);
    PUT_FN(h->services, SERVICES_FREE, freeBlock);
    PUT_FN(h->services, SERVICES_CREATE_OBJECT, createObject);
    PUT_FN(h->services, SERVICES_RELEASE_OBJECT, releaseObject);
    PUT_FN(h->services, SERVICES_CREATE_PALETTE, createPalette);
    PUT_FN(h->services, SERVICES_CREATE_PALETTE_FROM, createPaletteFrom);
    PUT_FN(h->services, SERVICES_FREE_PALETTE, freePalette);
  }
}

/* Releases whatever is still live (the host's own clean-up). */
static void hostDrain(struct Host *h) {
  while (h->liveCount > 0)
    hostFree(h, h->live[0].p, h->live[0].what);
}

/* ---- The plug-in ------------------------------------------------------- */
static StartFn startSrcTGA;
static GetObjectFn getTGAobject;
static ShutDownFn shutDownTGAsrc;

static int loadPlugin(const char *path) {
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void *sym[3];
  const char *names[3] = {"startSrcTGA", "getTGAobject", "shutDownTGAsrc"};
  int i;
  if (!lib) {
    fprintf(stderr, "abi_host: cannot load %s: %s\n", path, dlerror());
    return 0;
  }
  for (i = 0; i < 3; ++i) {
    sym[i] = dlsym(lib, names[i]);
    if (!sym[i]) {
      fprintf(stderr, "abi_host: %s does not export %s\n", path, names[i]);
      return 0;
    }
  }
  /* POSIX: a data pointer from dlsym converts to a function pointer. */
  memcpy(&startSrcTGA, &sym[0], sizeof startSrcTGA);
  memcpy(&getTGAobject, &sym[1], sizeof getTGAobject);
  memcpy(&shutDownTGAsrc, &sym[2], sizeof shutDownTGAsrc);
  return 1;
}

/* ---- TGA files built here ---------------------------------------------- */
enum { TGA_HEADER_BYTES = 18, MAX_FILE = 4096, MAX_ROW = 1024 };

struct Case {
  const char *name;
  /* The header fields. */
  int imageType, colormapType, firstEntry, colormapLength, colormapEntrySize;
  int width, height, pixelDepth, descriptor;
  const char *id;                /* the ID field, or "" */
  const unsigned char *colormap; /* colormapLength x (blue, green, red) */
  const unsigned char *pixels;   /* the pixel data as stored */
  int pixelBytes;
  /* What the plug-in must make of it. */
  int colorModel, bitsPerPixel, topDown;
  const unsigned char *palette; /* entries x (red, green, blue); null for
                                   the gray ramp or no palette */
  int paletteEntries;           /* 0: no palette */
  const int *rowNumbers;        /* delivery order */
  const unsigned char *rows;    /* bytesPerRow each, delivery order */
  int viaHeaderSlots;           /* get and shut down through SrcHeader */
};

/* Lays out header, ID field, colormap and pixels; returns the byte count. */
static int buildTga(const struct Case *c, unsigned char *out) {
  const int idLength = (int)strlen(c->id);
  const int mapBytes = 3 * c->colormapLength;
  unsigned char *h = out;
  h[0] = (unsigned char)idLength;
  h[1] = (unsigned char)c->colormapType;
  h[2] = (unsigned char)c->imageType;
  h[3] = (unsigned char)c->firstEntry; /* 16-bit fields little-endian */
  h[4] = (unsigned char)(c->firstEntry >> 8);
  h[5] = (unsigned char)c->colormapLength;
  h[6] = (unsigned char)(c->colormapLength >> 8);
  h[7] = (unsigned char)c->colormapEntrySize;
  h[8] = h[9] = h[10] = h[11] = 0; /* x and y origin */
  h[12] = (unsigned char)c->width;
  h[13] = (unsigned char)(c->width >> 8);
  h[14] = (unsigned char)c->height;
  h[15] = (unsigned char)(c->height >> 8);
  h[16] = (unsigned char)c->pixelDepth;
  h[17] = (unsigned char)c->descriptor;
  memcpy(out + TGA_HEADER_BYTES, c->id, (size_t)idLength);
  if (mapBytes)
    memcpy(out + TGA_HEADER_BYTES + idLength, c->colormap, (size_t)mapBytes);
  memcpy(out + TGA_HEADER_BYTES + idLength + mapBytes, c->pixels,
         (size_t)c->pixelBytes);
  return TGA_HEADER_BYTES + idLength + mapBytes + c->pixelBytes;
}

/* 24-bit, bottom-up, raw, with an ID field: file rows A then B, each pixel
 * blue, green, red. A is the bottom row (number 1). */
static const unsigned char rgbPixels[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                          10, 11, 12, 13, 14, 15, 16, 17, 18};
static const int rgbRowNumbers[] = {1, 0};
static const unsigned char rgbRows[] = {3,  2,  1,  6,  5,  4,  9,  8,  7,
                                        12, 11, 10, 15, 14, 13, 18, 17, 16};

/* 8-bit colour-mapped, run-length, top-down, 4 x 3, five entries, a first
 * entry field that must be ignored. Packets: a run of 6 of index 2 (across
 * the first row end), a literal 0, 1, 3 (across the second), a run of 3 of
 * index 4. */
static const unsigned char mappedColormap[] = {1,  2,  3,  11, 12, 13, 21, 22,
                                               23, 31, 32, 33, 41, 42, 43};
static const unsigned char mappedPalette[] = {3,  2,  1,  13, 12, 11, 23, 22,
                                              21, 33, 32, 31, 43, 42, 41};
static const unsigned char mappedPixels[] = {0x85, 2, 0x02, 0, 1, 3, 0x82, 4};
static const int mappedRowNumbers[] = {0, 1, 2};
static const unsigned char mappedRows[] = {2, 2, 2, 2, 2, 2, 0, 1, 3, 4, 4, 4};

/* 8-bit gray, raw, bottom-up, 192 x 2 (exactly 2.0 inches wide). */
enum { GRAY_WIDTH = 192 };
static unsigned char grayPixels[2 * GRAY_WIDTH];
static unsigned char grayRows[2 * GRAY_WIDTH];
static const int grayRowNumbers[] = {1, 0};

/* 32-bit true-colour, run-length, top-down with alpha bits: a literal of
 * two pixels, then a run of two; the alpha byte is dropped. */
static const unsigned char argbPixels[] = {0x01, 10, 20,   30, 40, 50, 60,
                                           70,   80, 0x81, 1,  2,  3,  4};
static const int argbRowNumbers[] = {0, 1};
static const unsigned char argbRows[] = {30, 20, 10, 70, 60, 50,
                                         3,  2,  1,  3,  2,  1};

static void initGray(void) {
  int x;
  for (x = 0; x < GRAY_WIDTH; ++x) {
    grayPixels[x] = (unsigned char)(x + 7);                /* file row A */
    grayPixels[GRAY_WIDTH + x] = (unsigned char)(250 - x); /* file row B */
  }
  memcpy(grayRows, grayPixels, sizeof grayRows); /* delivered in file order */
}

/* Fields left out are zero: no colormap, no palette, the default
 * bottom-up row order, get and shut down through the exported functions. */
static const struct Case cases[] = {
    {.name = "24-bit bottom-up raw",
     .imageType = 2,
     .width = 3,
     .height = 2,
     .pixelDepth = 24,
     .id = "ident",
     .pixels = rgbPixels,
     .pixelBytes = sizeof rgbPixels,
     .colorModel = CM_RGB,
     .bitsPerPixel = 24,
     .rowNumbers = rgbRowNumbers,
     .rows = rgbRows,
     .viaHeaderSlots = 1},
    {.name = "8-bit colour-mapped top-down RLE",
     .imageType = 9,
     .colormapType = 1,
     .firstEntry = 7,
     .colormapLength = 5,
     .colormapEntrySize = 24,
     .width = 4,
     .height = 3,
     .pixelDepth = 8,
     .descriptor = 0x20,
     .id = "",
     .colormap = mappedColormap,
     .pixels = mappedPixels,
     .pixelBytes = sizeof mappedPixels,
     .colorModel = CM_INDEXED,
     .bitsPerPixel = 8,
     .topDown = 1,
     .palette = mappedPalette,
     .paletteEntries = 5,
     .rowNumbers = mappedRowNumbers,
     .rows = mappedRows},
    {.name = "8-bit gray bottom-up raw",
     .imageType = 3,
     .width = GRAY_WIDTH,
     .height = 2,
     .pixelDepth = 8,
     .id = "",
     .pixels = grayPixels,
     .pixelBytes = sizeof grayPixels,
     .colorModel = CM_GRAY,
     .bitsPerPixel = 8,
     .paletteEntries = 256,
     .rowNumbers = grayRowNumbers,
     .rows = grayRows,
     .viaHeaderSlots = 1},
    {.name = "32-bit top-down RLE",
     .imageType = 10,
     .width = 2,
     .height = 2,
     .pixelDepth = 32,
     .descriptor = 0x28,
     .id = "",
     .pixels = argbPixels,
     .pixelBytes = sizeof argbPixels,
     .colorModel = CM_RGB,
     .bitsPerPixel = 24,
     .topDown = 1,
     .rowNumbers = argbRowNumbers,
     .rows = argbRows},
};

/* ---- Checks ------------------------------------------------------------ */

/* SrcInfo bytes the plug-in writes after a successful start. */
static int infoWritten(int offset) {
  static const int fields[][2] = {
      {INFO_FORMAT_CODE, 4},   {INFO_SOURCE_KIND, 4}, {INFO_WIDTH_INCHES, 8},
      {INFO_HEIGHT_INCHES, 8}, {INFO_X, 4},           {INFO_Y, 4},
      {INFO_WIDTH, 4},         {INFO_HEIGHT, 4},      {INFO_COLOR_MODEL, 4},
      {INFO_IMAGE_COUNT, 4}};
  size_t i;
  for (i = 0; i < sizeof fields / sizeof fields[0]; ++i)
    if (offset >= fields[i][0] && offset < fields[i][0] + fields[i][1])
      return 1;
  return 0;
}

/* Every byte of `now` outside the fields `written` accepts equals `before`;
 * names the first that does not. */
static void checkUntouched(const unsigned char *now,
                           const unsigned char *before, int n,
                           int (*written)(int), const char *what) {
  int i;
  for (i = 0; i < n; ++i)
    if ((!written || !written(i)) && now[i] != before[i]) {
      CHECK(0, "%s byte %d changed from 0x%02x to 0x%02x", what, i, before[i],
            now[i]);
      return;
    }
}

static void checkInfo(const unsigned char *info, const unsigned char *before,
                      const struct Case *c) {
  /* Stored first: i386 arithmetic may carry excess precision until a
   * value is stored as a double, and only a volatile one is stored by
   * every compiler (clang keeps a plain one in an x87 register). */
  const volatile double wantWidth = (double)c->width / 96.0;
  const volatile double wantHeight = (double)c->height / 96.0;
  CHECK(getInt(info, INFO_FORMAT_CODE) == FORMAT_TGA, "formatCode is %d",
        getInt(info, INFO_FORMAT_CODE));
  CHECK(getInt(info, INFO_SOURCE_KIND) == SOURCE_KIND_FILE, "sourceKind is %d",
        getInt(info, INFO_SOURCE_KIND));
  CHECK(getDouble(info, INFO_WIDTH_INCHES) == wantWidth,
        "widthInches is %.17g for %d pixels",
        getDouble(info, INFO_WIDTH_INCHES), c->width);
  CHECK(getDouble(info, INFO_HEIGHT_INCHES) == wantHeight,
        "heightInches is %.17g for %d pixels",
        getDouble(info, INFO_HEIGHT_INCHES), c->height);
  if (c->width == GRAY_WIDTH)
    CHECK(getDouble(info, INFO_WIDTH_INCHES) == 2.0,
          "widthInches of 192 pixels is %.17g, not 2.0",
          getDouble(info, INFO_WIDTH_INCHES));
  CHECK(getInt(info, INFO_X) == 0, "x is %d", getInt(info, INFO_X));
  CHECK(getInt(info, INFO_Y) == 0, "y is %d", getInt(info, INFO_Y));
  CHECK(getInt(info, INFO_WIDTH) == c->width, "width is %d, not %d",
        getInt(info, INFO_WIDTH), c->width);
  CHECK(getInt(info, INFO_HEIGHT) == c->height, "height is %d, not %d",
        getInt(info, INFO_HEIGHT), c->height);
  CHECK(getInt(info, INFO_COLOR_MODEL) == c->colorModel,
        "colorModel is %d, not %d", getInt(info, INFO_COLOR_MODEL),
        c->colorModel);
  CHECK(getInt(info, INFO_IMAGE_COUNT) == IMAGE_COUNT, "imageCount is %d",
        getInt(info, INFO_IMAGE_COUNT));
  checkUntouched(info, before, INFO_SIZE + GUARD_BYTES, infoWritten, "SrcInfo");
}

static void checkHeader(const unsigned char *src, const struct Host *h,
                        const unsigned char *info, const void *hostContext) {
  GetObjectFn get;
  ShutDownFn shut;
  RestartFn restart;
  CHECK(src == h->record, "the source is not the first zeroed block");
  CHECK(getInt(src, HDR_TAG) == SRC_TAG_LIVE, "tag is 0x%x",
        (unsigned)getInt(src, HDR_TAG));
  CHECK(pointerAt(src, HDR_STREAM) == h->stream,
        "stream is not the stream given");
  CHECK(pointerAt(src, HDR_INFO) == info, "info is not the SrcInfo given");
  GET_FN(get, src, HDR_GET_OBJECT);
  GET_FN(shut, src, HDR_SHUT_DOWN);
  GET_FN(restart, src, HDR_RESTART);
  CHECK(get == getTGAobject, "getObject is not getTGAobject");
  CHECK(shut == shutDownTGAsrc, "shutDown is not shutDownTGAsrc");
  CHECK(restart != NULL, "restart is null");
  CHECK(getInt(src, HDR_RESERVED24) == 0 && getInt(src, HDR_RESERVED28) == 0,
        "the reserved words are 0x%x and 0x%x",
        (unsigned)getInt(src, HDR_RESERVED24),
        (unsigned)getInt(src, HDR_RESERVED28));
  CHECK(pointerAt(src, HDR_SERVICES) == h->services,
        "services is not SrcInfo.services");
  CHECK(getWord(src, HDR_HOST_CONTEXT) == wordOf(hostContext),
        "hostContext is 0x%x, not SrcInfo.hostContext",
        (unsigned)getWord(src, HDR_HOST_CONTEXT));
}

/* A fresh object as createObject made it, to compare with. */
static void freshObject(unsigned char *out, int kind) {
  memset(out, FILL_OBJECT, OBJ_SIZE);
  putWord(out, OBJ_HOST_KIND, (uint32_t)kind);
  putWord(out, OBJ_HOST_MARK, OBJECT_MARK);
}

/* Bytes of an image object the plug-in fills: the ImageDesc but its
 * reserved word. */
static int descWritten(int offset) {
  return offset >= OBJ_DESC && offset < OBJ_SIZE &&
         !(offset >= OBJ_DESC + DESC_RESERVED52 &&
           offset < OBJ_DESC + DESC_RESERVED52 + 4);
}

static void checkPalette(struct Host *h, const unsigned char *pal,
                         const struct Case *c) {
  const struct Live *l = findLive(h, pal, PALETTE);
  int i, bad = -1;
  if (!CHECK(l != NULL, "the image's palette is not a live palette of this "
                        "host"))
    return;
  CHECK(l->fromModel, "the image's palette was not made by "
                      "createPaletteFrom");
  CHECK(pal != h->sourcePalette,
        "the image's palette is the source's own palette");
  CHECK(getInt(pal, 0) == c->paletteEntries,
        "the palette's host bytes changed (entry count %d, made with %d)",
        getInt(pal, 0), c->paletteEntries);
  for (i = 0; i < c->paletteEntries && bad < 0; ++i) {
    const unsigned char *e = pal + PAL_HOST_BYTES + PAL_ENTRY_BYTES * i;
    unsigned char want[3];
    if (c->palette)
      memcpy(want, c->palette + 3 * i, 3);
    else
      want[0] = want[1] = want[2] = (unsigned char)i; /* the gray ramp */
    if (memcmp(e, want, 3) != 0) bad = i;
  }
  CHECK(bad < 0, "palette entry %d at byte %d is not as expected", bad,
        PAL_HOST_BYTES + PAL_ENTRY_BYTES * bad);
  CHECK(allBytes(pal + l->bytes, GUARD_BYTES, FILL_GUARD),
        "bytes written past the palette's %d entries", c->paletteEntries);
}

static void checkImageObject(struct Host *h, const unsigned char *obj,
                             const unsigned char *src, const struct Case *c) {
  const unsigned char *d = obj + OBJ_DESC;
  const int bytesPerRow = c->width * (c->bitsPerPixel / 8);
  unsigned char fresh[OBJ_SIZE];
  ReadRowFn readRow;
  CHECK(h->lastKind == OBJ_IMAGE, "the image was asked for as kind %d",
        h->lastKind);
  CHECK(getInt(d, DESC_X) == 0, "desc.x is %d", getInt(d, DESC_X));
  CHECK(getInt(d, DESC_Y) == 0, "desc.y is %d", getInt(d, DESC_Y));
  CHECK(getInt(d, DESC_WIDTH) == c->width, "desc.width is %d",
        getInt(d, DESC_WIDTH));
  CHECK(getInt(d, DESC_HEIGHT) == c->height, "desc.height is %d",
        getInt(d, DESC_HEIGHT));
  CHECK(getInt(d, DESC_CORNER_X) == 0, "desc.cornerX is %d",
        getInt(d, DESC_CORNER_X));
  CHECK(getInt(d, DESC_CORNER_Y) == c->height,
        "desc.cornerY is %d, not the height %d", getInt(d, DESC_CORNER_Y),
        c->height);
  CHECK(getInt(d, DESC_PIXEL_WIDTH) == c->width, "desc.pixelWidth is %d",
        getInt(d, DESC_PIXEL_WIDTH));
  CHECK(getInt(d, DESC_PIXEL_HEIGHT) == c->height, "desc.pixelHeight is %d",
        getInt(d, DESC_PIXEL_HEIGHT));
  CHECK(getInt(d, DESC_BITS_PER_PIXEL) == c->bitsPerPixel,
        "desc.bitsPerPixel is %d", getInt(d, DESC_BITS_PER_PIXEL));
  CHECK(getInt(d, DESC_BYTES_PER_ROW) == bytesPerRow,
        "desc.bytesPerRow is %d, not %d", getInt(d, DESC_BYTES_PER_ROW),
        bytesPerRow);
  CHECK(getInt(d, DESC_TOP_DOWN) == c->topDown, "desc.topDown is %d",
        getInt(d, DESC_TOP_DOWN));
  CHECK(getInt(d, DESC_COLOR_MODEL) == c->colorModel, "desc.colorModel is %d",
        getInt(d, DESC_COLOR_MODEL));
  GET_FN(readRow, d, DESC_READ_ROW);
  CHECK(readRow != NULL, "desc.readRow is null");
  CHECK(pointerAt(d, DESC_SOURCE) == src, "desc.source is not the source");
  if (c->colorModel == CM_RGB)
    CHECK(getWord(d, DESC_PALETTE) == 0, "an RGB image has a palette");
  else
    checkPalette(h, pointerAt(d, DESC_PALETTE), c);
  freshObject(fresh, OBJ_IMAGE);
  checkUntouched(obj, fresh, OBJ_SIZE, descWritten,
                 "image object (host words or desc reserved word)");
  CHECK(allBytes(obj + OBJ_SIZE, GUARD_BYTES, FILL_GUARD),
        "bytes written past the 76-byte image object");
}

/* Reads every row through desc.readRow and one call more. */
static void checkRows(const unsigned char *obj, const struct Case *c,
                      int pass) {
  const unsigned char *d = obj + OBJ_DESC;
  const int bytesPerRow = c->width * (c->bitsPerPixel / 8);
  unsigned char row[MAX_ROW + GUARD_BYTES];
  ReadRowFn readRow;
  int i, n;
  GET_FN(readRow, d, DESC_READ_ROW);
  if (!readRow) return;
  for (i = 0; i <= c->height; ++i) {
    memset(row, FILL_ROW, sizeof row);
    n = readRow((unsigned char *)d, row);
    if (i == c->height) {
      CHECK(n == -1, "pass %d: call %d after the last row returned %d", pass,
            i + 1, n);
      CHECK(allBytes(row, (int)sizeof row, FILL_ROW),
            "pass %d: the call after the last row wrote to the row", pass);
      break;
    }
    CHECK(n == c->rowNumbers[i], "pass %d: call %d returned row %d, not %d",
          pass, i + 1, n, c->rowNumbers[i]);
    CHECK(memcmp(row, c->rows + i * bytesPerRow, (size_t)bytesPerRow) == 0,
          "pass %d: row %d holds other bytes", pass, c->rowNumbers[i]);
    CHECK(allBytes(row + bytesPerRow, GUARD_BYTES, FILL_ROW),
          "pass %d: bytes written past bytesPerRow in row %d", pass,
          c->rowNumbers[i]);
  }
}

static void runCase(const struct Case *c) {
  static unsigned char file[MAX_FILE];
  struct Host h;
  unsigned char info[INFO_SIZE + GUARD_BYTES], infoBefore[sizeof info];
  unsigned char streamBefore[STREAM_SIZE], servicesBefore[SERVICES_SIZE];
  unsigned char fresh[OBJ_SIZE];
  static const char hostContext[] = "the host's context";
  unsigned char *src, *image, *end, *image2;
  GetObjectFn get;
  ShutDownFn shut;
  RestartFn restart;
  const unsigned char *firstPalette = NULL;
  int size, r;

  currentCase = c->name;
  size = buildTga(c, file);
  hostInit(&h, file, size);
  memset(info, FILL_INFO, sizeof info);
  putWord(info, INFO_SERVICES, wordOf(h.services));
  putWord(info, INFO_HOST_CONTEXT, wordOf(hostContext));
  memcpy(infoBefore, info, sizeof info);
  memcpy(streamBefore, h.stream, sizeof h.stream);
  memcpy(servicesBefore, h.services, sizeof h.services);

  src = startSrcTGA(h.stream, info);
  if (!CHECK(src != NULL, "startSrcTGA returned null")) {
    hostDrain(&h);
    return;
  }
  checkInfo(info, infoBefore, c);
  checkHeader(src, &h, info, hostContext);
  CHECK(h.opens == 1, "open was called %d times", h.opens);
  CHECK(h.lastPaletteEntries == c->paletteEntries,
        "the source palette was asked for %d entries, not %d",
        h.lastPaletteEntries, c->paletteEntries);
  GET_FN(get, src, HDR_GET_OBJECT);
  GET_FN(shut, src, HDR_SHUT_DOWN);
  GET_FN(restart, src, HDR_RESTART);
  if (!get) get = getTGAobject;
  if (!shut) shut = shutDownTGAsrc;

  /* Pass 1: the image, then an end object, then the rows. */
  image = c->viaHeaderSlots ? get(src) : getTGAobject(src);
  if (CHECK(image != NULL, "no image object")) {
    checkImageObject(&h, image, src, c);
    if (c->colorModel != CM_RGB)
      firstPalette = pointerAt(image + OBJ_DESC, DESC_PALETTE);
  }
  end = c->viaHeaderSlots ? get(src) : getTGAobject(src);
  if (CHECK(end != NULL, "no end object")) {
    CHECK(h.lastKind == OBJ_END, "the second hand-out asked for kind %d",
          h.lastKind);
    freshObject(fresh, OBJ_END);
    checkUntouched(end, fresh, OBJ_SIZE, NULL, "end object");
  }
  if (image) checkRows(image, c, 1);

  /* The restart: mode 0 is refused, mode 1 gives the same picture again. */
  if (CHECK(restart != NULL, "no restart")) {
    r = restart(src, 0);
    CHECK(r == 0, "restart with mode 0 returned %d", r);
    r = restart(src, 1);
    CHECK(r == 1, "restart with mode 1 returned %d", r);
    image2 = c->viaHeaderSlots ? getTGAobject(src) : get(src);
    if (CHECK(image2 != NULL, "no image object after the restart")) {
      checkImageObject(&h, image2, src, c);
      checkRows(image2, c, 2);
    }
  }
  CHECK(h.objectsReleased == 0, "the plug-in released %d objects",
        h.objectsReleased);

  /* Shutdown releases everything the source obtained; the objects and
   * their palettes stay the host's and stay intact. */
  if (c->viaHeaderSlots)
    shut(src);
  else
    shutDownTGAsrc(src);
  CHECK(h.closes == 1, "close was called %d times", h.closes);
  CHECK(h.recordTagAtFree == 0, "the record was freed with tag 0x%x",
        (unsigned)h.recordTagAtFree);
  CHECK(countLive(&h, BLOCK) == 0 && h.blocksFreed == h.blocksAsked,
        "%d of %d blocks are still live after shutdown", countLive(&h, BLOCK),
        h.blocksAsked);
  CHECK(h.palettesFreed == (c->paletteEntries ? 1 : 0) &&
            (!h.sourcePalette || !findLive(&h, h.sourcePalette, PALETTE)),
        "the source palette was not freed exactly once (%d frees)",
        h.palettesFreed);
  CHECK(h.badReleases == 0, "%d releases of things this host never made",
        h.badReleases);
  CHECK(h.guardsBroken == 0, "%d blocks were written past their end",
        h.guardsBroken);
  if (firstPalette) checkPalette(&h, firstPalette, c);
  checkUntouched(h.stream, streamBefore, STREAM_SIZE, NULL, "SrcStream");
  checkUntouched(h.services, servicesBefore, SERVICES_SIZE, NULL,
                 "SrcServices");
  checkUntouched(info, infoBefore, INFO_SIZE + GUARD_BYTES, infoWritten,
                 "SrcInfo after shutdown");

  hostDrain(&h); /* the host's own objects and palettes */
  CHECK(h.mallocs == h.mallocFrees, "%ld mallocs but %ld frees", h.mallocs,
        h.mallocFrees);
}

/* SrcInfo fields a failed start may write: colorModel only, when the
 * header is refused before any priming. */
static int colorModelOnly(int offset) {
  return offset >= INFO_COLOR_MODEL && offset < INFO_COLOR_MODEL + 4;
}

/* A refused header (type 1 without a colormap): null, everything released,
 * the stream closed, SrcInfo untouched but for colorModel. */
static void runRejected(void) {
  static const unsigned char pixels[] = {0, 0, 0, 0};
  static const struct Case c = {.name = "refused header",
                                .imageType = 1,
                                .width = 2,
                                .height = 2,
                                .pixelDepth = 8,
                                .id = "",
                                .pixels = pixels,
                                .pixelBytes = sizeof pixels};
  static unsigned char file[MAX_FILE];
  struct Host h;
  unsigned char info[INFO_SIZE + GUARD_BYTES], infoBefore[sizeof info];
  unsigned char *src;
  currentCase = c.name;
  hostInit(&h, file, buildTga(&c, file));
  memset(info, FILL_INFO, sizeof info);
  putWord(info, INFO_SERVICES, wordOf(h.services));
  memcpy(infoBefore, info, sizeof info);
  src = startSrcTGA(h.stream, info);
  CHECK(src == NULL, "startSrcTGA accepted type 1 without a colormap");
  if (src) shutDownTGAsrc(src);
  checkUntouched(info, infoBefore, INFO_SIZE + GUARD_BYTES, colorModelOnly,
                 "SrcInfo");
  CHECK(h.opens == 1 && h.closes == 1, "%d opens and %d closes", h.opens,
        h.closes);
  CHECK(h.liveCount == 0, "%d allocations still live", h.liveCount);
  CHECK(h.recordTagAtFree == 0, "the record was freed with tag 0x%x",
        (unsigned)h.recordTagAtFree);
  CHECK(h.badReleases == 0, "%d releases of things this host never made",
        h.badReleases);
  hostDrain(&h);
}

/* No services at offset 120: null at once, nothing touched or called. */
static void runNoServices(void) {
  struct Host h;
  unsigned char info[INFO_SIZE + GUARD_BYTES], infoBefore[sizeof info];
  unsigned char *src;
  static const unsigned char file[TGA_HEADER_BYTES] = {0, 0, 2};
  currentCase = "no services";
  hostInit(&h, file, sizeof file);
  memset(info, FILL_INFO, sizeof info);
  putWord(info, INFO_SERVICES, 0);
  memcpy(infoBefore, info, sizeof info);
  src = startSrcTGA(h.stream, info);
  CHECK(src == NULL, "startSrcTGA without services returned a source");
  checkUntouched(info, infoBefore, INFO_SIZE + GUARD_BYTES, NULL, "SrcInfo");
  CHECK(h.opens + h.reads + h.seeks + h.tells + h.closes == 0,
        "the stream was used");
}

int main(int argc, char **argv) {
#ifdef TGASRC_PLUGIN_PATH
  const char *path = TGASRC_PLUGIN_PATH;
#else
  const char *path = NULL;
#endif
  size_t i;
  if (argc > 1) path = argv[1];
  if (argc > 2 || !path) {
    fprintf(stderr, "usage: abi_host path-to-i386-tgasrc.so\n");
    return 2;
  }
  if (!loadPlugin(path)) return 2;
  initGray();
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    runCase(&cases[i]);
  runRejected();
  runNoServices();
  if (failures) {
    fprintf(stderr, "abi_host: %d checks failed\n", failures);
    return 1;
  }
  printf("abi_host: every check held for %s\n", path);
  return 0;
}
