// The key quicksort: the comparator's order on every shape of input, its stack kept in the
// caller's workspace, and the stability of the insertion sort of short ranges.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sort/KeyQuickSort.h"
#include "tests/sort/SortInputs.h"

using sortinputs::Shape;
using sortinputs::SortInput;

namespace {

// Sorts arrays of record pointers in place and compares them with a stable reference sort, or with
// an order worked out by hand. The reference must be taken before quickSortKeys runs, because the
// sort reorders the array it is given. Larger ranges are held to the reference only up to ties,
// while the seven-record case must keep equal records in input order. One workspace can serve
// several sorts, and each test ends by releasing its stack.
struct QuickCase {
  Shape shape;
  int n;
  std::vector<uint32_t> letters;
  const char* layout;
};

class QuickSortOrder : public testing::TestWithParam<QuickCase> {};

TEST_P(QuickSortOrder, MatchesTheStableSortUpToTies) {
  const QuickCase& c = GetParam();
  SortInput input(c.n, c.letters, c.shape, 1234u + static_cast<uint32_t>(c.n));
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(input.pointers());
  QuickSortWorkspace ws;
  int heartbeat = 0;
  quickSortKeys(ws, input.data(), 0, c.n, &heartbeat);
  EXPECT_TRUE(sortinputs::sameUpToTies(input.pointers(), expected));
  // The count is the same for every n, 0 and 1 included, so it does not depend on the range
  // length.
  EXPECT_EQ(heartbeat, 10);
  releaseQuickSortStack(ws);
  EXPECT_EQ(ws.stack, nullptr);
  EXPECT_EQ(ws.capacity, 0);
}

std::vector<QuickCase> quickCases() {
  std::vector<QuickCase> cases;
  for (Shape s : {Shape::Uniform, Shape::AllEqual, Shape::Distinct100, Shape::SharedPrefix})
    for (int n : {0, 1, 7, 8, 1000, 1000000}) {
      // Only this layout also runs with a million records; the others stop at 1000, which leaves
      // 84 cases.
      cases.push_back({s, n, {'A', '0'}, "TextNumber"});
      if (n <= 1000) cases.push_back({s, n, {'Z', 'A'}, "DescendingText"});
      if (n <= 1000) cases.push_back({s, n, {'0', '8', 'D'}, "Numbers"});
      if (n <= 1000) cases.push_back({s, n, {'a', 'I'}, "Folded"});
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, QuickSortOrder, testing::ValuesIn(quickCases()),
                         [](const testing::TestParamInfo<QuickCase>& i) {
                           return std::string(sortinputs::shapeName(i.param.shape)) + "_" +
                                  std::to_string(i.param.n) + "_" + i.param.layout;
                         });

TEST(QuickSortInsertion, SevenRecordsKeepTheOrderOfEqualRecords) {
  sortfixtures::RecordSet records(7, {'1'});
  // Key 1 sits at 1, 3 and 6, key 2 at 4, key 3 at 0, 2 and 5; reading those positions in turn
  // gives the expected tags.
  const uint32_t keys[] = {3, 1, 3, 1, 2, 3, 1};
  for (int i = 0; i < 7; ++i) records.slot(i, 0).key = keys[i];
  QuickSortWorkspace ws;
  quickSortKeys(ws, records.pointers().data(), 0, 7, nullptr);
  std::vector<int> tags;
  for (SortKeyRecord* r : records.pointers()) tags.push_back(r->tag);
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 6, 4, 0, 2, 5}));
  releaseQuickSortStack(ws);
}

TEST(QuickSortPrefix, EightRecordsSharingALongPrefixWithTiedExtremes) {
  sortfixtures::TextStore texts;
  sortfixtures::RecordSet records(8, {'A', '1'});
  const std::u16string p(300, u'k');
  const char16_t* tails[] = {u"b", u"a", u"c", u"a", u"c", u"", u"b", u""};
  for (int i = 0; i < 8; ++i) {
    records.slot(i, 0).text = texts.text(p + tails[i], i % 2 ? sortfixtures::Prefix::TwoBytes : sortfixtures::Prefix::Shortest);
    // The second key falls as i rises, so in each pair of equal texts the later record comes
    // first: 7 before 5, 4 before 2.
    records.slot(i, 1).key = static_cast<uint32_t>(8 - i);
  }
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(records.pointers());
  QuickSortWorkspace ws;
  quickSortKeys(ws, records.pointers().data(), 0, 8, nullptr);
  EXPECT_TRUE(sortinputs::sameUpToTies(records.pointers(), expected));
  releaseQuickSortStack(ws);
}

TEST(QuickSortStack, AFreshWorkspaceGetsItsSizedStack) {
  sortfixtures::RecordSet one(1, {'1'});
  QuickSortWorkspace ws;
  quickSortKeys(ws, one.pointers().data(), 0, 1, nullptr);
  EXPECT_NE(ws.stack, nullptr);
  EXPECT_EQ(ws.capacity, 400);
  releaseQuickSortStack(ws);
  SortInput big(1000000, {'1'}, Shape::Uniform, 5);
  quickSortKeys(ws, big.data(), 0, big.size(), nullptr);
  // 19 is the whole part of log2(1000000), giving 1160 entries; with 0 for a single record the
  // same sum gives the 400 above.
  EXPECT_EQ(ws.capacity, (19 * 5 + 50) * 8);
  // A stack made earlier is kept, whatever the new range.
  sortfixtures::RecordSet three(3, {'1'});
  quickSortKeys(ws, three.pointers().data(), 0, 3, nullptr);
  EXPECT_EQ(ws.capacity, (19 * 5 + 50) * 8);
  releaseQuickSortStack(ws);
}

TEST(QuickSortStack, ASmallStackGrowsByDoubling) {
  SortInput equal(1000000, {'A', '0'}, Shape::AllEqual, 9);
  QuickSortWorkspace ws;
  // The workspace takes this block over: the sort replaces it when it grows, and
  // releaseQuickSortStack disposes of it.
  ws.stack = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
  ws.capacity = 2;
  quickSortKeys(ws, equal.data(), 0, equal.size(), nullptr);
  EXPECT_GT(ws.capacity, 2);
  // Doubling from 2 always leaves a power of two; a freshly sized stack of 1160 entries would fail
  // here.
  EXPECT_EQ(ws.capacity & (ws.capacity - 1), 0) << "2 doubled: " << ws.capacity;
  for (int i = 1; i < equal.size(); ++i) ASSERT_LE(compareSortKeys(*equal.data()[i - 1], *equal.data()[i]), 0);
  std::vector<bool> seen(equal.size());
  // The order check alone would accept a record written twice over another, so every tag must also
  // turn up.
  for (SortKeyRecord* r : equal.pointers()) seen[r->tag] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), equal.size());
  releaseQuickSortStack(ws);
}

}  // namespace
