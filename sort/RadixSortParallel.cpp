// The parallel radix kernel. While few tasks are pending, all threads work on one task at a
// time: each prepares, counts and scatters its own part of the range, and one thread
// combines the counts (threads in order, so the scatter keeps the order of equal records).
// Once enough tasks are pending, or only ranges too small to share are left, the tasks are
// dealt out by records and every thread finishes its own share with the serial algorithm. Both phases are stable, so the result is the serial
// kernel's.
//
// Special values are not moved here: they are keyed below every other key of their field
// (0 and 1, see prepareKey), and a missing text takes digit 0, an ended text 1 and a unit u
// u + 2, so the unit 0x0000 is not taken for the end of its text.
//
// The team may be smaller than asked (OMP_DYNAMIC, OMP_THREAD_LIMIT, a nested region): parts,
// shares and queues follow the team size read inside the region, and a team of one runs the
// serial kernel.

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sort/RadixSortWork.h"
#include "sort/SortCompare.h"

namespace radixwork {

void handOver(RadixTaskQueue& main, RadixTaskQueue* const* queues, int nQueues, int64_t share) {
  if (share >= 1) {
    for (int t = 0; t < nQueues && main.count() > 0; ++t) {
      int64_t moved = 0;
      while (moved < share && main.count() > 0) moved += RadixTaskQueue::moveTask(*queues[t], main);
      if (moved == 0) break;
    }
  }
  while (main.count() > 0) RadixTaskQueue::moveTask(*queues[0], main);
  main.clear();
  // Feed the empty queues from the fullest ones.
  for (;;) {
    std::vector<RadixTaskQueue*> empty, givers;
    for (int t = 0; t < nQueues; ++t) {
      if (queues[t]->count() == 0)
        empty.push_back(queues[t]);
      else if (queues[t]->count() >= 2)
        givers.push_back(queues[t]);
    }
    if (empty.empty() || givers.empty()) return;
    std::stable_sort(givers.begin(), givers.end(),
                     [](const RadixTaskQueue* a, const RadixTaskQueue* b) { return a->records() > b->records(); });
    bool movedAny = false;
    for (size_t e = 0; e < empty.size() && e < givers.size(); ++e) {
      RadixTaskQueue& from = *givers[e];
      const int64_t target = from.records() / 2 - 1;
      int64_t moved = 0;
      // At least one task, so that every round makes progress.
      do {
        moved += RadixTaskQueue::moveTask(*empty[e], from);
        movedAny = true;
      } while (moved < target && from.count() > 1);
    }
    if (!movedAny) return;
  }
}

namespace {

// A range is shared by the team when every thread's part repays the barriers of a shared
// pass (this many records per thread, at least 32768 in all); smaller ranges are left to one
// thread. The whole input is always shared.
constexpr int kCooperativeRecordsPerThread = 16384;
constexpr int kCooperativeRecords = 32768;

// What the threads of one region share. Written only inside single blocks or by each thread
// in its own slots, and read after the barrier that follows.
struct Shared {
  RadixSorter& sorter;
  const Run& run;
  int threads = 1;
  int limit = 32000;  // tasks pending at most during the cooperative phase
  int shareFrom = kCooperativeRecords;  // records of the smallest range the team shares
  RadixTaskQueue side;  // tasks left to the own-share phase
  // The task all threads work on.
  int first = 0, end = 0, field = 0, digit = 0;
  bool stop = false;
  bool dealOut = false;
  bool tie = false;
  std::vector<std::pair<int, int>> deferred;
  std::vector<uint32_t> seen;

  Shared(RadixSorter& s, const Run& r) : sorter(s), run(r), side(s.chunkSize) {}

