/*
 * Keeps tasks in a double-ended list of fixed-size chunks: push and popNewest work at writePos_ in
 * the last chunk, pop at readPos_ in the first. Used-up chunks go to spare_, from which takeChunk
 * serves before it asks the heap. count_ alone tells whether a task is left, as an emptied chunk
 * may stay in place.
 */
#include "sort/RadixTaskQueue.h"

#include <cassert>
#include <cstdlib>
#include <new>

RadixTaskQueue::RadixTaskQueue(int chunkSize) : writePos_(chunkSize), chunkSize_(chunkSize) {
  assert(chunkSize > 0);
}

RadixTaskQueue::~RadixTaskQueue() { clear(); }

RadixTaskQueue::Task* RadixTaskQueue::takeChunk() {
  if (!spare_.empty()) {
    Task* c = spare_.back();
    spare_.pop_back();
    return c;
  }
  void* p = std::malloc(sizeof(Task) * static_cast<size_t>(chunkSize_));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<Task*>(p);
}

void RadixTaskQueue::push(int first, int end, int field, int digit) {
  assert(field >= 0 && field <= kMaxField && digit >= 0 && digit <= kMaxDigit);
  if (writePos_ == chunkSize_) {
    // If takeChunk throws, no position or total has changed yet.
    chunks_.push_back(takeChunk());
    writePos_ = 0;
    if (chunks_.size() == 1) readPos_ = 0;
  }
  // Field 3 and digit 5 pack to 3 + 5 * 256 = 1283; the pops split it again by mask and shift.
  chunks_.back()[writePos_++] =
      Task{end, first, static_cast<uint32_t>(field) | (static_cast<uint32_t>(digit) << 8)};
  ++count_;
  records_ += end - first;
}

void RadixTaskQueue::pop(int* first, int* end, int* field, int* digit) {
  if (count_ == 0) {
    *end = -1;
    return;
  }
  const Task t = chunks_.front()[readPos_++];
  --count_;
  records_ -= t.end - t.first;
  if (readPos_ == chunkSize_) {
    // The read chunk is used up: keep it for reuse.
    spare_.push_back(chunks_.front());
    chunks_.pop_front();
    readPos_ = 0;
    // Makes the next push take a chunk; back() of an empty deque would be invalid.
    if (chunks_.empty()) writePos_ = chunkSize_;
  }
  *first = t.first;
  *end = t.end;
  *field = static_cast<int>(t.fieldDigit & 0xFF);
  *digit = static_cast<int>(t.fieldDigit >> 8);
}

void RadixTaskQueue::popNewest(int* first, int* end, int* field, int* digit) {
  if (count_ == 0) {
    *end = -1;
    return;
  }
  // The last chunk is empty but tasks remain, so the newest is at the end of the chunk before.
  // With chunks of 4 and 5 tasks, the second call gets here and reads index 3.
  if (writePos_ == 0) {
    spare_.push_back(chunks_.back());
    chunks_.pop_back();
    writePos_ = chunkSize_;
  }
  const Task t = chunks_.back()[--writePos_];
  --count_;
  records_ -= t.end - t.first;
  *first = t.first;
  *end = t.end;
  *field = static_cast<int>(t.fieldDigit & 0xFF);
  *digit = static_cast<int>(t.fieldDigit >> 8);
}

int RadixTaskQueue::moveTask(RadixTaskQueue& destination, RadixTaskQueue& source) {
  int first, end, field, digit;
  source.pop(&first, &end, &field, &digit);
  if (end < 0) return -1;
  destination.push(first, end, field, digit);
  return end - first;
}

void RadixTaskQueue::clear() {
  for (Task* c : chunks_) std::free(c);
  for (Task* c : spare_) std::free(c);
  chunks_.clear();
  spare_.clear();
  readPos_ = 0;
  writePos_ = chunkSize_;
  count_ = 0;
  records_ = 0;
}
