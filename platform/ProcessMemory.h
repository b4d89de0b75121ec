#pragma once
// The memory the process has used, as the end-of-run line reports it.

#include <cstdint>

namespace ProcessMemory {

// The largest resident set of the process so far, in bytes; 0 when it cannot be read.
uint64_t peakResidentBytes();

}  // namespace ProcessMemory
