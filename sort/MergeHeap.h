#pragma once
// The heap of input heads of the k-way merges (sort tapes, mergeSort pins, mergeSortInput
// files). Slot 0 is the top, with children 1 and 2; slot i >= 1 has children 2i and 2i + 1.
// No record is greater, by compareSortKeys, than its children, so slot 0 holds the record
// emitted next. A sorted array has this shape, which is how the callers build the heap.
// Only pointers move; the records belong to the merging action.

#include <cstdint>

#include "sort/SortCompare.h"
#include "sort/SortKeyRecord.h"

// Places item into the heap of n slots whose top slot is taken as empty; returns the slot
// where item came to rest. Of two equal children the lower slot rises; an item equal to a
// child stays above it.
int siftDownMergeHeap(SortKeyRecord* item, SortKeyRecord** heap, int n);

// The same heap over heads that carry a lead: the first units of the first key folded into
// one number whose order is the comparator's, so that most comparisons of a merge read 16
// bytes of the heap instead of two rows. Slots, tie rules and the emitted order are those of
// siftDownMergeHeap: a lead only decides where it gives compareSortKeys' own answer.
struct LeadKeyHead {
  uint64_t lead;          // leadKeyOf(*record), or 0 when the heap has no lead
  SortKeyRecord* record;  // the merging action's
};

// The units of the first key that a lead holds: 4 when the first field is a text compared
// unit by unit (A, Z), else 0 (no lead: every comparison is compareSortKeys).
int leadKeyUnits(const SortKeyRecord& r);

// The lead of r's first key when leadKeyUnits(r) is 4: its first four units, big-endian, with
// 0 units after the end of a shorter text (missing and empty give 0), complemented for Z.
// When two leads differ, the smaller one's record comes first; when they are equal, so are
// the first four units of both texts as far as both reach.
uint64_t leadKeyOf(const SortKeyRecord& r);

// compareSortKeys(*a.record, *b.record) for heads of a heap whose leads hold units units.
inline int8_t compareLeadKeyHeads(const LeadKeyHead& a, const LeadKeyHead& b, int units) {
  if (a.lead != b.lead) return a.lead < b.lead ? -1 : 1;
  return compareSortKeysFrom(*a.record, *b.record, 0, units);
}

// siftDownMergeHeap over lead heads whose leads hold units units (leadKeyUnits).
int siftDownLeadKeyHeap(LeadKeyHead item, LeadKeyHead* heap, int n, int units);
