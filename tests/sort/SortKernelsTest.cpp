// The exported sort kernels, called through their public C header only, as a plug-in calls them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sort/SortKernels.h"
#include "tests/sort/SortKernelsCases.h"

namespace {

using sortkernels::Shape;

// The companions start as the original indexes, so original[c[i]] must equal keys[i] after the
// sort. For instance -7 moves from index 6 to the front, and c[0] must then be 6.
TEST(SortKernelsExamples, DoubleIntKeepsEveryCompanionWithItsKeyOnEightElements) {
  double keys[] = {4.5, -1, 8, 0, 3.25, 8, -7, 2};
  int c[] = {0, 1, 2, 3, 4, 5, 6, 7};
  sortDoubleInt(keys, c, 0, 8);
  const double sortedKeys[] = {-7, -1, 0, 2, 3.25, 4.5, 8, 8};
  const double original[] = {4.5, -1, 8, 0, 3.25, 8, -7, 2};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(keys[i], sortedKeys[i]) << i;
    EXPECT_EQ(original[c[i]], keys[i]) << i;
  }
  // The two 8s keep their own companions, in either order.
  EXPECT_EQ(c[6] + c[7], 2 + 5);
}

// Upper case sorts before lower case because B is 0x42 and a is 0x61, and "a" precedes "ab"
// because it is a prefix of it. The companions 3, 1, 2, 0 record where each string came from.
TEST(SortKernelsExamples, CStringsCompareAsUnsignedBytesWithPrefixesFirst) {
  char b[] = "b", a[] = "a", ab[] = "ab", B[] = "B";
  char* keys[] = {b, a, ab, B};
  int c[] = {0, 1, 2, 3};
  sortCharStarInt(keys, c, 0, 4);
  EXPECT_STREQ(keys[0], "B");
  EXPECT_STREQ(keys[1], "a");
  EXPECT_STREQ(keys[2], "ab");
  EXPECT_STREQ(keys[3], "b");
  EXPECT_EQ(std::vector<int>(c, c + 4), (std::vector<int>{3, 1, 2, 0}));

  // The first byte 0xC3 is 195 unsigned, above z (122) and tilde (126), so this string must come
  // last. Read as a signed char it would be -61 and land ahead of even the empty string.
  char high[] = "\xC3\xA9t\xC3\xA9", z[] = "zz", tilde[] = "~", empty[] = "";
  char* more[] = {high, z, empty, tilde};
  int d[] = {0, 1, 2, 3};
  sortCharStarInt(more, d, 0, 4);
  EXPECT_EQ(std::vector<int>(d, d + 4), (std::vector<int>{2, 1, 3, 0}));
}

// The keys are made-up addresses that are compared but never dereferenced. A signed comparison
// would put 0x8000000000000000 first instead of after 0x7FFFFFFFFFFFFFFF.
TEST(SortKernelsExamples, PointersCompareAsUnsigned64BitValues) {
  const uintptr_t values[] = {0x8000000000000000ULL, 1, 0xFFFFFFFFFFFFFFF0ULL, 0x7FFFFFFFFFFFFFFFULL, 0};
  void* keys[5];
  for (int i = 0; i < 5; ++i) keys[i] = reinterpret_cast<void*>(values[i]);
  sortVoidStar(keys, 0, 5);
  const uintptr_t expected[] = {0, 1, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFF0ULL};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(keys[i]), expected[i]) << i;
}

TEST(SortKernelsExamples, UnsignedKeysPutTheHighHalfLast) {
  unsigned int keys[] = {0x80000000u, 5, 0xFFFFFFFFu, 0};
  int capacity = 1;
  int* stack = static_cast<int*>(std::malloc(sizeof(int)));
  // Stack and capacity go in by address because the kernel may replace the array, so the free
  // below must use the pointer as it stands after the call. The capacity counts ints, not bytes.
  sortUIntNoAllocation(keys, 0, 4, &stack, &capacity);
  std::free(stack);
  EXPECT_EQ(std::vector<unsigned>(keys, keys + 4), (std::vector<unsigned>{0, 5, 0x80000000u, 0xFFFFFFFFu}));
}

