// The exported sort kernels when malloc and realloc fail. This program replaces both for the whole
// process (the library's calls reach them too) and lets them fail only while a kernel runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sort/SortKernels.h"
#include "tests/sort/SortKernelsCases.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace {
// Constant-initialized, so malloc can read it even before main starts. Relaxed order is enough
// because the flag publishes no other data.
std::atomic<bool> allocationsFail{false};
}

// Forwards to the C library's own entry point, since calling malloc here would recurse. free is
// not replaced and fits, because the blocks still come from that library.
extern "C" void* malloc(size_t size) {
  if (allocationsFail.load(std::memory_order_relaxed)) return nullptr;
  return __libc_malloc(size);
}

// A refused call leaves the old block allocated and unchanged, as the standard asks of realloc, so
// the caller still owns p.
extern "C" void* realloc(void* p, size_t size) {
  if (allocationsFail.load(std::memory_order_relaxed)) return nullptr;
  return __libc_realloc(p, size);
}

extern "C" int sortKernelsFromC(void);

namespace {

using sortkernels::Shape;

void failWhileTheKernelRuns(bool entering) { allocationsFail.store(entering, std::memory_order_relaxed); }

TEST(SortKernelsFailingAllocator, EveryKernelStillSorts) {
  for (const sortkernels::KernelCase& kernel : sortkernels::allKernels()) {
    // sortDoubleStar ends the process instead (below).
    if (std::string(kernel.name) == "sortDoubleStar") continue;
    for (Shape s : {Shape::Random, Shape::Sorted, Shape::Reversed, Shape::FewDistinct})
      for (int n : {8, 100, 5000})
        EXPECT_TRUE(kernel.check(s, n, 1, failWhileTheKernelRuns)) << kernel.name << " " << sortkernels::shapeName(s) << " n=" << n;
  }
}

TEST(SortKernelsFailingAllocator, ACallersStackThatCannotGrowStaysValid) {
  std::vector<int> keys(1000);
  // 7919 shares no factor with 1000, so the keys (0, 919, 838, ...) are a permutation of 0 to 999
  // and key i must end at index i.
  for (int i = 0; i < 1000; ++i) keys[i] = (i * 7919) % 1000;
  int capacity = 1;
  int* stack = static_cast<int*>(std::malloc(sizeof(int)));
  int* const given = stack;
  failWhileTheKernelRuns(true);
  sortIntNoAllocation(keys.data(), 0, 1000, &stack, &capacity);
  failWhileTheKernelRuns(false);
  EXPECT_EQ(stack, given);
  EXPECT_EQ(capacity, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(keys[i], i);
  std::free(stack);
}

// Runs in the death test's child: only the standard output reaches the captured stream.
void sortDoubleStarWithoutMemory() {
  // The death test reads stderr, so that stream is saved before descriptor 2 is silenced, then put
  // in place of stdout.
  const int captured = dup(2);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 2);
  dup2(captured, 1);
  double values[] = {3, 1, 2};
  double* p[] = {&values[0], &values[1], &values[2]};
  failWhileTheKernelRuns(true);
  sortDoubleStar(p, 0, 3, -1);
  failWhileTheKernelRuns(false);
  // Reached only if the sort returns; the extra text and exit code 0 then both fail the test. The
  // flush is needed because _exit skips stdio buffers.
  std::fputs("returned\n", stdout);
  std::fflush(stdout);
  _exit(0);
}

TEST(SortKernelsFailingAllocatorDeathTest, DoubleStarPrintsOutOfMemoryOnStdoutAndExits200) {
  EXPECT_EXIT(sortDoubleStarWithoutMemory(), testing::ExitedWithCode(200), "^Out of memory in sort\\.\n$");
}

TEST(SortKernelsFromC, TheHeaderServesAModuleWrittenInC) { EXPECT_EQ(sortKernelsFromC(), 1); }

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
