#pragma once
// The sorted read-ahead of the sort's emission: a worker thread gathers the packed rows of
// the next records, in sorted order, into two staging blocks, so that the emitting thread
// reads its rows from memory in sequence instead of walking the buffer's records at random.
//
// Each staging block holds whole rows, back to back, as many as fit; a row larger than a
// block is not copied: its block stands for that one row, which is read where it lies. The
// staging memory is the two blocks, whatever the number of rows.
//
// Ownership. The records, the rows behind them and the writer passed to next belong to the
// caller and must stay unchanged until stop. A row handed out by next stays valid until the
// next call of next.
//
// Threads. start, next and stop are called by one thread (the action's); the worker only
// reads the records and writes the block the emitting thread is not reading.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class BufferWriter;
struct SortKeyRecord;

class SortedReadAhead {
 public:
  SortedReadAhead() = default;
  ~SortedReadAhead() { stop(); }
  SortedReadAhead(const SortedReadAhead&) = delete;
  SortedReadAhead& operator=(const SortedReadAhead&) = delete;

  // Starts gathering the rows of records[0 .. count - 1] (record->row, record->tag bytes)
  // into two blocks of blockBytes. False (nothing started) when the blocks cannot be had.
  bool start(SortKeyRecord* const* records, int64_t count, int64_t blockBytes);
  bool running() const { return worker_.joinable(); }
  // Points cols at the values of the next row (the first call: record 0's) through packer;
  // at most count calls.
  void next(const BufferWriter& packer, unsigned char** cols);
  // Stops and joins the worker and frees the blocks; may run any number of times.
  void stop();

  // Bytes of staging memory of a read-ahead with blocks of blockBytes.
  static int64_t stagingBytes(int64_t blockBytes) { return 2 * blockBytes; }

 private:
  struct Slot {
    unsigned char* bytes = nullptr;
    int64_t first = 0;     // the slot's rows: records first .. end - 1
    int64_t end = 0;
    bool inPlace = false;  // one row larger than a block, read from its record
    bool filled = false;   // written by the worker, not yet given back by the emitter
  };

  void work();
  // Gives the current slot back to the worker and waits until the next one is filled.
  void enterNextSlot();

  SortKeyRecord* const* records_ = nullptr;
  int64_t count_ = 0;
  int64_t blockBytes_ = 0;
  unsigned char* memory_ = nullptr;
  Slot slots_[2];
  // The emitter's side.
  int64_t slotSequence_ = -1;  // the slot being read: slots_[slotSequence_ % 2]
  int64_t rowsLeft_ = 0;       // rows of that slot not yet handed out
  const unsigned char* at_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread worker_;
};