TEST(SortKernelsExamples, ShortRangesAreLeftAsTheyAre) {
  int keys[] = {3, 2, 1};
  sortInt(keys, 1, 2);  // one element
  sortInt(keys, 2, 1);  // end before first
  EXPECT_EQ(std::vector<int>(keys, keys + 3), (std::vector<int>{3, 2, 1}));
  // The end is exclusive: only 3 and 2 are swapped, and the smaller 1 at index 2 stays outside the
  // range.
  sortInt(keys, 0, 2);
  EXPECT_EQ(std::vector<int>(keys, keys + 3), (std::vector<int>{2, 3, 1}));
}

// One generated test: kernel is an index into the list that allKernels() returns, so that list
// must come back in the same order on each call.
struct AgreementCase {
  int kernel;
  Shape shape;
  int n;
};

class SortKernelsAgreement : public testing::TestWithParam<AgreementCase> {};

// Each case runs with three seeds, and a failure names the kernel, shape, size and seed needed to
// reproduce it. The kernel list is static, so it is built once and shared by the cases.
TEST_P(SortKernelsAgreement, MatchesStdSortWithCompanionsAsPairs) {
  static const std::vector<sortkernels::KernelCase> kernels = sortkernels::allKernels();
  const AgreementCase& c = GetParam();
  const auto& kernel = kernels.at(c.kernel);
  for (uint32_t seed = 1; seed <= 3; ++seed)
    EXPECT_TRUE(kernel.check(c.shape, c.n, seed, nullptr)) << kernel.name << " " << sortkernels::shapeName(c.shape) << " n=" << c.n
                                                  << " seed=" << seed;
}

// Crosses each kernel with 4 shapes and 8 sizes, giving 32 cases per kernel. Sizes 7, 8 and 9
// straddle the eight-element limit below which the caller's stack goes unused.
std::vector<AgreementCase> agreementCases() {
  std::vector<AgreementCase> cases;
  const int kernelCount = static_cast<int>(sortkernels::allKernels().size());
  for (int k = 0; k < kernelCount; ++k)
    for (Shape s : {Shape::Random, Shape::Sorted, Shape::Reversed, Shape::FewDistinct})
      for (int n : {0, 2, 7, 8, 9, 64, 1000, 20000}) cases.push_back({k, s, n});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllKernels, SortKernelsAgreement, testing::ValuesIn(agreementCases()),
                         [](const testing::TestParamInfo<AgreementCase>& info) {
                           static const std::vector<sortkernels::KernelCase> kernels = sortkernels::allKernels();
                           // Test names must be unique and may hold only letters, digits and
                           // underscores. Kernel, shape and size together tell the cases apart,
                           // and n is never negative, so no minus sign appears.
                           return std::string(kernels.at(info.param.kernel).name) + "_" +
                                  sortkernels::shapeName(info.param.shape) + "_" + std::to_string(info.param.n);
                         });

// Ascending input is the classic bad case for a quicksort that takes an end element as its pivot:
// the depth would grow with n, here a million levels.
TEST(SortKernelsLarge, AMillionAscendingKeysSortWithoutExhaustingTheStack) {
  const int n = 1000000;
  std::vector<int> keys(n);
  std::iota(keys.begin(), keys.end(), -n / 2);
  const std::vector<int> expected = keys;
  sortInt(keys.data(), 0, n);
  EXPECT_EQ(keys, expected);

  std::vector<double> doubles(keys.begin(), keys.end());
  std::vector<int> c(n);
  std::iota(c.begin(), c.end(), 0);
  int capacity = 1;
  int* stack = static_cast<int*>(std::malloc(sizeof(int)));
  sortDoubleIntNoAllocation(doubles.data(), c.data(), 0, n, &stack, &capacity);
  std::free(stack);
  // The keys are distinct and already in order, so the identity is the only correct result for the
  // companions. ASSERT stops at the first mismatch instead of reporting up to a million.
  for (int i = 0; i < n; ++i) ASSERT_EQ(c[i], i);
}

