#pragma once
// A growable array of doubles for plug-in modules. It owns its elements (C heap); copies are
// deep, so every vector owns its own block. Elements added by growth are 0.0.
// One vector is used by one thread at a time.
// When the heap refuses memory, "memory allocation error" is printed on stdout and the
// process ends (code 255).

#include <cstdint>

class DoubleVector {
 public:
  DoubleVector();
  // n elements, all 0.0 (a negative n counts as 0).
  explicit DoubleVector(int n);
  // n elements in use out of c allocated, all 0.0; c is raised to n when smaller.
  DoubleVector(int n, int c);
  // n elements converted from the n integers at values, or 0.0 when values is null.
  DoubleVector(int n, const int* values);
  // The elements are the bytes of the NUL-terminated Base64 text, 8 per element; trailing
  // bytes that do not fill an element are ignored. A text that does not decode, or gives
  // fewer than 8 bytes, gives an empty vector.
  explicit DoubleVector(const unsigned short* text);
  DoubleVector(const DoubleVector& other);
  DoubleVector& operator=(const DoubleVector& other);
  DoubleVector(DoubleVector&& other) noexcept;
  DoubleVector& operator=(DoubleVector&& other) noexcept;
  ~DoubleVector();

  int sz() const { return size; }
  int capacityOf() const { return capacity; }
  operator double*() const { return data; }

  // Sets the elements in use to 0.0.
  void null();
  // Makes room for c elements (exactly c when c exceeds the capacity); the size is kept.
  void prepareExtend(int c);
  // size := n. 0 frees the block; a larger n than the capacity grows to exactly n.
  void setSize(int n);
  // One more element; the capacity grows by 1000 when it is passed.
  void extend();
  void add(double x);
  // Drops element i (i >= 0), moving the later ones down; an i at or past the last element
  // drops the last. A negative i or an empty vector changes nothing.
  void remove(int i);
  // Capacity := size.
  void exactshape();

  // Sum from the last element to the first; 0.0 when empty.
  double sum() const;
  // The largest of -1e300 and the elements, scanned from the last to the first (an element
  // replaces the running value unless that value is greater).
  double mmax() const;
  // The highest index whose element equals x; -1 when none.
  int getExactIndex(double x) const;
  // On an ascending vector: -1 when empty or x is outside [data[0], data[size-1]]; 0 when
  // x == data[0]; otherwise i with data[i] < x <= data[i+1].
  int getIndex(double x) const;

 private:
  // Reallocates to exactly c elements, zero-filling the new ones; c = 0 frees the block.
  void resizeBlock(int c);

  int32_t size;
  int32_t capacity;
  double* data;
};
