// The parallel radix kernel: record for record the serial kernel's result (std::stable_sort
// by compareSortKeys) on every kind and mix, on 2, 3 and all threads; its two phases; the
// dealing of tasks; and teams smaller than asked, each in a process of its own.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sort/RadixSortWork.h"
#include "sort/RadixSorter.h"
#include "tests/common/TestSupport.h"
#include "tests/sort/SortInputs.h"

using sortinputs::Shape;
using sortinputs::SortInput;

namespace {

// hardware_concurrency() may return 0 when the count is unknown, and 1 would not exercise the
// parallel path, so the result is at least 2.
int allThreads() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

struct ParallelCase {
  sortinputs::Layout layout;
  Shape shape;
  int n;
  int threads;  // 0: all
};

class RadixParallelOrder : public testing::TestWithParam<ParallelCase> {};

TEST_P(RadixParallelOrder, EqualsTheSerialKernel) {
  const ParallelCase& c = GetParam();
  // The seed depends only on n, so runs of the same layout, shape and size sort identical records
  // whatever their thread count.
  SortInput input(c.n, c.layout.letters, c.shape, 7u + static_cast<uint32_t>(c.n));
  sortinputs::expectStableOrder(input, c.layout.letters, c.threads ? c.threads : allThreads());
}

// Each layout gives 19 cases: five shapes on three thread settings at 40000 records, and four
// shapes at a million records on all threads. AllEqual is left out of the large size.
std::vector<ParallelCase> parallelCases() {
  std::vector<ParallelCase> cases;
  for (const sortinputs::Layout& l : sortinputs::layouts()) {
    for (Shape s : {Shape::Uniform, Shape::AllEqual, Shape::Distinct100, Shape::Skewed, Shape::SharedPrefix}) {
      for (int threads : {2, 3, 0}) cases.push_back({l, s, 40000, threads});
      if (s != Shape::AllEqual) cases.push_back({l, s, 1000000, 0});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RadixParallelOrder, testing::ValuesIn(parallelCases()),
                         [](const testing::TestParamInfo<ParallelCase>& i) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so the thread setting 0 is spelled "All", as in
                           // "_40000_threadsAll".
                           return std::string(i.param.layout.name) + "_" + sortinputs::shapeName(i.param.shape) +
                                  "_" + std::to_string(i.param.n) + "_threads" +
                                  (i.param.threads ? std::to_string(i.param.threads) : std::string("All"));
                         });

TEST(RadixParallelPhases, RecordsTiedInEveryFieldFinishWithoutAHandOver) {
  for (int threads : {2, 3, allThreads()}) {
    // When every field ties, the stable result is the input order itself. The false result stands
    // for a sort that ended without handing tasks to the second phase.
    SortInput input(40000, {'0', '1', 'A', 'D'}, Shape::AllEqual, 1);
    EXPECT_FALSE(sortinputs::expectStableOrder(input, {'0', '1', 'A', 'D'}, threads)) << threads;
  }
}

// 40000 pairs of records, each pair alone in its bucket of the first digit, sorted on the
// given threads; returns the number of queues the tasks were dealt to.
size_t sortManyBuckets(int threads) {
  const int n = 80000;
  sortfixtures::RecordSet records(n, {'1', '8'});
  for (int i = 0; i < n; ++i) {
    // Records i and i + 40000 share a key whose upper 16 bits are i % 40000, so each pair has its
    // own bucket. The unsigned factor matters: 39999 * 65536 is 2621374464, which fits in 32
    // unsigned bits but not in a signed int.
    records.slot(i, 0).key = static_cast<uint32_t>((i % 40000) * 65536u + 1000u);
    // 40000 leaves remainder 2 when divided by 7, so the two records of a pair never tie here.
    // Record 5 gets 5 and record 40005 gets 0, which means each pair still needs its second field
    // compared.
    records.slot(i, 1).key = static_cast<uint32_t>(i % 7);
  }
  // The expected order is taken first, because sort() rearranges the pointer array in place.
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(records.pointers());
  RadixSorter sorter;
  // setup() returns the workspace bytes needed per record, so the buffer is that figure times the
  // number of records. sort() returns false on success.
  const int64_t rowBytes = sorter.setup(threads, sortinputs::fieldsOf({'1', '8'}));
  sortinputs::Workspace ws(rowBytes * n);
  EXPECT_FALSE(sorter.sort(threads, records.pointers().data(), n, ws.data(), nullptr));
  EXPECT_TRUE(sortinputs::sameRecords(records.pointers(), expected));
  return sorter.threadQueues.size();
}

TEST(RadixParallelPhases, ManyBucketsAfterTheFirstPassAreDealtOut) { EXPECT_EQ(sortManyBuckets(3), 3u); }

TEST(RadixParallelPhases, ZeroAndOneUnitsAfterASharedPrefix) {
  const std::u16string p = u"shared-prefix-of-the-texts";
  const std::vector<std::u16string> tails = {u"", u"\0", std::u16string(2, u'\0'), u"\x01", u"\x01\0", u"\0\x01",
                                             u"a", u"\x01\x01", std::u16string(u"\0a", 2)};
  sortfixtures::TextStore texts;
  for (uint32_t letter : {uint32_t('A'), uint32_t('Z')}) {
    const int n = 45000;
    sortfixtures::RecordSet records(n, {letter});
    // 5 and 9 share no factor, so any nine records in a row visit all nine tails. As nine is odd,
    // each tail also meets both prefix forms, and equal texts stored in different forms must still
    // tie.
    for (int i = 0; i < n; ++i)
      records.slot(i, 0).text = texts.text(p + tails[(i * 5) % tails.size()],
                                           i % 2 ? sortfixtures::Prefix::TwoBytes : sortfixtures::Prefix::Shortest);
    const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(records.pointers());
    RadixSorter sorter;
    const int64_t rowBytes = sorter.setup(4, sortinputs::fieldsOf({letter}));
    ASSERT_EQ(rowBytes, 36);
    sortinputs::Workspace ws(rowBytes * n);
    ASSERT_FALSE(sorter.sort(4, records.pointers().data(), n, ws.data(), nullptr));
    EXPECT_TRUE(sortinputs::sameRecords(records.pointers(), expected)) << char(letter);
  }
}

TEST(RadixParallelPhases, TheCountingAreaIsMadeAgainForAnotherThreadCount) {
  RadixSorter sorter;
  const int64_t rowBytes = sorter.setup(2, sortinputs::fieldsOf({'A', '0'}));
  // One sorter, set up once for two threads, is reused with changing counts. Starting with 1 shows
  // that a serial sort makes no counting area; 2, 4 and 2 again then show it following the count
  // both up and down.
  for (int threads : {1, 2, 4, 2}) {
    SortInput input(50000, {'A', '0'}, Shape::Skewed, static_cast<uint32_t>(threads));
    const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(input.pointers());
    sortinputs::Workspace ws(rowBytes * input.size());
    ASSERT_FALSE(sorter.sort(threads, input.data(), input.size(), ws.data(), nullptr));
    EXPECT_TRUE(sortinputs::sameRecords(input.pointers(), expected)) << threads;
    EXPECT_EQ(sorter.countingThreads, threads == 1 ? 0 : threads);
  }
}

TEST(RadixParallelPhases, AOneThreadWorkspaceIsSortedSerially) {
  RadixSorter sorter;
  const int64_t rowBytes = sorter.setup(1, sortinputs::fieldsOf({'Z'}));
  // A setup for one thread asks for 34 bytes per record, against 36 for the same single field set
  // up for four threads. With the smaller workspace, sort() must fall back to the serial kernel
  // even though it is asked for 4 threads, and countingThreads stays 0.
  ASSERT_EQ(rowBytes, 34);
  SortInput input(50000, {'Z'}, Shape::Uniform, 3);
  const std::vector<SortKeyRecord*> expected = sortinputs::stableOrder(input.pointers());
  sortinputs::Workspace ws(rowBytes * input.size());
  ASSERT_FALSE(sorter.sort(4, input.data(), input.size(), ws.data(), nullptr));
  EXPECT_TRUE(sortinputs::sameRecords(input.pointers(), expected));
  EXPECT_EQ(sorter.countingThreads, 0);
}

// Tasks of ten records each, numbered by their first record.
std::vector<std::vector<int>> dealt(int64_t share, int queues) {
  RadixTaskQueue main(4);
  // Six tasks cover records 0 to 59. The field and digit arguments are the constants 1 and 2, so
  // the loop below can tell that they survive the move.
  for (int i = 0; i < 6; ++i) main.push(i * 10, i * 10 + 10, 1, 2);
  std::vector<std::unique_ptr<RadixTaskQueue>> owned;
  std::vector<RadixTaskQueue*> q;
  for (int t = 0; t < queues; ++t) {
    owned.push_back(std::make_unique<RadixTaskQueue>(4));
    q.push_back(owned.back().get());
  }
  radixwork::handOver(main, q.data(), queues, share);
  EXPECT_EQ(main.count(), 0);
  std::vector<std::vector<int>> firsts(queues);
  for (int t = 0; t < queues; ++t) {
    int first, end, f, d;
    // pop() reports an empty queue through a negative end, so end is tested after each call and
    // before the task is used. The lists keep the order in which tasks are popped.
    for (q[t]->pop(&first, &end, &f, &d); end >= 0; q[t]->pop(&first, &end, &f, &d)) {
      EXPECT_EQ(end - first, 10);
      EXPECT_EQ(f, 1);
      EXPECT_EQ(d, 2);
      firsts[t].push_back(first);
    }
  }
  return firsts;
}

TEST(RadixHandOver, ShareZeroGivesEverythingToQueueZeroAndFeedsTheOthersFromIt) {
  // The expected lists fit this course: queue 0 holds all six tasks, queue 1 takes 0, 10 and 20
  // from it, queue 2 takes 30 and 40 from it, and queue 3 takes 0 and 10 from queue 1, leaving 50
  // and 20 behind.
  EXPECT_EQ(dealt(0, 4), (std::vector<std::vector<int>>{{50}, {20}, {30, 40}, {0, 10}}));
}

TEST(RadixHandOver, SharesThenTheEmptyQueuesTakeFromTheFullest) {
  // A share of 20 records is two tasks, so queues 0 to 2 use up all six. Queue 3 is left empty and
  // takes task 0 from queue 0. In the next line a share of 30 splits the six evenly.
  EXPECT_EQ(dealt(20, 4), (std::vector<std::vector<int>>{{10}, {20, 30}, {40, 50}, {0}}));
  EXPECT_EQ(dealt(30, 2), (std::vector<std::vector<int>>{{0, 10, 20}, {30, 40, 50}}));
  // More than the tasks: every queue gets one, what is left stays with queue 0.
  EXPECT_EQ(dealt(10, 3), (std::vector<std::vector<int>>{{0, 30, 40, 50}, {10}, {20}}));
}

// Run only as a child process by RadixParallelTeams, with the OpenMP variables set before the
// first region.
TEST(RadixParallelChild, DISABLED_EqualsTheStableSortWithTheTeamItGets) {
  for (const sortinputs::Layout& l : sortinputs::layouts()) {
    for (Shape s : {Shape::Uniform, Shape::AllEqual}) {
      // 8 threads are requested throughout, whatever the environment allows, so a smaller team has
      // to cover work planned for a larger one.
      SortInput input(45000, l.letters, s, 11);
      sortinputs::expectStableOrder(input, l.letters, 8);
    }
  }
  SortInput big(200000, {'A', '0'}, Shape::Skewed, 12);
  sortinputs::expectStableOrder(big, {'A', '0'}, 8);
  // The queues follow the team really given: at most the limit, and never more than asked.
  const size_t queues = sortManyBuckets(8);
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  // Only the thread limit fixes the team size in advance. With dynamic teams the runtime may
  // choose any size, so only the upper bound can be checked.
  if (limit != nullptr && std::string(limit) == "2")
    EXPECT_EQ(queues, 2u);
  else
    EXPECT_LE(queues, 8u);
}

class RadixParallelTeams : public testing::TestWithParam<const char*> {};

// Starts this same program again through env, because the OpenMP runtime reads its variables once,
// at startup, and setting them in this process would come too late. The child test is disabled in
// normal runs and needs both flags to be selected.
TEST_P(RadixParallelTeams, ASmallerTeamSortsEveryRecord) {
  QByteArray out, err;
  const int rc = testsupport::run({QStringLiteral("env"), QString::fromLatin1(GetParam()),
                                   QCoreApplication::applicationFilePath(),
                                   QStringLiteral("--gtest_filter=RadixParallelChild.DISABLED_*"),
                                   QStringLiteral("--gtest_also_run_disabled_tests")},
                                  &out, &err, QString(), 240000);
  EXPECT_EQ(rc, 0) << out.toStdString() << err.toStdString();
  // The exit code alone would not do, since a filter that matches no test also ends with 0. This
  // line proves that the child test really ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(OpenMP, RadixParallelTeams, testing::Values("OMP_DYNAMIC=true", "OMP_THREAD_LIMIT=2"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           // Keeps the part before the equals sign, which a test name may not
                           // contain: "OMP_DYNAMIC=true" becomes "OMP_DYNAMIC".
                           return std::string(i.param).substr(0, std::string(i.param).find('='));
                         });

}  // namespace
