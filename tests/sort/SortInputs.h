#pragma once
// Generated inputs for the sort kernels: key records of a chosen layout filled by a chosen
// distribution, and the checks that compare a kernel's result with std::stable_sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <QVector>

#include <cstdlib>
#include <memory>

#include "sort/RadixSorter.h"
#include "sort/SortCompare.h"
#include "sort/SortField.h"
#include "tests/sort/SortFixtures.h"

namespace sortinputs {

enum class Shape { Uniform, AllEqual, Distinct100, SharedPrefix, Skewed };

inline const char* shapeName(Shape s) {
  switch (s) {
    case Shape::Uniform: return "Uniform";
    case Shape::AllEqual: return "AllEqual";
    case Shape::Distinct100: return "Distinct100";
    case Shape::SharedPrefix: return "SharedPrefix";
    case Shape::Skewed: return "Skewed";
  }
  return "?";
}

// Records with the given letters, each field filled from a value index drawn by the shape.
class SortInput {
 public:
  SortInput(int n, std::vector<uint32_t> letters, Shape shape, uint32_t seed)
      : records_(n, letters), letters_(std::move(letters)) {
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) {
      for (size_t f = 0; f < letters_.size(); ++f) fill(records_.slot(i, static_cast<int>(f)), letters_[f], draw(shape, rng), shape, rng);
    }
  }
  std::vector<SortKeyRecord*>& pointers() { return records_.pointers(); }
  SortKeyRecord** data() { return records_.pointers().data(); }
  int size() const { return records_.size(); }

 private:
  static int draw(Shape shape, std::mt19937& rng) {
    switch (shape) {
      case Shape::AllEqual: return 7;
      case Shape::Distinct100: return static_cast<int>(rng() % 100);
      case Shape::Skewed: {
        // Most values in a few groups, a long tail of others.
        const uint32_t r = rng() % 100;
        return r < 80 ? static_cast<int>(r % 3) : static_cast<int>(rng() % 100000);
      }
      default: return static_cast<int>(rng() % 1000000);
    }
  }

  void fill(SortKeySlot& s, uint32_t letter, int v, Shape shape, std::mt19937& rng) {
    switch (letter) {
      case 'A': case 'Z': case 'a': case 'z': {
        if (shape == Shape::AllEqual) {
          s.text = texts_.text(u"same");
          return;
        }
        if (v % 53 == 1) {
          s.text = texts_.missing();
          return;
        }
        std::u16string t;
        if (shape == Shape::SharedPrefix) t = std::u16string(50, u'p');
        // Short texts from a small alphabet (prefixes of one another are common), with the
        // odd unit 0x0000, 0x0001, a surrogate or a high unit.
        const int len = v % 7;
        uint32_t x = static_cast<uint32_t>(v);
        for (int k = 0; k < len; ++k) {
          const uint32_t c = x % 6;
          x = x / 6 + 7;
          static const char16_t alphabet[] = {u'\0', u'\x01', u'a', u'B', u'\xD83D', u'\xFFFF'};
          t.push_back(alphabet[c]);
        }
        s.text = texts_.text(t, v % 5 == 0 ? sortfixtures::Prefix::TwoBytes : sortfixtures::Prefix::Shortest);
        return;
      }
      case '0': case '9': {
        static const uint64_t specials[] = {kSortMissingBits, ~uint64_t(0), 0x7FF8000000000000ull,
                                            0x7FF0000000000000ull, 0xFFF0000000000000ull,
                                            0x8000000000000000ull, 0};
        if (shape != Shape::AllEqual && v % 17 < 7) {
          s.bits = specials[v % 17];
          return;
        }
        const double d = shape == Shape::Uniform ? (static_cast<double>(rng()) - 2147483648.0) * 1e-3 * (v % 3 == 0 ? 1e200 : 1)
                                                 : static_cast<double>(v) * 0.5 - 20;
        s.number = d;
        return;
      }
      case '1': case '8': {
        s.bits = 0;
        if (shape != Shape::AllEqual && v % 19 < 2) {
          s.key = v % 19 == 0 ? 0xFFFFFFFEu : 0xFFFFFFFFu;
          return;
        }
        s.key = shape == Shape::Uniform ? static_cast<uint32_t>(rng()) % 0xFFFFFFFEu : static_cast<uint32_t>(v);
        return;
      }
      case 'I': case 'D': {
        if (shape != Shape::AllEqual && v % 23 == 0) {
          s.date = kInvalidDate;
          return;
        }
        // Dates around 1970, negative ones included.
        const int64_t base = shape == Shape::Uniform ? static_cast<int64_t>(rng()) - 2147483648LL : v;
        s.date = base * 86400000LL / 1000 - 3600000LL * 24 * 50;
        return;
      }
      default:
        s.bits = static_cast<uint64_t>(v);
        return;
    }
  }

