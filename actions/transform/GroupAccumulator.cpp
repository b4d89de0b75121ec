/*
 * Sets up, clears and frees the storage behind one group's running values. The combined flags
 * decide which numeric arrays exist, and these lie end to end in one block, either allocated here
 * or placed behind the object by buildIn. For the in-place form the caller asks footprint for the
 * size first, so arrayCount and the constructor must agree on the arrays. Both forms finish in
 * reset, which also serves to reuse the accumulator.
 */
#include "actions/transform/GroupAccumulator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "actions/transform/AggregateDefinition.h"

void ModalityCounts::add(const QString& text, double w) {
  auto it = index.constFind(text);
  if (it != index.constEnd()) {
    counts[it.value()] += w;
    return;
  }
  // Building from pointer and length makes a deep copy, so the key outlives the buffer a view
  // points into.
  const QString own(text.constData(), text.size());
  // Must precede the append: texts.size() is still the position the new text will take.
  index.insert(own, texts.size());
  texts.append(own);
  counts.append(0.0 + w);
}

int GroupAccumulator::arrayCount(const OutputVar& c) {
  const bool hasSum = c.needsSum;
  const bool hasStd = c.op[OpStdDev];
  const bool hasNonEmpty = c.op[OpCountNonEmpty] || hasSum || hasStd;
  return int(hasSum) + 2 * int(hasStd) + int(c.op[OpImin]) + int(c.op[OpImax]) + int(c.op[OpCountNonNull]) +
         int(hasNonEmpty);
}

namespace {
// Where the arrays of an accumulator built in place begin.
constexpr size_t kArraysAt = (sizeof(GroupAccumulator) + 7) & ~size_t(7);
}  // namespace

int GroupAccumulator::footprint(int n, const OutputVar& c) {
  // For 3 variables with only needsSum set there are 2 arrays, sum and non-empty count, so 48
  // bytes follow the object. A negative n counts as 0.
  const size_t bytes = kArraysAt + sizeof(double) * size_t(arrayCount(c)) * size_t(n < 0 ? 0 : n);
  return static_cast<int>(bytes);
}

GroupAccumulator* GroupAccumulator::buildIn(void* place, int n, const OutputVar& c) {
  double* arrays = reinterpret_cast<double*>(static_cast<unsigned char*>(place) + kArraysAt);
  return new (place) GroupAccumulator(n, c, arrays);
}

GroupAccumulator::GroupAccumulator(int nVariables, const OutputVar& c) : GroupAccumulator(nVariables, c, nullptr) {}

GroupAccumulator::GroupAccumulator(int nVariables, const OutputVar& c, double* arrays)
    : n(nVariables), ownsBlock_(arrays == nullptr) {
  const bool hasStd = c.op[OpStdDev];
  const bool present[kArrayKinds] = {c.needsSum,        hasStd, hasStd, c.op[OpImin], c.op[OpImax], c.op[OpCountNonNull],
                                     c.op[OpCountNonEmpty] || c.needsSum || hasStd};
  uint8_t next = 0;
  // Present arrays are numbered without gaps. With needsSum and OpImax and n = 10, sum is 0, max
  // is 1 and nonEmpty is 2, so max starts at block + 10.
  for (int k = 0; k < kArrayKinds; ++k) at_[k] = present[k] && n > 0 ? next++ : kAbsent;
  if (next > 0) {
    if (arrays == nullptr) {
      arrays = static_cast<double*>(std::malloc(sizeof(double) * size_t(next) * size_t(n)));
      if (arrays == nullptr) throw std::bad_alloc();
    }
    block = arrays;
  }
  if (c.op[OpFirst] || c.op[OpLast] || c.op[OpSmin] || c.op[OpSmax] || c.needsModalities)
    texts_ = new Texts{{}, {}, {}, {}, {}, c.op[OpFirst], c.op[OpLast], c.op[OpSmin], c.op[OpSmax], c.needsModalities};
  reset();
}

GroupAccumulator::~GroupAccumulator() {
  delete texts_;
  // An array block behind the object belongs to the caller's place and must not be freed here.
  if (ownsBlock_) std::free(block);
}

void GroupAccumulator::reset() {
  count = 0;
  for (int k : {kSum, kMean, kM2, kNonEmpty, kNonNull})
    if (double* a = array(k)) std::memset(a, 0, sizeof(double) * size_t(n));
  for (int k : {kMin, kMax}) {
    double* a = array(k);
    if (a == nullptr) continue;
    // Copied as bytes because the marker is a signalling NaN, whose bits a floating-point
    // assignment may change.
    for (int i = 0; i < n; ++i) std::memcpy(&a[i], &kUnsetBits, sizeof(double));
  }
  if (texts_ == nullptr) return;
  auto clearTexts = [this](bool present, QVector<QString>& v) {
    if (!present) return;
    // Clearing first matters: resize alone would keep the old texts.
    v.clear();
    v.resize(n);
  };
  clearTexts(texts_->hasFirst, texts_->first);
  clearTexts(texts_->hasLast, texts_->last);
  clearTexts(texts_->hasSmin, texts_->smin);
  clearTexts(texts_->hasSmax, texts_->smax);
  if (texts_->hasModalities) {
    texts_->modalities.clear();
    texts_->modalities.resize(n);
  }
}
