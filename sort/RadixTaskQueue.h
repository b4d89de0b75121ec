#pragma once
// The task queue of the radix sorter: 12-byte tasks (a range of records, a field, a digit
// position) kept in chunks that are reused once emptied. The serial kernel takes the newest
// task (depth first, which keeps the queue short); the parallel kernel also takes the oldest
// and moves tasks between queues. A queue is used by one thread at a time.

#include <cstdint>
#include <deque>

class RadixTaskQueue {
 public:
  // One pending range: records first .. end - 1, from field (low 8 bits) and digit position
  // (upper 24 bits).
  struct Task {
    int32_t end;
    int32_t first;
    uint32_t fieldDigit;
  };
  static_assert(sizeof(Task) == 12, "a task is 12 bytes");

  // The largest field index and digit position a task holds.
  static constexpr int kMaxField = 255;
  static constexpr int kMaxDigit = (1 << 24) - 1;

  // Tasks per chunk; the sorters use 0x80000 (6 MiB chunks).
  explicit RadixTaskQueue(int chunkSize = 0x80000);
  ~RadixTaskQueue();
  RadixTaskQueue(const RadixTaskQueue&) = delete;
  RadixTaskQueue& operator=(const RadixTaskQueue&) = delete;

  // Appends a task; field <= kMaxField, digit <= kMaxDigit. A full chunk is followed by a
  // spare one or a new one (std::bad_alloc when the heap refuses it).
  void push(int first, int end, int field, int digit);
  // Removes the oldest task; *end = -1 when the queue is empty.
  void pop(int* first, int* end, int* field, int* digit);
  // Removes the newest task; *end = -1 when the queue is empty.
  void popNewest(int* first, int* end, int* field, int* digit);
  // Moves the oldest task of source to destination; its size end - first, or -1 when source
  // is empty.
  static int moveTask(RadixTaskQueue& destination, RadixTaskQueue& source);
  // Frees every chunk, spare ones included, and empties the queue.
  void clear();

  int count() const { return count_; }
  // The records of all tasks held.
  int64_t records() const { return records_; }
  int chunkSize() const { return chunkSize_; }
  // Chunks in use and kept for reuse (for tests).
  int chunksInUse() const { return static_cast<int>(chunks_.size()); }
  int spareChunks() const { return static_cast<int>(spare_.size()); }

 private:
  Task* takeChunk();

  std::deque<Task*> chunks_;  // oldest first; reading in front(), writing in back()
  std::deque<Task*> spare_;
  int32_t readPos_ = 0;
  int32_t writePos_;         // chunkSize_ when there is no chunk to write into
  int32_t count_ = 0;
  int64_t records_ = 0;
  int32_t chunkSize_;
};
