/*
 * Sorts record pointers by quicksort with median-of-three pivots and finishes segments of fewer
 * than eight records by insertion sort. When a longer range starts with a text field, the least
 * and greatest records go to the ends first; each segment then lies between two records that bound
 * it, and comparisons skip the text units those two share. Bounds of waiting segments sit in pairs
 * on the workspace's stack, which outlives the call until releaseQuickSortStack.
 */
#include "sort/KeyQuickSort.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "sort/SortCompare.h"

namespace {

// records[...] compared with the first field's text comparison starting at unit start.
struct Order {
  int start;
  bool greater(const SortKeyRecord* a, const SortKeyRecord* b) const {
    return compareSortKeysFrom(*a, *b, 0, start) > 0;
  }
  bool less(const SortKeyRecord* a, const SortKeyRecord* b) const {
    return compareSortKeysFrom(*a, *b, 0, start) < 0;
  }
};

void growStack(QuickSortWorkspace& ws, int top) {
  // Doubling 0 would never reach top, so an empty capacity starts from 1.
  int32_t capacity = ws.capacity > 0 ? ws.capacity : 1;
  while (top >= capacity) capacity *= 2;
  void* p = std::realloc(ws.stack, sizeof(int32_t) * static_cast<size_t>(capacity));
  // A failed realloc leaves the old block in ws, where it can still be released.
  if (p == nullptr) throw std::bad_alloc();
  ws.stack = static_cast<int32_t*>(p);
  ws.capacity = capacity;
}

// The first field is a text field of letter A or Z.
bool isPlainText(const SortKeyRecord* r) {
  if (r->fieldCount < 1) return false;
  const uint32_t t = r->keySlots()[0].type;
  return t == SortInfos::TextAscending || t == SortInfos::TextDescending;
}

// Puts the least record at first and the greatest at last, so that every segment has a
// known bound on each side.
void moveExtremesToEnds(SortKeyRecord** r, int first, int last) {
  const Order full{0};
  int least, greatest;
  if (full.greater(r[first], r[first + 1])) {
    least = first + 1;
    greatest = first;
  } else {
    least = first;
    greatest = first + 1;
  }
  for (int k = first + 2; k <= last; ++k) {
    if (full.greater(r[least], r[k]))
      least = k;
    else if (full.less(r[greatest], r[k]))
      greatest = k;
  }
  // This swap also moves a least record from last to first, hence the check before the second
  // swap.
  if (greatest == first) {
    std::swap(r[first], r[last]);
    if (least != last) std::swap(r[first], r[least]);
  } else if (least == last) {
    std::swap(r[first], r[last]);
    std::swap(r[greatest], r[last]);
  } else {
    // If least is first or greatest is last, the later stores put the same pointer back.
    SortKeyRecord* oldFirst = r[first];
    SortKeyRecord* oldLast = r[last];
    SortKeyRecord* lo = r[least];
    SortKeyRecord* hi = r[greatest];
    r[first] = lo;
    r[last] = hi;
    r[least] = oldFirst;
    r[greatest] = oldLast;
  }
}

}  // namespace

void quickSortKeys(QuickSortWorkspace& ws, SortKeyRecord** records, int first, int end, int* heartbeat) {
  const int last = end - 1;
  if (ws.stack == nullptr) {
    int32_t capacity = 400;
    if (last - first >= 2) {
      // The 0.0001 keeps a power of two from losing a bit to rounding. A difference of 1000 gives
      // 9 bits and (45 + 50) * 8 = 760 ints.
      const int bits = static_cast<int>(std::floor(std::log(double(last - first)) / std::log(2.0) + 0.0001));
      capacity = (bits * 5 + 50) * 8;
    }
    ws.stack = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(capacity)));
    if (ws.stack == nullptr) throw std::bad_alloc();
    ws.capacity = capacity;
  }
  // The length test comes first, so an empty range never reads records[first].
  const bool prefixMode = last - first >= 7 && isPlainText(records[first]);
  if (prefixMode) moveExtremesToEnds(records, first, last);

  SortKeyRecord** r = records;
  int lo = first, hi = last, top = -1;
  for (;;) {
    sortHeartbeat(heartbeat);
    Order order{0};
    if (prefixMode) {
      // The neighbours outside the segment are earlier pivots or their equals; at the ends of the
      // range, the extremes themselves serve as bounds.
      const SortKeyRecord* lower = r[lo - 1 > first ? lo - 1 : first];
      const SortKeyRecord* upper = r[hi + 1 < last ? hi + 1 : last];
      order.start = sharedTextUnits(lower->keySlots()[0].text, upper->keySlots()[0].text);
    }
    if (hi - lo < 7) {
      for (int j = lo + 1; j <= hi; ++j) {
        SortKeyRecord* t = r[j];
        int i = j - 1;
        while (i >= lo && order.greater(r[i], t)) {
          r[i + 1] = r[i];
          --i;
        }
        r[i + 1] = t;
      }
      if (top < 0) break;
      hi = ws.stack[top];
      lo = ws.stack[top - 1];
      top -= 2;
      continue;
    }
    const int mid = (lo + hi) / 2;
    std::swap(r[mid], r[lo + 1]);
    if (order.greater(r[lo], r[hi])) std::swap(r[lo], r[hi]);
    if (order.greater(r[lo + 1], r[hi])) std::swap(r[lo + 1], r[hi]);
    if (order.greater(r[lo], r[lo + 1])) std::swap(r[lo], r[lo + 1]);
    // Now r[lo] <= pivot <= r[hi], so both scans stop inside the segment without an index check.
    SortKeyRecord* pivot = r[lo + 1];
    int i = lo + 1, j = hi;
    for (;;) {
      do ++i; while (order.less(r[i], pivot));
      do --j; while (order.greater(r[j], pivot));
      if (j < i) break;
      std::swap(r[i], r[j]);
    }
    r[lo + 1] = r[j];
    r[j] = pivot;
    top += 2;
    if (top >= ws.capacity) growStack(ws, top);
    // The larger part waits on the stack; the smaller one is sorted first.
    if (hi - i + 1 >= j - lo) {
      ws.stack[top - 1] = i;
      ws.stack[top] = hi;
      hi = j - 1;
    } else {
      ws.stack[top - 1] = lo;
      ws.stack[top] = j - 1;
      lo = i;
    }
  }
}

void releaseQuickSortStack(QuickSortWorkspace& ws) {
  std::free(ws.stack);
  // The null pointer makes the next sort allocate a stack again.
  ws.stack = nullptr;
  ws.capacity = 0;
}
