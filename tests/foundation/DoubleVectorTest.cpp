/*
 * Pins down the observable behaviour of DoubleVector: size, capacity, zero filling, copying and
 * searching. The helpers build vectors through add and copy out either the elements or the spare
 * room behind them, so a test can compare whole contents with a std::vector. Exact capacities are
 * part of what is checked, so a change of growth policy shows up here. The interval lookup is
 * tested with hand-worked cases, with NaN, and against a linear scan over the same ascending data.
 */
#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "foundation/DoubleVector.h"

namespace {

DoubleVector of(std::initializer_list<double> values) {
  DoubleVector v;
  for (double x : values) v.add(x);
  return v;
}

// An empty vector may convert to a null pointer; the range from null to null is then simply empty.
std::vector<double> elements(const DoubleVector& v) {
  const double* d = v;
  return std::vector<double>(d, d + v.sz());
}

// Every element between the size and the capacity.
std::vector<double> spare(const DoubleVector& v) {
  const double* d = v;
  return std::vector<double>(d + v.sz(), d + v.capacityOf());
}

TEST(DoubleVector, Constructors) {
  DoubleVector empty;
  EXPECT_EQ(empty.sz(), 0);
  EXPECT_EQ(static_cast<double*>(empty), nullptr);

  DoubleVector three(3);
  EXPECT_EQ(elements(three), std::vector<double>({0, 0, 0}));
  EXPECT_EQ(three.capacityOf(), 3);

  DoubleVector roomy(2, 5);
  EXPECT_EQ(roomy.sz(), 2);
  EXPECT_EQ(roomy.capacityOf(), 5);
  EXPECT_EQ(spare(roomy), std::vector<double>({0, 0, 0}));

  const int ints[] = {7, -2, 1000000};
  EXPECT_EQ(elements(DoubleVector(3, ints)), std::vector<double>({7, -2, 1000000}));
  // A null source with a positive count still gives that many elements, set to zero.
  EXPECT_EQ(elements(DoubleVector(2, static_cast<const int*>(nullptr))), std::vector<double>({0, 0}));
  EXPECT_EQ(DoubleVector(-4).sz(), 0);
}

std::u16string base64Of(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64()).toStdU16String();
}

// The result points into s, so the string must outlive its use. For an empty string it points at a
// terminator, which is a different case from the null pointer tested separately.
const unsigned short* units(const std::u16string& s) { return reinterpret_cast<const unsigned short*>(s.c_str()); }

TEST(DoubleVector, FromBase64Text) {
  const double values[2] = {1.5, -2.25};
  QByteArray bytes(reinterpret_cast<const char*>(values), 16);
  bytes.append("\x01\x02\x03\x04", 4);  // 20 bytes: the last 4 do not make an element
  const std::u16string text = base64Of(bytes);
  DoubleVector v(units(text));
  EXPECT_EQ(elements(v), std::vector<double>({1.5, -2.25}));
  EXPECT_EQ(v.capacityOf(), 2);

  // Seven bytes are one short of a double, so no element results.
  const std::u16string shortText = base64Of(QByteArray("1234567", 7));
  const std::u16string broken = u"AAAA*AAA";
  const std::u16string wide = u"AAAA\u00e9AAA";
  const std::u16string none;
  for (const std::u16string* t : {&shortText, &broken, &wide, &none}) {
    DoubleVector e(units(*t));
    EXPECT_EQ(e.sz(), 0);
    EXPECT_EQ(static_cast<double*>(e), nullptr);
  }
  EXPECT_EQ(DoubleVector(static_cast<const unsigned short*>(nullptr)).sz(), 0);
}

