#include "sort/SortKernels.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/ProcessExit.h"

// One quicksort serves every kernel: the key type, up to two companion arrays and the key order
// are template parameters, so each kernel is a plain loop over its own arrays with no call per
// comparison.

namespace {

struct NoCompanion {};

// The key array and the companion arrays that move with it.
template <typename K, typename C1 = NoCompanion, typename C2 = NoCompanion>
struct Columns {
  static constexpr bool kHasC1 = !std::is_same<C1, NoCompanion>::value;
  static constexpr bool kHasC2 = !std::is_same<C2, NoCompanion>::value;

  K* keys;
  C1* c1;
  C2* c2;

  // One element held aside: its key and companions.
  struct Element {
    K key;
    C1 v1;
    C2 v2;
  };

  void swap(int a, int b) const {
    std::swap(keys[a], keys[b]);
    if constexpr (kHasC1) std::swap(c1[a], c1[b]);
    if constexpr (kHasC2) std::swap(c2[a], c2[b]);
  }
  Element load(int i) const {
    Element e{keys[i], {}, {}};
    if constexpr (kHasC1) e.v1 = c1[i];
    if constexpr (kHasC2) e.v2 = c2[i];
    return e;
  }
  void store(int i, const Element& e) const {
    keys[i] = e.key;
    if constexpr (kHasC1) c1[i] = e.v1;
    if constexpr (kHasC2) c2[i] = e.v2;
  }
  void move(int to, int from) const {
    keys[to] = keys[from];
    if constexpr (kHasC1) c1[to] = c1[from];
    if constexpr (kHasC2) c2[to] = c2[from];
  }
};

struct PlainLess {
  template <typename K>
  bool operator()(K a, K b) const { return a < b; }
};
// strcmp compares as unsigned bytes: a byte above 127 comes after every ASCII byte.
struct CStringLess {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};
struct AddressLess {
  bool operator()(const void* a, const void* b) const {
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
  }
};
struct PointeeLess {
  bool operator()(const double* a, const double* b) const { return *a < *b; }
};

// Pending segments as (lo, hi) pairs in an int array that the caller or the kernel owns. The
// pointer and capacity live where the owner keeps them, so a grown array is handed back at once.
class SegmentStack {
 public:
  SegmentStack(int** data, int* capacity) : data_(data), capacity_(capacity) {}

  // False, with the array and capacity unchanged, when the array could not grow.
  bool push(int lo, int hi) {
    top_ += 2;
    if (top_ >= *capacity_ - 1 && !grow()) {
      top_ -= 2;
      return false;
    }
    (*data_)[top_ - 1] = lo;
    (*data_)[top_] = hi;
    return true;
  }
  bool pop(int& lo, int& hi) {
    if (top_ < 0) return false;
    lo = (*data_)[top_ - 1];
    hi = (*data_)[top_];
    top_ -= 2;
    return true;
  }

 private:
  bool grow() {
    // Doubling always leaves room for the pair; the larger figure only matters for a stack that
    // could not be allocated at all (capacity 0).
    long long wanted = 2LL * *capacity_;
    if (wanted < top_ + 1LL) wanted = top_ + 1LL;
    if (wanted > INT_MAX) return false;
    void* grown = std::realloc(*data_, static_cast<std::size_t>(wanted) * sizeof(int));
    if (!grown) return false;
    *data_ = static_cast<int*>(grown);
    *capacity_ = static_cast<int>(wanted);
    return true;
  }

