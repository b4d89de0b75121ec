#include "sort/SortedOrderCheck.h"

#include <algorithm>
#include <atomic>

#include "sort/SortCompare.h"

namespace {

// Records ahead whose key record is fetched while the walk compares: the pointers are in
// sorted order, the records in input order.
constexpr int64_t kPrefetchDistance = 16;
// Pairs a chunk checks between two looks at whether another chunk already found a disorder.
constexpr int64_t kStopLookEvery = 4096;

// The first i in [from, end) whose record is below the one before it, or -1; gives up (-1)
// once *stop is set.
int64_t firstDisorderIn(SortKeyRecord* const* records, int64_t from, int64_t end, const std::atomic<bool>* stop) {
  for (int64_t i = from; i < end; ++i) {
    if (i + kPrefetchDistance < end) __builtin_prefetch(records[i + kPrefetchDistance]);
    if (compareSortKeys(*records[i], *records[i - 1]) < 0) return i;
    if (stop != nullptr && (i - from) % kStopLookEvery == kStopLookEvery - 1 &&
        stop->load(std::memory_order_relaxed))
      return -1;
  }
  return -1;
}

}  // namespace

int64_t firstSortDisorder(SortKeyRecord* const* records, int64_t count) {
  return firstDisorderIn(records, 1, count, nullptr);
}

bool sortOrderBroken(SortKeyRecord* const* records, int64_t count, int threads, int64_t chunkRecords) {
  if (count < 2) return false;
  chunkRecords = std::max<int64_t>(1, chunkRecords);
  if (threads < 2 || count <= chunkRecords) return firstSortDisorder(records, count) >= 0;
  const int64_t chunks = (count + chunkRecords - 1) / chunkRecords;
  std::atomic<bool> broken{false};
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int64_t c = 0; c < chunks; ++c) {
    if (broken.load(std::memory_order_relaxed)) continue;
    // Chunk c checks the pairs (i - 1, i) for i in its range, the first one crossing into
    // the chunk before; record 0 has no pair of its own.
    const int64_t from = std::max<int64_t>(1, c * chunkRecords);
    const int64_t end = std::min(count, (c + 1) * chunkRecords);
    if (firstDisorderIn(records, from, end, &broken) >= 0) broken.store(true, std::memory_order_relaxed);
  }
  return broken.load();
}
