#pragma once
// The heap of input heads of the k-way merges (sort tapes, mergeSort pins, mergeSortInput
// files). Slot 0 is the top, with children 1 and 2; slot i >= 1 has children 2i and 2i + 1.
// No record is greater, by compareSortKeys, than its children, so slot 0 holds the record
// emitted next. A sorted array has this shape, which is how the callers build the heap.
// Only pointers move; the records belong to the merging action.

#include "sort/SortKeyRecord.h"

// Places item into the heap of n slots whose top slot is taken as empty; returns the slot
// where item came to rest. Of two equal children the lower slot rises; an item equal to a
// child stays above it.
int siftDownMergeHeap(SortKeyRecord* item, SortKeyRecord** heap, int n);
