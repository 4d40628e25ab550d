// Which sanitizer the program is built with. gcc names them with macros
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__), clang with __has_feature;
// these say it once for both.
#ifndef TGARIG_SANITIZERS_H
#define TGARIG_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define TGARIG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TGARIG_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TGARIG_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TGARIG_TSAN 1
#endif
#endif

namespace tgarig {

// The sanitizers' shadow memory does not fit under a memory limit: tests
// that set one skip under them.
#if defined(TGARIG_ASAN) || defined(TGARIG_TSAN)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

} // namespace tgarig

#endif
