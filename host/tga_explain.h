/* The reason a TGA header is refused, for hosts written in C or C++.
 *
 * The plug-in answers a file it will not read with a null source and no
 * reason. A host that wants to tell its user why reads the 18-byte header
 * itself and asks tgaExplain, which applies the plug-in's rules in the
 * plug-in's order and names the first field that breaks one.
 *
 * Link with the SDK's static library (tgasrc_sdk). */
#ifndef TGASRC_TGA_EXPLAIN_H
#define TGASRC_TGA_EXPLAIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What tgaExplain found: 0 when the plug-in accepts the header, else the
 * first rule it breaks. */
enum TgaVerdict {
  TGA_ACCEPTED = 0,
  TGA_REFUSED_SHORT_FILE = 1,       /* fewer than the 18 header bytes     */
  TGA_REFUSED_ID_PAST_END = 2,      /* the ID field runs past the end     */
  TGA_REFUSED_COLORMAP_TYPE = 3,    /* colormap type above 1              */
  TGA_REFUSED_ENTRY_SIZE = 4,       /* colormap entries not 24-bit        */
  TGA_REFUSED_PIXEL_DEPTH = 5,      /* not 8, 15, 16, 24 or 32            */
  TGA_REFUSED_TYPE_AND_DEPTH = 6,   /* the depth does not suit the type   */
  TGA_REFUSED_NO_COLORMAP = 7,      /* colour-mapped with no colormap     */
  TGA_REFUSED_IMAGE_TYPE = 8,       /* not 1, 2, 3, 9, 10 or 11           */
  TGA_REFUSED_COLORMAP_PAST_END = 9 /* the colormap runs past the end    */
};

/* Judges the first 18 bytes of a file of `fileSize` bytes. With a size
 * of 0 to 17 the header is not read (it may be null) and the file is too
 * short. With -1 (any negative size), the size is not known, as on a pipe
 * still being read: the rules that compare the end of the file with the
 * header (TGA_REFUSED_SHORT_FILE, _ID_PAST_END, _COLORMAP_PAST_END) are
 * left out and every other rule is judged, so TGA_ACCEPTED then means
 * "accepted if the ID field and colormap are all there". A null header
 * with a size of 18 or more, or not known, is too short as well.
 * Writes the reason as one line of text, without a newline, into
 * `reason` (at most `size` bytes with its terminating NUL; nothing when
 * `size` is 0 or `reason` null): empty for an accepted header, else a
 * phrase naming the field, such as "colormap entry size 16: only 24-bit
 * colormap entries are read". Returns the TgaVerdict.
 *
 * The plug-in skips the ID field with a seek: an ID field that runs past
 * the end is refused, as judged here, by a stream whose seek fails beyond
 * the end (the SDK's streams); one whose seek may pass the end (fseek on
 * a file) gets a picture of zeros instead when there is no colormap. */
int tgaExplain(const unsigned char *header, long long fileSize, char *reason,
               size_t size);

#ifdef __cplusplus
}
#endif

#endif
