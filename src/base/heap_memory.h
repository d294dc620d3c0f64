// Tuning of the C library's heap for a long-running process: fewer malloc
// arenas, and free memory handed back to the system after a burst. Both do
// nothing where the C library offers no such control.
#ifndef VANTLE_BASE_HEAP_MEMORY_H_
#define VANTLE_BASE_HEAP_MEMORY_H_

namespace vantle {

// Caps the number of malloc arenas at arenas (> 0) and fixes the size from
// which blocks are mapped on their own (256 kB), so large blocks go back to
// the system when freed. Call early, before other threads start allocating.
void LimitHeapArenas(int arenas);

// Returns free heap pages of every arena to the system. Safe from any thread.
void ReleaseFreeHeapMemory();

}  // namespace vantle

#endif  // VANTLE_BASE_HEAP_MEMORY_H_