  int32_t* hist(int t) const { return sorter.histogram + static_cast<size_t>(t) * RadixSorter::kThreadCounters; }
  int32_t* starts(int t) const { return sorter.bucketStart + static_cast<size_t>(t) * RadixSorter::kThreadCounters; }
  int partStart(int t) const {
    if (t >= threads) return end;
    return first + static_cast<int>(static_cast<double>(t) * (end - first) / threads);
  }
};

inline uint32_t parallelTextDigit(int32_t length, uint64_t address, int d) {
  if (length < 0) return 0;
  if (length <= d) return 1;
  return uint32_t(unitAt(address, d)) + 2;
}

// One thread, in a single block: takes the oldest task. Tasks of at most ten records are
// sorted at once; tasks too small to repay the barriers of a shared pass wait in the side
// queue for the own-share phase. The cooperative phase ends when no large task is left or
// when too many tasks are pending; the tasks are then dealt out.
void takeTask(Shared& sh) {
  sortHeartbeat(sh.run.heartbeat);
  RadixTaskQueue& q = sh.sorter.queue;
  for (;;) {
    if (q.count() + sh.side.count() > sh.limit) {
      sh.dealOut = true;
      return;
    }
    if (q.count() == 0) {
      if (sh.side.count() > 0)
        sh.dealOut = true;
      else
        sh.stop = true;
      return;
    }
    int first, end, f, d;
    q.pop(&first, &end, &f, &d);
    if (end - first <= kInsertionRecords) {
      insertionSort(sh.run.records, first, end, f, d);
      continue;
    }
    if (end - first < sh.shareFrom) {
      sh.side.push(first, end, f, d);
      continue;
    }
    sh.first = first;
    sh.end = end;
    sh.field = f;
    sh.digit = d;
    return;
  }
}

void pushTie(Shared& sh, int first, int end) {
  if (end - first >= 2 && sh.field + 1 < sh.run.fieldCount) sh.sorter.queue.push(first, end, sh.field + 1, 0);
}

// One thread: the common prefix or the shared leading digits of the whole range, from what
// every thread published. A range tied in the field goes on to the next field.
void combineShared(Shared& sh, int kind) {
  sh.tie = false;
  if (isText(kind)) {
    int shared = *sh.sorter.publishedPrefix[0];
    for (int t = 1; t < sh.threads; ++t) shared = std::min(shared, *sh.sorter.publishedPrefix[t]);
    sh.digit = shared;
    return;
  }
  uint64_t differ = 0;
  for (int t = 0; t < sh.threads; ++t) {
    uint64_t x;
    std::memcpy(&x, sh.sorter.publishedPrefix[t], 8);
    differ |= x;
  }
  if (differ == 0) {
    sh.tie = true;
    pushTie(sh, sh.first, sh.end);
    return;
  }
  sh.digit = __builtin_clzll(differ) / 16;
}

// One thread: bucket places for every thread and digit, counters back to 0, sub-tasks.
void combineCounts(Shared& sh, int kind) {
  const bool text = isText(kind);
  const bool down = isDescending(kind);
  const int d = sh.digit;
  const bool lastDigit = !text && d == digitCount(kind) - 1;
  uint32_t lowest = 0xFFFFFFFFu, highest = 0;
  for (int t = 0; t < sh.threads; ++t) {
    const int32_t* p = sh.sorter.publishedMaxDigit[t];
    if (p[1] > p[0]) continue;  // a thread with an empty part
    lowest = std::min(lowest, static_cast<uint32_t>(p[1]));
    highest = std::max(highest, static_cast<uint32_t>(p[0]));
  }
  sh.deferred.clear();
  if (lowest > highest) return;
  int pos = down ? sh.end : sh.first;
  auto visit = [&](uint32_t g) {
    int total = 0;
    for (int t = 0; t < sh.threads; ++t) total += sh.hist(t)[g];
    if (total == 0) return;
    int b;
    if (down) {
      pos -= total;
      b = pos;
    } else {
      b = pos;
      pos += total;
    }
    int at = b;
    for (int t = 0; t < sh.threads; ++t) {
      int32_t* h = sh.hist(t);
      sh.starts(t)[g] = at;
      at += h[g];
      h[g] = 0;
    }
    if (total < 2) return;
    if (text ? g <= 1 : lastDigit)
      pushTie(sh, b, b + total);
    else if (d + 1 > RadixTaskQueue::kMaxDigit)
      sh.deferred.push_back({b, b + total});
    else
      sh.sorter.queue.push(b, b + total, sh.field, d + 1);
  };
  const int size = sh.end - sh.first;
  if (size <= kSmallRange && uint64_t(highest - lowest) > kSortedWalkFactor * uint64_t(size)) {
    // Few records: visit only the digits they hold.
    sh.seen.clear();
    const Arrays& a = sh.run.arrays;
    for (int i = sh.first; i < sh.end; ++i) sh.seen.push_back(text ? a.digits[i] : numberDigit(a.keys[i], d));
    std::sort(sh.seen.begin(), sh.seen.end());
    for (size_t k = 0; k < sh.seen.size(); ++k)
      if (k == 0 || sh.seen[k] != sh.seen[k - 1]) visit(sh.seen[k]);
  } else {
    for (uint32_t g = lowest; g <= highest; ++g) visit(g);
  }
}

// Long because the steps of one digit (keys, shared prefix, histogram, placement) sit between
// barriers that every thread of the region must meet in the same order, best seen in one place.
void cooperate(Shared& sh) {
  const int t = omp_get_thread_num();
  const Run& run = sh.run;
  const Arrays& a = run.arrays;
  int32_t* hist = sh.hist(t);
  int32_t* starts = sh.starts(t);
  for (;;) {
#pragma omp single
    takeTask(sh);
    if (sh.stop || sh.dealOut) break;
    const int kind = run.kinds[sh.field];
    const bool text = isText(kind);
    const int lo = sh.partStart(t), hi = sh.partStart(t + 1);
    if (sh.digit == 0) {
      for (int i = lo; i < hi; ++i) {
        int32_t length = 0;
        a.keys[i] = prepareKey(run.records[i], sh.field, kind, &length);
        if (text) a.lengths[i] = length;
      }
#pragma omp barrier
      // Against the first record of the range: the units all share, or the bits that differ.
      if (text) {
        const int32_t l0 = a.lengths[sh.first];
        const unsigned char* t0 = reinterpret_cast<const unsigned char*>(a.keys[sh.first]);
        int shared = l0 < 0 ? 0 : l0;
        for (int i = lo; i < hi && shared > 0; ++i) {
          const int32_t l = a.lengths[i];
          if (l < 0) {
            shared = 0;
            break;
          }
          if (l < shared) shared = l;
          shared = sharedUnits(t0, reinterpret_cast<const unsigned char*>(a.keys[i]), shared);
        }
        *sh.sorter.publishedPrefix[t] = shared;
      } else {
        const uint64_t k0 = a.keys[sh.first];
        uint64_t differ = 0;
        for (int i = lo; i < hi; ++i) differ |= a.keys[i] ^ k0;
        std::memcpy(sh.sorter.publishedPrefix[t], &differ, 8);
      }
#pragma omp barrier
#pragma omp single
      combineShared(sh, kind);
      if (sh.tie) {
#pragma omp barrier
        continue;
      }
    }
    const int d = sh.digit;
    int32_t highest = -1, lowest = 0x7FFFFFFF;
    if (text) {
      for (int i = lo; i < hi; ++i) {
        const uint32_t g = parallelTextDigit(a.lengths[i], a.keys[i], d);
        a.digits[i] = g;
        ++hist[g];
        highest = std::max<int32_t>(highest, static_cast<int32_t>(g));
        lowest = std::min<int32_t>(lowest, static_cast<int32_t>(g));
      }
    } else {
      for (int i = lo; i < hi; ++i) {
        const uint32_t g = numberDigit(a.keys[i], d);
        ++hist[g];
        highest = std::max<int32_t>(highest, static_cast<int32_t>(g));
        lowest = std::min<int32_t>(lowest, static_cast<int32_t>(g));
      }
    }
    sh.sorter.publishedMaxDigit[t][0] = highest;
    sh.sorter.publishedMaxDigit[t][1] = lo < hi ? lowest : 0x7FFFFFFF;
#pragma omp barrier
#pragma omp single
    combineCounts(sh, kind);
    for (int i = lo; i < hi; ++i) {
      const uint32_t g = text ? a.digits[i] : numberDigit(a.keys[i], d);
      const int p = starts[g]++;
      a.scatter[p] = run.records[i];
      a.keyScatter[p] = a.keys[i];
      if (text) a.lengthScatter[p] = a.lengths[i];
    }
#pragma omp barrier
    const size_t bytes = static_cast<size_t>(hi - lo);
    std::memcpy(run.records + lo, a.scatter + lo, bytes * sizeof(SortKeyRecord*));
    std::memcpy(a.keys + lo, a.keyScatter + lo, bytes * sizeof(uint64_t));
    if (text) std::memcpy(a.lengths + lo, a.lengthScatter + lo, bytes * sizeof(int32_t));
#pragma omp barrier
#pragma omp single
    for (const auto& range : sh.deferred) finishByComparator(run.records, range.first, range.second, sh.field, d + 1);
  }
}

}  // namespace

}  // namespace radixwork