TEST(DoubleVector, GrowthAndShape) {
  DoubleVector v(3, 3);
  // The vector is full at 3, so the append enlarges it by 1000: capacity 1003, size 4, and 999
  // zeroed spare places.
  v.add(9);
  EXPECT_EQ(v.sz(), 4);
  EXPECT_EQ(v.capacityOf(), 1003);
  EXPECT_EQ(elements(v), std::vector<double>({0, 0, 0, 9}));
  EXPECT_EQ(spare(v), std::vector<double>(999, 0.0));

  v.exactshape();
  EXPECT_EQ(v.capacityOf(), 4);
  v.prepareExtend(2);
  EXPECT_EQ(v.capacityOf(), 4);
  // The argument is a total capacity, not an addition: with 4 elements, 10 gives 10 and not 14.
  // The earlier request for 2 was already met and did not shrink the buffer.
  v.prepareExtend(10);
  EXPECT_EQ(v.capacityOf(), 10);
  EXPECT_EQ(v.sz(), 4);
  EXPECT_EQ(spare(v), std::vector<double>(6, 0.0));

  // Shrinking to 2 keeps the buffer of 10. Growing to 12 allocates exactly 12, without the extra
  // room that add makes, and size 0 gives the buffer up.
  v.setSize(2);
  EXPECT_EQ(v.capacityOf(), 10);
  v.setSize(12);
  EXPECT_EQ(v.capacityOf(), 12);
  EXPECT_EQ(elements(v)[11], 0.0);
  v.null();
  EXPECT_EQ(elements(v), std::vector<double>(12, 0.0));
  v.setSize(0);
  EXPECT_EQ(v.capacityOf(), 0);
  EXPECT_EQ(static_cast<double*>(v), nullptr);

  // A long series of appends keeps every value.
  DoubleVector big;
  // The capacity grows at the 1st, 1001st and 2001st append, ending at 3000. The sum, 3123750, is
  // exact in a double, so a lost or changed value shows.
  for (int i = 0; i < 2500; ++i) big.add(i);
  EXPECT_EQ(big.capacityOf(), 3000);
  EXPECT_EQ(big.sum(), 2499.0 * 2500.0 / 2.0);
}

struct RemoveCase {
  int index;
  std::vector<double> expected;
};

TEST(DoubleVector, Remove) {
  // An index past the end removes the last element, so 5 acts like 2 here, while a negative index
  // changes nothing.
  const RemoveCase cases[] = {
      {0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}}, {5, {1, 2}}, {-1, {1, 2, 3}},
  };
  for (const RemoveCase& c : cases) {
    DoubleVector v = of({1, 2, 3});
    v.remove(c.index);
    EXPECT_EQ(elements(v), c.expected) << c.index;
  }
  DoubleVector empty;
  empty.remove(0);
  EXPECT_EQ(empty.sz(), 0);
}

TEST(DoubleVector, CopiesOwnTheirElements) {
  DoubleVector a = of({1, 2});
  DoubleVector b(a);
  DoubleVector c;
  c = a;
  static_cast<double*>(a)[0] = 42;
  a.add(3);
  EXPECT_EQ(elements(b), std::vector<double>({1, 2}));
  EXPECT_EQ(elements(c), std::vector<double>({1, 2}));
  // Self-assignment must leave the elements intact, so the old buffer cannot be freed before it
  // has been read.
  c = c;
  EXPECT_EQ(elements(c), std::vector<double>({1, 2}));
  DoubleVector moved(std::move(a));
  EXPECT_EQ(elements(moved), std::vector<double>({42, 2, 3}));
}

TEST(DoubleVector, SumAndMax) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(DoubleVector().sum(), 0.0);
  EXPECT_EQ(of({1, 2.5, -4}).sum(), -0.5);

  struct MaxCase {
    std::vector<double> values;
    double expected;
  };
  // The running maximum starts at -1e300. An empty vector returns that value, and so does one
  // holding only -1e308, which is smaller.
  const MaxCase cases[] = {
      {{}, -1e300}, {{-1e308}, -1e300}, {{1, 5, 3}, 5}, {{-7, -3}, -3},
      // Scanned from the last: a NaN replaces the running value and the next element replaces it.
      {{4, nan, 2}, 4},
  };
  for (const MaxCase& c : cases) {
    DoubleVector v;
    for (double x : c.values) v.add(x);
    EXPECT_EQ(v.mmax(), c.expected);
  }
  // Element 0 is the last one scanned, so nothing follows to replace a NaN there.
  EXPECT_TRUE(std::isnan(of({nan, 2}).mmax()));
}

