// The serial radix kernel. Every pass is stable (the separation of special values, the
// scatter and the insertion sort keep the order of equal records), so the result is the
// order of std::stable_sort by compareSortKeys.
//
// Text digits: a text that has ended at the digit position takes digit 0 and a unit u takes
// u + 1, so that a unit 0x0000 is not mistaken for the end of its text.

#include <algorithm>
#include <vector>

#include "sort/RadixSortWork.h"
#include "sort/SortCompare.h"

namespace radixwork {

void insertionSort(SortKeyRecord** r, int first, int end, int field, int start) {
  for (int j = first + 1; j < end; ++j) {
    SortKeyRecord* t = r[j];
    int i = j - 1;
    while (i >= first && compareSortKeysFrom(*r[i], *t, field, start) > 0) {
      r[i + 1] = r[i];
      --i;
    }
    r[i + 1] = t;
  }
}

void finishByComparator(SortKeyRecord** r, int first, int end, int field, int start) {
  std::stable_sort(r + first, r + end, [field, start](const SortKeyRecord* a, const SortKeyRecord* b) {
    return compareSortKeysFrom(*a, *b, field, start) < 0;
  });
}

namespace {

class SerialPass {
 public:
  SerialPass(const Run& run, RadixTaskQueue& queue, int32_t* hist, int32_t* starts)
      : run_(run), a_(run.arrays), r_(run.records), queue_(queue), hist_(hist), starts_(starts) {
    seen_.reserve(kSmallRange);
  }

  void task(int first, int end, int f, int d) {
    if (end - first < kInsertionRecords) {
      insertionSort(r_, first, end, f, d);
      return;
    }
    const int kind = run_.kinds[f];
    int lo = first, hi = end;
    if (d == 0 && !firstVisit(&lo, &hi, f, kind, &d)) return;
    if (isText(kind)) refillUnits(lo, hi, d);
    pass(lo, hi, f, kind, d);
  }

 private:
  bool hasNext(int f) const { return f + 1 < run_.fieldCount; }

  // A tie group of field f: the next field orders it.
  void pushTie(int first, int end, int f) {
    if (end - first >= 2 && hasNext(f)) queue_.push(first, end, f + 1, 0);
  }

  // Separates the special values, prepares the keys and skips the digits the whole range
  // shares. False when the range needs no pass at field f.
  bool firstVisit(int* lo, int* hi, int f, int kind, int* d) {
    const int first = *lo, end = *hi;
    const bool text = isText(kind);
    int count[3] = {0, 0, 0};
    for (int i = first; i < end; ++i) {
      int32_t length = 0;
      const uint64_t key = prepareKey(r_[i], f, kind, &length);
      a_.keys[i] = key;
      if (text) a_.lengths[i] = length;
      ++count[groupOf(key, kind)];
    }
    if (count[0] + count[1] > 0) {
      // Stable move of the groups to their end: ascending kinds [0][1][rest], descending
      // kinds [rest][1][0].
      int pos[3];
      if (!isDescending(kind)) {
        pos[0] = first;
        pos[1] = first + count[0];
        pos[2] = pos[1] + count[1];
      } else {
        pos[2] = first;
        pos[1] = first + count[2];
        pos[0] = pos[1] + count[1];
      }
      const int start0 = pos[0], start1 = pos[1];
      for (int i = first; i < end; ++i) {
        const int p = pos[groupOf(a_.keys[i], kind)]++;
        a_.scatter[p] = r_[i];
        a_.keyScatter[p] = a_.keys[i];
        if (text) a_.lengthScatter[p] = a_.lengths[i];
      }
      copyBack(first, end, text);
      pushTie(start0, start0 + count[0], f);
      pushTie(start1, start1 + count[1], f);
      if (!isDescending(kind)) {
        *lo = first + count[0] + count[1];
      } else {
        *hi = first + count[2];
      }
    }
    if (*hi - *lo < kInsertionRecords) {
      insertionSort(r_, *lo, *hi, f, 0);
      return false;
    }
    if (text) {
      const int shared = sharedPrefix(*lo, *hi);
      if (shared < 0) {
        pushTie(*lo, *hi, f);
        return false;
      }
      *d = shared;
      return true;
    }
    uint64_t differ = 0;
    const uint64_t k0 = a_.keys[*lo];
    for (int i = *lo + 1; i < *hi; ++i) differ |= a_.keys[i] ^ k0;
    if (differ == 0) {
      pushTie(*lo, *hi, f);
      return false;
    }
    *d = __builtin_clzll(differ) / 16;
    return true;
  }

  // The units all texts of the range share, or -1 when all texts are the same.
  int sharedPrefix(int lo, int hi) {
    int shared = a_.lengths[lo];
    int longest = shared;
    const unsigned char* t0 = reinterpret_cast<const unsigned char*>(a_.keys[lo]);
    for (int i = lo + 1; i < hi; ++i) {
      const int l = a_.lengths[i];
      if (l > longest) longest = l;
      if (l < shared) shared = l;
      if (shared > 0) shared = sharedUnits(t0, reinterpret_cast<const unsigned char*>(a_.keys[i]), shared);
    }
    return shared == longest ? -1 : shared;
  }

