// The boundary records, checked byte for byte against the layouts the host
// relies on: the i386 reference layout, and the x86_64 layout documented
// at the end of tgasrc.h. Compiles to nothing.
#include "tgasrc.h"

#include <stddef.h>

// A mismatch stops the build with a message naming the field, such as "SrcInfo.x".
#define AT(type, field, offset)                                                \
  static_assert(offsetof(type, field) == (offset), #type "." #field)

#if defined(__i386__)
#define SLOT(n) ((n)*4)
// Only the column of the target being built is checked, so a changed record needs a build for
// both.
#define ABI(i386, x86_64) (i386)
#elif defined(__x86_64__)
#define SLOT(n) ((n)*8)
#define ABI(i386, x86_64) (x86_64)
#else
#error "tgasrc is built for i386 and x86_64"
#endif

static_assert(sizeof(int) == 4 && sizeof(double) == 8, "int and double");

// Slots count pointer-sized members: seek, slot 11, is byte 44 on i386 and 88 on x86_64. A member
// inserted before it would fail here.
AT(SrcStream, open, SLOT(8));
AT(SrcStream, read, SLOT(9));
AT(SrcStream, seek, SLOT(11));
AT(SrcStream, tell, SLOT(12));
AT(SrcStream, close, SLOT(13));

AT(SrcServices, alloc, SLOT(4));
AT(SrcServices, allocZeroed, SLOT(5));
AT(SrcServices, free, SLOT(7));
AT(SrcServices, createObject, SLOT(9));
AT(SrcServices, releaseObject, SLOT(10));
AT(SrcServices, createPalette, SLOT(18));
AT(SrcServices, createPaletteFrom, SLOT(19));
AT(SrcServices, freePalette, SLOT(20));

AT(SrcInfo, formatCode, 8);
AT(SrcInfo, sourceKind, 16);
AT(SrcInfo, widthInches, 24);
AT(SrcInfo, heightInches, 32);
AT(SrcInfo, x, 56);
AT(SrcInfo, y, 60);
AT(SrcInfo, width, 64);
AT(SrcInfo, height, 68);
AT(SrcInfo, colorModel, 88);
AT(SrcInfo, imageCount, 96);
AT(SrcInfo, services, 120);
// The first offset that differs: it follows the services pointer at 120, which takes 4 or 8 bytes.
AT(SrcInfo, hostContext, ABI(124, 128));
static_assert(sizeof(SrcInfo) == ABI(128, 136), "sizeof SrcInfo");

AT(SrcHeader, tag, 0);
// On x86_64 the pointer aligns to 8, leaving a gap after the tag.
AT(SrcHeader, stream, ABI(4, 8));
AT(SrcHeader, info, ABI(8, 16));
AT(SrcHeader, getObject, ABI(12, 24));
AT(SrcHeader, shutDown, ABI(16, 32));
AT(SrcHeader, restart, ABI(20, 40));
AT(SrcHeader, reserved24, ABI(24, 48));
AT(SrcHeader, reserved28, ABI(28, 52));
AT(SrcHeader, services, ABI(32, 56));
AT(SrcHeader, hostContext, ABI(36, 64));
static_assert(sizeof(SrcHeader) == ABI(40, 72), "sizeof SrcHeader");

AT(ImageObject, desc, ABI(12, 24));
// The descriptor ends the object: 12 + 64 = 76, or 24 + 80 = 104, so growing ImageDesc breaks this
// size too.
static_assert(sizeof(ImageObject) == ABI(76, 104), "sizeof ImageObject");

AT(ImageDesc, x, 0);
AT(ImageDesc, y, 4);
AT(ImageDesc, width, 8);
AT(ImageDesc, height, 12);
AT(ImageDesc, cornerX, 16);
AT(ImageDesc, cornerY, 20);
AT(ImageDesc, pixelWidth, 24);
AT(ImageDesc, pixelHeight, 28);
AT(ImageDesc, bitsPerPixel, 32);
AT(ImageDesc, bytesPerRow, 36);
AT(ImageDesc, topDown, 40);
AT(ImageDesc, colorModel, 44);
AT(ImageDesc, palette, 48);
// Offsets part here because the palette pointer at 48 is the descriptor's first pointer.
AT(ImageDesc, reserved52, ABI(52, 56));
AT(ImageDesc, readRow, ABI(56, 64));
AT(ImageDesc, source, ABI(60, 72));
static_assert(sizeof(ImageDesc) == ABI(64, 80), "sizeof ImageDesc");

// Colormap reading and palette copying write entries directly into host-made palettes, so their
// position is part of the boundary.
static_assert(TGA_PALETTE_HOST_BYTES == 4, "palette entries start at byte 4");
