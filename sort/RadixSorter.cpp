/*
 * Maps the sort letters to radix kinds, chooses the serial or the parallel kernel, and owns the
 * counting area and the workspace of sortSerial. setup comes first, since it fixes the kinds and
 * the bytes per row that size a workspace and decide whether threads may be used. The counting
 * area is kept between sorts until another layout is needed or release frees it.
 */
#include "sort/RadixSorter.h"

#include <cstring>

#include "foundation/BigAlloc.h"

RadixSorter::RadixSorter(int chunkSize) : queue(chunkSize), chunkSize(chunkSize) {}

RadixSorter::~RadixSorter() { release(); }

int64_t RadixSorter::setup(int nThreads, const QVector<SortField>& fields) {
  // A task keeps its field in 8 bits, so index 255 is the last: 256 fields pass, 257 are refused.
  if (fields.size() > RadixTaskQueue::kMaxField + 1) return 0;
  QVector<int32_t> k(fields.size());
  bool text = false, number = false, key = false, date = false;
  for (int i = fields.size() - 1; i >= 0; --i) {
    switch (fields[i].effectiveType) {
      case SortInfos::TextAscending: k[i] = TextUp; text = true; break;
      case SortInfos::TextDescending: k[i] = TextDown; text = true; break;
      case SortInfos::NumericAscending: k[i] = DoubleUp; number = true; break;
      case SortInfos::NumericDescending: k[i] = DoubleDown; number = true; break;
      case SortInfos::KeyAscending: k[i] = KeyUp; key = true; break;
      case SortInfos::KeyDescending: k[i] = KeyDown; key = true; break;
      case SortInfos::DateAscending: k[i] = DateUp; date = true; break;
      case SortInfos::DateDescending: k[i] = DateDown; date = true; break;
      default:
        // The folded letters have no digits; a letter outside the ten is skipped by the
        // comparator, which no digit order reproduces.
        return 0;
    }
  }
  // Stored only once every letter is accepted, so a refused list leaves the earlier kinds and
  // flags as they were.
  kinds = k;
  hasText = text;
  hasDouble = number;
  hasKey = key;
  hasDate = date;
  // 24 is a record pointer and two 8-byte keys; text adds two 4-byte lengths and a 2-byte unit
  // (34) or a 4-byte digit (36).
  rowWorkspaceSize = !text ? 24 : (nThreads > 1 ? 36 : 34);
  return rowWorkspaceSize;
}

bool RadixSorter::sort(int nThreads, SortKeyRecord** records, int n, unsigned char* workspace, int* heartbeat) {
  // A workspace set up for one thread has no room for the parallel kernel's text digits.
  const bool roomForThreads = !hasText || rowWorkspaceSize >= 36;
  if (nThreads >= 2 && n >= kParallelRecords && roomForThreads)
    return radixSortKeysParallel(*this, nThreads, records, n, workspace, heartbeat);
  return radixSortKeys(*this, records, n, workspace, heartbeat);
}

bool RadixSorter::sortSerial(SortKeyRecord** records, int n, int* heartbeat) {
  if (n > serialCapacity) {
    bigFree(serialWorkspace);
    // Zeroed before the allocation, so that after a failure the next batch tries again instead of
    // using a null workspace.
    serialCapacity = 0;
    serialWorkspace = static_cast<unsigned char*>(bigMalloc(static_cast<uint64_t>(n + 100) * rowWorkspaceSize));
    if (serialWorkspace == nullptr) return true;
    serialCapacity = n + 100;
  }
  return radixSortKeys(*this, records, n, serialWorkspace, heartbeat);
}

void RadixSorter::release() {
  queue.clear();
  threadQueues.clear();
  freeCountingArea();
  kinds.clear();
  bigFree(serialWorkspace);
  serialWorkspace = nullptr;
  serialCapacity = 0;
}

bool RadixSorter::ensureSerialCountingArea() {
  if (countingArea != nullptr) return true;
  const uint64_t bytes = 2ull * kCounters * sizeof(int32_t);
  void* area = bigMalloc(bytes);
  if (area == nullptr) return false;
  std::memset(area, 0, bytes);
  countingArea = area;
  // 0 matches no thread count, so ensureParallelCountingArea replaces this area by its own layout.
  countingThreads = 0;
  histogram = static_cast<int32_t*>(area);
  bucketStart = histogram + kCounters;
  return true;
}

bool RadixSorter::ensureParallelCountingArea(int nThreads) {
  if (countingArea != nullptr && countingThreads == nThreads) return true;
  freeCountingArea();
  const uint64_t counters = static_cast<uint64_t>(nThreads) * kThreadCounters;
  const uint64_t bytes = 2 * counters * sizeof(int32_t) + static_cast<uint64_t>(nThreads) * 16;
  void* area = bigMalloc(bytes);
  if (area == nullptr) return false;
  std::memset(area, 0, bytes);
  countingArea = area;
  countingThreads = nThreads;
  histogram = static_cast<int32_t*>(area);
  bucketStart = histogram + counters;
  publishedMaxDigit = reinterpret_cast<int32_t**>(bucketStart + counters);
  publishedPrefix = publishedMaxDigit + nThreads;
  // Each thread publishes into the spacing after its own counters.
  for (int t = 0; t < nThreads; ++t) {
    // Thread t's counters fill 0x10004 of its 0x10404 places; the digit goes right behind them and
    // the prefix 16 places (64 bytes) further on.
    publishedMaxDigit[t] = histogram + static_cast<uint64_t>(t) * kThreadCounters + kCounters;
    publishedPrefix[t] = publishedMaxDigit[t] + 16;
  }
  return true;
}

void RadixSorter::freeCountingArea() {
  // The other pointers lead into this one block, so a single free covers them and they are cleared
  // with it.
  bigFree(countingArea);
  countingArea = nullptr;
  countingThreads = 0;
  histogram = nullptr;
  bucketStart = nullptr;
  publishedMaxDigit = nullptr;
  publishedPrefix = nullptr;
}
