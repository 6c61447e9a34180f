#include "storage/held_memory.hpp"

#include <malloc.h>

#include <mutex>

// In a build whose allocator is a sanitizer's, the C library's allocator holds nothing of ours, and
// trimming it is not safe there: the process's first trim sets that allocator up, and two threads
// trimming first at once corrupt it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUEN_SANITIZER_ALLOCATES 1
#endif
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(QUEN_SANITIZER_ALLOCATES)
#define QUEN_C_LIBRARY_ALLOCATES 1
#endif

namespace quen::storage {

void boundHeldMemory() noexcept {
#if defined(QUEN_C_LIBRARY_ALLOCATES)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_ARENA_MAX, 4);
    // Setting these turns off their growth with each large block freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
#endif
}

void giveBackFreedMemory() noexcept {
#if defined(QUEN_C_LIBRARY_ALLOCATES)
  malloc_trim(0);
#endif
}

}  // namespace quen::storage
