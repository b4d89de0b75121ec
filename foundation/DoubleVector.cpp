/*
 * Implements a growable array of doubles that owns one heap block. size counts the elements in use
 * and capacity the elements allocated, and data is null while nothing is allocated. Growth goes
 * through resizeBlock, which zeroes the added part, and running out of memory ends the process, so
 * callers never see a failed allocation. The searches at the end read only the first size
 * elements.
 */
#include "foundation/DoubleVector.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/XMLParserBase64Tool.h"
#include "platform/ProcessExit.h"

namespace {

// Does not return, which is why callers use their pointers without a further check.
[[noreturn]] void outOfMemory() {
  fputs("memory allocation error\n", stdout);
  fflush(stdout);
  ProcessExit::exitProcess(255);
}

double* allocateZeroed(int n) {
  if (n <= 0) return nullptr;
  double* p = static_cast<double*>(calloc(static_cast<size_t>(n), sizeof(double)));
  if (!p) outOfMemory();
  return p;
}

}  // namespace

DoubleVector::DoubleVector() : size(0), capacity(0), data(nullptr) {}

DoubleVector::DoubleVector(int n) : DoubleVector(n, n) {}

DoubleVector::DoubleVector(int n, int c) {
  size = n > 0 ? n : 0;
  capacity = c > size ? c : size;
  data = allocateZeroed(capacity);
}

DoubleVector::DoubleVector(int n, const int* values) : DoubleVector(n, n) {
  if (values)
    for (int i = 0; i < size; ++i) data[i] = static_cast<double>(values[i]);
}

DoubleVector::DoubleVector(const unsigned short* text) : size(0), capacity(0), data(nullptr) {
  if (!text) return;
  // A tool of its own for each call, so that vectors may be built on several threads at once.
  XMLParserBase64Tool tool;
  int bytes = 0;
  XMLError err = eXMLErrorNone;
  const unsigned char* decoded = tool.decode(reinterpret_cast<const char16_t*>(text), &bytes, &err);
  if (!decoded) return;
  // Only complete doubles count: 20 decoded bytes give 2 elements and the last 4 bytes are
  // dropped. They are copied in the host's byte order.
  const int n = bytes / 8;
  if (n == 0) return;
  data = allocateZeroed(n);
  size = capacity = n;
  memcpy(data, decoded, static_cast<size_t>(n) * 8);
}

DoubleVector::DoubleVector(const DoubleVector& other)
    : size(other.size), capacity(other.capacity), data(allocateZeroed(other.capacity)) {
  // Copies the spare capacity too, so the copy can grow as far as the original before
  // reallocating.
  if (capacity) memcpy(data, other.data, static_cast<size_t>(capacity) * sizeof(double));
}

DoubleVector& DoubleVector::operator=(const DoubleVector& other) {
  if (this == &other) return *this;
  double* copy = allocateZeroed(other.capacity);
  if (other.capacity) memcpy(copy, other.data, static_cast<size_t>(other.capacity) * sizeof(double));
  free(data);
  data = copy;
  size = other.size;
  capacity = other.capacity;
  return *this;
}

DoubleVector::DoubleVector(DoubleVector&& other) noexcept
    : size(other.size), capacity(other.capacity), data(other.data) {
  // Leaves other empty, so the block is freed by one owner only.
  other.size = other.capacity = 0;
  other.data = nullptr;
}

DoubleVector& DoubleVector::operator=(DoubleVector&& other) noexcept {
  if (this == &other) return *this;
  free(data);
  size = other.size;
  capacity = other.capacity;
  data = other.data;
  other.size = other.capacity = 0;
  other.data = nullptr;
  return *this;
}

DoubleVector::~DoubleVector() { free(data); }

// Changes capacity but not size; the callers here keep size within the new capacity.
void DoubleVector::resizeBlock(int c) {
  if (c <= 0) {
    free(data);
    data = nullptr;
    capacity = 0;
    return;
  }
  double* p = static_cast<double*>(realloc(data, static_cast<size_t>(c) * sizeof(double)));
  if (!p) outOfMemory();
  if (c > capacity) memset(p + capacity, 0, static_cast<size_t>(c - capacity) * sizeof(double));
  data = p;
  capacity = c;
}

void DoubleVector::null() {
  if (size) memset(data, 0, static_cast<size_t>(size) * sizeof(double));
}

void DoubleVector::prepareExtend(int c) {
  if (c > capacity) resizeBlock(c);
}

void DoubleVector::setSize(int n) {
  if (n <= 0) {
    size = 0;
    resizeBlock(0);
    return;
  }
  if (n > capacity) resizeBlock(n);
  size = n;
}

void DoubleVector::extend() {
  // Grows by a fixed 1000, so most calls avoid a reallocation: a full vector of 5 goes to capacity
  // 1005.
  if (size + 1 > capacity) resizeBlock(capacity + 1000);
  ++size;
}

// x is passed by value, so adding one of the vector's own elements works even when the block
// moves.
void DoubleVector::add(double x) {
  extend();
  data[size - 1] = x;
}

void DoubleVector::remove(int i) {
  if (size == 0 || i < 0) return;
  --size;
  // Removing index 1 of {1, 2, 3, 4} moves two doubles down and leaves {1, 3, 4}; capacity is
  // unchanged.
  if (i < size) memmove(data + i, data + i + 1, static_cast<size_t>(size - i) * sizeof(double));
}

void DoubleVector::exactshape() {
  if (capacity != size) resizeBlock(size);
}

double DoubleVector::sum() const {
  double s = 0.0;
  // Runs from the end; the order matters for the last digits, because floating-point addition
  // rounds at each step.
  for (int i = size - 1; i >= 0; --i) s += data[i];
  return s;
}

double DoubleVector::mmax() const {
  // Also the result for an empty vector.
  double m = -1e300;
  for (int i = size - 1; i >= 0; --i)
    if (!(m > data[i])) m = data[i];
  return m;
}

int DoubleVector::getExactIndex(double x) const {
  // With duplicates, the highest index is returned.
  for (int i = size - 1; i >= 0; --i)
    if (data[i] == x) return i;
  return -1;
}

// Needs ascending elements. Returns i with data[i] < x <= data[i + 1], except that x equal to the
// first element gives 0: in {1, 2, 4, 8}, 3 gives 1 and 2 gives 0.
int DoubleVector::getIndex(double x) const {
  if (size == 0 || x < data[0] || x > data[size - 1]) return -1;
  if (x == data[0]) return 0;
  // A NaN passes both range tests; so does any x when the last element is a NaN. Neither has a
  // bracket, and the scan below must not walk past the elements looking for one.
  if (std::isnan(x) || size == 1) return -1;
  int lo = 0, hi = size - 1;
  // Halves the range until at most 15 steps remain, then scans. For the values 0 to 99 and x =
  // 50.5, lo becomes 49 and the scan returns 50.
  while (hi - lo > 15) {
    const int mid = (lo + hi) / 2;
    if (data[mid + 1] > x)
      hi = mid;
    else
      lo = mid;
  }
  if (x <= data[lo + 1]) return lo;
  int i = lo + 1;
  while (i + 1 < size && x > data[i + 1]) ++i;
  return i + 1 < size ? i : -1;
}
