#pragma once
// A few threads that share one job at a time with the thread that hands it over: the job's
// parts are taken in turn by whoever is free (the caller too), and run returns once every part
// has finished. Between jobs the helpers wait a few microseconds, then sleep, so a team that
// waits for its next input costs no processor time (OpenMP's teams spin much longer).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerTeam {
 public:
  // part: the part to run; thread: 0 for the caller, 1 .. size() - 1 for the helpers, so that
  // each thread may keep scratch of its own.
  using Job = std::function<void(int part, int thread)>;

  // threads - 1 helpers (fewer when a thread cannot be started).
  explicit WorkerTeam(int threads);
  ~WorkerTeam();
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  // The caller and its helpers.
  int size() const { return int(helpers_.size()) + 1; }
  // Runs job(p, thread) once for every p in [0, parts); returns when all have returned.
  void run(int parts, const Job& job);

 private:
  void helperLoop(int thread);
  // Takes and runs parts of job generation until none is left (or a later job began).
  void takeParts(uint64_t generation, const Job* job, int parts, int thread);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<uint64_t> generation_{0};  // one more for every job handed over
  // The job's generation (high half) and its next part (low half): a helper that wakes after
  // its job is over cannot take a part of the next one.
  std::atomic<uint64_t> ticket_{0};
  std::atomic<int> partsDone_{0};
  int parts_ = 0;
  const Job* job_ = nullptr;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};
