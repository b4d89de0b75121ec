#pragma once
// The check of a sorted array of record pointers: does any record compare below the one
// before it? The serial walk is the reference; the parallel check splits the array into
// chunks on an OpenMP team, each chunk checking its own pairs and the pair that crosses its
// start, so that every pair is checked exactly once and the answer is the walk's.
//
// Only reads the records (and the rows their text keys point into): the caller keeps them
// unchanged meanwhile.

#include <cstdint>

#include "sort/SortKeyRecord.h"

// Records per chunk of the parallel check, and the fewest records it splits.
constexpr int64_t kOrderCheckChunkRecords = 65536;

// The serial walk: the first i in [1, count) with records[i] below records[i - 1], or -1.
int64_t firstSortDisorder(SortKeyRecord* const* records, int64_t count);

// True when records[0 .. count - 1] is not in the order of compareSortKeys. With threads < 2
// or at most chunkRecords records, the serial walk; else chunks of chunkRecords on a team of
// threads, which stop early once one of them finds a disorder.
bool sortOrderBroken(SortKeyRecord* const* records, int64_t count, int threads,
                     int64_t chunkRecords = kOrderCheckChunkRecords);
