#pragma once
// Large buffers (Tub blocks, sort memory) straight from virtual memory. A transient shortage
// does not end a long run at once: an allocation is tried up to 50 times, 100 ms apart, with a
// warning after each failure. bigMalloc/bigFree may be called from any thread; the sort
// functions are serialised by one process-wide lock.

#include <cstdint>

// Committed read-write pages of size bytes, or null after 50 failed attempts.
void* bigMalloc(uint64_t size);
// Releases the whole region of a pointer from bigMalloc; null is ignored.
void bigFree(void* p);

// As bigMalloc, holding the sort-memory lock for all attempts. A negative size gives null.
void* sortMalloc(int64_t size);
// Releases a region from sortMalloc under the lock; nonzero when it was released.
int sortFree(void* p);
// Takes and drops the sort-memory lock: there is no reserve to give back.
void releaseSortMemory();

namespace BigAlloc {

using AllocateFn = void* (*)(uint64_t size);
using SleepFn = void (*)(int milliseconds);

// Replaces the system allocation and the pause between attempts (for tests); null restores
// the default of each.
void setHooks(AllocateFn allocate, SleepFn sleep);

// Replaces the system release of bigFree and sortFree (for tests that count what is given
// back); null restores the default. The hook answers true when the region was released.
using ReleaseFn = bool (*)(void* p);
void setReleaseHook(ReleaseFn release);

}  // namespace BigAlloc
