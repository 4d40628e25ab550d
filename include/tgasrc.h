/*
 * tgasrc.h - the boundary between a host application and the TGA source
 * plug-in (tgasrc.so).
 *
 * The host loads the plug-in, prepares an SrcInfo whose `services` points
 * at its SrcServices, and calls startSrcTGA(stream, info). From the source
 * it obtains one image object per pass with getTGAobject(), reads the
 * picture a row per call through ImageDesc.readRow, and finally calls
 * shutDownTGAsrc(). Every byte of input comes through the host's SrcStream;
 * every allocation, object and palette through its SrcServices.
 *
 * Host objects are tables of function slots: each operation is called as
 * object->slot(object, arguments...). Slots and fields not named here belong
 * to the host; the plug-in neither reads nor writes them.
 *
 * Two ABIs are built from this one header:
 *
 *   i386    the reference layout: ints, pointers and slots are 32 bits; the
 *           byte offsets in the comments below are those of this build.
 *   x86_64  the same records with pointer-sized (64-bit) slots and natural
 *           alignment; the offsets are listed in the table at the end of
 *           this file.
 *
 * The header compiles as C99 and as C++.
 *
 * What the host must do, beyond filling the slots:
 *
 *   Lifetimes   The stream, the services and the SrcInfo stay valid from
 *               startSrcTGA until shutDownTGAsrc returns: the source keeps
 *               pointers to all three. Image objects and their palettes
 *               are the host's from the moment they are handed out; the
 *               plug-in never frees them.
 *   Palettes    createPaletteFrom gets only the source's palette, so the
 *               host must keep each palette's entry count itself (in its
 *               4 host bytes, for instance) to make one as long.
 *   Reads       read places the full count whenever that many bytes
 *               remain; a short count is taken as the end of the data and
 *               never repeated (a short header or colormap fails the start;
 *               pixel data that ends early reads as zero).
 *   Seeking     The stream must seek. startSrcTGA skips the ID field
 *               with a seek from the current position, asks tell where
 *               the first pixel byte lies once the colormap has been read,
 *               and seeks there (from the start) before it reads any pixel
 *               data; every restart seeks there again. A pipe cannot
 *               seek: the host reads it to its end into memory and hands
 *               the plug-in a stream over those bytes (the SDK's
 *               StdinStream does so for standard input, its MemoryStream
 *               for any bytes), which also lets it explain a refusal from
 *               the same bytes.
 *   Open/close  When the stream has an open slot, startSrcTGA calls it; a
 *               failed start then calls close (when present) before
 *               returning null, so the host does not close it again.
 *               shutDownTGAsrc calls close whenever the slot is set.
 *   Restart     SrcHeader.restart(source, 1) rewinds to the first pixel
 *               byte and returns 1, after which getTGAobject hands out the
 *               image again; it returns 0 when the seek fails, and 0 with
 *               nothing changed for any mode other than 1.
 *   Refusals    A null from startSrcTGA carries no reason. The host SDK's
 *               header reader, tgaExplain (tga_explain.h: beside this
 *               header once installed, host/ in the sources), names the
 *               header field the rules refuse, for a host that wants to
 *               tell its user why.
 *   Stack       On i386 every entry point and callback works with the
 *               stack aligned to 4 bytes, as the original i386 ABI
 *               promises; nothing more is assumed.
 *   Threads     The plug-in has no global state: any number of sources
 *               may be open at once, on any threads, but one source must
 *               not be used by two threads at once. The plug-in calls the
 *               host only from within the host's own call, on its thread.
 */
#ifndef TGASRC_H
#define TGASRC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SrcStream SrcStream;
typedef struct SrcServices SrcServices;
typedef struct SrcInfo SrcInfo;
typedef struct SrcHeader SrcHeader;
typedef struct ImageDesc ImageDesc;
typedef struct ImageObject ImageObject;
typedef struct Palette Palette;

/* Colour models (SrcInfo.colorModel, ImageDesc.colorModel). */
#define CM_INDEXED 1 /* 8-bit indices into a palette read from the file */
#define CM_GRAY 2    /* 8-bit gray levels, identity gray palette        */
#define CM_RGB 4     /* 24-bit pixels: red, green, blue                  */

/* Kinds asked of SrcServices.createObject. */
#define OBJ_IMAGE 22 /* the image of the current pass, ImageDesc filled */
#define OBJ_END 1    /* every later hand-out of the pass: nothing filled */

/* SrcHeader.tag while a source is live. */
#define SRC_TAG_LIVE 0x1091

/* Values the plug-in writes into SrcInfo. */
#define SRC_FORMAT_TGA 18   /* SrcInfo.formatCode */
#define SRC_KIND_FILE 2     /* SrcInfo.sourceKind */
#define SRC_PIXELS_PER_INCH 96.0

