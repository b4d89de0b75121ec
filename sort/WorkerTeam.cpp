#include "sort/WorkerTeam.h"

#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARVELIN_PAUSE() _mm_pause()
#else
#define TARVELIN_PAUSE() std::this_thread::yield()
#endif

namespace {

// Pauses a helper waits for the next job before it sleeps (some tens of microseconds): the
// next job of a block often follows within that time.
constexpr int kSpinPauses = 2048;

}  // namespace

WorkerTeam::WorkerTeam(int threads) {
  for (int t = 1; t < threads; ++t) {
    try {
      helpers_.emplace_back(&WorkerTeam::helperLoop, this, t);
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkerTeam::~WorkerTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void WorkerTeam::run(int parts, const Job& job) {
  if (parts <= 0) return;
  if (helpers_.empty() || parts == 1) {
    for (int p = 0; p < parts; ++p) job(p, 0);
    return;
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    parts_ = parts;
    partsDone_.store(0);
    generation = generation_.load() + 1;
    ticket_.store(generation << 32);
    generation_.store(generation);
  }
  wake_.notify_all();
  takeParts(generation, &job, parts, 0);
  for (int i = 0; i < kSpinPauses && partsDone_.load() != parts; ++i) TARVELIN_PAUSE();
  if (partsDone_.load() != parts) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return partsDone_.load() == parts; });
  }
}

void WorkerTeam::takeParts(uint64_t generation, const Job* job, int parts, int thread) {
  const uint64_t mine = generation & 0xFFFFFFFFu;
  for (;;) {
    uint64_t t = ticket_.load();
    if ((t >> 32) != mine || int(uint32_t(t)) >= parts) return;
    if (!ticket_.compare_exchange_weak(t, t + 1)) continue;
    (*job)(int(uint32_t(t)), thread);
    // The last part done wakes the caller; under the lock, so that the wake is not lost
    // between the caller's look at the count and its wait.
    if (partsDone_.fetch_add(1) + 1 == parts) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

void WorkerTeam::helperLoop(int thread) {
  uint64_t seen = 0;
  for (;;) {
    for (int i = 0; i < kSpinPauses && generation_.load() == seen; ++i) TARVELIN_PAUSE();
    const Job* job;
    int parts;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return generation_.load() != seen; });
      seen = generation_.load();
      if (stop_) return;
      job = job_;
      parts = parts_;
    }
    takeParts(seen, job, parts, thread);
  }
}
