#pragma once
// The read-ahead thread of a CItemHDReader with more than one buffer: it reads and decodes
// the next blocks into the reader's ring of slots while the consumer decodes rows of the
// current one. The consumer holds one slot; the thread fills at most nBuffers - 1 ahead.
// Owned by its reader, which stops and joins it before freeing the slots.

#include <QThread>

#include <atomic>

#include "engine/tub/TubSemaphore.h"

class CItemHDReader;

class TubReaderThread : public QThread {
 public:
  // Slot 0 holds the consumer's first block; the thread fills slots from 1 on.
  explicit TubReaderThread(CItemHDReader* reader);
  ~TubReaderThread() override = default;

  // Consumer side: gives back the slot just consumed and waits for the next decoded one.
  // False when the data have ended (or reading stopped); else *slot is the slot to read.
  bool nextBlock(int* slot);
  // Asks the thread to end and waits for it.
  void stopAndWait();

 protected:
  void run() override;

 private:
  void finish();

  CItemHDReader* reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> end_{false};
  std::atomic<int> producer_{1};
  int consumer_ = 0;
  TubSemaphore freeSlots_;
  TubSemaphore readySlots_;
};
