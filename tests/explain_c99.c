/* The SDK's explainer called from strict C99, as a host written in C
 * calls it: an accepted header, a refused one with its reason, and a
 * reason cut to a small buffer. Exit status 0 when every answer is right. */
#include "tga_explain.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  /* 8 x 8 colour-mapped, two 16-bit entries: refused for the entry size. */
  unsigned char header[18] = {0, 1, 1, 0, 0, 2, 0, 16, 0,
                              0, 0, 0, 8, 0, 8, 0, 8,  0};
  char reason[128];
  char cut[8];
  int failures = 0;

  if (tgaExplain(header, 86, reason, sizeof reason) != TGA_REFUSED_ENTRY_SIZE ||
      strstr(reason, "entry size 16") == NULL) {
    printf("16-bit entries: %s\n", reason);
    ++failures;
  }
  if (tgaExplain(header, 86, cut, sizeof cut) != TGA_REFUSED_ENTRY_SIZE ||
      strlen(cut) != sizeof cut - 1 || strncmp(cut, reason, sizeof cut - 1)) {
    printf("cut reason: %s\n", cut);
    ++failures;
  }
  header[7] = 24; /* 24-bit entries: accepted, the colormap within the file */
  if (tgaExplain(header, 86, reason, sizeof reason) != TGA_ACCEPTED ||
      reason[0] != '\0') {
    printf("24-bit entries: %s\n", reason);
    ++failures;
  }
  if (tgaExplain(NULL, 10, reason, sizeof reason) != TGA_REFUSED_SHORT_FILE) {
    printf("10-byte file: %s\n", reason);
    ++failures;
  }
  return failures ? 1 : 0;
}
