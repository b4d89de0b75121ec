#pragma once
// The running state of one group of one aggregation definition: its count and, per
// variable, the sums, counts, extremes, texts and value frequencies its operations need.
// Which arrays exist is decided once, by the definition's combined flags; a variable only
// touches the arrays of its own operations, all present since the flags are ORed.
//
// Ownership. The accumulator owns its text and modality vectors (the texts it holds are its
// own copies) and one block for all its numeric arrays, unless it was built in a place of the
// caller's (buildIn): then the arrays lie right behind it, in that place.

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

  // Bytes of an accumulator with its numeric arrays right behind it (a multiple of 8).
  static int footprint(int n, const OutputVar& combined);
  // Builds an accumulator in place, footprint bytes at an 8-byte aligned address; it is ended
  // by calling its destructor, and the place stays the caller's.
  static GroupAccumulator* buildIn(void* place, int n, const OutputVar& combined);

  // Back to an empty group: counts and sums 0, extremes unset, texts null, maps empty.
  void reset();

  // The numeric arrays, n slots each, one after the other in block in this order; null when
  // absent.
  double* sum() const { return array(kSum); }
  double* mean() const { return array(kMean); }
  double* m2() const { return array(kM2); }
  double* min() const { return array(kMin); }
  double* max() const { return array(kMax); }
  double* nonNull() const { return array(kNonNull); }
  double* nonEmpty() const { return array(kNonEmpty); }
  // The text vectors, n entries each; only those of the definition's operations are used
  // (the others stay empty).
  QVector<QString>& first() { return texts_->first; }
  QVector<QString>& last() { return texts_->last; }
  QVector<QString>& smin() { return texts_->smin; }
  QVector<QString>& smax() { return texts_->smax; }
  QVector<ModalityCounts>& modalities() { return texts_->modalities; }

  double count = 0;
  double* block = nullptr;  // every numeric array
  int32_t n;

 private:
  enum Array : int { kSum, kMean, kM2, kMin, kMax, kNonNull, kNonEmpty, kArrayKinds };
  static constexpr uint8_t kAbsent = 0xFF;
  // The state of the text operations, made only when the definition has one, so that a
  // numeric accumulator stays a few words long.
  struct Texts {
    QVector<QString> first, last, smin, smax;
    QVector<ModalityCounts> modalities;
    bool hasFirst, hasLast, hasSmin, hasSmax, hasModalities;
  };

  GroupAccumulator(int n, const OutputVar& combined, double* arrays);
  // Number of numeric arrays the combined flags ask for.
  static int arrayCount(const OutputVar& combined);
  double* array(int kind) const {
    return at_[kind] == kAbsent ? nullptr : block + size_t(at_[kind]) * size_t(n);
  }

  uint8_t at_[kArrayKinds];  // position of each array in block, in arrays of n
  bool ownsBlock_;
  Texts* texts_ = nullptr;
};
