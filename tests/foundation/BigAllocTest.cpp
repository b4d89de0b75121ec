#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/BigAlloc.h"
#include "platform/VirtualMemory.h"
#include "tests/common/TestSupport.h"

namespace {

std::atomic<int> failuresLeft{0};
std::atomic<int> allocateCalls{0};
std::vector<int> pauses;

// Refuses while failuresLeft is positive, then passes the request on to VirtualMemory, so a
// successful retry returns real memory that bigFree or sortFree can take back.
void* flakyAllocate(uint64_t size) {
  ++allocateCalls;
  if (failuresLeft > 0) {
    --failuresLeft;
    return nullptr;
  }
  return VirtualMemory::allocate(size);
}

void recordPause(int ms) { pauses.push_back(ms); }
void noPause(int) {}

// A captured line of another level fails the test even when its text does not match, so stray
// errors are noticed as well.
int countLines(const testsupport::LogCapture& log, const char* text) {
  int n = 0;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.level, MainUI::Message);
    if (l.text == QString::fromLatin1(text)) ++n;
  }
  return n;
}

class BigAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    failuresLeft = 0;
    allocateCalls = 0;
    pauses.clear();
  }
  void TearDown() override { BigAlloc::setHooks(nullptr, nullptr); }
};

const char kBigWarning[] = "Warning: Big Malloc() failed. Retrying...";
const char kSortWarning[] = "Warning: Malloc() for Sort failed. Retrying...";

TEST_F(BigAllocTest, RegionsArePageAlignedZeroedAndWritable) {
  testsupport::LogCapture log;
  // Size 0 must also give a usable pointer, and the last size ends 17 bytes into a page.
  const uint64_t sizes[] = {0, 1, 4096, 3 * 1024 * 1024 + 17};
  for (uint64_t size : sizes) {
    unsigned char* p = static_cast<unsigned char*>(bigMalloc(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    for (uint64_t i = 0; i < size; i += 1000) EXPECT_EQ(p[i], 0);
    if (size) {
      memset(p, 0xAB, size);
      EXPECT_EQ(p[size - 1], 0xAB);
    }
    bigFree(p);
  }
  void* s = sortMalloc(1 << 20);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(sortFree(s), 0);
  EXPECT_EQ(sortFree(nullptr), 0);
  bigFree(nullptr);
  releaseSortMemory();
  EXPECT_TRUE(log.lines().empty());
}

// The system's own refusal, with the pause between attempts taken out.
TEST_F(BigAllocTest, RefusedSizeGivesNullAfterFiftyWarnings) {
  BigAlloc::setHooks(nullptr, &recordPause);
  testsupport::LogCapture log;
  EXPECT_EQ(bigMalloc(uint64_t(1) << 62), nullptr);
  EXPECT_EQ(countLines(log, kBigWarning), 50);
  EXPECT_EQ(pauses, std::vector<int>(50, 100));

  log.clear();
  pauses.clear();
  EXPECT_EQ(sortMalloc(int64_t(1) << 62), nullptr);
  EXPECT_EQ(countLines(log, kSortWarning), 50);
  EXPECT_EQ(pauses.size(), 50u);
}

struct RetryCase {
  bool sort;
  int failures;
  bool expectMemory;
  int expectedWarnings;
};

TEST_F(BigAllocTest, TransientFailuresAreRetried) {
  // The limit is 50 attempts. With 49 refusals the 50th call succeeds, giving 50 calls and 49
  // warnings; with 60 the loop stops after 50 calls and leaves 10 refusals unused.
  const RetryCase cases[] = {
      {false, 1, true, 1}, {false, 49, true, 49}, {false, 50, false, 50},
      {true, 3, true, 3},  {true, 49, true, 49},  {true, 60, false, 50},
  };
  BigAlloc::setHooks(&flakyAllocate, &recordPause);
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.failures);
    failuresLeft = c.failures;
    allocateCalls = 0;
    pauses.clear();
    testsupport::LogCapture log;
    void* p = c.sort ? sortMalloc(8192) : bigMalloc(8192);
    EXPECT_EQ(p != nullptr, c.expectMemory);
    EXPECT_EQ(countLines(log, c.sort ? kSortWarning : kBigWarning), c.expectedWarnings);
    EXPECT_EQ(int(pauses.size()), c.expectedWarnings);
    EXPECT_EQ(allocateCalls, c.expectMemory ? c.failures + 1 : 50);
    if (p) c.sort ? (void)sortFree(p) : bigFree(p);
  }
}

TEST_F(BigAllocTest, NegativeSortSizeIsRefusedAtOnce) {
  BigAlloc::setHooks(&flakyAllocate, &noPause);
  testsupport::LogCapture log;
  EXPECT_EQ(sortMalloc(-1), nullptr);
  EXPECT_EQ(allocateCalls, 0);
  EXPECT_TRUE(log.lines().empty());
}

// Other sort-memory calls wait while an allocation is still retrying.
std::atomic<bool> inPause{false};
std::atomic<bool> letGo{false};
void blockingPause(int) {
  inPause = true;
  while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(BigAllocTest, SortLockIsHeldDuringRetries) {
  inPause = false;
  letGo = false;
  // One refusal is enough to bring sortMalloc into blockingPause, where it stays until letGo is
  // set.
  failuresLeft = 1;
  BigAlloc::setHooks(&flakyAllocate, &blockingPause);
  testsupport::LogCapture log;
  void* p = nullptr;
  std::thread allocator([&] { p = sortMalloc(4096); });
  while (!inPause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> released{false};
  std::thread other([&] {
    releaseSortMemory();
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());
  // Must come before the joins: the allocator thread spins in its pause until this is set, and the
  // other thread waits behind it.
  letGo = true;
  allocator.join();
  other.join();
  EXPECT_TRUE(released.load());
  ASSERT_NE(p, nullptr);
  EXPECT_NE(sortFree(p), 0);
}

}  // namespace
