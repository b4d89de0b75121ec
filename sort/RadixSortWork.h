#pragma once
// What the serial and the parallel radix kernels share: the layout of the row workspace, the
// keys of each radix kind, and the serial task loop (which the parallel kernel runs on each
// thread's own queue once the tasks are dealt out).

#include <cstdint>
#include <cstring>

#include "engine/model/ValueEncoding.h"
#include "sort/RadixSorter.h"

namespace radixwork {

// The caller's workspace of n rows, as consecutive arrays of n elements.
struct Arrays {
  SortKeyRecord** scatter;  // records being scattered
  uint64_t* keys;           // the prepared key (texts: the address of the first unit)
  uint64_t* keyScatter;
  int32_t* lengths;         // texts: their units (-1 for a missing text in the parallel kernel)
  int32_t* lengthScatter;
  // Texts: the unit at the digit position (serial kernel), or the digit there (parallel
  // kernel, whose workspace has four bytes per row for it); two views of one array.
  uint16_t* units;
  uint32_t* digits;

  Arrays(unsigned char* w, int n, bool text) {
    const size_t rows = static_cast<size_t>(n);
    scatter = reinterpret_cast<SortKeyRecord**>(w);
    keys = reinterpret_cast<uint64_t*>(w + 8 * rows);
    keyScatter = reinterpret_cast<uint64_t*>(w + 16 * rows);
    lengths = text ? reinterpret_cast<int32_t*>(w + 24 * rows) : nullptr;
    lengthScatter = text ? reinterpret_cast<int32_t*>(w + 28 * rows) : nullptr;
    units = text ? reinterpret_cast<uint16_t*>(w + 32 * rows) : nullptr;
    digits = text ? reinterpret_cast<uint32_t*>(w + 32 * rows) : nullptr;
  }
};

// One sort run: the records, the workspace and the fields' kinds.
struct Run {
  SortKeyRecord** records;
  Arrays arrays;
  const int32_t* kinds;
  int fieldCount;
  int* heartbeat;
};

// Ranges smaller than this are sorted by insertion.
constexpr int kInsertionRecords = 10;
// Ranges up to this size walk only the counters that can be non-zero.
constexpr int kSmallRange = 1000;
// A small range whose limited walk would visit more than this many counters per record
// visits only the digits it holds, in sorted order.
constexpr uint64_t kSortedWalkFactor = 16;

inline bool isText(int kind) { return kind <= RadixSorter::TextDown; }
inline bool isDescending(int kind) { return (kind & 1) != 0; }
// 16-bit digits of a number kind: four for doubles and dates, two for keys.
inline int digitCount(int kind) {
  return kind == RadixSorter::KeyUp || kind == RadixSorter::KeyDown ? 2 : 4;
}

inline bool isFiniteBits(uint64_t b) { return (b & 0x7FF0000000000000ull) != 0x7FF0000000000000ull; }

// A finite double as an unsigned number in numeric order, -0.0 as +0.0.
inline uint64_t doubleKey(uint64_t b) {
  if (b == 0x8000000000000000ull) b = 0;
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}
inline uint64_t dateKey(int64_t d) { return static_cast<uint64_t>(d) ^ 0x8000000000000000ull; }
// A key other than 0xFFFFFFFE and 0xFFFFFFFF, raised by one above the missing keys (0) and
// put in the upper half so that its two digits lead.
inline uint64_t keyKey(uint32_t k) { return (static_cast<uint64_t>(k) + 1) << 32; }

inline uint32_t numberDigit(uint64_t key, int d) { return static_cast<uint32_t>(key >> (48 - 16 * d)) & 0xFFFF; }

inline uint16_t unitAt(uint64_t address, int k) {
  uint16_t u;
  std::memcpy(&u, reinterpret_cast<const unsigned char*>(address) + 2 * static_cast<size_t>(k), 2);
  return u;
}

// The key of record r for field f of kind k: 0 (and for doubles 1) for the values separated
// before the passes, else a key above those in the kind's order. Texts: the address of the
// first unit, *length its units; 0 for a missing text.
inline uint64_t prepareKey(const SortKeyRecord* r, int f, int kind, int32_t* length) {
  const SortKeySlot& s = r->keySlots()[f];
  switch (kind) {
    case RadixSorter::TextUp:
    case RadixSorter::TextDown: {
      uint32_t l;
      const unsigned char* units = s.text + decodeTextPrefix(s.text, &l);
      *length = static_cast<int32_t>(l) - 1;
      return l == 0 ? 0 : reinterpret_cast<uint64_t>(units);
    }
    case RadixSorter::DoubleUp:
    case RadixSorter::DoubleDown:
      if (s.bits == kSortMissingBits) return 0;
      if (!isFiniteBits(s.bits)) return 1;
      return doubleKey(s.bits);
    case RadixSorter::KeyUp:
    case RadixSorter::KeyDown:
      return s.key >= kBlankKey ? 0 : keyKey(s.key);
    default:
      return dateKey(s.date);
  }
}

// Separated groups: 0 = the first group of the kind (missing texts, markers, missing keys,
// invalid dates), 1 = the other non-finite doubles, 2 = every other value.
inline int groupOf(uint64_t key, int kind) {
  if (key == 0) return 0;
  if (key == 1 && (kind == RadixSorter::DoubleUp || kind == RadixSorter::DoubleDown)) return 1;
  return 2;
}

// The stable insertion sort of records[first .. end - 1], known equal before field and, for a
// text field, in the units before start.
void insertionSort(SortKeyRecord** records, int first, int end, int field, int start);

// The stable sort of a range by the comparator from (field, start): the last resort for a
// range whose digit position the task word cannot hold.
void finishByComparator(SortKeyRecord** records, int first, int end, int field, int start);

// Deals the tasks of main out to queues[0 .. nQueues - 1] by records: the oldest tasks to
// queue 0 until share records (at least one task; none when share < 1), then to queue 1 ...,
// stopping at the first queue that receives nothing; what is left goes to queue 0. Then
// every empty queue takes about half of the largest queues that hold two or more tasks.
// main is left empty.
void handOver(RadixTaskQueue& main, RadixTaskQueue* const* queues, int nQueues, int64_t share);

// The serial algorithm over every task of queue, newest first, with one thread's counters
// (hist is zero on entry and on return).
void runTasks(const Run& run, RadixTaskQueue& queue, int32_t* hist, int32_t* starts);

}  // namespace radixwork
