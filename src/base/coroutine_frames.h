#pragma once
// Around the coroutines of a file: BASE_COROUTINE_FRAMES_BEGIN before them, and
// BASE_COROUTINE_FRAMES_END after.
//
// GCC 12 inlines a coroutine frame's allocation (Asio's recycling allocator, down to
// aligned_alloc) but not its release, and then takes the frame's own operator delete for a
// mismatch (-Wmismatched-new-delete); both go through the same allocator, which frees with
// free(). GCC 13 and Clang do not warn, so the warning is silenced for GCC 12 alone, and
// only between the two marks.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#define BASE_COROUTINE_FRAMES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define BASE_COROUTINE_FRAMES_END _Pragma("GCC diagnostic pop")
#else
#define BASE_COROUTINE_FRAMES_BEGIN
#define BASE_COROUTINE_FRAMES_END
#endif
