// The merge heap of the k-way merges: its shape, its tie rules, and whole merges run in the
// callers' order (initial quicksort of the heads, emit the top, refill or drop the input).

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "sort/KeyQuickSort.h"
#include "sort/MergeHeap.h"
#include "tests/sort/SortFixtures.h"

namespace {

// Inputs of sorted keys; every input has one record that is refilled in place, as the
// merging actions do. The output lists (input, key) in emission order.
std::vector<std::pair<int, uint32_t>> merge(const std::vector<std::vector<uint32_t>>& inputs) {
  const int k = static_cast<int>(inputs.size());
  sortfixtures::RecordSet heads(k, {'1'});
  std::vector<size_t> next(k, 0);
  std::vector<SortKeyRecord*> heap;
  for (int i = 0; i < k; ++i) {
    heads.slot(i, 0).key = inputs[i][0];
    next[i] = 1;
    heap.push_back(heads[i]);
  }
  QuickSortWorkspace ws;
  quickSortKeys(ws, heap.data(), 0, k, nullptr);
  releaseQuickSortStack(ws);
  std::vector<std::pair<int, uint32_t>> out;
  int n = k;
  while (n > 0) {
    SortKeyRecord* top = heap[0];
    const int from = top->tag;
    out.emplace_back(from, top->keySlots()[0].key);
    if (next[from] < inputs[from].size()) {
      top->keySlots()[0].key = inputs[from][next[from]++];
      siftDownMergeHeap(top, heap.data(), n);
    } else if (--n > 0) {
      SortKeyRecord* item = heap[n];
      heap[n] = nullptr;
      siftDownMergeHeap(item, heap.data(), n);
    }
  }
  return out;
}

using Emitted = std::vector<std::pair<int, uint32_t>>;

TEST(MergeHeap, OfTwoEqualHeadsTheLowerSlotComesFirst) {
  EXPECT_EQ(merge({{5}, {5}}), (Emitted{{0, 5}, {1, 5}}));
  EXPECT_EQ(merge({{5, 5}, {5}}), (Emitted{{0, 5}, {0, 5}, {1, 5}}));
}

TEST(MergeHeap, ARefilledHeadThatTiesStaysOnTopAndADryInputBringsUpTheLastSlot) {
  // Input 0 is refilled with 2, equal to the other heads: it stays on top. When it runs dry
  // the last slot (input 2) moves to the top and comes before input 1.
  EXPECT_EQ(merge({{1, 2}, {2}, {2}}), (Emitted{{0, 1}, {0, 2}, {2, 2}, {1, 2}}));
}

TEST(MergeHeap, TheMergeEndsWithTheLastInputAndEmitsEveryRecordInOrder) {
  std::mt19937 rng(77);
  for (int k : {1, 2, 3, 7, 16}) {
    std::vector<std::vector<uint32_t>> inputs(k);
    size_t total = 0;
    for (auto& in : inputs) {
      const int len = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < len; ++i) in.push_back(static_cast<uint32_t>(rng() % 20));
      std::sort(in.begin(), in.end());
      total += in.size();
    }
    const Emitted out = merge(inputs);
    ASSERT_EQ(out.size(), total) << k;
    std::vector<size_t> taken(k, 0);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i > 0) EXPECT_LE(out[i - 1].second, out[i].second) << k;
      EXPECT_EQ(inputs[out[i].first][taken[out[i].first]++], out[i].second) << "each input in its own order";
    }
  }
}

TEST(MergeHeap, SlotOneHasChildrenTwoAndThree) {
  sortfixtures::RecordSet r(5, {'1'});
  const uint32_t keys[] = {0, 1, 2, 3, 9};
  for (int i = 0; i < 5; ++i) r.slot(i, 0).key = keys[i];
  std::vector<SortKeyRecord*> heap{nullptr, r[1], r[2], r[3]};
  EXPECT_EQ(siftDownMergeHeap(r[4], heap.data(), 4), 2);
  EXPECT_EQ(heap, (std::vector<SortKeyRecord*>{r[1], r[2], r[4], r[3]}));
  std::vector<SortKeyRecord*> single{nullptr};
  EXPECT_EQ(siftDownMergeHeap(r[0], single.data(), 1), 0);
  EXPECT_EQ(single[0], r[0]);
}

}  // namespace
