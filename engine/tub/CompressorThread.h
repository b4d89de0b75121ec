#pragma once
// One slot of a Tub writer's compressor ring. The producer fills a slot's input buffer with
// packed rows and hands it over; the slot's thread compresses it and writes it to the data
// stream, strictly after the previous slot of the ring has written its block, so that blocks
// reach the file in the order they were filled while several are compressed at once.
//
// A ring is an array of slots made by makeBuffers and released with delete[] after
// stopWriters. The WriterState (and the streams it names) must outlive the ring. A ring of
// one slot has no thread: use singleGetBuffer and singleWrite.
//
// A block that cannot be written ends the process with exit code 99 after the out-of-disk-
// space line (MainUI::displayOutOfDiskSpace): a compressor thread cannot hand a failure back,
// and a file missing a block must never be finished as complete.

#include <QThread>

#include <atomic>
#include <cassert>
#include <cstdint>

#include "engine/tub/TubSemaphore.h"

struct WriterState;

class CompressorThread : public QThread {
 public:
  CompressorThread() = default;
  // Frees the slot's buffers. The thread must have ended (stopWriters).
  ~CompressorThread() override;

  // A ring of n slots with input buffers of bufferSize bytes; with n >= 2 every slot's
  // thread is started. Null (nothing left allocated) when a buffer cannot be had.
  static CompressorThread* makeBuffers(WriterState* state, int bufferSize, int n);
  // Waits until every slot is free; *largest = the largest stored block length any slot
  // wrote since the last call (0 for n = 0).
  static void waitWriters(CompressorThread* ring, int n, int* largest);
  // Sets every stop flag, wakes every thread and waits for each to end.
  static void stopWriters(CompressorThread* ring, int n);

  // Waits until the slot is free, then gives its input buffer [*start, *end).
  void getBuffer(unsigned char** start, const unsigned char** end);
  // The same without waiting (a ring without threads).
  void singleGetBuffer(unsigned char** start, const unsigned char** end);
  // Hands length filled bytes to the slot's thread; rowsAtEnd = rows stored once this block
  // is written. A length of 0 ends the slot's thread.
  void write(uint64_t length, uint64_t rowsAtEnd);
  // Compresses and writes the block at once on the calling thread.
  void singleWrite(uint64_t length, uint64_t rowsAtEnd);

 protected:
  void run() override;

 private:
  // Who holds the slot: the ring (free), the producer (filling its input buffer), or the
  // slot's thread (a block handed over, compressed and then written in its turn).
  enum class SlotState { Free, Filling, HandedOver };

  void compressBlock();
  void writeBlock();

  int largest_ = 0;                      // largest stored length since waitWriters
  CompressorThread* previous_ = nullptr; // the slot that writes just before this one
  unsigned char* input_ = nullptr;       // bigMalloc, bufferSize bytes
  unsigned char* output_ = nullptr;      // bigMalloc, block header + Snappy bound
  unsigned char* inputEnd_ = nullptr;
  std::atomic<bool> stop_{false};
  uint64_t inputLength_ = 0;
  uint64_t rowsAtEnd_ = 0;
  uint32_t storedLength_ = 0;
  uint64_t blockNumber_ = 0;             // the ring's count of the block the slot holds
  std::atomic<SlotState> slotState_{SlotState::Free};
  WriterState* state_ = nullptr;
  TubSemaphore free_;     // the producer may fill the input buffer
  TubSemaphore ready_;    // a block waits for the thread
  TubSemaphore written_;  // this slot's block has been written
};