TEST(SortKernelsCallerStack, ACapacityOfOneGrowsAtTheFirstPushAndIsHandedBack) {
  std::vector<int> keys(100);
  std::mt19937 rng(7);
  for (int& k : keys) k = static_cast<int>(rng() % 1000);
  int capacity = 1;
  int* stack = static_cast<int*>(std::malloc(sizeof(int)));
  sortIntNoAllocation(keys.data(), 0, 100, &stack, &capacity);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_GT(capacity, 1);
  // ASSERT rather than EXPECT, because the next statement writes through this pointer. That write
  // to the last slot relies on capacity matching the real size of the array.
  ASSERT_NE(stack, nullptr);
  // The grown array is the caller's: it serves a later call and is freed by the caller.
  stack[capacity - 1] = 0;
  const int grown = capacity;
  for (int& k : keys) k = static_cast<int>(rng() % 1000);
  sortIntNoAllocation(keys.data(), 0, 100, &stack, &capacity);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The second call may grow the array further but must not report a smaller capacity than it was
  // given.
  EXPECT_GE(capacity, grown);
  std::free(stack);
}

// Seven elements must be sorted without a push, since the capacity claims one slot while the
// pointer is null. Both must come back unchanged.
TEST(SortKernelsCallerStack, ANullStackServesRangesBelowEightElements) {
  int keys[] = {7, 3, 5, 1, 6, 2, 4};
  float c[] = {7, 3, 5, 1, 6, 2, 4};
  int* stack = nullptr;
  int capacity = 1;
  sortIntFloatNoAllocation(keys, c, 0, 7, &stack, &capacity);
  EXPECT_EQ(stack, nullptr);
  EXPECT_EQ(capacity, 1);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(keys[i], i + 1);
    EXPECT_EQ(c[i], static_cast<float>(i + 1));
  }
}

// Pointers into a value array: sortDoubleStar and partitionDoubleStar move the pointers only.
struct PointedValues {
  // Must stay declared before p, because members initialize in declaration order and p takes its
  // size from values. Resizing values later, or copying the struct, would leave p pointing into
  // another buffer.
  std::vector<double> values;
  std::vector<double*> p;
  explicit PointedValues(std::vector<double> v) : values(std::move(v)), p(values.size()) {
    for (size_t i = 0; i < values.size(); ++i) p[i] = &values[i];
  }
  double at(int i) const { return *p[i]; }
  // True when the pointers are still a permutation of the values.
  bool isPermutation() const {
    // Sorted addresses within one array follow index order, so slot i must hold &values[i]. A
    // lost, duplicated or foreign pointer breaks the match.
    std::vector<double*> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i)
      if (sorted[i] != &values[i]) return false;
    return true;
  }
};

TEST(SortKernelsDoubleStar, MinusOneSortsTheWholeRange) {
  PointedValues v({3, -2, 9, 0.5, 7, 7, -8, 1, 4, 2, 6, 5});
  const std::vector<double> before = v.values;
  sortDoubleStar(v.p.data(), 0, 12, -1);
  EXPECT_EQ(v.values, before);
  EXPECT_TRUE(v.isPermutation());
  for (int i = 1; i < 12; ++i) EXPECT_LE(v.at(i - 1), v.at(i)) << i;
}

TEST(SortKernelsDoubleStar, StopsOnceTheFirstKPositionsAreInOrder) {
  PointedValues v({9, 4, 7, 1, 8, 3, 6, 0, 5, 2});
  // The last argument is an inclusive index: 2 fixes positions 0, 1 and 2, so three values are
  // final. The rest need only be no smaller than the value at position 2.
  sortDoubleStar(v.p.data(), 0, 10, 2);
  EXPECT_TRUE(v.isPermutation());
  EXPECT_EQ(v.at(0), 0);
  EXPECT_EQ(v.at(1), 1);
  EXPECT_EQ(v.at(2), 2);
  for (int i = 3; i < 10; ++i) EXPECT_GE(v.at(i), v.at(2)) << i;
}

TEST(SortKernelsDoubleStar, PartialSortHoldsForEveryK) {
  std::mt19937 rng(11);
  for (int n : {2, 9, 50, 3000}) {
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<double> values(n);
      // Odd trials draw from just 5 values and so produce many ties; even trials draw from 100000.
      for (double& x : values) x = static_cast<double>(rng() % (trial % 2 ? 5 : 100000));
      std::vector<double> expected = values;
      std::sort(expected.begin(), expected.end());
      // k lies between 0 and n - 1, so it never becomes the -1 that asks for a full sort. With k =
      // n - 1 the second check loop is empty.
      const int k = static_cast<int>(rng() % n);
      PointedValues v(values);
      sortDoubleStar(v.p.data(), 0, n, k);
      ASSERT_TRUE(v.isPermutation());
      for (int i = 0; i <= k; ++i) ASSERT_EQ(v.at(i), expected[i]) << "n=" << n << " k=" << k << " i=" << i;
      for (int i = k + 1; i < n; ++i) ASSERT_GE(v.at(i), v.at(k)) << "n=" << n << " k=" << k << " i=" << i;
    }
  }
}

