#pragma once
// The comparison sort of the sort engine: an in-place quicksort of record pointers by
// compareSortKeys, with an explicit stack that the caller keeps across calls.

#include <cstdint>

#include "sort/SortKeyRecord.h"

// The stack of segment bounds, owned by the caller and reused by every call. A new
// workspace is zero; releaseQuickSortStack frees the stack.
struct QuickSortWorkspace {
  int32_t* stack = nullptr;
  int32_t capacity = 0;  // ints the stack holds
};

// Sorts records[first .. end - 1] in place by compareSortKeys; equal records may end in any
// order. The stack is made on the first call (400 ints for fewer than three records) and
// grows by doubling; a stack made earlier is reused with its capacity. heartbeat, when not
// null, receives 10 at every step.
void quickSortKeys(QuickSortWorkspace& ws, SortKeyRecord** records, int first, int end, int* heartbeat);

// Frees the stack (when there is one) and sets the workspace back to zero.
void releaseQuickSortStack(QuickSortWorkspace& ws);
