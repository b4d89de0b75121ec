// Regions straight from virtual memory: zero-filled, writable to their last byte, released
// whole; from the huge-page threshold up they start on a 2 MiB boundary, are advised for
// transparent huge pages over their whole length and keep no slack mapped behind them.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/VirtualMemory.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

struct Mapping {
  bool found = false;
  uintptr_t start = 0, end = 0;
  bool hugeAdvised = false;
};

// The mapping of this process that holds p, from /proc/self/smaps.
Mapping mappingOf(const void* p) {
  Mapping m;
  QFile smaps(QStringLiteral("/proc/self/smaps"));
  if (!smaps.open(QIODevice::ReadOnly)) return m;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const int dash = line.indexOf('-');
    const int blank = line.indexOf(' ');
    bool okStart = false, okEnd = false;
    if (dash > 0 && blank > dash) {
      const uintptr_t start = uintptr_t(line.left(dash).toULongLong(&okStart, 16));
      const uintptr_t end = uintptr_t(line.mid(dash + 1, blank - dash - 1).toULongLong(&okEnd, 16));
      if (okStart && okEnd) {
        inside = start <= at && at < end;
        if (inside) {
          m.found = true;
          m.start = start;
          m.end = end;
        }
        continue;
      }
    }
    if (inside && line.startsWith("VmFlags:")) m.hugeAdvised = line.split(' ').contains("hg");
  }
  return m;
}

TEST(VirtualMemory, RegionsAreZeroedWritableAndHugeFromTheThreshold) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // Without transparent huge pages in the kernel the advice is refused and nothing changes.
  const bool kernelHasHugePages = QFileInfo::exists(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
  const uint64_t sizes[] = {1,
                            page,
                            VirtualMemory::kHugePageThreshold - 1,
                            VirtualMemory::kHugePageThreshold,
                            VirtualMemory::kHugePageThreshold + 12345,
                            40 * kMiB + page};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const bool huge = size >= VirtualMemory::kHugePageThreshold;
    auto* p = static_cast<unsigned char*>(VirtualMemory::allocate(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    if (huge) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
    for (uint64_t at = 0; at < size; at += page) EXPECT_EQ(p[at], 0) << at;
    EXPECT_EQ(p[size - 1], 0);
    std::memset(p, 0xA5, size_t(size));
    EXPECT_EQ(p[size - 1], 0xA5);
    const Mapping m = mappingOf(p);
    ASSERT_TRUE(m.found);
    if (huge && kernelHasHugePages) {
      // The advised mapping is the region's bytes, to their last page, and nothing more.
      EXPECT_TRUE(m.hugeAdvised);
      EXPECT_EQ(m.start, reinterpret_cast<uintptr_t>(p));
      EXPECT_EQ(m.end, reinterpret_cast<uintptr_t>(p) + (size + page - 1) / page * page);
    } else {
      EXPECT_FALSE(m.hugeAdvised);
    }
    EXPECT_TRUE(VirtualMemory::release(p));
  }
  EXPECT_FALSE(VirtualMemory::release(nullptr));
}

TEST(VirtualMemory, SizesBeyondTheAddressSpaceAreRefused) {
  EXPECT_EQ(VirtualMemory::allocate(UINT64_MAX), nullptr);
  EXPECT_EQ(VirtualMemory::allocate(UINT64_MAX - 4096), nullptr);
  EXPECT_EQ(VirtualMemory::allocate(uint64_t(1) << 62), nullptr);
}

}  // namespace
