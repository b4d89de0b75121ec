/*
 * Passes decoded blocks from one reading thread to one consumer through a ring of slots, with one
 * semaphore counting free slots and the other filled ones.
 */
#include "engine/tub/TubReaderThread.h"

#include "engine/tub/CItemHDReader.h"

namespace {

// Enough permits that no side can block on a peer that has finished.
constexpr int kReleaseAll = 100000;

}  // namespace

// The consumer already holds slot 0, so with 3 buffers 2 slots are free.
TubReaderThread::TubReaderThread(CItemHDReader* reader)
    : reader_(reader), freeSlots_(reader->nBuffers_ - 1), readySlots_(0) {}

void TubReaderThread::run() {
  freeSlots_.acquire(1);
  while (!stop_.load()) {
    const int slot = producer_.load();
    if (reader_->readNextBlock(slot, &stop_) != CItemHDReader::BlockResult::Read) break;
    producer_.store((slot + 1) % reader_->nBuffers_);
    readySlots_.release(1);
    freeSlots_.acquire(1);
  }
  finish();
}

void TubReaderThread::finish() {
  end_.store(true);
  readySlots_.release(kReleaseAll);
}

bool TubReaderThread::nextBlock(int* slot) {
  freeSlots_.release(1);
  consumer_ = (consumer_ + 1) % reader_->nBuffers_;
  readySlots_.acquire(1);
  // Blocks decoded before the end are still handed out; the data are over only at the slot the
  // thread never filled.
  if (end_.load() && consumer_ == producer_.load()) return false;
  *slot = consumer_;
  return true;
}

void TubReaderThread::stopAndWait() {
  stop_.store(true);
  freeSlots_.release(kReleaseAll);
  wait();
}
