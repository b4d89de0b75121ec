// The serial radix sorter: its result is std::stable_sort by compareSortKeys record for
// record, on every kind, mixes of fields and shapes of input; its set-up, its task queue, and
// the fall-back when its memory cannot be had.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/BigAlloc.h"
#include "sort/KeyQuickSort.h"
#include "sort/RadixSorter.h"
#include "tests/sort/SortInputs.h"

using sortinputs::Shape;
using sortinputs::SortInput;
using sortinputs::Workspace;

namespace {

// One run of RadixSerialOrder: the key fields, the shape of their values and the number of
// records.
struct RadixCase {
  sortinputs::Layout layout;
  Shape shape;
  int n;
};

class RadixSerialOrder : public testing::TestWithParam<RadixCase> {};

TEST_P(RadixSerialOrder, EqualsTheStableSort) {
  const RadixCase& c = GetParam();
  // The last argument follows n, 1099 for 1000 records, so a case gets the same argument on each
  // run while different sizes get different ones.
  SortInput input(c.n, c.layout.letters, c.shape, 99u + static_cast<uint32_t>(c.n));
  sortinputs::expectStableOrder(input, c.layout.letters, 1);
}

// Crosses the layouts with four shapes and seven sizes, 28 cases for each layout, then adds six
// SharedPrefix cases. The sizes include no record at all and a single one, where there is nothing
// to reorder.
std::vector<RadixCase> radixCases() {
  std::vector<RadixCase> cases;
  for (const sortinputs::Layout& l : sortinputs::layouts())
    for (Shape s : {Shape::Uniform, Shape::AllEqual, Shape::Distinct100, Shape::Skewed})
      for (int n : {0, 1, 9, 10, 1000, 1001, 1000000}) cases.push_back({l, s, n});
  // SharedPrefix runs for the layouts at 0, 1 and 8 alone. The indexes need at least nine layouts,
  // and reordering that list silently changes which ones are covered.
  for (const sortinputs::Layout& l : {sortinputs::layouts()[0], sortinputs::layouts()[1], sortinputs::layouts()[8]})
    for (int n : {1000, 100000}) cases.push_back({l, Shape::SharedPrefix, n});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RadixSerialOrder, testing::ValuesIn(radixCases()),
                         [](const testing::TestParamInfo<RadixCase>& i) {
                           // Test names must be unique within the suite, so all three members of
                           // the case go into the name.
                           return std::string(i.param.layout.name) + "_" + sortinputs::shapeName(i.param.shape) +
                                  "_" + std::to_string(i.param.n);
                         });

// Records of one text field; equal texts show their order through the records' identity.
struct TextInput {
  // The slots of records hold pointers to texts encoded in this store, so both live in the same
  // object.
  sortfixtures::TextStore texts;
  sortfixtures::RecordSet records;
  TextInput(const std::vector<std::u16string>& values, const std::vector<bool>& missing, int copies, uint32_t letter)
      : records(static_cast<int>(values.size()) * copies, {letter}) {
    for (int c = 0; c < copies; ++c)
      for (size_t v = 0; v < values.size(); ++v) {
        // Copies follow one another as whole runs of the value list: with 10 values, value 4 lands
        // in records 4, 14 and 24. Equal texts are therefore spread apart, and a sort that isn't
        // stable can be seen to swap them.
        const int i = c * static_cast<int>(values.size()) + static_cast<int>(v);
        // Every third record takes the shortest length prefix, the others two bytes. With 10
        // values, records 4 and 14 get TwoBytes and record 24 Shortest, so equal texts meet in
        // different encodings and must still tie. A value list whose length is a multiple of 3
        // would give a value the same form in every copy.
        records.slot(i, 0).text = missing[v] ? texts.missing()
                                             : texts.text(values[v], (i % 3) ? sortfixtures::Prefix::TwoBytes
                                                                             : sortfixtures::Prefix::Shortest);
      }
  }
};

// missing runs parallel to values and must be as long. Where it is true the text at that index is
// ignored, as with u"x" in PrefixesMissingAndEmpty.
struct TextCase {
  const char* name;
  uint32_t letter;
  std::vector<std::u16string> values;
  std::vector<bool> missing;
};

class RadixTextOrder : public testing::TestWithParam<TextCase> {};

TEST_P(RadixTextOrder, EqualsTheStableSort) {
  const TextCase& c = GetParam();
  // With 10 values this makes 30 and then 2000 records, so the same texts are sorted as a small
  // and as a larger input.
  for (int copies : {3, 200}) {
    TextInput in(c.values, c.missing, copies, c.letter);
    // The expected order must be taken before sort(), which rearranges the record pointers in
    // place.
    const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(in.records.pointers());
    RadixSorter sorter;
    // A text field on one thread needs 34 bytes of workspace per record. The workspace below is
    // sized with that number, so a different answer has to end the test here.
    ASSERT_EQ(sorter.setup(1, sortinputs::fieldsOf({c.letter})), 34);
    Workspace ws(34LL * in.records.size());
    // sort() returns true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(sorter.sort(1, in.records.pointers().data(), in.records.size(), ws.data(), nullptr));
    EXPECT_TRUE(sortinputs::sameRecords(in.records.pointers(), expected)) << copies;
  }
}

// The texts built on this agree in their first 13 units, so their order is decided only after
// that.
const std::u16string P = u"common-prefix";

// Zero units are appended as characters or by count, because a string built from a plain literal
// would end at the first one. The surrogates are ordered as single units, not as code points:
// 0xD7FF, 0xD83D, 0xDE00, 0xE000, 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Texts, RadixTextOrder,
    testing::Values(
        // The unit 0x0000 is not the end of a text.
        TextCase{"ZeroAndOneUnits", 'A',
                 {P, P + u'\0', P + std::u16string(2, u'\0'), P + u'\0' + u'a', P + u'\x01', P + u'\x01' + u'\0',
                  P + u"a", P, u"", P + u'\0'},
                 {false, false, false, false, false, false, false, false, false, false}},
        TextCase{"ZeroAndOneUnitsDescending", 'Z',
                 {P, P + u'\0', P + std::u16string(2, u'\0'), P + u'\0' + u'a', P + u'\x01', P + u'\x01' + u'\0',
                  P + u"a", u""},
                 {false, false, false, false, false, false, false, false}},
        TextCase{"PrefixesMissingAndEmpty", 'A',
                 {u"abc", u"ab", u"", u"a", u"", u"abcd", u"b", u"x"},
                 {false, false, false, false, true, false, false, true}},
        TextCase{"PrefixesDescending", 'Z',
                 {u"abc", u"ab", u"", u"a", u"", u"abcd", u"b"},
                 {false, false, false, false, true, false, false}},
        TextCase{"Surrogates", 'A',
                 {u"\xD83D\xDE00", u"\xD83D", u"\xDE00\xD83D", u"\xFFFF", u"\xD7FF", u"\xD83D\xDE01", u"\xE000"},
                 {false, false, false, false, false, false, false}}),
    [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

// The values are raw 64-bit slot contents, so one type serves doubles, keys and dates.
struct SpecialsCase {
  const char* name;
  uint32_t letter;
  std::vector<uint64_t> values;
};

class RadixSpecialValues : public testing::TestWithParam<SpecialsCase> {};

// Each value many times, with a second field numbering the records, so that the order of the
// tied groups is checked too.
TEST_P(RadixSpecialValues, EqualsTheStableSort) {
  const SpecialsCase& c = GetParam();
  const int n = static_cast<int>(c.values.size()) * 50;
  sortfixtures::RecordSet records(n, {c.letter, '1'});
  for (int i = 0; i < n; ++i) {
    records.slot(i, 0).bits = c.values[(i * 7) % c.values.size()];
    // Clears the whole slot before the 32-bit key is set; the other order would wipe the key.
    records.slot(i, 1).bits = 0;
    // Gives keys 0 to 16 in a scattered order: 0, 14, 11 for the first three records, and the same
    // again every 17 records. With 13 first values, records 0 and 221 agree in both fields, so
    // stability is still tested.
    records.slot(i, 1).key = static_cast<uint32_t>((i * 31) % 17);
  }
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(records.pointers());
  RadixSorter sorter;
  // Neither field is text, so 24 bytes per record are enough.
  ASSERT_EQ(sorter.setup(1, sortinputs::fieldsOf({c.letter, '1'})), 24);
  Workspace ws(24LL * n);
  ASSERT_FALSE(sorter.sort(1, records.pointers().data(), n, ws.data(), nullptr));
  EXPECT_TRUE(sortinputs::sameRecords(records.pointers(), expected));
}

// Written as bits because a double literal can't express a chosen NaN. The list has NaNs, both
// infinities, both zeros, the smallest subnormals and the largest finite values of either sign.
// The two zeros differ in their bits but must tie.
std::vector<uint64_t> doubleSpecials() {
  return {kSortMissingBits,         ~uint64_t(0),           0x7FF8000000000001ull, 0x7FF0000000000000ull,
          0xFFF0000000000000ull,    0x8000000000000000ull,  0,                     0x3FF8000000000000ull /*1.5*/,
          0xBFF8000000000000ull,    0x0000000000000001ull,  0x8000000000000001ull, 0x7FEFFFFFFFFFFFFFull,
          0xFFEFFFFFFFFFFFFFull};
}

// Each value list is used with an ascending and a descending letter. Casting the signed dates to
// uint64_t keeps their two's-complement bits, so -1 becomes 64 ones and reads back as -1.
INSTANTIATE_TEST_SUITE_P(
    Values, RadixSpecialValues,
    testing::Values(SpecialsCase{"Doubles", '0', doubleSpecials()}, SpecialsCase{"DoublesDown", '9', doubleSpecials()},
                    SpecialsCase{"Keys", '1', {0xFFFFFFFEull, 0xFFFFFFFFull, 0, 1, 0xFFFFFFFDull, 65536, 65535}},
                    SpecialsCase{"KeysDown", '8', {0xFFFFFFFEull, 0xFFFFFFFFull, 0, 1, 0xFFFFFFFDull, 65536, 65535}},
                    SpecialsCase{"Dates", 'I',
                                 {uint64_t(kInvalidDate), uint64_t(-86400000LL), 0, 1, uint64_t(-1LL),
                                  uint64_t(INT64_MAX), uint64_t(INT64_MIN + 1)}},
                    SpecialsCase{"DatesDown", 'D',
                                 {uint64_t(kInvalidDate), uint64_t(-86400000LL), 0, 1, uint64_t(-1LL),
                                  uint64_t(INT64_MAX), uint64_t(INT64_MIN + 1)}}),
    [](const testing::TestParamInfo<SpecialsCase>& i) { return std::string(i.param.name); });

// expected is the workspace in bytes per record, or 0 where setup() must refuse the fields.
struct SetupCase {
  const char* name;
  std::vector<uint32_t> letters;
  int threads;
  int64_t expected;
};

class RadixSetup : public testing::TestWithParam<SetupCase> {};

TEST_P(RadixSetup, GivesTheWorkspacePerRow) {
  RadixSorter sorter;
  // A first, valid setup leaves 24 in rowWorkspaceSize, so the test can tell whether a refused
  // second one changes it.
  ASSERT_EQ(sorter.setup(1, sortinputs::fieldsOf({'1'})), 24);
  EXPECT_EQ(sorter.setup(GetParam().threads, sortinputs::fieldsOf(GetParam().letters)), GetParam().expected);
  EXPECT_EQ(sorter.rowWorkspaceSize, GetParam().expected ? GetParam().expected : 24) << "0 keeps the old size";
}

// Without text the size stays 24 even on four threads; with text it is 34 on one thread and 36 on
// two. Folded text and unknown letters are refused even beside a valid field, and 256 fields is
// the most accepted.
INSTANTIATE_TEST_SUITE_P(Fields, RadixSetup,
                         testing::Values(SetupCase{"Numbers", {'0', '8', 'I'}, 4, 24},
                                         SetupCase{"Text", {'9', 'A'}, 1, 34},
                                         SetupCase{"TextTwoThreads", {'Z'}, 2, 36},
                                         SetupCase{"Folded", {'A', 'a'}, 1, 0},
                                         SetupCase{"FoldedDown", {'z', '0'}, 1, 0},
                                         SetupCase{"UnknownLetter", {'1', 'Q'}, 1, 0},
                                         SetupCase{"TooManyFields", std::vector<uint32_t>(257, '1'), 1, 0},
                                         SetupCase{"AllFields", std::vector<uint32_t>(256, '1'), 1, 24}),
                         [](const testing::TestParamInfo<SetupCase>& i) { return std::string(i.param.name); });

TEST(RadixTaskQueue, SwitchesAndReusesChunks) {
  // Four tasks fit in a chunk, so the ten pushed next fill two chunks and half of a third.
  RadixTaskQueue q(4);
  // Task i covers i + 1 records starting at i * 10, so the ten tasks add up to 55 records and each
  // can be recognised by its first.
  for (int i = 0; i < 10; ++i) q.push(i * 10, i * 10 + i + 1, i % 256, i * 1000);
  EXPECT_EQ(q.count(), 10);
  EXPECT_EQ(q.chunksInUse(), 3);
  EXPECT_EQ(q.records(), 55);
  int first, end, field, digit;
  // Oldest first: the first chunk is used up after four and kept.
  for (int i = 0; i < 5; ++i) {
    q.pop(&first, &end, &field, &digit);
    EXPECT_EQ(first, i * 10);
    EXPECT_EQ(end, i * 10 + i + 1);
    EXPECT_EQ(field, i);
    EXPECT_EQ(digit, i * 1000);
  }
  EXPECT_EQ(q.chunksInUse(), 2);
  EXPECT_EQ(q.spareChunks(), 1);
  // Newest first: 9 and 8 empty the last chunk, which goes to the spares at the next take.
  q.popNewest(&first, &end, &field, &digit);
  EXPECT_EQ(first, 90);
  q.popNewest(&first, &end, &field, &digit);
  EXPECT_EQ(first, 80);
  q.popNewest(&first, &end, &field, &digit);
  EXPECT_EQ(first, 70);
  // The chunk still in use holds tasks 5 and 6, with one place free at its end.
  EXPECT_EQ(q.spareChunks(), 2);
  EXPECT_EQ(q.chunksInUse(), 1);
  // Pushing again fills the chunk, then reuses a spare one.
  for (int i = 0; i < 3; ++i) q.push(1000 + i, 1002 + i, 255, RadixTaskQueue::kMaxDigit);
  EXPECT_EQ(q.chunksInUse(), 2);
  EXPECT_EQ(q.spareChunks(), 1);
  EXPECT_EQ(q.count(), 5);
  std::vector<int> oldest;
  while (true) {
    q.pop(&first, &end, &field, &digit);
    // A negative end is the sign of an empty queue; there is no separate return value.
    if (end < 0) break;
    oldest.push_back(first);
    if (first >= 1000) {
      EXPECT_EQ(field, 255);
      EXPECT_EQ(digit, RadixTaskQueue::kMaxDigit);
    }
  }
  EXPECT_EQ(oldest, (std::vector<int>{50, 60, 1000, 1001, 1002}));
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.records(), 0);
  q.popNewest(&first, &end, &field, &digit);
  EXPECT_EQ(end, -1);
  q.push(1, 3, 0, 0);
  RadixTaskQueue other(4);
  // The destination comes first. The result is the number of records in the moved task, 3 - 1 = 2,
  // or -1 when the source is empty, and then nothing is added to the destination.
  EXPECT_EQ(RadixTaskQueue::moveTask(other, q), 2);
  EXPECT_EQ(RadixTaskQueue::moveTask(other, q), -1);
  EXPECT_EQ(other.count(), 1);
  // Drops the spare chunks as well as those in use, and the queue must still accept tasks
  // afterwards.
  q.clear();
  EXPECT_EQ(q.chunksInUse() + q.spareChunks(), 0);
  q.push(5, 6, 1, 2);
  q.popNewest(&first, &end, &field, &digit);
  EXPECT_EQ(first, 5);
}

// Stands in for the allocator and fails every request.
void* refuse(uint64_t) { return nullptr; }
void noPause(int) {}

TEST(RadixMemory, AFailedAllocationIsReportedAndTheQuicksortSortsInstead) {
  SortInput input(1000, {'A', '0'}, Shape::Uniform, 3);
  // A copy of the pointers, to show later that the failed sorts left the order alone.
  const std::vector<SortKeyRecord*> before = input.pointers();
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(input.pointers());
  RadixSorter sorter;
  const int64_t rowBytes = sorter.setup(1, sortinputs::fieldsOf({'A', '0'}));
  // Obtained before the hooks are set, so that the failure arises inside the sorter and not here.
  Workspace ws(rowBytes * 1000);
  BigAlloc::setHooks(&refuse, &noPause);
  const bool failed = sorter.sort(1, input.data(), 1000, ws.data(), nullptr);
  const bool serialFailed = sorter.sortSerial(input.data(), 1000, nullptr);
  // The hooks are reset before anything is checked, so the quicksort and the later sort don't run
  // with the failing allocator.
  BigAlloc::setHooks(nullptr, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(serialFailed);
  EXPECT_TRUE(sortinputs::sameRecords(input.pointers(), before)) << "nothing moved";
  QuickSortWorkspace qs;
  quickSortKeys(qs, input.data(), 0, 1000, nullptr);
  releaseQuickSortStack(qs);
  // The quicksort isn't stable, so records with equal keys may stand in another order than
  // expected.
  EXPECT_TRUE(sortinputs::sameUpToTies(input.pointers(), expected));
  // Once memory is there again the sorter works.
  SortInput again(1000, {'A', '0'}, Shape::Uniform, 4);
  const std::vector<SortKeyRecord*> expectedAgain = sortinputs::stableOrder(again.pointers());
  ASSERT_FALSE(sorter.sortSerial(again.data(), 1000, nullptr));
  EXPECT_TRUE(sortinputs::sameRecords(again.pointers(), expectedAgain));
}

TEST(RadixSerial, TheOwnWorkspaceGrowsAndIsKept) {
  RadixSorter sorter;
  ASSERT_EQ(sorter.setup(1, sortinputs::fieldsOf({'Z', '9'})), 34);
  // The second input is smaller than the first and the third larger, so one sorter both reuses its
  // workspace and has to enlarge it.
  for (int n : {500, 200, 5000}) {
    SortInput input(n, {'Z', '9'}, Shape::Skewed, static_cast<uint32_t>(n));
    const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(input.pointers());
    ASSERT_FALSE(sorter.sortSerial(input.data(), n, nullptr));
    EXPECT_TRUE(sortinputs::sameRecords(input.pointers(), expected)) << n;
  }
  // The capacity counts records and lies 100 above the largest input.
  EXPECT_EQ(sorter.serialCapacity, 5100);
  sorter.release();
  EXPECT_EQ(sorter.serialCapacity, 0);
  EXPECT_EQ(sorter.countingArea, nullptr);
}

}  // namespace
