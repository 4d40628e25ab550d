// Hooks into the memory checkers the tests run under: valgrind's memcheck
// (when its header is installed) and AddressSanitizer (when the tests are
// built with it).
//
// - A row buffer is marked undefined before the plug-in writes it and
//   checked afterwards, so memcheck reports every delivered byte that the
//   plug-in left unwritten or computed from uninitialised memory.
// - The guard zone behind the row the row loop lends the plug-in is made
//   inaccessible, so both checkers report an access to it at the
//   instruction that makes it; without a checker the loop still compares
//   the zone with its pattern afterwards.
//
// Outside a checker the hooks cost a few instructions and do nothing.
// MemcheckRows puts them on the SDK's row loop: the decodes of the tests
// and the checked session read every row through it.
#ifndef TGARIG_MEMCHECK_H
#define TGARIG_MEMCHECK_H

#include "decode.h"
#include "sanitizers.h"

#include <cstddef>
#include <vector>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TGARIG_MEMCHECK 1
#endif
#endif

#ifdef TGARIG_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tgarig {

inline void markUndefined(void *p, std::size_t n) {
#ifdef TGARIG_MEMCHECK
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void checkDefined(const void *p, std::size_t n) {
#ifdef TGARIG_MEMCHECK
  VALGRIND_CHECK_MEM_IS_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// A guard zone: no access until opened again.
inline void closeGuard(void *p, std::size_t n) {
#ifdef TGARIG_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
#ifdef TGARIG_MEMCHECK
  VALGRIND_MAKE_MEM_NOACCESS(p, n);
#endif
  (void)p;
  (void)n;
}

// Opens a guard zone for the host to compare it with its pattern.
inline void openGuard(void *p, std::size_t n) {
#ifdef TGARIG_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
#ifdef TGARIG_MEMCHECK
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
  (void)p;
  (void)n;
}

// The memory checkers' row hook (before the next hook, when given): the
// row starts undefined, except at the call after the last row, whose
// untouched pattern the loop compares; the guard is closed while the
// reader runs; a delivered row must be defined throughout.
class MemcheckRows : public tgahost::RowHook {
public:
  explicit MemcheckRows(tgahost::RowHook *next = nullptr) : next_(next) {}
  bool beforeRow(tgahost::RowCall &c) override {
    if (next_ && !next_->beforeRow(c)) return false;
    if (!c.last) markUndefined(c.row, c.bytes);
    closeGuard(c.guard, tgahost::kRowGuardBytes);
    return true;
  }
  void afterRow(tgahost::RowCall &c) override {
    openGuard(c.guard, tgahost::kRowGuardBytes);
    if (next_) next_->afterRow(c);
  }
  bool rowDelivered(const tgahost::RowCall &c) override {
    checkDefined(c.row, c.bytes);
    return next_ ? next_->rowDelivered(c) : true;
  }

private:
  tgahost::RowHook *next_;
};

// The SDK's decode with the memory checkers' row hook in front of the
// options' own.
inline tgahost::DecodeResult
decodeChecked(const tgahost::Plugin &plugin, SrcStream *stream,
              SrcServices *services, tgahost::DecodeOptions options = {}) {
  MemcheckRows rows(options.hook);
  options.hook = &rows;
  return tgahost::decode(plugin, stream, services, options);
}

inline tgahost::DecodeResult
decodeBytesChecked(const tgahost::Plugin &plugin,
                   const std::vector<std::uint8_t> &bytes) {
  MemcheckRows rows;
  tgahost::DecodeOptions options;
  options.hook = &rows;
  return tgahost::decodeBytes(plugin, bytes, options);
}

} // namespace tgarig

#endif