  sortfixtures::RecordSet records_;
  std::vector<uint32_t> letters_;
  sortfixtures::TextStore texts_;
};

inline bool before(const SortKeyRecord* a, const SortKeyRecord* b) { return compareSortKeys(*a, *b) < 0; }

// The input order sorted by std::stable_sort over the comparator.
inline std::vector<SortKeyRecord*> stableOrder(std::vector<SortKeyRecord*> v) {
  std::stable_sort(v.begin(), v.end(), before);
  return v;
}

// Record for record, the same as the stable order.
inline ::testing::AssertionResult sameRecords(const std::vector<SortKeyRecord*>& got,
                                              const std::vector<SortKeyRecord*>& expected) {
  if (got.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expected[i])
      return ::testing::AssertionFailure() << "position " << i << ": record " << got[i]->tag << " instead of "
                                           << expected[i]->tag;
  return ::testing::AssertionSuccess();
}

// Ordered and, up to ties, the same as the stable order (a permutation of the input).
inline ::testing::AssertionResult sameUpToTies(const std::vector<SortKeyRecord*>& got,
                                               const std::vector<SortKeyRecord*>& expected) {
  if (got.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  std::vector<int> tags;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0 && compareSortKeys(*got[i - 1], *got[i]) > 0)
      return ::testing::AssertionFailure() << "positions " << i - 1 << " and " << i << " out of order";
    if (compareSortKeys(*got[i], *expected[i]) != 0)
      return ::testing::AssertionFailure() << "position " << i << " differs from the stable order";
    tags.push_back(got[i]->tag);
  }
  std::sort(tags.begin(), tags.end());
  for (size_t i = 0; i < tags.size(); ++i)
    if (tags[i] != static_cast<int>(i)) return ::testing::AssertionFailure() << "not a permutation";
  return ::testing::AssertionSuccess();
}

// Bound fields of the given letters (effective letters as given).
inline QVector<SortField> fieldsOf(const std::vector<uint32_t>& letters) {
  QVector<SortField> fields;
  for (size_t i = 0; i < letters.size(); ++i) {
    SortField f;
    f.type = f.effectiveType = static_cast<int>(letters[i]);
    f.column = static_cast<int>(i);
    fields.append(f);
  }
  return fields;
}

// A 16-byte-aligned workspace of the given size, as the sort action carves it.
class Workspace {
 public:
  explicit Workspace(int64_t bytes)
      : p_(static_cast<unsigned char*>(std::aligned_alloc(16, static_cast<size_t>((bytes + 31) / 16 * 16)))) {}
  ~Workspace() { std::free(p_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  unsigned char* data() { return p_; }

 private:
  unsigned char* p_;
};

// Field lists of every kind, alone and mixed.
struct Layout {
  const char* name;
  std::vector<uint32_t> letters;
};

inline const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"A", {'A'}},         {"Z", {'Z'}},           {"Num", {'0'}},         {"NumDown", {'9'}},
      {"Key", {'1'}},       {"KeyDown", {'8'}},     {"Date", {'I'}},        {"DateDown", {'D'}},
      {"TextNum", {'A', '0'}}, {"NumKeyText", {'9', '1', 'Z'}}, {"FourMixed", {'Z', '8', 'I', 'A'}},
      {"KeyDateNumText", {'1', 'D', '0', 'A'}},
  };
  return all;
}

// Sorts with RadixSorter::sort on the given threads and checks the stable order; returns
// whether the tasks were dealt out to the threads' queues.
inline bool expectStableOrder(SortInput& input, const std::vector<uint32_t>& letters, int threads) {
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(input.pointers());
  RadixSorter sorter(0x80000);
  const int64_t rowBytes = sorter.setup(threads, sortinputs::fieldsOf(letters));
  EXPECT_GT(rowBytes, 0);
  if (rowBytes <= 0) return false;
  Workspace ws(rowBytes * input.size());
  int heartbeat = 0;
  EXPECT_FALSE(sorter.sort(threads, input.data(), input.size(), ws.data(), &heartbeat));
  EXPECT_TRUE(sortinputs::sameRecords(input.pointers(), expected));
  if (input.size() > 1) EXPECT_EQ(heartbeat, 10);
  const bool dealt = !sorter.threadQueues.empty();
  sorter.release();
  return dealt;
}

}  // namespace sortinputs