  int** data_;
  int* capacity_;
  int top_ = -1;
};

// The fallback for a segment that cannot wait on the stack: sorted in place, no memory needed.
template <typename Cols, typename Less>
void heapSort(const Cols& a, int lo, int hi, Less less) {
  const int n = hi - lo + 1;
  auto siftDown = [&](int root, int size) {
    for (;;) {
      int child = 2 * root + 1;
      if (child >= size) return;
      if (child + 1 < size && less(a.keys[lo + child], a.keys[lo + child + 1])) ++child;
      if (!less(a.keys[lo + root], a.keys[lo + child])) return;
      a.swap(lo + root, lo + child);
      root = child;
    }
  };
  for (int root = n / 2 - 1; root >= 0; --root) siftDown(root, n);
  for (int size = n - 1; size > 0; --size) {
    a.swap(lo, lo + size);
    siftDown(0, size);
  }
}

// Sorts a.keys[first .. last]; with keepUpTo below last, a right part that lies wholly after
// keepUpTo is dropped instead of sorted (the partial sort of sortDoubleStar).
template <typename Cols, typename Less>
void quickSort(const Cols& a, int first, int last, SegmentStack& stack, Less less, int keepUpTo = INT_MAX) {
  auto* keys = a.keys;
  int lo = first;
  int hi = last;
  for (;;) {
    if (hi - lo < 7) {
      for (int p = lo + 1; p <= hi; ++p) {
        const auto e = a.load(p);
        int q = p - 1;
        for (; q >= lo && less(e.key, keys[q]); --q) a.move(q + 1, q);
        a.store(q + 1, e);
      }
      if (!stack.pop(lo, hi)) return;
      continue;
    }
    // Median of three: key[lo] <= key[lo + 1] <= key[hi], the pivot at lo + 1, the two ends
    // stopping both scans.
    const int mid = lo + (hi - lo) / 2;
    a.swap(mid, lo + 1);
    if (less(keys[hi], keys[lo])) a.swap(lo, hi);
    if (less(keys[hi], keys[lo + 1])) a.swap(lo + 1, hi);
    if (less(keys[lo + 1], keys[lo])) a.swap(lo, lo + 1);
    const auto pivot = keys[lo + 1];
    int i = lo + 1;
    int j = hi;
    for (;;) {
      do ++i; while (less(keys[i], pivot));
      do --j; while (less(pivot, keys[j]));
      if (j < i) break;
      a.swap(i, j);
    }
    a.swap(lo + 1, j);
    if (j > keepUpTo) {
      hi = j - 1;
      continue;
    }
    // The larger part waits on the stack, so the stack stays shallow.
    if (hi - i + 1 < j - lo) {
      if (!stack.push(lo, j - 1)) heapSort(a, lo, j - 1, less);
      lo = i;
    } else {
      if (!stack.push(i, hi)) heapSort(a, i, hi, less);
      hi = j - 1;
    }
  }
}

// Initial stack capacity in ints: (k * 5 + add) * times, k = floor(log2(x)) (0 below 1).
int stackCapacity(long long x, int add, int times) {
  const int k = x < 1 ? 0 : static_cast<int>(std::log(static_cast<double>(x)) / std::log(2.0) + 0.0001);
  return (k * 5 + add) * times;
}

int* allocateStack(int capacity) { return static_cast<int*>(std::malloc(static_cast<std::size_t>(capacity) * sizeof(int))); }

// The kinds of own stack, by how they are sized and when they are allocated.
enum class OwnStack { A, C4, C8, D1, D2, D3 };

struct StackShape {
  int capacity;
  bool allocate;
};

StackShape shapeOf(OwnStack kind, int first, int end) {
  const long long n = static_cast<long long>(end) - first;
  switch (kind) {
    case OwnStack::A: return {stackCapacity(n - 1, 50, 8), n >= 8};
    case OwnStack::C4: return {stackCapacity(n, 5, 4), true};
    case OwnStack::C8: return {stackCapacity(n, 5, 8), true};
    case OwnStack::D1: return {stackCapacity(n, 50, 8), true};
    case OwnStack::D2: return {stackCapacity(n, 5, 4), true};
    case OwnStack::D3: return {stackCapacity(n, 5, 4), n >= 8};
  }
  return {0, false};
}

template <typename Cols, typename Less = PlainLess>
void sortWithStack(const Cols& a, int first, int end, int** stack, int* capacity, Less less = Less()) {
  if (end <= first + 1) return;
  SegmentStack segments(stack, capacity);
  quickSort(a, first, end - 1, segments, less);
}

// A kernel with its own stack: allocated as its kind says and freed when the sort is done. A
// stack that cannot be allocated starts empty and every push tries to grow it.
template <typename Cols, typename Less = PlainLess>
void sortWithOwnStack(OwnStack kind, const Cols& a, int first, int end, Less less = Less()) {
  const StackShape shape = shapeOf(kind, first, end);
  int capacity = shape.capacity;
  int* stack = shape.allocate ? allocateStack(capacity) : nullptr;
  if (shape.allocate && !stack) capacity = 0;
  sortWithStack(a, first, end, &stack, &capacity, less);
  std::free(stack);
}

template <typename K>
Columns<K> keysOnly(K* keys) { return {keys, nullptr, nullptr}; }
template <typename K, typename C1>
Columns<K, C1> withOne(K* keys, C1* c1) { return {keys, c1, nullptr}; }
template <typename K, typename C1, typename C2>
Columns<K, C1, C2> withTwo(K* keys, C1* c1, C2* c2) { return {keys, c1, c2}; }

}  // namespace

extern "C" {

void sortCharStarInt(char** keys, int* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end, CStringLess());
}

void sortDoubleStar(double** p, int first, int end, int k) {
  const StackShape shape = shapeOf(OwnStack::A, first, end);
  int capacity = shape.capacity;
  int* stack = allocateStack(capacity);
  if (!stack) {
    std::fputs("Out of memory in sort.\n", stdout);
    ProcessExit::exitProcess(200);
  }
  if (k == -1) k = end + 1;
  if (end > first + 1) {
    SegmentStack segments(&stack, &capacity);
    quickSort(keysOnly(p), first, end - 1, segments, PointeeLess(), k);
  }
  std::free(stack);
}