  void refillUnits(int lo, int hi, int d) {
    for (int i = lo; i < hi; ++i) a_.units[i] = a_.lengths[i] > d ? unitAt(a_.keys[i], d) : 0;
  }

  uint32_t textDigit(int i, int d) const { return a_.lengths[i] > d ? uint32_t(a_.units[i]) + 1 : 0; }

  void copyBack(int lo, int hi, bool text) {
    const size_t n = static_cast<size_t>(hi - lo);
    std::memcpy(r_ + lo, a_.scatter + lo, n * sizeof(SortKeyRecord*));
    std::memcpy(a_.keys + lo, a_.keyScatter + lo, n * sizeof(uint64_t));
    if (text) std::memcpy(a_.lengths + lo, a_.lengthScatter + lo, n * sizeof(int32_t));
  }

  // One counting pass at digit d: count, give every bucket its place and its task, scatter,
  // copy back.
  void pass(int lo, int hi, int f, int kind, int d) {
    const bool text = isText(kind);
    uint32_t maxDigit = 0, minLow = 255, maxLow = 0;
    const bool small = hi - lo <= kSmallRange;
    for (int i = lo; i < hi; ++i) {
      const uint32_t g = text ? textDigit(i, d) : numberDigit(a_.keys[i], d);
      ++hist_[g];
      if (g > maxDigit) maxDigit = g;
      if (small) {
        const uint32_t low = g & 0xFF;
        if (low < minLow) minLow = low;
        if (low > maxLow) maxLow = low;
      }
    }
    const bool down = isDescending(kind);
    const bool lastDigit = !text && d == digitCount(kind) - 1;
    int pos = down ? hi : lo;
    deferred_.clear();
    auto visit = [&](uint32_t g) {
      const int c = hist_[g];
      if (c == 0) return;
      hist_[g] = 0;
      int b;
      if (down) {
        pos -= c;
        b = pos;
      } else {
        b = pos;
        pos += c;
      }
      starts_[g] = b;
      if (c < 2) return;
      if (text ? g == 0 : lastDigit) {
        pushTie(b, b + c, f);
      } else if (d + 1 > RadixTaskQueue::kMaxDigit) {
        deferred_.push_back({b, b + c});
      } else {
        queue_.push(b, b + c, f, d + 1);
      }
    };
    if (small) {
      const uint64_t walk = (uint64_t(maxDigit) / 256 + 1) * (maxLow - minLow + 1);
      if (walk > kSortedWalkFactor * uint64_t(hi - lo)) {
        // Few records with digits spread over the counters: visit only the digits they hold.
        seen_.clear();
        for (int i = lo; i < hi; ++i) seen_.push_back(text ? textDigit(i, d) : numberDigit(a_.keys[i], d));
        std::sort(seen_.begin(), seen_.end());
        for (size_t k = 0; k < seen_.size(); ++k)
          if (k == 0 || seen_[k] != seen_[k - 1]) visit(seen_[k]);
      } else {
        for (uint32_t block = 0; block <= maxDigit; block += 256)
          for (uint32_t low = minLow; low <= maxLow && block + low <= maxDigit; ++low) visit(block + low);
      }
    } else {
      for (uint32_t g = 0; g <= maxDigit; ++g) visit(g);
    }
    for (int i = lo; i < hi; ++i) {
      const uint32_t g = text ? textDigit(i, d) : numberDigit(a_.keys[i], d);
      const int p = starts_[g]++;
      a_.scatter[p] = r_[i];
      a_.keyScatter[p] = a_.keys[i];
      if (text) a_.lengthScatter[p] = a_.lengths[i];
    }
    copyBack(lo, hi, text);
    for (const auto& range : deferred_) finishByComparator(r_, range.first, range.second, f, d + 1);
  }

  const Run& run_;
  const Arrays& a_;
  SortKeyRecord** r_;
  RadixTaskQueue& queue_;
  int32_t* hist_;
  int32_t* starts_;
  std::vector<std::pair<int, int>> deferred_;  // ranges too deep for a task; almost always empty
  std::vector<uint32_t> seen_;                 // the digits of a small range, at most kSmallRange
};

}  // namespace

void runTasks(const Run& run, RadixTaskQueue& queue, int32_t* hist, int32_t* starts) {
  SerialPass pass(run, queue, hist, starts);
  for (;;) {
    int first, end, f, d;
    queue.popNewest(&first, &end, &f, &d);
    if (end < 0) return;
    sortHeartbeat(run.heartbeat);
    pass.task(first, end, f, d);
  }
}

}  // namespace radixwork

bool radixSortKeys(RadixSorter& sorter, SortKeyRecord** records, int n, unsigned char* workspace, int* heartbeat) {
  if (n < 2 || sorter.kinds.isEmpty()) return false;
  if (n >= radixwork::kInsertionRecords && !sorter.ensureSerialCountingArea()) return true;
  const radixwork::Run run{records, radixwork::Arrays(workspace, n, sorter.hasText), sorter.kinds.constData(),
                           sorter.kinds.size(), heartbeat};
  sorter.queue.push(0, n, 0, 0);
  radixwork::runTasks(run, sorter.queue, sorter.histogram, sorter.bucketStart);
  return false;
}
