#include "sort/MergeHeap.h"

#include "sort/SortCompare.h"

int siftDownMergeHeap(SortKeyRecord* item, SortKeyRecord** heap, int n) {
  if (n <= 1) {
    heap[0] = item;
    return 0;
  }
  int hole = 0, child = 1;
  while (child < n) {
    if (child < n - 1 && compareSortKeys(*heap[child], *heap[child + 1]) > 0) ++child;
    if (compareSortKeys(*item, *heap[child]) <= 0) break;
    heap[hole] = heap[child];
    hole = child;
    child = 2 * child;
  }
  heap[hole] = item;
  return hole;
}
