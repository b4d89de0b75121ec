#include "platform/VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace VirtualMemory {
namespace {

// One page in front of each region records the length of its mapping, so that a release needs
// only the pointer and the callers keep page-aligned buffers.
uint64_t headerBytes() {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Huge pages pay where a region is large: its first touch then costs one fault per 2 MiB rather
// than per page, and walking it misses the TLB far less.
constexpr uint64_t kHugePage = uint64_t(2) << 20;

}  // namespace

void* allocate(uint64_t bytes) {
  const uint64_t header = headerBytes();
  const bool huge = bytes >= kHugePageThreshold;
  // A huge region is mapped with room to start its bytes on a huge-page boundary.
  const uint64_t slack = huge ? kHugePage : 0;
  if (bytes > UINT64_MAX - header - slack || bytes + header + slack > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  const size_t total = static_cast<size_t>(bytes + header + slack);
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(mapped);
  uint64_t length = total;
  if (huge) {
    // The bytes start on the first boundary behind the header page; what lies before the
    // header and beyond the last page of the bytes is given back.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(base) + header + kHugePage - 1) & ~(kHugePage - 1);
    char* head = reinterpret_cast<char*>(start) - header;
    const uint64_t used = header + ((bytes + header - 1) / header) * header;
    if (head > base) munmap(base, static_cast<size_t>(head - base));
    char* const end = head + used;
    char* const mappedEnd = base + total;
    if (mappedEnd > end) munmap(end, static_cast<size_t>(mappedEnd - end));
    base = head;
    length = used;
    // Only advice: where the kernel has no huge pages or refuses them, the region stays as it is.
    (void)madvise(base + header, static_cast<size_t>(used - header), MADV_HUGEPAGE);
  }
  *reinterpret_cast<uint64_t*>(base) = length;
  return base + header;
}

bool release(void* p) {
  if (!p) return false;
  char* base = static_cast<char*>(p) - headerBytes();
  const uint64_t total = *reinterpret_cast<uint64_t*>(base);
  return munmap(base, static_cast<size_t>(total)) == 0;
}

}  // namespace VirtualMemory
