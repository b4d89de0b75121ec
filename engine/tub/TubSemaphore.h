#pragma once
// A counting semaphore for the hand-overs between a Tub writer or reader and its threads.
// Built on the standard mutex and condition variable so that every hand-over is a visible
// synchronisation point (for the thread sanitizer too); the rings make a few per block, so
// the cost does not matter.

#include <condition_variable>
#include <mutex>

class TubSemaphore {
 public:
  explicit TubSemaphore(int permits = 0) : permits_(permits) {}
  TubSemaphore(const TubSemaphore&) = delete;
  TubSemaphore& operator=(const TubSemaphore&) = delete;

  // Waits until n permits are there and takes them.
  void acquire(int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return permits_ >= n; });
    permits_ -= n;
  }
  // Takes every permit there is, without waiting.
  void drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ = 0;
  }
  void release(int n = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      permits_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int permits_;
};
