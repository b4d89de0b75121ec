#include "platform/VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace VirtualMemory {
namespace {

// One page in front of each region records its length, so that a release needs only the
// pointer and the callers keep page-aligned buffers.
uint64_t headerBytes() {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void* allocate(uint64_t bytes) {
  const uint64_t header = headerBytes();
  if (bytes > UINT64_MAX - header || bytes + header > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  const size_t total = static_cast<size_t>(bytes + header);
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  *static_cast<uint64_t*>(base) = total;
  return static_cast<char*>(base) + header;
}

bool release(void* p) {
  if (!p) return false;
  char* base = static_cast<char*>(p) - headerBytes();
  const uint64_t total = *reinterpret_cast<uint64_t*>(base);
  return munmap(base, static_cast<size_t>(total)) == 0;
}

}  // namespace VirtualMemory
