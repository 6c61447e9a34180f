#include "storage/held_memory.hpp"

#include <malloc.h>

#include <mutex>

namespace quen::storage {

void boundHeldMemory() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 4);
    // Setting these turns off their growth with each large block freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
  });
}

void giveBackFreedMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quen::storage
