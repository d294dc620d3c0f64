#include "base/heap_memory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantle {

void LimitHeapArenas(int arenas) {
#if defined(__GLIBC__)
  if (arenas > 0) (void)mallopt(M_ARENA_MAX, arenas);
  // A fixed threshold: blocks of 256 kB and more (large message bodies and
  // replies) are mapped on their own and go back to the system when freed.
  // Left to itself the threshold climbs after the first such block is freed,
  // and later ones stay in the heap.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#else
  (void)arenas;
#endif
}

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace vantle
