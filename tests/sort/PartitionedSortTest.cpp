// PartitionedSort between a table source and a consumer: partitions, sort entries, failures,
// memory and the master/copy hand-over.

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "foundation/BigAlloc.h"
#include "platform/VirtualMemory.h"
#include "sort/ActionPartitionedSort.h"
#include "tests/actions/TableSource.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

namespace {

using A = ActionPartitionedSort;
using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;
using fakes::parseElement;

// Holds what the consumer received, with cells converted to text so that results compare as plain
// strings. With no rows, sort stays empty and rowsSeen stays 0.
struct Output {
  std::vector<std::vector<std::string>> rows;
  QVector<SortInfos> sort;
  int rowsSeen = 0;
};

// One PartitionedSort between a source and a consumer.
struct Chain {
  // Takes ownership of data, so callers pass a fresh TableSource and never delete it. All three
  // actions are prepared before they are linked, source to sort to sink, each through pin 0. The
  // sort's init() is left to the test, because some tests must set up the action first or check
  // its result.
  Chain(GlobalParameters* gp, const QString& xml, TableSource* data) : source(data) {
    action = std::make_unique<A>(parseElement(xml), gp);
    sink = std::make_unique<fakes::FakeSink>(parseElement(QStringLiteral("<FakeSink/>")), gp);
    fakes::prepare(source.get());
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    fakes::link(source.get(), 0, action.get(), 0);
    fakes::link(action.get(), 0, sink.get(), 0);
  }
  // Drives the whole chain from the sink end: each request for a row makes the sort fetch what it
  // needs from the source. A null row ends the loop both at the end of the input and after a
  // failure, so callers tell the two apart by runningState and errorFlag.
  Output pull() {
    Output o;
    unsigned short buffer[32];
    while (const OneRow* row = sink->getNextRowFromInPin(0)) {
      // The post-increment makes this true for the first row only, so the sort entries are those
      // in force when output begins.
      if (o.rowsSeen++ == 0) o.sort = row->sortInfos();
      std::vector<std::string> cells;
      for (int c = 0; c < row->sz(); ++c) cells.push_back(row->col(c, buffer).toStdString());
      o.rows.push_back(cells);
    }
    return o;
  }
  std::unique_ptr<TableSource> source;
  std::unique_ptr<A> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

// Both arguments go into the XML as they are, so special characters must already be escaped, such
// as &gt; for a greater-than sign. The two-argument arg() replaces both markers in one pass, so
// text from the first argument is never taken for a marker.
QString xmlOf(const char* attributes, const char* fields) {
  return QStringLiteral("<PartitionedSort %1>%2</PartitionedSort>")
      .arg(QLatin1String(attributes), QLatin1String(fields));
}

// Makes every cell a text value, numbers included, so numeric sorts have to parse them. The
// pointers passed in must outlive the table; string literals do.
Table textRows(std::vector<std::vector<const char*>> rows) {
  Table t;
  for (const auto& r : rows) {
    std::vector<Value> row;
    for (const char* s : r) row.push_back(Value::t(s));
    t.push_back(row);
  }
  return t;
}

class PartitionedSortTest : public testing::Test {
 protected:
  // The run state starts as Running in each test, so a later Error can only come from the run
  // under test.
  void SetUp() override { gp.runningState.store(GlobalParameters::Running); }
  // Returns a raw pointer for Chain to own. sortedOn is the index of the column the source
  // declares as sorted, and -1 declares none.
  TableSource* table(std::vector<const char*> names, Table rows, int sortedOn = -1) {
    return new TableSource(&gp, std::move(names), std::move(rows), sortedOn);
  }
  GlobalParameters gp;
};

// Partitions are runs of neighbouring rows, not groups over the whole input. The rows x3, x1, y2,
// x0 form three runs, {3,1}, {2} and {0}, so the last x row stays behind y instead of joining the
// first two.
TEST_F(PartitionedSortTest, SortsEachRunOfEqualPartitionValuesInInputOrder) {
  Chain c(&gp, xmlOf("partitioningVariable='g'", "<field type='0'>v</field>"),
          table({"g", "v"}, textRows({{"x", "3"}, {"x", "1"}, {"y", "2"}, {"x", "0"}})));
  ASSERT_FALSE(c.action->init());
  const Output o = c.pull();
  const std::vector<std::vector<std::string>> expected{{"x", "1"}, {"x", "3"}, {"y", "2"}, {"x", "0"}};
  EXPECT_EQ(o.rows, expected);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
  EXPECT_FALSE(c.action->errorFlag);
}

struct SortEntryCase {
  int sortedOn;
  QVector<SortInfos> expected;
};

class PartitionedSortEntries : public PartitionedSortTest, public testing::WithParamInterface<SortEntryCase> {};

// The columns are w=0, g=1 and v=2. Only when the input is sorted on column 1, the partition
// column, is the output sorted as a whole, giving g, then v descending, then w. With no sorted
// column, or with w sorted, the partitions may come in any order and no entry may be declared. The
// rows themselves are sorted in each case: v=2 comes before v=1.
TEST_P(PartitionedSortEntries, DeclaresTheFieldsOnlyAfterTheSortedPartitionColumn) {
  Chain c(&gp, xmlOf("partitioningVariable='g'", "<field type='9'>v</field><field>w</field>"),
          table({"w", "g", "v"}, textRows({{"b", "x", "1"}, {"a", "x", "2"}}), GetParam().sortedOn));
  ASSERT_FALSE(c.action->init());
  const Output o = c.pull();
  ASSERT_EQ(o.rowsSeen, 2);
  EXPECT_EQ(o.sort, GetParam().expected);
  EXPECT_EQ(o.rows[0], (std::vector<std::string>{"a", "x", "2"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionedSortEntries,
    testing::Values(SortEntryCase{1, {SortInfos(1, SortInfos::TextAscending), SortInfos(2, SortInfos::NumericDescending),
                                      SortInfos(0, SortInfos::TextAscending)}},
                    SortEntryCase{-1, {}}, SortEntryCase{0, {}}));

// Partitions on both sides of the quicksort limit, several blocks of 1 MiB each, keys that
// tie: every partition comes out in the comparator's order, the partitions in input order.
class PartitionedSortSizes : public PartitionedSortTest, public testing::WithParamInterface<int> {};

TEST_P(PartitionedSortSizes, EveryPartitionComesOutInTheComparatorsOrder) {
  // n is the size of one partition, so the input has 2n rows: the first n carry "p" and the rest
  // "q". It also seeds the generator, which makes every failure repeatable.
  const int n = GetParam();
  std::mt19937 rng{uint32_t(n)};
  std::vector<std::string> values(size_t(n) * 2);
  std::vector<std::string> pad(size_t(n) * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    // Only 500 different keys exist, so with 1000 or more rows per partition some must tie and the
    // second field, pad, decides.
    values[i] = std::to_string(rng() % 500);
    // Pads are 1 to 700 characters, about 350 on average. At n=3000 one partition's pads alone
    // come to about 1.05 million characters, around the size of one 1 MiB block.
    pad[i] = std::string(1 + rng() % 700, char('a' + i % 26));
  }
  Table rows;
  // The values point into the strings of values and pad, so neither vector may change from here
  // until the chain has finished.
  for (size_t i = 0; i < values.size(); ++i)
    rows.push_back({Value::t(i < size_t(n) ? "p" : "q"), Value::t(values[i].c_str()), Value::t(pad[i].c_str())});
  Chain c(&gp, xmlOf("partitioningVariable='g' blockSize='1'", "<field type='9'>v</field><field>pad</field>"),
          table({"g", "v", "pad"}, rows));
  ASSERT_FALSE(c.action->init());
  const Output o = c.pull();
  ASSERT_EQ(o.rows.size(), values.size());
  for (int part = 0; part < 2; ++part) {
    std::vector<std::pair<double, std::string>> want;
    for (int i = 0; i < n; ++i) want.emplace_back(std::stod(values[size_t(part * n + i)]), pad[size_t(part * n + i)]);
    // Restates the two sort fields independently of the action: type 9 is numeric descending, then
    // pad ascending as text. std::sort need not be stable here, because rows that tie on both
    // members look the same in the columns compared below.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (int i = 0; i < n; ++i) {
      // Row i of partition part sits at part * n + i, which also proves that no row crossed from
      // one partition into the other.
      const auto& row = o.rows[size_t(part * n + i)];
      ASSERT_EQ(row[0], part == 0 ? "p" : "q");
      ASSERT_EQ(std::stod(row[1]), want[size_t(i)].first) << "row " << i;
      ASSERT_EQ(row[2], want[size_t(i)].second) << "row " << i;
    }
  }
  EXPECT_TRUE(c.action->useRadix);
  // Checked only for the largest size, where the data cannot fit in one block. The smaller sizes
  // make no claim about the number of blocks.
  if (n >= 3000) EXPECT_GT(c.action->blockCount(), 1);
}

// 1000 and 1001 sit next to each other around the quicksort limit, so an error in choosing the
// algorithm by size shows up in one of them.
INSTANTIATE_TEST_SUITE_P(Cases, PartitionedSortSizes, testing::Values(1000, 1001, 3000));

TEST_F(PartitionedSortTest, APartitioningVariableIsAColumnNameNeverAnExpression) {
  // The XML parser turns &gt;g into the column name ">g", which must match the first column
  // literally. Both rows hold "1" there, so they form one partition and "a" comes before "b".
  Chain c(&gp, xmlOf("partitioningVariable='&gt;g'", "<field>v</field>"),
          table({">g", "v"}, textRows({{"1", "b"}, {"1", "a"}})));
  ASSERT_FALSE(c.action->init());
  const Output o = c.pull();
  EXPECT_EQ(o.rows, (std::vector<std::vector<std::string>>{{"1", "a"}, {"1", "b"}}));
  EXPECT_EQ(c.action->partitionColumn, 0);
}

// An empty input is a normal end: no row comes out, no block is held and the run keeps its Running
// state.
TEST_F(PartitionedSortTest, AnEmptyInputEndsAtTheFirstStep) {
  Chain c(&gp, xmlOf("partitioningVariable='g'", "<field>v</field>"), table({"g", "v"}, {}));
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(c.pull().rowsSeen, 0);
  EXPECT_EQ(c.action->blockCount(), 0);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// ---- Failures ----

struct InitCase {
  // The field elements placed inside the PartitionedSort element; an empty string gives a sort
  // with no field at all.
  const char* fields;
  const char* message;
};

class PartitionedSortInit : public PartitionedSortTest, public testing::WithParamInterface<InitCase> {};

// init() returns true on failure, which is why the other tests assert that it is false. No source
// or sink is needed, since the definition is refused before any row is read.
TEST_P(PartitionedSortInit, RefusesTheDefinition) {
  A action(parseElement(xmlOf("partitioningVariable='g'", GetParam().fields)), &gp);
  testsupport::LogCapture log;
  EXPECT_TRUE(action.init());
  EXPECT_TRUE(action.errorFlag);
  EXPECT_TRUE(log.contains(QString::fromUtf8(GetParam().message))) << log.all().toStdString();
}

// In the second case both day1 and day2 lack a date format, and the message looked for names day2,
// the later one. In the third case day2 has its format, so day1 is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionedSortInit,
    testing::Values(InitCase{"", "Error PartitionedSort: no column on which to sort?"},
                    InitCase{"<field type='D'>day1</field><field>v</field><field type='I'>day2</field>",
                             "\nError: day2 must have a date format specified\n"},
                    InitCase{"<field type='I'>day1</field><field type='D' dateFormat='yyyy'>day2</field>",
                             "\nError: day1 must have a date format specified\n"}));

struct RunFailure {
  const char* attributes;
  std::vector<std::vector<const char*>> rows;
  const char* message;
  // How many rows the consumer gets before the run stops: those of the partitions already
  // finished. Rows of the partition that fails do not come out.
  int rowsBefore;
};

class PartitionedSortRunFailures : public PartitionedSortTest, public testing::WithParamInterface<RunFailure> {};

// init() must succeed here, because these failures depend on the rows: the column names and values
// are known only once the first row arrives.
TEST_P(PartitionedSortRunFailures, StopTheRunWithTheMessage) {
  const RunFailure& f = GetParam();
  Chain c(&gp, xmlOf(f.attributes, "<field type='0'>v</field>"), table({"g", "v"}, textRows(f.rows)));
  ASSERT_FALSE(c.action->init());
  testsupport::LogCapture log;
  const Output o = c.pull();
  EXPECT_EQ(o.rowsSeen, f.rowsBefore);
  EXPECT_TRUE(log.contains(QString::fromUtf8(f.message))) << log.all().toStdString();
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_TRUE(c.action->errorFlag);
}

// Kept at namespace scope because the test parameters store only a pointer to its characters. It
// must be defined before the suite below, since objects in one source file are initialised in
// order of definition.
const std::string kLongText(600000, 'w');

// In the buffer case partition x has already left, so one row is seen, while "y","2" is lost with
// its partition. In the numeric case the empty field is the fourth row of the input, hence row 3
// counting from 0; within its own partition it would be row 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionedSortRunFailures,
    testing::Values(
        RunFailure{"partitioningVariable='q'", {{"x", "1"}}, "\nError: Sort: Partitioning var 'q' nor found.", 0},
        RunFailure{"partitioningVariable='g' blockSize='1'",
                   {{"x", "1"}, {"y", "2"}, {"y", kLongText.c_str()}},
                   "\nError: InlineSort: memory buffer to small to contain one row: increase buffer size\n", 1},
        // The index counts the rows of the whole input, not of the partition.
        RunFailure{"partitioningVariable='g' allowEmpty='0'",
                   {{"x", "1"}, {"x", "2"}, {"y", "3"}, {"y", ""}},
                   "Error: trying to sort in Numerical Order an empty field or a field with characters on row 3", 2}));

// ---- Saving ----

TEST(PartitionedSortSave, WritesThePartitioningVariableAlways) {
  // Optional attributes that were not given are left out when saving, but partitioningVariable is
  // written even when empty. Saving needs no run, so the global parameters may be null.
  A plain(parseElement(QStringLiteral("<PartitionedSort idx='4'><field type='0'>v</field></PartitionedSort>")), nullptr);
  QString out;
  plain.save(out, QString());
  EXPECT_EQ(out.toStdString(),
            "<PartitionedSort idx='4' v='3.06' partitioningVariable=''>\n  <field type='0'>v</field>\n</PartitionedSort>\n");
  // Settings that were given are written back, the ampersand is escaped again, and a field without
  // a type is saved with type A.
  A changed(parseElement(QStringLiteral("<PartitionedSort idx='5' blockSize='3' checkNumeric='0' allowEmpty='0' "
                                        "partitioningVariable='a&amp;b'><field>v</field></PartitionedSort>")),
            nullptr);
  out.clear();
  changed.save(out, QString());
  EXPECT_EQ(out.toStdString(),
            "<PartitionedSort idx='5' blockSize='3' checkNumeric='0' allowEmpty='0' partitioningVariable='a&amp;b'>\n"
            "  <field type='A'>v</field>\n</PartitionedSort>\n");
}

TEST(PartitionedSortSave, FormsTheBlockBytesIn64Bits) {
  A action(parseElement(QStringLiteral("<PartitionedSort blockSize='4096'><field>v</field></PartitionedSort>")), nullptr);
  // 4096 times 1048576 is 4294967296, one more than the largest 32-bit value, so a 32-bit product
  // would wrap to 0. The cast keeps the expected side in 64 bits as well.
  EXPECT_EQ(action.blockBytes(), uint64_t(4096) * 1048576u);
}

TEST(PartitionedSortParallel, AnswersForItsPartitioningColumn) {
  A sorted(parseElement(QStringLiteral("<PartitionedSort partitioningVariable='g'><field>v</field></PartitionedSort>")),
           nullptr);
  A noField(parseElement(QStringLiteral("<PartitionedSort partitioningVariable='g'/>")), nullptr);
  // The answer is read from ok, as the return value is false in all three calls. ok is set to the
  // opposite of the expected result before each call, so a call that leaves it untouched fails. A
  // sort without fields accepts any column, even "h" when it partitions on "g".
  bool ok = true;
  EXPECT_FALSE(sorted.canRunInParallel(QStringLiteral("h"), &ok));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(sorted.canRunInParallel(QStringLiteral("g"), &ok));
  EXPECT_TRUE(ok);
  ok = false;
  EXPECT_FALSE(noField.canRunInParallel(QStringLiteral("h"), &ok));
  EXPECT_TRUE(ok);
}

// ---- Memory ----

std::atomic<int> liveRegions{0};
// Counts only allocations that succeed, so liveRegions equals the number of regions not yet
// released.
void* countedAllocate(uint64_t size) {
  void* p = VirtualMemory::allocate(size);
  if (p) ++liveRegions;
  return p;
}
bool countedRelease(void* p) {
  const bool released = VirtualMemory::release(p);
  if (released) --liveRegions;
  return released;
}

class PartitionedSortMemory : public PartitionedSortTest {
 protected:
  // The counter is cleared before the hooks go in, so it starts from 0 for the regions of this
  // test alone.
  void SetUp() override {
    PartitionedSortTest::SetUp();
    liveRegions = 0;
    BigAlloc::setHooks(&countedAllocate, nullptr);
    BigAlloc::setReleaseHook(&countedRelease);
  }
  // Runs after the test body's locals are destroyed, so a Chain still releases its memory through
  // the counting hook.
  void TearDown() override {
    BigAlloc::setHooks(nullptr, nullptr);
    BigAlloc::setReleaseHook(nullptr);
  }
};

TEST_F(PartitionedSortMemory, CloseFreesEveryBlockWhateverTheRunState) {
  Table rows;
  const std::string pad(400000, 'p');
  // A value keeps a pointer to its text: the texts must outlive the table.
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) texts.push_back(std::to_string(6 - i));
  // The pointers are taken only once texts is complete: a push_back that reallocates would move
  // the short strings and leave earlier pointers dangling. Six pads of 400000 characters exceed a
  // 1 MiB block several times over.
  for (int i = 0; i < 6; ++i) rows.push_back({Value::t("x"), Value::t(texts[size_t(i)].c_str()), Value::t(pad.c_str())});
  Chain c(&gp, xmlOf("partitioningVariable='g' blockSize='1'", "<field type='0'>v</field>"), table({"g", "v", "pad"}, rows));
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(c.pull().rowsSeen, 6);
  // The blocks outlive the last row and are given back by close(), not by reaching the end of the
  // input.
  EXPECT_GT(liveRegions.load(), 1);
  // As at the end of a console run.
  gp.runningState.store(GlobalParameters::Complete);
  EXPECT_FALSE(c.action->close());
  EXPECT_EQ(liveRegions.load(), 0);
  EXPECT_EQ(c.action->blockCount(), 0);
  EXPECT_EQ(c.action->keyRow, nullptr);
  // A second close() must find nothing left to free, or the count would go below zero.
  EXPECT_FALSE(c.action->close());
  EXPECT_EQ(liveRegions.load(), 0);
}

// ---- Master and copy, wired by hand ----

class PartitionedSortSegment : public PartitionedSortTest {
 protected:
  // Sets the links between master and copy by hand, and must do so before either init() runs. It
  // returns void because a fatal assertion leaves the function it is in with a plain return.
  void wire(Chain& master, Chain& copy) {
    master.action->d->copyCount = 1;
    master.action->d->partitionMode.store(0);
    copy.action->d->masterAction = master.action.get();
    copy.action->d->partitionIndex = 1;
    ASSERT_FALSE(master.action->init());
    ASSERT_FALSE(copy.action->init());
  }
};

// The master's first row comes only once its copy has ended: the copy binds from its own.
TEST_F(PartitionedSortSegment, ACopyBindsFromItsOwnRowBeforeTheMasterHasOne) {
  const QString xml = xmlOf("partitioningVariable='g'", "<field type='9'>v</field>");
  Chain master(&gp, xml, table({"g", "v"}, textRows({{"a", "1"}, {"a", "2"}}), 0));
  Chain copy(&gp, xml, table({"g", "v"}, textRows({{"b", "5"}, {"b", "7"}, {"c", "1"}}), 0));
  wire(master, copy);
  testsupport::Gate copyEnded;
  bool masterWaitedForTheCopy = false;
  // The hook holds back the master's first row until the gate opens or the wait reaches its limit.
  // If the copy depended on the master's row, the wait would run out and the flag would stay
  // false.
  master.source->beforeFirstRow = [&] { masterWaitedForTheCopy = copyEnded.waitOpen(30); };
  Output fromMaster;
  std::thread masterThread([&] { fromMaster = master.pull(); });
  const Output fromCopy = copy.pull();
  copyEnded.open();
  // The join comes before fromMaster and the flag are read, since the master's thread writes both.
  masterThread.join();
  EXPECT_TRUE(masterWaitedForTheCopy) << "the copy did not end while the master had no row";
  EXPECT_EQ(fromMaster.rows, (std::vector<std::vector<std::string>>{{"a", "2"}, {"a", "1"}}));
  EXPECT_EQ(fromCopy.rows, (std::vector<std::vector<std::string>>{{"b", "7"}, {"b", "5"}, {"c", "1"}}));
  const QVector<SortInfos> entries{SortInfos(0, SortInfos::TextAscending), SortInfos(1, SortInfos::NumericDescending)};
  EXPECT_EQ(fromCopy.sort, entries);
  EXPECT_EQ(fromMaster.sort, entries);
}

// The copies bind one at a time: whichever binds first logs the failure and stops the run, and
// the other stops without a word.
TEST_F(PartitionedSortSegment, AFailedBindingIsLoggedOnceWhicheverCopyMeetsIt) {
  const QString xml = xmlOf("partitioningVariable='nope'", "<field>v</field>");
  Chain master(&gp, xml, table({"g", "v"}, textRows({{"a", "1"}})));
  Chain copy(&gp, xml, table({"g", "v"}, textRows({{"b", "1"}, {"b", "2"}})));
  wire(master, copy);
  testsupport::LogCapture log;
  Output fromCopy;
  std::thread worker([&] { fromCopy = copy.pull(); });
  // Both instances pull at the same time, so either may bind first and the checks below must hold
  // in both orders.
  EXPECT_EQ(master.pull().rowsSeen, 0);
  worker.join();
  EXPECT_EQ(fromCopy.rowsSeen, 0);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  // Exactly one of the two carries the error flag; which one depends on timing.
  EXPECT_NE(master.action->errorFlag, copy.action->errorFlag);
  int said = 0;
  for (const auto& l : log.lines()) said += l.text.contains(QStringLiteral("Partitioning var 'nope'")) ? 1 : 0;
  EXPECT_EQ(said, 1) << log.all().toStdString();
}

TEST_F(PartitionedSortSegment, ACopyWhoseMasterHadNoRowsResolvesFromItsOwn) {
  const QString xml = xmlOf("partitioningVariable='g'", "<field type='0'>v</field>");
  Chain master(&gp, xml, table({"g", "v"}, {}));
  Chain copy(&gp, xml, table({"g", "v"}, textRows({{"b", "5"}, {"b", "-1"}})));
  wire(master, copy);
  Output fromCopy;
  std::thread worker([&] { fromCopy = copy.pull(); });
  // The master reaches its end without having seen a column layout, so the copy has only its own
  // first row from which to find g and v.
  EXPECT_EQ(master.pull().rowsSeen, 0);
  worker.join();
  EXPECT_EQ(fromCopy.rows, (std::vector<std::vector<std::string>>{{"b", "-1"}, {"b", "5"}}));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// A master that never steps holds no copy back.
TEST_F(PartitionedSortSegment, ACopyNeverWaitsForAMasterThatDoesNotStep) {
  const QString xml = xmlOf("partitioningVariable='g'", "<field>v</field>");
  Chain master(&gp, xml, table({"g", "v"}, textRows({{"a", "1"}})));
  Chain copy(&gp, xml, table({"g", "v"}, textRows({{"a", "2"}, {"a", "1"}})));
  wire(master, copy);
  Output fromCopy;
  // The master is initialised but never pulled. The last argument stores UserAbort, which gives a
  // copy that is still waiting a reason to stop, so the test can fail instead of hanging.
  const bool ended = testsupport::endsWithin(
      30, [&] { fromCopy = copy.pull(); }, [&] { gp.runningState.store(GlobalParameters::UserAbort); });
  EXPECT_TRUE(ended) << "the copy waited for its master";
  EXPECT_EQ(fromCopy.rows, (std::vector<std::vector<std::string>>{{"a", "1"}, {"a", "2"}}));
}

}  // namespace