// The range starts at 0, so split is both the index where the upper side begins and the number of
// elements on the lower side.
struct PartitionCase {
  std::vector<double> values;
  double pivot;
  int split;
};

std::string describe(const PartitionCase& c) {
  std::string text = "{";
  for (double v : c.values) text += " " + std::to_string(v);
  return text + " } around " + std::to_string(c.pivot);
}

class SortKernelsPartition : public testing::TestWithParam<PartitionCase> {};

// Values equal to the pivot may stand on either side, hence LE below the split and GE from it on.
// The permutation check also fails if a slot is left holding a pointer from outside the values.
TEST_P(SortKernelsPartition, SplitsAroundThePivotAndRestoresTheEnds) {
  const PartitionCase& c = GetParam();
  SCOPED_TRACE(describe(c));
  PointedValues v(c.values);
  const int n = static_cast<int>(c.values.size());
  const int split = partitionDoubleStar(v.p.data(), 0, n, c.pivot);
  EXPECT_EQ(split, c.split);
  EXPECT_EQ(v.values, c.values) << "the pointed-to values changed";
  EXPECT_TRUE(v.isPermutation());
  for (int i = 0; i < split; ++i) EXPECT_LE(v.at(i), c.pivot) << i;
  for (int i = split; i < n; ++i) EXPECT_GE(v.at(i), c.pivot) << i;
}

// In the first case 1 and 3 lie below 4, so the split is 2. Four values equal to the pivot are
// expected to split in the middle, also at 2, while 0 and n occur when one side is empty.
INSTANTIATE_TEST_SUITE_P(
    Examples, SortKernelsPartition,
    testing::Values(PartitionCase{{5, 1, 9, 3}, 4, 2},
                    // Every value after the first below the pivot: the last one counts on the lower side.
                    PartitionCase{{5, 1, 2, 3}, 4, 3}, PartitionCase{{9, 1}, 4, 1},
                    PartitionCase{{1, 2, 3}, 4, 3}, PartitionCase{{5, 6, 7}, 4, 0},
                    PartitionCase{{4, 4, 4, 4}, 4, 2}, PartitionCase{{1, 9}, 4, 1},
                    PartitionCase{{3, 8, 1, 7, 2, 9, 4}, 4.5, 4}));

TEST(SortKernelsPartition, RandomRangesSplitCorrectly) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 2 + static_cast<int>(rng() % 40);
    std::vector<double> values(n);
    for (double& x : values) x = static_cast<double>(rng() % 10);
    // Pivots run from -0.5 to 11 and values from 0 to 9, so either side can be empty. Odd trials
    // give half pivots that no value can equal; even trials allow ties.
    const double pivot = static_cast<double>(rng() % 12) - 0.5 * (trial % 2);
    PointedValues v(values);
    const int split = partitionDoubleStar(v.p.data(), 0, n, pivot);
    ASSERT_EQ(v.values, values);
    ASSERT_TRUE(v.isPermutation());
    ASSERT_GE(split, 0);
    ASSERT_LE(split, n);
    for (int i = 0; i < split; ++i) ASSERT_LE(v.at(i), pivot) << "trial " << trial;
    for (int i = split; i < n; ++i) ASSERT_GE(v.at(i), pivot) << "trial " << trial;
  }
}

// The slots are null, so reading a value through them would crash. The result is first itself, 1
// here, for both a one-element and an empty range.
TEST(SortKernelsPartition, FewerThanTwoElementsReturnFirstWithoutTouchingMemory) {
  double* p[] = {nullptr, nullptr};
  EXPECT_EQ(partitionDoubleStar(p, 1, 2, 4.0), 1);
  EXPECT_EQ(partitionDoubleStar(p, 1, 1, 4.0), 1);
}

}  // namespace