int partitionDoubleStar(double** p, int first, int end, double pivot) {
  if (end - first < 2) return first;
  const int last = end - 1;
  const double firstValue = *p[first];
  const double lastValue = *p[last];
  *p[first] = pivot;
  *p[last] = pivot;
  int i = first;
  int j = last;
  for (;;) {
    do ++i; while (*p[i] < pivot);
    do --j; while (*p[j] > pivot);
    if (j < i) break;
    std::swap(p[i], p[j]);
  }
  *p[first] = firstValue;
  *p[last] = lastValue;
  assert(i <= last);
  // A last value below the pivot belongs to the lower side, also when the scan has reached it.
  if (lastValue < pivot) {
    std::swap(p[i], p[last]);
    ++i;
  }
  if (firstValue > pivot) {
    --i;
    std::swap(p[i], p[first]);
  }
  return i;
}

void sortIntIntNoAllocation(int* keys, int* c, int first, int end, int** stack, int* capacity) {
  sortWithStack(withOne(keys, c), first, end, stack, capacity);
}

void sortIntInt(int* keys, int* c, int first, int end) {
  sortWithOwnStack(OwnStack::D1, withOne(keys, c), first, end);
}

void sortDoubleInt(double* keys, int* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortDoubleLong(double* keys, long long* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortDoubleFloat(double* keys, float* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortFloatInt(float* keys, int* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortDoubleVoidStar(double* keys, void** c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortIntVoidStar(int* keys, void** c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortIntDouble(int* keys, double* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortDoubleChar(double* keys, char* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortVoidStar(void** keys, int first, int end) {
  sortWithOwnStack(OwnStack::C4, keysOnly(keys), first, end, AddressLess());
}

void sortFloat(float* keys, int first, int end) {
  sortWithOwnStack(OwnStack::C8, keysOnly(keys), first, end);
}

void sortUShortNoAllocation(unsigned short* keys, int first, int end, int** stack, int* capacity) {
  sortWithStack(keysOnly(keys), first, end, stack, capacity);
}

void sortDoubleNoAllocation(double* keys, int first, int end, int** stack, int* capacity) {
  sortWithStack(keysOnly(keys), first, end, stack, capacity);
}

void sortDouble(double* keys, int first, int end) {
  sortWithOwnStack(OwnStack::D2, keysOnly(keys), first, end);
}

void sortIntNoAllocation(int* keys, int first, int end, int** stack, int* capacity) {
  sortWithStack(keysOnly(keys), first, end, stack, capacity);
}

void sortUIntNoAllocation(unsigned int* keys, int first, int end, int** stack, int* capacity) {
  sortWithStack(keysOnly(keys), first, end, stack, capacity);
}

void sortDoubleDouble(double* keys, double* c, int first, int end) {
  sortWithOwnStack(OwnStack::A, withOne(keys, c), first, end);
}

void sortFloatFloatNoAllocation(float* keys, float* c, int first, int end, int** stack, int* capacity) {
  sortWithStack(withOne(keys, c), first, end, stack, capacity);
}

void sortUShortUShortNoAllocation(unsigned short* keys, unsigned short* c, int first, int end, int** stack,
                                  int* capacity) {
  sortWithStack(withOne(keys, c), first, end, stack, capacity);
}

void sortFloatIntNoAllocation(float* keys, int* c, int first, int end, int** stack, int* capacity) {
  sortWithStack(withOne(keys, c), first, end, stack, capacity);
}

void sortDoubleIntNoAllocation(double* keys, int* c, int first, int end, int** stack, int* capacity) {
  sortWithStack(withOne(keys, c), first, end, stack, capacity);
}

void sortIntFloatNoAllocation(int* keys, float* c, int first, int end, int** stack, int* capacity) {
  sortWithStack(withOne(keys, c), first, end, stack, capacity);
}

void sortDoubleDoubleDouble(double* keys, double* c1, double* c2, int first, int end) {
  sortWithOwnStack(OwnStack::A, withTwo(keys, c1, c2), first, end);
}

void sortDoubleDoubleFloat(double* keys, double* c1, float* c2, int first, int end) {
  sortWithOwnStack(OwnStack::A, withTwo(keys, c1, c2), first, end);
}

void sortFloatIntInt(float* keys, int* c1, int* c2, int first, int end) {
  sortWithOwnStack(OwnStack::A, withTwo(keys, c1, c2), first, end);
}

void sortDoubleFloatInt(double* keys, float* c1, int* c2, int first, int end) {
  sortWithOwnStack(OwnStack::A, withTwo(keys, c1, c2), first, end);
}

void sortInt(int* keys, int first, int end) {
  sortWithOwnStack(OwnStack::D3, keysOnly(keys), first, end);
}

}  // extern "C"