/* Stream origins for SrcStream.seek. */
#define SRC_SEEK_SET 0
#define SRC_SEEK_CUR 1

/* --------------------------------------------------------------------- */
/* Host stream: the TGA file, positioned at its first byte.              */

typedef int (*SrcStreamOpenFn)(SrcStream *stream);
typedef int (*SrcStreamReadFn)(SrcStream *stream, void *dst, int count);
typedef int (*SrcStreamSeekFn)(SrcStream *stream, int offset, int origin);
typedef int (*SrcStreamTellFn)(SrcStream *stream);
typedef void (*SrcStreamCloseFn)(SrcStream *stream);

struct SrcStream {
  void *hostSlots[8];     /*  0 host's own                                 */
  SrcStreamOpenFn open;   /* 32 may be null; non-zero when ready           */
  SrcStreamReadFn read;   /* 36 bytes placed at dst; short only at the end */
  void *hostSlot10;       /* 40 host's own                                 */
  SrcStreamSeekFn seek;   /* 44 non-zero on success                        */
  SrcStreamTellFn tell;   /* 48 current position, in seek's units          */
  SrcStreamCloseFn close; /* 52 may be null                                */
};

/* --------------------------------------------------------------------- */
/* Host services: memory, image objects and palettes.                     */

typedef void *(*SrcAllocFn)(SrcServices *services, int size);
typedef void *(*SrcAllocZeroedFn)(SrcServices *services, int count, int size);
typedef void (*SrcFreeFn)(SrcServices *services, void *block);
typedef ImageObject *(*SrcCreateObjectFn)(SrcServices *services, int kind);
typedef void (*SrcReleaseObjectFn)(SrcServices *services, ImageObject *object);
typedef Palette *(*SrcCreatePaletteFn)(SrcServices *services, int entries);
typedef Palette *(*SrcCreatePaletteFromFn)(SrcServices *services,
                                           Palette *model);
typedef void (*SrcFreePaletteFn)(SrcServices *services, Palette *palette);

struct SrcServices {
  void *hostSlots0[4];                      /*  0 host's own             */
  SrcAllocFn alloc;                         /* 16 block or null          */
  SrcAllocZeroedFn allocZeroed;             /* 20 zeroed block or null   */
  void *hostSlot6;                          /* 24 host's own             */
  SrcFreeFn free;                           /* 28                        */
  void *hostSlot8;                          /* 32 host's own             */
  SrcCreateObjectFn createObject;           /* 36 OBJ_IMAGE or OBJ_END   */
  SrcReleaseObjectFn releaseObject;         /* 40                        */
  void *hostSlots11[7];                     /* 44 host's own             */
  SrcCreatePaletteFn createPalette;         /* 72 room for n entries     */
  SrcCreatePaletteFromFn createPaletteFrom; /* 76 as many as the model   */
  SrcFreePaletteFn freePalette;             /* 80                        */
};

/* --------------------------------------------------------------------- */
/* Boundary records.                                                      */

/* Owned by the host. The plug-in reads `services` and `hostContext` and
 * writes the other named fields (colorModel while judging the header;
 * formatCode, sourceKind, imageCount once every check has passed; the size
 * fields only after the first pixel bytes have been read). */
struct SrcInfo {
  int hostReserved0[2];  /*   0 */
  int formatCode;        /*   8 SRC_FORMAT_TGA                      */
  int hostReserved12;    /*  12 */
  int sourceKind;        /*  16 SRC_KIND_FILE                       */
  int hostReserved20;    /*  20 */
  double widthInches;    /*  24 width / 96.0                        */
  double heightInches;   /*  32 height / 96.0                       */
  int hostReserved40[4]; /*  40 */
  int x;                 /*  56 0                                   */
  int y;                 /*  60 0                                   */
  int width;             /*  64 pixels                              */
  int height;            /*  68 pixels                              */
  int hostReserved72[4]; /*  72 */
  int colorModel;        /*  88 CM_INDEXED, CM_GRAY or CM_RGB       */
  int hostReserved92;    /*  92 */
  int imageCount;        /*  96 1                                   */
  int hostReserved100[5]; /* 100 */
  SrcServices *services; /* 120 read; null: startSrcTGA returns null */
  void *hostContext;     /* 124 read; copied into SrcHeader         */
};

typedef ImageObject *(*SrcGetObjectFn)(SrcHeader *source);
typedef void (*SrcShutDownFn)(SrcHeader *source);
typedef int (*SrcRestartFn)(SrcHeader *source, int mode);

/* The head of every source. The plug-in allocates the record; the host
 * reads this head and passes it back to the plug-in's functions. */
