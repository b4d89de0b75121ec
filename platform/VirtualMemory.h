#pragma once
// Regions of committed read-write pages taken straight from the operating system, bypassing
// the C heap. Each region is released whole. Any thread may call these.

#include <cstdint>

namespace VirtualMemory {

// Regions of this size and more ask for transparent huge pages and start on a 2 MiB boundary.
constexpr uint64_t kHugePageThreshold = uint64_t(8) << 20;

// A page-aligned region of at least bytes zero-filled bytes, or null when the system refuses.
void* allocate(uint64_t bytes);

// Releases a region from allocate. False when p is null or the system refuses.
bool release(void* p);

}  // namespace VirtualMemory