bool radixSortKeysParallel(RadixSorter& sorter, int nThreads, SortKeyRecord** records, int n,
                           unsigned char* workspace, int* heartbeat) {
  using namespace radixwork;
  if (n < 2 || sorter.kinds.isEmpty()) return false;
  if (!sorter.ensureParallelCountingArea(nThreads)) return true;
  const Run run{records, Arrays(workspace, n, sorter.hasText), sorter.kinds.constData(), sorter.kinds.size(),
                heartbeat};
  Shared sh(sorter, run);
  sh.limit = std::max(2 * nThreads, 32000);
  sh.seen.reserve(kSmallRange);
  sorter.queue.push(0, n, 0, 0);
#pragma omp parallel num_threads(nThreads)
  {
    const int team = omp_get_num_threads();
    if (team == 1) {
      runTasks(run, sorter.queue, sorter.histogram, sorter.bucketStart);
    } else {
#pragma omp single
      {
        sh.threads = team;
        sh.limit = std::max(2 * team, 32000);
        sh.shareFrom = std::min(n, std::max(kCooperativeRecords, kCooperativeRecordsPerThread * team));
      }
      cooperate(sh);
      if (sh.dealOut) {
#pragma omp single
        {
          while (static_cast<int>(sorter.threadQueues.size()) < team)
            sorter.threadQueues.push_back(std::make_unique<RadixTaskQueue>(sorter.chunkSize));
          while (sh.side.count() > 0) RadixTaskQueue::moveTask(sorter.queue, sh.side);
          std::vector<RadixTaskQueue*> queues;
          for (int t = 0; t < team; ++t) queues.push_back(sorter.threadQueues[t].get());
          handOver(sorter.queue, queues.data(), team, sorter.queue.records() / team);
        }
        const int t = omp_get_thread_num();
        runTasks(run, *sorter.threadQueues[t], sh.hist(t), sh.starts(t));
      }
    }
  }
  return false;
}
