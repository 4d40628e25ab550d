/*
 * A stand-in plug-in for testing the link checker: by default it keeps the
 * link contract (three exported functions, memset the only import, nothing
 * needed, no constructors); each LINK_* macro breaks exactly one rule.
 * Built once per case by tests/link/link.cmake.
 */
#include <stddef.h>

/* On i386 every function the host calls aligns its own frame, as the
 * plug-in's entries do. */
#if defined(__i386__)
#define ENTRY __attribute__((force_align_arg_pointer))
#else
#define ENTRY
#endif
#define EXPORT __attribute__((visibility("default"))) ENTRY

#ifdef __cplusplus
extern "C" {
#endif
void *memset(void *dst, int value, size_t count);
#ifdef LINK_IMPORT_MALLOC
void *malloc(size_t size);
#endif
#ifdef LINK_WEAK_IMPORT
extern void weakHostHook(void) __attribute__((weak));
#endif
#ifdef __cplusplus
}
#endif

static unsigned char scratch[16];

EXPORT void *startSrcTGA(void *stream, void *info) {
  (void)stream;
  (void)info;
  memset(scratch, 0, sizeof scratch);
#ifdef LINK_IMPORT_MALLOC
  return malloc(sizeof scratch);
#else
#ifdef LINK_WEAK_IMPORT
  if (weakHostHook) weakHostHook();
#endif
  return info;
#endif
}

#ifdef LINK_UNALIGNED_ENTRY
/* An entry that does not align its frame, keeping a 16-byte vector in a
 * stack slot (stored with an aligned move, which faults on an i386
 * caller's 4-byte aligned stack). */
typedef long long Vector __attribute__((vector_size(16)));
__attribute__((target("sse2"), noinline)) static void *
keepVector(void *source) {
  volatile Vector slot = {(long long)(size_t)source, 1};
  return (void *)(size_t)slot[0];
}
__attribute__((visibility("default"))) void *getTGAobject(void *source) {
  return keepVector(source);
}
#else
EXPORT void *getTGAobject(void *source) {
  return source;
}
#endif

#ifndef LINK_MISSING_EXPORT
EXPORT void shutDownTGAsrc(void *source) {
  (void)source;
}
#endif

#ifdef LINK_EXTRA_EXPORT
EXPORT int helperTGA(void) {
  return 1;
}
#endif

#ifdef LINK_STATIC_CTOR
__attribute__((constructor)) static void setUp(void) {
  scratch[0] = 1;
}
#endif

#ifdef LINK_TEXTREL
/* An absolute address stored in the code section: the loader would have to
 * patch the text. */
__asm__(".text\n\t.p2align 3\ntextAddress:\n\t.dc.a scratch\n\t.previous");
#endif
