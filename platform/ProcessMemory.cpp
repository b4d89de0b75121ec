#include "platform/ProcessMemory.h"

#include <sys/resource.h>

namespace ProcessMemory {

uint64_t peakResidentBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux reports the peak resident set in KiB.
  return uint64_t(usage.ru_maxrss) * 1024u;
}

}  // namespace ProcessMemory
