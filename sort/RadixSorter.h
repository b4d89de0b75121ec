#pragma once
// RadixSorter: the fast in-memory sort of the sort actions. It orders key records by
// most-significant-digit passes on 16-bit digits, driven by a task queue, with insertion sort
// for small ranges. Its result is exactly std::stable_sort by compareSortKeys (the kernels are
// stable), so every record lands where the comparator and the input order put it.
//
// Calling order: construct; setup once the fields are bound; when setup returns 0 sort with
// quickSortKeys instead; else sort or sortSerial for every batch, with the same fields;
// release. One sorter is used by one thread at a time (its parallel kernel makes its own
// threads). The records and the rows behind them belong to the caller.

#include <QVector>

#include <cstdint>
#include <memory>
#include <vector>

#include "sort/RadixTaskQueue.h"
#include "sort/SortField.h"
#include "sort/SortKeyRecord.h"

class RadixSorter {
 public:
  // Radix kinds of the sort letters; descending kinds are odd.
  enum Kind : int32_t {
    TextUp = 0,    // A
    TextDown = 1,  // Z
    DoubleUp = 2,  // 0
    DoubleDown = 3,
    KeyUp = 4,  // 1
    KeyDown = 5,
    DateUp = 6,  // I
    DateDown = 7,
  };

  // The serial counting area: a histogram and bucket starts of this many counters each.
  static constexpr int kCounters = 0x10004;
  // The parallel kernel's arrays per thread: the counters and a spacing that keeps the
  // threads' arrays apart in memory.
  static constexpr int kThreadCounters = 0x10404;
  // From this many records and two threads, sort runs the parallel kernel.
  static constexpr int kParallelRecords = 40000;

  // chunkSize: tasks per queue chunk (the actions pass 0x80000).
  explicit RadixSorter(int chunkSize = 0x80000);
  ~RadixSorter();
  RadixSorter(const RadixSorter&) = delete;
  RadixSorter& operator=(const RadixSorter&) = delete;

  // Sets the kinds from the fields' effective letters; returns the bytes of workspace per
  // row (24 without a text field, 34 with one, 36 with one and nThreads > 1) and stores it.
  // Returns 0, keeping the old size, when the sorter cannot sort the list (a folded letter a
  // or z, a letter outside the ten of the comparator, more than 256 fields): the caller then
  // uses quickSortKeys.
  int64_t setup(int nThreads, const QVector<SortField>& fields);

  // Sorts records[0 .. n - 1] with the caller's workspace of n * rowWorkspaceSize bytes
  // (16-byte aligned): the parallel kernel from 2 threads and 40000 records, else the serial
  // one. heartbeat, when not null, receives 10 at every task. True on failure (the counting
  // area cannot be allocated); the records are then unchanged and the caller sorts them with
  // quickSortKeys.
  bool sort(int nThreads, SortKeyRecord** records, int n, unsigned char* workspace, int* heartbeat);
  // The serial kernel with the sorter's own workspace, grown to n + 100 rows when n exceeds
  // it. True on failure, as for sort.
  bool sortSerial(SortKeyRecord** records, int n, int* heartbeat);
  // Frees the queues, the counting area and the serial workspace, and forgets the kinds.
  void release();

  // ---- State shared with the kernels ----

  QVector<int32_t> kinds;
  bool hasText = false;
  bool hasDouble = false;
  bool hasKey = false;
  bool hasDate = false;
  RadixTaskQueue queue;
  // One per thread, made by the parallel kernel at its first hand-over.
  std::vector<std::unique_ptr<RadixTaskQueue>> threadQueues;
  // The counting area: the serial kernel's two arrays, or the parallel kernel's per-thread
  // arrays (thread t's histogram at histogram + t * kThreadCounters, its bucket starts at
  // bucketStart + t * kThreadCounters); the serial kernel uses thread 0's. Histograms are
  // zero between passes.
  int32_t* histogram = nullptr;
  int32_t* bucketStart = nullptr;
  void* countingArea = nullptr;
  int countingThreads = 0;  // 0: the serial layout; else the threads of the parallel layout
  // Per thread of the parallel layout: the largest digit and the common text prefix it found.
  int32_t** publishedMaxDigit = nullptr;
  int32_t** publishedPrefix = nullptr;
  int64_t rowWorkspaceSize = -1;
  unsigned char* serialWorkspace = nullptr;
  int32_t serialCapacity = 0;
  int chunkSize;

  // Makes the serial counting area unless one exists (a parallel one serves too); false when
  // it cannot be allocated.
  bool ensureSerialCountingArea();
  // Makes the parallel counting area for nThreads unless it was made for that count; false
  // when it cannot be allocated.
  bool ensureParallelCountingArea(int nThreads);

 private:
  void freeCountingArea();
};

// The serial kernel: sorts records[0 .. n - 1]; every record has its keys extracted for all
// fields. True when the counting area cannot be allocated (nothing moved).
bool radixSortKeys(RadixSorter& sorter, SortKeyRecord** records, int n, unsigned char* workspace, int* heartbeat);

// The parallel kernel on OpenMP threads, called by RadixSorter::sort with nThreads >= 2,
// n >= 40000 and a workspace set up for two or more threads (36 bytes per row with a text
// field). heartbeat is written with relaxed atomic stores. True when the counting area cannot
// be allocated (nothing moved).
bool radixSortKeysParallel(RadixSorter& sorter, int nThreads, SortKeyRecord** records, int n,
                           unsigned char* workspace, int* heartbeat);
