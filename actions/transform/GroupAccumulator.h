#pragma once
// The running state of one group of one aggregation definition: its count and, per
// variable, the sums, counts, extremes, texts and value frequencies its operations need.
// Which arrays exist is decided once, by the definition's combined flags; a variable only
// touches the arrays of its own operations, all present since the flags are ORed.
//
// Ownership. The accumulator owns one block for all its numeric arrays and its text and
// modality vectors; the texts it holds are its own copies.

#include <QHash>
#include <QString>
#include <QVector>

#include <cstdint>

struct OutputVar;

// Weighted counts of distinct texts, kept in the order they were first met, so that of two
// equally frequent texts the first one met wins in every run.
struct ModalityCounts {
  QHash<QString, int> index;  // text -> position in texts and counts
  QVector<QString> texts;
  QVector<double> counts;

  // Adds w to the count of text (a view is fine: a new text is copied).
  void add(const QString& text, double w);
  int size() const { return texts.size(); }
};

class GroupAccumulator {
 public:
  // Markers held by a min or max slot: NaN bit patterns that neither the system's NaN value
  // (0xFFF8000000000000) nor the missing value (every bit set) takes.
  static constexpr uint64_t kUnsetBits = 0x7FF4000000000A11ull;
  static constexpr uint64_t kNanSeenBits = 0x7FF4000000000A12ull;

  GroupAccumulator(int n, const OutputVar& combined);
  ~GroupAccumulator();
  GroupAccumulator(const GroupAccumulator&) = delete;
  GroupAccumulator& operator=(const GroupAccumulator&) = delete;

  // Back to an empty group: counts and sums 0, extremes unset, texts null, maps empty.
  void reset();

  double* block = nullptr;  // every numeric array below, one after the other
  double* sum = nullptr;
  double* mean = nullptr;
  double* m2 = nullptr;
  double* min = nullptr;
  double* max = nullptr;
  double count = 0;
  double* nonEmpty = nullptr;
  double* nonNull = nullptr;
  int32_t n;
  QVector<QString> first;
  QVector<QString> last;
  QVector<QString> smin;
  QVector<QString> smax;
  QVector<ModalityCounts> modalities;

 private:
  bool hasFirst_, hasLast_, hasSmin_, hasSmax_, hasModalities_;
};