struct SrcHeader {
  int tag;                  /*  0 SRC_TAG_LIVE while live, else 0        */
  SrcStream *stream;        /*  4 the stream given to startSrcTGA        */
  SrcInfo *info;            /*  8 the info given to startSrcTGA          */
  SrcGetObjectFn getObject; /* 12 getTGAobject                           */
  SrcShutDownFn shutDown;   /* 16 shutDownTGAsrc                         */
  SrcRestartFn restart;     /* 20 rewinds to the first pixel; mode 1     */
  int reserved24;           /* 24 zero                                   */
  int reserved28;           /* 28 zero                                   */
  SrcServices *services;    /* 32 from SrcInfo.services                  */
  void *hostContext;        /* 36 from SrcInfo.hostContext               */
};

/* Delivers the next row into dst (at least bytesPerRow bytes) and returns
 * its number, 0 being the top row, or -1 when every row has been delivered
 * (nothing is written then). */
typedef int (*RowReader)(ImageDesc *desc, unsigned char *dst);

struct ImageDesc {
  int x;              /*  0 SrcInfo.x                                  */
  int y;              /*  4 SrcInfo.y                                  */
  int width;          /*  8 SrcInfo.width                              */
  int height;         /* 12 SrcInfo.height                             */
  int cornerX;        /* 16 SrcInfo.x                                  */
  int cornerY;        /* 20 SrcInfo.height                             */
  int pixelWidth;     /* 24 the source's width in pixels               */
  int pixelHeight;    /* 28 the source's height in pixels              */
  int bitsPerPixel;   /* 32 8 or 24                                    */
  int bytesPerRow;    /* 36 width or 3 * width                         */
  int topDown;        /* 40 1 when the file stores its top row first   */
  int colorModel;     /* 44 SrcInfo.colorModel                         */
  Palette *palette;   /* 48 the image's own palette; null for CM_RGB   */
  void *reserved52;   /* 52 not written by the plug-in                 */
  RowReader readRow;  /* 56                                            */
  SrcHeader *source;  /* 60 the source that filled the object          */
};

/* Made by SrcServices.createObject. The host's words come first; the
 * plug-in fills `desc` of an OBJ_IMAGE object and nothing of an OBJ_END. */
struct ImageObject {
  void *hostWords[3]; /*  0 host's own                                 */
  ImageDesc desc;     /* 12                                            */
};

/* Made by SrcServices. Bytes 0-3 are the host's; entry i follows at byte
 * 4 + 3i as red, green, blue. Entries are reached through
 * TGA_PALETTE_ENTRIES(), the record being as long as the host made it. */
struct Palette {
  unsigned char hostBytes[4];
};
#define TGA_PALETTE_HOST_BYTES 4
#define TGA_PALETTE_ENTRIES(p) ((unsigned char *)(p) + TGA_PALETTE_HOST_BYTES)

/* --------------------------------------------------------------------- */
/* The plug-in's exported functions.                                     */

/* Opens a TGA stream. Returns the primed source, or null with everything
 * it obtained released (SrcInfo.colorModel, and when only the priming
 * failed formatCode, sourceKind and imageCount, may have been written). */
SrcHeader *startSrcTGA(SrcStream *stream, SrcInfo *info);

/* The first call after a start or a restart returns the OBJ_IMAGE object
 * of the pass; every later call an OBJ_END object. Null when the host's
 * services fail. The object and its palette belong to the host. */
ImageObject *getTGAobject(SrcHeader *source);

/* Closes the stream (when it has close) and releases the source. */
void shutDownTGAsrc(SrcHeader *source);

/* --------------------------------------------------------------------- */
/* x86_64 layout: byte offsets of the same records on a 64-bit host.
 *
 *   SrcStream     open 64, read 72, seek 88, tell 96, close 104
 *   SrcServices   alloc 32, allocZeroed 40, free 56, createObject 72,
 *                 releaseObject 80, createPalette 144,
 *                 createPaletteFrom 152, freePalette 160
 *   SrcInfo       formatCode 8, sourceKind 16, widthInches 24,
 *                 heightInches 32, x 56, y 60, width 64, height 68,
 *                 colorModel 88, imageCount 96, services 120,
 *                 hostContext 128; size 136
 *   SrcHeader     tag 0, stream 8, info 16, getObject 24, shutDown 32,
 *                 restart 40, reserved 48 and 52, services 56,
 *                 hostContext 64; size 72
 *   ImageObject   host words 0-23, desc 24; size 104
 *   ImageDesc     x 0 ... colorModel 44 as on i386, palette 48,
 *                 reserved 56, readRow 64, source 72; size 80
 *   Palette       host bytes 0-3, entry i at 4 + 3i (as on i386)
 */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TGASRC_H */
