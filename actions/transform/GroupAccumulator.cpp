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
  const QString own(text.constData(), text.size());
  index.insert(own, texts.size());
  texts.append(own);
  counts.append(0.0 + w);
}

GroupAccumulator::GroupAccumulator(int nVariables, const OutputVar& c) : n(nVariables) {
  const bool hasSum = c.needsSum;
  const bool hasStd = c.op[OpStdDev];
  const bool hasMin = c.op[OpImin];
  const bool hasMax = c.op[OpImax];
  const bool hasNonNull = c.op[OpCountNonNull];
  const bool hasNonEmpty = c.op[OpCountNonEmpty] || hasSum || hasStd;
  const int arrays = int(hasSum) + 2 * int(hasStd) + int(hasMin) + int(hasMax) + int(hasNonNull) + int(hasNonEmpty);
  if (arrays > 0 && n > 0) {
    block = static_cast<double*>(std::malloc(sizeof(double) * size_t(arrays) * size_t(n)));
    if (block == nullptr) throw std::bad_alloc();
    double* p = block;
    auto take = [&p, this](bool present) {
      if (!present) return static_cast<double*>(nullptr);
      double* a = p;
      p += n;
      return a;
    };
    sum = take(hasSum);
    mean = take(hasStd);
    m2 = take(hasStd);
    min = take(hasMin);
    max = take(hasMax);
    nonNull = take(hasNonNull);
    nonEmpty = take(hasNonEmpty);
  }
  hasFirst_ = c.op[OpFirst];
  hasLast_ = c.op[OpLast];
  hasSmin_ = c.op[OpSmin];
  hasSmax_ = c.op[OpSmax];
  hasModalities_ = c.needsModalities;
  reset();
}

GroupAccumulator::~GroupAccumulator() { std::free(block); }

void GroupAccumulator::reset() {
  count = 0;
  auto zero = [this](double* a) {
    if (a != nullptr) std::memset(a, 0, sizeof(double) * size_t(n));
  };
  zero(sum);
  zero(mean);
  zero(m2);
  zero(nonEmpty);
  zero(nonNull);
  auto unset = [this](double* a) {
    if (a == nullptr) return;
    for (int i = 0; i < n; ++i) std::memcpy(&a[i], &kUnsetBits, sizeof(double));
  };
  unset(min);
  unset(max);
  auto clearTexts = [this](bool present, QVector<QString>& v) {
    if (!present) return;
    v.clear();
    v.resize(n);
  };
  clearTexts(hasFirst_, first);
  clearTexts(hasLast_, last);
  clearTexts(hasSmin_, smin);
  clearTexts(hasSmax_, smax);
  if (hasModalities_) {
    modalities.clear();
    modalities.resize(n);
  }
}
