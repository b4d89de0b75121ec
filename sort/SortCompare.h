#pragma once
// The one order of the sort engine. The quicksort, the merge heap and the radix sorter all
// produce exactly the order of compareSortKeys. The comparators read the encoded values
// themselves (any length-prefix grouping, no alignment) and build no strings.

#include <cstdint>

#include "sort/SortKeyRecord.h"

// Two encoded texts: -1, 0 or 1. Missing comes first, then the empty text, then the texts by
// their UTF-16 units as unsigned numbers, a prefix before its extensions. The first start
// units are taken as equal.
int8_t compareStrings(const unsigned char* a, const unsigned char* b, int start);

// Two encoded texts after Unicode case folding, one code point at a time (a surrogate pair in
// either order is one code point); the empty text first and missing last.
int8_t compareStringsFolded(const unsigned char* a, const unsigned char* b);

// -1 when r1 comes first, 1 when it comes after, 0 when every field is equal. r1's field
// count and letters are used; both records have the same layout.
int8_t compareSortKeys(const SortKeyRecord& r1, const SortKeyRecord& r2);

// As compareSortKeys for records known to be equal in the fields before field: the walk
// starts at that field, and when it is a text field its comparison starts at unit start.
int8_t compareSortKeysFrom(const SortKeyRecord& r1, const SortKeyRecord& r2, int field, int start);

// The double order of the letter 0: the sort-missing marker first, then every other
// non-finite value (all tied), then the finite values, -0.0 equal to +0.0.
int8_t compareSortDoubles(double a, double b);

// The number of leading units that two encoded texts share: 0 when either is missing, at
// most the shorter length.
int sharedTextUnits(const unsigned char* a, const unsigned char* b);
// The same for two runs of n units (not aligned).
int sharedUnits(const unsigned char* a, const unsigned char* b, int n);

// The heartbeat word of an action may be written by several sort threads; every write
// stores the same value.
inline void sortHeartbeat(int* heartbeat) {
  if (heartbeat) __atomic_store_n(heartbeat, 10, __ATOMIC_RELAXED);
}
