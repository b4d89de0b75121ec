/*
 * Passes decoded bytes from one producer to one reader through a circular buffer. produce waits
 * first for the throttle, under pendingMutex_, and then for free room, under ringMutex_; read
 * copies out through take and lowers the throttle's count through releasePending. read locks
 * pendingMutex_ while it holds ringMutex_, so code that needs both must take them in that order.
 */
#include "fileaccess/RarRing.h"

#include <algorithm>
#include <cstring>
#include <new>

RarRing::RarRing(const ThreadFunctions& threads) : t_(threads), ring_(new (std::nothrow) char[size_t(kSize)]) {}

RarRing::~RarRing() {
  t_.mutexDestroy(&ringMutex_);
  t_.mutexDestroy(&pendingMutex_);
  t_.condDestroy(&dataCond_);
  t_.condDestroy(&spaceCond_);
  t_.condDestroy(&roomCond_);
  delete[] ring_;
}

int RarRing::produce(const char* data, int64_t count) {
  if (count < 0) count = 0;
  t_.mutexLock(&pendingMutex_);
  while (pending_ > kThrottle && !cancel_.load()) t_.condWait(&spaceCond_, &pendingMutex_);
  const bool cancelled = cancel_.load();
  // The whole chunk is counted at once, so pending_ may pass kThrottle by one chunk; the next call
  // then waits.
  if (!cancelled) pending_ += count;
  t_.mutexUnlock(&pendingMutex_);

  t_.mutexLock(&ringMutex_);
  while (!cancelled && count > 0) {
    while (available_ == kSize && !cancel_.load()) t_.condWait(&roomCond_, &ringMutex_);
    if (cancel_.load()) break;
    int64_t slice = std::min(count, kSize - available_);
    // The first free byte, wrapped: readOffset_ 0x4FFFF0 with 0x20 bytes available gives 0x10.
    int64_t at = (readOffset_ + available_) % kSize;
    int64_t copied = 0;
    while (copied < slice) {
      const int64_t k = std::min(slice - copied, kSize - at);
      std::memcpy(ring_ + at, data + copied, size_t(k));
      copied += k;
      at = (at + k) % kSize;
    }
    available_ += slice;
    data += slice;
    count -= slice;
    t_.condSignal(&dataCond_);
  }
  const bool stop = cancel_.load();
  if (stop) t_.condSignal(&dataCond_);
  t_.mutexUnlock(&ringMutex_);
  return stop ? -1 : 1;
}

void RarRing::finish(bool failed) {
  t_.mutexLock(&ringMutex_);
  finished_ = true;
  failed_ = failed;
  t_.condSignal(&dataCond_);
  t_.mutexUnlock(&ringMutex_);
}

int64_t RarRing::take(char* out, int64_t n) {
  n = std::min(n, available_);
  int64_t done = 0;
  while (done < n) {
    const int64_t k = std::min(n - done, kSize - readOffset_);
    std::memcpy(out + done, ring_ + readOffset_, size_t(k));
    done += k;
    readOffset_ = (readOffset_ + k) % kSize;
  }
  available_ -= n;
  if (n > 0) t_.condSignal(&roomCond_);
  return n;
}

void RarRing::releasePending(int64_t k) {
  if (k <= 0) return;
  t_.mutexLock(&pendingMutex_);
  pending_ -= k;
  // produce waits only above kThrottle, so reaching it exactly is enough to wake it.
  if (pending_ <= kThrottle) t_.condSignal(&spaceCond_);
  t_.mutexUnlock(&pendingMutex_);
}

int RarRing::read(char* buffer, int n) {
  if (n <= 0) return 0;
  int64_t want = n;
  int64_t total = 0;
  t_.mutexLock(&ringMutex_);
  while (available_ == 0 && !finished_) t_.condWait(&dataCond_, &ringMutex_);
  // Drains whatever is there while the request is larger: for n 10 with 4 available it takes 4 and
  // waits for the other 6. This also serves requests larger than the ring.
  while (want > available_ && !finished_) {
    const int64_t k = take(buffer + total, available_);
    total += k;
    want -= k;
    releasePending(k);
    while (available_ == 0 && !finished_) t_.condWait(&dataCond_, &ringMutex_);
  }
  const int64_t k = take(buffer + total, want);
  total += k;
  want -= k;
  releasePending(k);
  // Only a short read reports the failure; a request met in full returns its count even after
  // failed_ is set.
  const bool brokenEnd = want > 0 && failed_;
  t_.mutexUnlock(&ringMutex_);
  return brokenEnd ? -1 : int(total);
}

void RarRing::cancel() {
  // Set under each waiter's mutex in turn, so that a producer about to wait cannot miss it.
  t_.mutexLock(&pendingMutex_);
  cancel_.store(true);
  t_.condSignal(&spaceCond_);
  t_.mutexUnlock(&pendingMutex_);
  t_.mutexLock(&ringMutex_);
  t_.condSignal(&roomCond_);
  t_.mutexUnlock(&ringMutex_);
}
