// Hooks into the memory checkers a host may run under: valgrind's memcheck
// (when its header is installed) and AddressSanitizer (when the host is
// built with it).
//
// - A host marks a row buffer undefined before the plug-in writes it and
//   checks it afterwards, so memcheck reports every delivered byte that the
//   plug-in left unwritten or computed from uninitialised memory.
// - A guard zone a host puts behind a buffer it lends the plug-in (the
//   checked session's row) is made inaccessible, so both checkers report
//   an access to it at the instruction that makes it; without a checker
//   the host still compares the zone with its pattern afterwards.
//
// Outside a checker the hooks cost a few instructions and do nothing.
#ifndef TGAHOST_MEMCHECK_H
#define TGAHOST_MEMCHECK_H

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TGAHOST_MEMCHECK 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TGAHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TGAHOST_ASAN 1
#endif
#endif
#ifdef TGAHOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tgahost {

inline void markUndefined(void *p, std::size_t n) {
#ifdef TGAHOST_MEMCHECK
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void checkDefined(const void *p, std::size_t n) {
#ifdef TGAHOST_MEMCHECK
  VALGRIND_CHECK_MEM_IS_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// A guard zone: no access until opened again.
inline void closeGuard(void *p, std::size_t n) {
#ifdef TGAHOST_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
#ifdef TGAHOST_MEMCHECK
  VALGRIND_MAKE_MEM_NOACCESS(p, n);
#endif
  (void)p;
  (void)n;
}

// Opens a guard zone for the host to compare it with its pattern.
inline void openGuard(void *p, std::size_t n) {
#ifdef TGAHOST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
#ifdef TGAHOST_MEMCHECK
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
  (void)p;
  (void)n;
}

} // namespace tgahost

#endif
