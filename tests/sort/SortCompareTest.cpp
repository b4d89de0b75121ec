// The one order of the sort engine, checked over encoded values: every pair of a list of
// tie groups must compare as the groups are ordered.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sort/SortCompare.h"
#include "tests/sort/SortFixtures.h"

using sortfixtures::doubleOfBits;
using sortfixtures::Prefix;
using sortfixtures::RecordSet;
using sortfixtures::TextStore;

namespace {

// One key value as set into a slot.
using KeySetter = std::function<void(SortKeySlot&, TextStore&)>;

// The text is captured by value and encoded only when the setter runs, into the store passed then.
// Case lists can thus be built before any store exists, but that store must outlive the slots.
KeySetter text(std::u16string s, Prefix form = Prefix::Shortest) {
  return [s, form](SortKeySlot& k, TextStore& t) { k.text = t.text(s, form); };
}
KeySetter missingText() {
  return [](SortKeySlot& k, TextStore& t) { k.text = t.missing(); };
}
KeySetter number(double d) {
  return [d](SortKeySlot& k, TextStore&) { k.number = d; };
}
// Sets a double slot by its bits, for NaNs and the missing marker.
KeySetter bits(uint64_t b) {
  return [b](SortKeySlot& k, TextStore&) { k.bits = b; };
}
KeySetter key(uint32_t v) {
  return [v](SortKeySlot& k, TextStore&) {
    // Clears the full slot first, since the key fills only 32 bits of it.
    k.bits = 0;
    k.key = v;
  };
}
KeySetter date(int64_t ms) {
  return [ms](SortKeySlot& k, TextStore&) { k.date = ms; };
}

struct OrderCase {
  const char* name;
  char letter;
  std::vector<std::vector<KeySetter>> groups;  // ascending; values of a group are tied
};

std::u16string repeat(char16_t c, int n) { return std::u16string(static_cast<size_t>(n), c); }

// Case isn't folded here, so Z (0x5A) precedes a (0x61). The 16382 x's come after 126 x's and an
// a, because at unit 126 x is greater than a: the first difference counts, not the length. Texts
// that differ only in the form of their length prefix are tied.
std::vector<std::vector<KeySetter>> textGroups() {
  return {
      {missingText()},
      {text(u""), text(u"", Prefix::TwoBytes)},
      {text(u"Z")},
      {text(u"a"), text(u"a", Prefix::TwoBytes)},
      {text(u"ab")},
      {text(u"b")},
      {text(repeat(u'x', 126)), text(repeat(u'x', 126), Prefix::OneByte)},  // FF
      {text(repeat(u'x', 126) + u"a")},
      {text(repeat(u'x', 16382)), text(repeat(u'x', 16382), Prefix::TwoBytes)},  // 7F FF
      {text(u"y")},
  };
}

template <typename T>
std::vector<T> reversed(std::vector<T> v) {
  // Only the order of the groups is turned round; the vector inside each group is copied as it is.
  return std::vector<T>(v.rbegin(), v.rend());
}

const uint64_t kInfBits = 0x7FF0000000000000ull;
const uint64_t kMinusInfBits = 0xFFF0000000000000ull;
const uint64_t kQuietNanBits = 0x7FF8000000000000ull;

// All non-finite values tie, whatever their sign, and come after the missing marker but before
// every finite number. Plus infinity thus sorts below -1e300.
std::vector<std::vector<KeySetter>> doubleGroups() {
  return {
      {bits(kSortMissingBits)},
      {bits(kQuietNanBits), bits(kInfBits), bits(kMinusInfBits), bits(~uint64_t(0))},
      {number(-1e300)},
      {number(-0.0), number(0.0)},
      {number(1.5)},
  };
}

// The two highest values tie and sort before 0, although they are the largest unsigned numbers.
// 0xFFFFFFFD is an ordinary key and comes last.
std::vector<std::vector<KeySetter>> keyGroups() {
  return {{key(0xFFFFFFFEu), key(0xFFFFFFFFu)}, {key(0)}, {key(5)}, {key(0xFFFFFFFDu)}};
}

// The invalid date comes first, even before dates below zero.
std::vector<std::vector<KeySetter>> dateGroups() {
  return {{date(kInvalidDate)}, {date(-86400000)}, {date(0)}, {date(1700000000000)}};
}

// Missing text comes first under 'A' but last under 'a', and the descending letters reverse both.
// Under 'a' texts compare by code point: U+FFFD precedes U+10428, although the unit 0xD801 is
// smaller than 0xFFFD. The explicit template argument in FoldedDescending is needed because a
// braced list gives no type to deduce.
std::vector<OrderCase> orderCases() {
  return {
      {"TextAscending", 'A', textGroups()},
      {"TextDescending", 'Z', reversed(textGroups())},
      {"FoldedAscending",
       'a',
       {{text(u""), text(u"", Prefix::TwoBytes)},
        {text(u"A"), text(u"a", Prefix::TwoBytes)},
        {text(u"b"), text(u"B")},
        {text(u"\xFFFD")},
        // U+10400 folds to U+10428; the pair is one code point in either order.
        {text(u"\xD801\xDC00"), text(u"\xDC00\xD801"), text(u"\xD801\xDC28"), text(u"\xDC28\xD801")},
        {missingText()}}},
      {"FoldedDescending", 'z', reversed<std::vector<KeySetter>>({{text(u"")}, {text(u"A"), text(u"a")}, {missingText()}})},
      {"NumericAscending", '0', doubleGroups()},
      {"NumericDescending", '9', reversed(doubleGroups())},
      {"KeyAscending", '1', keyGroups()},
      {"KeyDescending", '8', reversed(keyGroups())},
      {"DateAscending", 'I', dateGroups()},
      {"DateDescending", 'D', reversed(dateGroups())},
  };
}

class SortOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(SortOrder, EveryPairComparesAsItsGroups) {
  const OrderCase& c = GetParam();
  TextStore texts;
  // Holds the group number of each record, in record order. FoldedAscending has groups of 2, 2, 2,
  // 1, 4 and 1 values, giving 0 0 1 1 2 2 3 4 4 4 4 5.
  std::vector<int> groupOf;
  int count = 0;
  // The record set is created with its full size, so the values are counted first.
  for (const auto& g : c.groups) count += static_cast<int>(g.size());
  RecordSet records(count, {static_cast<uint32_t>(c.letter)});
  int i = 0;
  for (size_t g = 0; g < c.groups.size(); ++g) {
    for (const KeySetter& set : c.groups[g]) {
      set(records.slot(i, 0), texts);
      groupOf.push_back(static_cast<int>(g));
      ++i;
    }
  }
  // Runs over both orders of each pair and each record against itself, 144 comparisons for 12
  // values, so swapping the arguments must flip the sign.
  for (int a = 0; a < count; ++a) {
    for (int b = 0; b < count; ++b) {
      // The result must be exactly -1, 0 or 1, not merely of the right sign.
      const int expected = groupOf[a] < groupOf[b] ? -1 : (groupOf[a] > groupOf[b] ? 1 : 0);
      EXPECT_EQ(compareSortKeys(*records[a], *records[b]), expected) << "values " << a << " and " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Letters, SortOrder, testing::ValuesIn(orderCases()),
                         [](const testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

TEST(SortOrderTies, TiedNonFiniteValuesAreOrderedByTheNextField) {
  TextStore texts;
  RecordSet records(2, {'0', 'A'});
  records.slot(0, 0).bits = kInfBits;
  records.slot(1, 0).bits = kQuietNanBits;
  records.slot(0, 1).text = texts.text(u"b");
  records.slot(1, 1).text = texts.text(u"a");
  // Infinity and NaN tie, so "b" against "a" in the second field gives 1.
  EXPECT_EQ(compareSortKeys(*records[0], *records[1]), 1);
  records.slot(1, 0).bits = ~uint64_t(0);
  EXPECT_EQ(compareSortKeys(*records[0], *records[1]), 1);
  records.slot(1, 0).bits = kSortMissingBits;
  EXPECT_EQ(compareSortKeys(*records[0], *records[1]), 1) << "the marker comes first";
  records.slot(0, 0).bits = kSortMissingBits;
  // Two markers tie as well, and the text decides again.
  EXPECT_EQ(compareSortKeys(*records[0], *records[1]), 1);
}

TEST(SortOrderTies, AnUnknownLetterIsSkipped) {
  TextStore texts;
  RecordSet records(2, {'Q', 'A'});
  // If these values were compared, 1 against 2 would give -1; the expected 1 can only come from
  // the text field.
  records.slot(0, 0).bits = 1;
  records.slot(1, 0).bits = 2;
  records.slot(0, 1).text = texts.text(u"b");
  records.slot(1, 1).text = texts.text(u"a");
  EXPECT_EQ(compareSortKeys(*records[0], *records[1]), 1);
  records.slot(1, 1).text = texts.text(u"b");
  EXPECT_EQ(compareSortKeys(*records[0], *records[1]), 0);
}

TEST(CompareStrings, TheStartSkipsKnownEqualUnits) {
  TextStore t;
  const unsigned char* a = t.text(u"xxa");
  const unsigned char* b = t.text(u"yyb");
  EXPECT_EQ(compareStrings(a, b, 0), -1);
  // Only the last units are compared, a against b.
  EXPECT_EQ(compareStrings(a, b, 2), -1);
  // The units before the start are taken as equal without a check: x and y differ at unit 0, yet
  // the result is 0.
  EXPECT_EQ(compareStrings(t.text(u"xya"), t.text(u"yxa"), 2), 0);
  // Past the shorter text only the lengths decide.
  EXPECT_EQ(compareStrings(t.text(u"ab"), t.text(u"ba"), 5), 0);
  EXPECT_EQ(compareStrings(t.text(u"abc"), t.text(u"ba"), 5), 1);
  // A missing text is below a present one whatever the start.
  EXPECT_EQ(compareStrings(t.missing(), t.text(u"a"), 3), -1);
}

TEST(CompareStrings, UnitsCompareAsUnsignedSixteenBitNumbers) {
  TextStore t;
  // As signed 16-bit numbers 0x8000 would be negative and the result reversed; the same holds for
  // 0xFFFF in the next check.
  EXPECT_EQ(compareStrings(t.text(u"\x7FFF"), t.text(u"\x8000"), 0), -1);
  EXPECT_EQ(compareStrings(t.text(u"\xFFFF"), t.text(u"\x0100"), 0), 1);
  // A difference far into a long text, past the blocks of four units.
  std::u16string s(1001, u'q');
  std::u16string u = s;
  // 1001 units are 250 blocks of four and one left over, and the difference sits in that last
  // unit.
  u[1000] = u'r';
  EXPECT_EQ(compareStrings(t.text(s), t.text(u, Prefix::TwoBytes), 0), -1);
  EXPECT_EQ(sharedTextUnits(t.text(s), t.text(u, Prefix::TwoBytes)), 1000);
  // A missing text shares no unit with any text, so the count is 0.
  EXPECT_EQ(sharedTextUnits(t.missing(), t.text(u)), 0);
}

}  // namespace