TEST(DoubleVector, Lookups) {
  // With duplicates the last match wins: 2 stands at 0 and 2, and the answer is 2.
  EXPECT_EQ(of({2, 7, 2}).getExactIndex(2), 2);
  EXPECT_EQ(of({2, 7, 2}).getExactIndex(7), 1);
  EXPECT_EQ(of({2, 7, 2}).getExactIndex(3), -1);
  EXPECT_EQ(DoubleVector().getIndex(1), -1);

  // Intervals exclude their lower end and include the upper: 2 belongs to (1, 2] and gives 0, 3
  // lies in (2, 4] and gives 1. The first element itself also gives 0, and values outside 1 to 4
  // give -1.
  const DoubleVector v = of({1, 2, 4});
  const struct {
    double x;
    int expected;
  } cases[] = {{0.5, -1}, {1, 0}, {1.5, 0}, {2, 0}, {3, 1}, {4, 1}, {5, -1}};
  for (const auto& c : cases) EXPECT_EQ(v.getIndex(c.x), c.expected) << c.x;
  EXPECT_EQ(of({3}).getIndex(3), 0);
}

// A NaN (parsed from "nan" in a column) slips through both range tests; the lookup must answer
// -1 without reading past the elements. Exact-size vectors so that nothing follows them.
TEST(DoubleVector, LookupsWithNaNStayInsideTheVector) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a NaN as last element does not reject x as too large. In
  // {1, 2, 3, nan} the search for 2.5 still ends at 1, as 2 < 2.5 <= 3.
  const struct {
    std::vector<double> values;
    double x;
    int expected;
  } cases[] = {
      {{3}, nan, -1},          {{1, 2}, nan, -1},        {{1, nan}, 2, -1},
      {{1, nan}, nan, -1},     {{1, 2, 3, nan}, 2.5, 1},
      {{nan, 1, 2}, 1.5, 1},
  };
  for (const auto& c : cases) {
    // Sized by the constructor, which makes capacity equal to size; add would leave spare elements
    // behind the last one.
    DoubleVector v(int(c.values.size()));
    double* d = v;
    std::copy(c.values.begin(), c.values.end(), d);
    EXPECT_EQ(v.getIndex(c.x), c.expected) << c.values.size() << " " << c.x;
  }
}

// The index i with data[i] < x <= data[i+1], by a plain scan.
int scanIndex(const std::vector<double>& d, double x) {
  if (d.empty() || x < d[0] || x > d.back()) return -1;
  // Needed as a separate case because the loop's strict lower bound excludes the first element.
  if (x == d[0]) return 0;
  for (size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] < x && x <= d[i + 1]) return int(i);
  return -1;
}

TEST(DoubleVector, BisectionAgreesWithScan) {
  DoubleVector v;
  std::vector<double> d;
  for (int i = 0; i < 100; ++i) {
    // Steps are 1.6, or 0.9 when i % 7 falls back to 0, so the values are unevenly spaced but
    // strictly ascending, as bisection needs. The 0.01 offsets below stay within the neighbouring
    // intervals, or fall outside at the two ends.
    const double x = i * 1.5 + (i % 7) * 0.1;
    v.add(x);
    d.push_back(x);
  }
  for (size_t i = 0; i < d.size(); ++i) {
    for (double x : {d[i], d[i] - 0.01, d[i] + 0.01}) EXPECT_EQ(v.getIndex(x), scanIndex(d, x)) << x;
  }
}

}  // namespace
