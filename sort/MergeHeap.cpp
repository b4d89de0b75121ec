/*
 * Restores the merge heap after its top is taken, by moving smaller children up until the new item
 * fits. One template serves both plain record pointers and heads with a lead, a number built from
 * the first text units that settles many comparisons without reading the records.
 */
#include "sort/MergeHeap.h"

#include <cstring>

#include "engine/model/ValueEncoding.h"

namespace {

// The one sift of both heaps: compare(a, b) answers as compareSortKeys of their records.
template <class Head, class Compare>
int siftDown(Head item, Head* heap, int n, Compare compare) {
  // Slot 0 is written even when n is 0, so the array needs room for one head.
  if (n <= 1) {
    heap[0] = item;
    return 0;
  }
  int hole = 0, child = 1;
  while (child < n) {
    if (child < n - 1 && compare(heap[child], heap[child + 1]) > 0) ++child;
    if (compare(item, heap[child]) <= 0) break;
    heap[hole] = heap[child];
    hole = child;
    // With n = 6, the hole can go from 0 to 1 to 3; child 6 then ends the walk.
    child = 2 * child;
  }
  heap[hole] = item;
  return hole;
}

}  // namespace

int siftDownMergeHeap(SortKeyRecord* item, SortKeyRecord** heap, int n) {
  return siftDown(item, heap, n,
                  [](const SortKeyRecord* a, const SortKeyRecord* b) { return compareSortKeys(*a, *b); });
}

int leadKeyUnits(const SortKeyRecord& r) {
  if (r.fieldCount < 1) return 0;
  const uint32_t t = r.keySlots()[0].type;
  return t == SortInfos::TextAscending || t == SortInfos::TextDescending ? 4 : 0;
}

uint64_t leadKeyOf(const SortKeyRecord& r) {
  const SortKeySlot& s = r.keySlots()[0];
  uint32_t l;
  const unsigned char* p = s.text + decodeTextPrefix(s.text, &l);
  // l is 0 for the missing text and 1 for the empty one: both hold no unit.
  const uint32_t n = l > 1 ? l - 1 : 0;
  uint64_t lead = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    uint16_t u = 0;
    if (k < n) std::memcpy(&u, p + 2 * k, 2);
    // Units 0x0041 and 0x0042 alone give 0x0041004200000000, and its complement when descending.
    lead = (lead << 16) | u;
  }
  return s.type == SortInfos::TextDescending ? ~lead : lead;
}

int siftDownLeadKeyHeap(LeadKeyHead item, LeadKeyHead* heap, int n, int units) {
  return siftDown(item, heap, n,
                  [units](const LeadKeyHead& a, const LeadKeyHead& b) { return compareLeadKeyHeads(a, b, units); });
}
