#pragma once
// The hand-over between a rar input's producer thread (which decodes the archive) and its
// reader: a ring of decoded bytes, a throttle that keeps the producer at most about 1 MiB
// ahead of the reader, the end of the data and the reader's cancel.
//
// One producer thread calls produce and finish; one reader thread calls read and cancel.
// The thread functions of the table must stay loaded while the ring lives.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/ThreadLibrary.h"

class RarRing {
 public:
  static constexpr int64_t kSize = 0x500000;      // ring bytes
  static constexpr int64_t kThrottle = 0x100000;  // pending bytes beyond which the producer waits

  explicit RarRing(const ThreadFunctions& threads);
  ~RarRing();
  RarRing(const RarRing&) = delete;
  RarRing& operator=(const RarRing&) = delete;

  // False when the ring could not be allocated.
  bool valid() const { return ring_ != nullptr; }

  // Producer: hands over count bytes. Waits while too much is pending, and copies a chunk
  // larger than the free room in slices as the reader makes room, so that unread bytes are
  // never overwritten. 1 when all bytes are in the ring, -1 once the reader has cancelled.
  int produce(const char* data, int64_t count);
  // Producer: no more bytes will come; failed when the decoding did not complete.
  void finish(bool failed);

  // Reader: up to n bytes, waiting for them until the producer has finished. Fewer than n
  // only at the end of the data; -1 when the data ran out because the decoding failed.
  int read(char* buffer, int n);
  // Reader: makes the producer's current and later produce calls return -1 promptly.
  void cancel();

 private:
  // Copies up to n available bytes to out and advances; under the ring mutex.
  int64_t take(char* out, int64_t n);
  // Forgets k consumed bytes of the throttle's measure and wakes a throttled producer.
  void releasePending(int64_t k);

  const ThreadFunctions& t_;
  char* ring_;
  int64_t available_ = 0;   // bytes in the ring not yet read
  int64_t readOffset_ = 0;  // where the next unread byte lies
  int64_t pending_ = 0;     // bytes handed over and not yet consumed
  bool finished_ = false;
  bool failed_ = false;
  std::atomic<bool> cancel_{false};
  pthread_mutex_t ringMutex_ = PTHREAD_MUTEX_INITIALIZER;     // available_, readOffset_, finished_
  pthread_mutex_t pendingMutex_ = PTHREAD_MUTEX_INITIALIZER;  // pending_
  pthread_cond_t dataCond_ = PTHREAD_COND_INITIALIZER;        // producer -> reader
  pthread_cond_t spaceCond_ = PTHREAD_COND_INITIALIZER;       // reader -> producer: throttle
  pthread_cond_t roomCond_ = PTHREAD_COND_INITIALIZER;        // reader -> producer: ring room
};
