#pragma once
// The memory buffer of the sort action: it packs the input rows with their key records and,
// each time it fills up, sorts them and writes them as the next tape.
//
// Layout: key records and their packed rows grow upwards from the start, each record on an
// 8-byte boundary (the padding after a row counts when a row is tested for room); the record
// pointers grow downwards from the end (the first row's is the last 8 bytes). The radix
// workspace lives in the gap between them.
//
// It runs on the pulling thread of its action and reads the action's settings and tape state.

#include <cstdint>

class ActionSort;
class OneRow;
struct SortKeyRecord;

class SortBuffer {
 public:
  explicit SortBuffer(ActionSort& sort) : sort(sort) {}
  SortBuffer(const SortBuffer&) = delete;
  SortBuffer& operator=(const SortBuffer&) = delete;

  // Allocates bytes (none when not positive); false when there is no buffer afterwards.
  bool allocate(int64_t bytes);
  // Frees the buffer; may run any number of times.
  void release();

  // Packs in and every further row of input pin 0 (only in unless the action must compute
  // them all), spilling each full buffer as a tape; workspacePerRow is the radix workspace
  // of a row (0: quicksort). True on failure (logged).
  bool fill(const OneRow* in, int64_t workspacePerRow);
  // The pointers of the rows packed since the last spill, in reverse input order.
  SortKeyRecord** records() const { return lowest; }
  int64_t recordCount() const;
  // The 16-byte aligned start of the gap above the records.
  unsigned char* workspace() const;

  // Sorts, verifies or deduplicates pointers[0 .. count - 1] and writes the rows as the next
  // tape; true on failure (logged).
  bool writeTape(SortKeyRecord** pointers, int64_t count, unsigned char* workspace, bool useRadix);

  unsigned char* base = nullptr;
  int64_t size = 0;

 private:
  ActionSort& sort;
  unsigned char* recordsEnd = nullptr;
  SortKeyRecord** lowest = nullptr;
  int32_t bufferLargestRow = 0;  // the largest packed row since the last spill
};
