/*
 * Drives the aggregate action over small in-memory tables and compares the rows it gives with
 * expected text, or one way of reading the input with another. A Chain joins source, action and
 * sink; a test then sets private fields if it needs to, calls init, and takes the rows either from
 * the sink, which sees pin 0 alone, or through stepAll, which sees every output pin. The later
 * tests take the row-by-row result as the reference and require the block road to repeat it,
 * however blocks and slices are cut. Allocation hooks and block tuning are static state, so a test
 * that changes them has to put them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "actions/transform/ActionAggregate.h"
#include "engine/core/RowBlock.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/BigAlloc.h"
#include "tests/actions/TableSource.h"
#include "tests/common/TestSupport.h"

using actiontest::BlockTableSource;
using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;
using fakes::parseElement;

namespace {

// A cell as text: floats with their sign ("-0") or "<missing>", keys and texts as they read.
std::string shown(const OneRow* row, int c) {
  const unsigned char* v = row->getAllColForRead()[c];
  const char t = char(row->getMetaType(c).type);
  if (t == 'F') {
    // The missing value is known by its bits, so it is tested before the bytes are read as a
    // number.
    if (readFloatBits(v) == kMissingFloatBits) return "<missing>";
    const double d = readDouble(v);
    // -0.0 compares equal to 0, so only signbit can tell the two apart.
    if (d == 0 && std::signbit(d)) return "-0";
    // Whole numbers come out without a decimal point, so a sum of 7.0 reads "7" in the expected
    // rows.
    return QString::number(d, 'g', 16).toStdString();
  }
  if (t == 'K') return std::to_string(readKey(v));
  // A null text and an empty one differ here: null reads "<null>", empty gives nothing between the
  // commas.
  const QString s = qStringFromBytes(v);
  return s.isNull() ? "<null>" : s.toStdString();
}

// One aggregate between a data source (and an optional pin-1 table) and a sink on pin 0.
struct Chain {
  // Takes ownership of both raw source pointers. It does not call init, so a test can still set
  // private fields of the action between building the chain and starting it.
  Chain(GlobalParameters* gp, const QString& xml, TableSource* data, TableSource* pin1 = nullptr)
      : source(data), names(pin1) {
    action = std::make_unique<ActionAggregate>(parseElement(xml), gp);
    sink = std::make_unique<fakes::FakeSink>(parseElement(QStringLiteral("<FakeSink/>")), gp);
    fakes::prepare(source.get());
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    fakes::link(source.get(), 0, action.get(), 0);
    // Without a pin-1 table, input pin 1 of the action stays unlinked.
    if (names) {
      fakes::prepare(names.get());
      fakes::link(names.get(), 0, action.get(), 1);
    }
    fakes::link(action.get(), 0, sink.get(), 0);
  }
  // Every row on pin 0, cells joined by ','.
  std::vector<std::string> pull() {
    std::vector<std::string> rows;
    // A null row ends the loop both at the end of the data and after an error, so tests that
    // expect no rows also check the running state or the log. Each row is turned into text before
    // the next one is asked for.
    while (const OneRow* row = sink->getNextRowFromInPin(0)) {
      std::string s;
      for (int c = 0; c < row->sz(); ++c) s += (c ? "," : "") + shown(row, c);
      rows.push_back(s);
    }
    return rows;
  }
  // Members are destroyed in reverse order: the sink goes first, then the action, and the sources
  // it reads from last.
  std::unique_ptr<TableSource> source;
  std::unique_ptr<TableSource> names;
  std::unique_ptr<ActionAggregate> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

class AggregateRun : public testing::Test {
 protected:
  // Tests start from Running so that a later Error can only come from the run, or from a test that
  // stores it.
  void SetUp() override { gp.runningState.store(GlobalParameters::Running); }
  GlobalParameters gp;
};

const char* const kSortedByA =
    "<aggregate inRAMAlgo='0'><OneAggregate counts='1'><GroupBy><v name='a'/></GroupBy><OutputVars/></OneAggregate></aggregate>";

TEST_F(AggregateRun, AMasterWithoutRowsReleasesItsCopy) {
  Chain master(&gp, QString::fromLatin1(kSortedByA), new TableSource(&gp, {"a"}, {}, 0));
  Chain copy(&gp, QString::fromLatin1(kSortedByA),
             new TableSource(&gp, {"a"}, {{Value::t("x")}, {Value::t("x")}, {Value::t("y")}}, 0));
  // Master and copy are two separate chains that share only gp. These fields, set by hand before
  // init, make one the master of a single copy and point the copy back at it.
  master.action->d->copyCount = 1;
  master.action->d->partitionMode.store(0);
  copy.action->d->masterAction = master.action.get();
  copy.action->d->partitionIndex = 1;
  ASSERT_FALSE(master.action->init());
  ASSERT_FALSE(copy.action->init());
  std::vector<std::string> fromCopy;
  // The copy pulls on its own thread because it can wait for its master, which is pulled on this
  // one. fromCopy is read only after the join.
  std::thread worker([&] { fromCopy = copy.pull(); });
  EXPECT_TRUE(master.pull().empty());
  worker.join();
  EXPECT_EQ(fromCopy, (std::vector<std::string>{"x,2", "y,1"}));
  EXPECT_EQ(master.action->d->metaReady.available(), 999);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// The master's first row comes only once its copy has ended: the master reads its control
// table before any row of its own, so the copy groups by the names it gives.
TEST_F(AggregateRun, ACopyGroupsBeforeTheMasterHasARow) {
  // GroupBy is empty, so the names come from pin 1. Only the master has such a table; the copy has
  // to get the name k through its master.
  const QString xml =
      QStringLiteral("<aggregate inRAMAlgo='0' checkSort='0'><OneAggregate counts='1'><GroupBy/><OutputVars/></OneAggregate></aggregate>");
  Chain master(&gp, xml, new TableSource(&gp, {"k", "v"}, {{Value::t("a"), Value::t("1")}}),
               new TableSource(&gp, {"name"}, {{Value::t("k")}}));
  Chain copy(&gp, xml,
             new TableSource(&gp, {"k", "v"},
                             {{Value::t("b"), Value::t("1")}, {Value::t("b"), Value::t("2")}, {Value::t("c"), Value::t("3")}}));
  master.action->d->copyCount = 1;
  master.action->d->partitionMode.store(0);
  copy.action->d->masterAction = master.action.get();
  copy.action->d->partitionIndex = 1;
  ASSERT_FALSE(master.action->init());
  ASSERT_FALSE(copy.action->init());
  testsupport::Gate copyEnded;
  bool masterWaitedForTheCopy = false;
  // Holds back the master's first row until the copy has finished or the wait runs out. If the
  // copy needed a master row to go on, the two would block each other until the timeout and the
  // flag would stay false.
  master.source->beforeFirstRow = [&] { masterWaitedForTheCopy = copyEnded.waitOpen(30); };
  std::vector<std::string> fromMaster;
  std::thread masterThread([&] { fromMaster = master.pull(); });
  const std::vector<std::string> fromCopy = copy.pull();
  // Opened only after the copy's pull has returned, which is what lets the master's source deliver
  // its row.
  copyEnded.open();
  // The join comes before the checks because the master's thread writes both fromMaster and
  // masterWaitedForTheCopy.
  masterThread.join();
  EXPECT_TRUE(masterWaitedForTheCopy) << "the copy did not end while the master had no row";
  EXPECT_EQ(fromCopy, (std::vector<std::string>{"b,2", "c,1"}));
  EXPECT_EQ(fromMaster, (std::vector<std::string>{"a,1"}));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// The master is neither initialised nor pulled, so it never lets the copy go on; the change of
// running state has to end the copy's wait.
TEST_F(AggregateRun, ACopysWaitEndsWhenTheRunStops) {
  Chain master(&gp, QString::fromLatin1(kSortedByA), new TableSource(&gp, {"a"}, {}, 0));
  Chain copy(&gp, QString::fromLatin1(kSortedByA), new TableSource(&gp, {"a"}, {{Value::t("x")}}, 0));
  master.action->d->copyCount = 1;
  master.action->d->partitionMode.store(0);
  copy.action->d->masterAction = master.action.get();
  ASSERT_FALSE(copy.action->init());
  // Starts with a dummy row, so that an empty vector at the end proves that pull returned and its
  // result was assigned.
  std::vector<std::string> fromCopy{"not pulled"};
  std::thread worker([&] { fromCopy = copy.pull(); });
  // This may happen before or after the worker begins to wait; the copy must give no rows in both
  // cases.
  gp.runningState.store(GlobalParameters::Error);
  worker.join();
  EXPECT_TRUE(fromCopy.empty());
}

// The two zeros are equal as numbers but differ in their sign bit. Rows 0, 0, -0 must therefore
// give a count of 2 and a count of 1, not one group of 3.
TEST_F(AggregateRun, FloatZeroAndMinusZeroAreTwoGroups) {
  Chain c(&gp,
          QStringLiteral("<aggregate inRAMAlgo='0'><OneAggregate counts='1'><GroupBy><v name='f'/></GroupBy>"
                         "<OutputVars/></OneAggregate></aggregate>"),
          new TableSource(&gp, {"f"}, {{Value::f(0.0)}, {Value::f(0.0)}, {Value::f(-0.0)}}, 0,
                          SortInfos::NumericAscending));
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(c.pull(), (std::vector<std::string>{"0,2", "-0,1"}));
}

// Column k exists, so the error shows that the name from the table keeps its '>' and quotes: if
// they were interpreted or stripped, the lookup could succeed.
TEST_F(AggregateRun, AGroupByNameFromPin1IsLookedUpLiterally) {
  testsupport::LogCapture log;
  Chain c(&gp,
          QStringLiteral("<aggregate><OneAggregate counts='1'><GroupBy/><OutputVars/></OneAggregate></aggregate>"),
          new TableSource(&gp, {"k"}, {{Value::t("x")}}), new TableSource(&gp, {"name"}, {{Value::t(">'k'")}}));
  ASSERT_FALSE(c.action->init());
  EXPECT_TRUE(c.pull().empty());
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: column '>'k'' not found.\n")));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_TRUE(c.action->errorFlag);
}

// Makes each allocation that goes through the hook fail, whatever its size.
void* noMemory(uint64_t) { return nullptr; }
void noPause(int) {}

TEST_F(AggregateRun, AGroupTableWithoutMemoryIsAFatalError) {
  testsupport::LogCapture log;
  Chain c(&gp,
          QStringLiteral("<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars/>"
                         "</OneAggregate></aggregate>"),
          new TableSource(&gp, {"k"}, {{Value::t("x")}}));
  ASSERT_FALSE(c.action->init());
  // The hooks go in after init, so the failure happens while rows are pulled, and come out before
  // the checks so that no later test inherits them.
  BigAlloc::setHooks(noMemory, noPause);
  const std::vector<std::string> rows = c.pull();
  BigAlloc::setHooks(nullptr, nullptr);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: aggregate: not enough memory for the group table")));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_TRUE(c.action->errorFlag);
}

// The third row repeats (b,1) and joins the first group, giving 2. (b,256) shares only the text
// and is a new group, as is the null text. The output keeps first-appearance order, not sorted
// order: b comes before a.
TEST_F(AggregateRun, InMemoryGroupsComeInTheOrderTheyFirstAppeared) {
  Chain c(&gp,
          QStringLiteral("<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/><v name='n'/></GroupBy>"
                         "<OutputVars/></OneAggregate></aggregate>"),
          new TableSource(&gp, {"k", "n"},
                          {{Value::t("b"), Value::k(1)}, {Value::t("a"), Value::k(1)}, {Value::t("b"), Value::k(1)},
                           {Value::t("b"), Value::k(256)}, {Value::t(nullptr), Value::k(1)}}));
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(c.pull(), (std::vector<std::string>{"b,1,2", "a,1,1", "b,256,1", "<null>,1,1"}));
}

}  // namespace

namespace {

// The step functions driven by hand, so that rows of every output pin are seen in the order
// they are made: "pin:cells" per row.
std::vector<std::string> stepAll(ActionAggregate* a, std::string (*cell)(const OneRow*, int) = shown) {
  // Calls the step function until it reports the end and collects, after each step, the ready row
  // of every pin in pin order. The cell function decides the form: readable text by default, exact
  // bytes with exactCell.
  std::vector<std::string> rows;
  a->resetStepFunction();
  // The bound ends the loop if the step function never reports the end. The rows collected so far
  // are then returned without a message, so a much larger table could need a higher bound.
  for (int guard = 0; guard < 100000; ++guard) {
    // The result is kept and acted on only after the pins are read, because the last step may also
    // have made rows.
    const bool done = a->stepFunction(a);
    for (int pin = 0; pin < a->nPinOut; ++pin) {
      if (!a->isRowReadyForOutput(pin)) continue;
      // Marks the row as taken; otherwise the next step's scan could collect the same row again.
      a->d->outputPins.at(pin)->rowReady = false;
      const OneRow* row = a->getOutputRowForOutputPin(pin);
      std::string s = std::to_string(pin) + ":";
      for (int c = 0; c < row->sz(); ++c) s += (c ? "," : "") + cell(row, c);
      rows.push_back(s);
    }
    if (done) break;
  }
  return rows;
}

// Pin 0 gets the groups of k: b twice, a once. Pin 1 gets the single row of the definition without
// group-by: 3 rows and 1 + 2 + 4 = 7. All rows of pin 0 come before those of pin 1.
TEST_F(AggregateRun, InMemoryDefinitionKIsWrittenOnPinK) {
  Chain c(&gp,
          QStringLiteral("<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars/></OneAggregate>"
                         "<OneAggregate counts='1'><GroupBy/><OutputVars><v name='n' sum='1'/></OutputVars></OneAggregate>"
                         "</aggregate>"),
          new TableSource(&gp, {"k", "n"}, {{Value::t("b"), Value::f(1)}, {Value::t("a"), Value::f(2)}, {Value::t("b"), Value::f(4)}}));
  ASSERT_EQ(c.action->nPinOut, 2);
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(stepAll(c.action.get()), (std::vector<std::string>{"0:b,2", "0:a,1", "1:3,7"}));
}

TEST_F(AggregateRun, AMetadataRunAddsTheFirstRowOnly) {
  Chain c(&gp, QStringLiteral("<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars/></OneAggregate></aggregate>"),
          new TableSource(&gp, {"k"}, {{Value::t("b")}, {Value::t("a")}, {Value::t("b")}}));
  // With this off, only the first of the three rows is added: the result is b with count 1, where
  // a full run would give b,2 and a,1.
  c.action->d->mustComputeFull = false;
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(stepAll(c.action.get()), (std::vector<std::string>{"0:b,1"}));
}

// With no input the group column is null, count and sum are 0, and the mean is missing rather than
// 0. The second definition has only its count to show.
TEST_F(AggregateRun, EmptyInputWithAlways1RowGivesOneRowPerDefinition) {
  Chain c(&gp,
          QStringLiteral("<aggregate always1Row='1'><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy>"
                         "<OutputVars><v name='n' sum='1' mean='1'/></OutputVars></OneAggregate>"
                         "<OneAggregate counts='1'><GroupBy/><OutputVars/></OneAggregate></aggregate>"),
          new TableSource(&gp, {"k", "n"}, {}));
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(stepAll(c.action.get()), (std::vector<std::string>{"0:<null>,0,0,<missing>", "1:0"}));
}

// The tuning of the block road's workers while it lives; the defaults after.
struct TuningForTest {
  // The destructor restores default tuning, not the tuning found here, so two of these objects
  // must not be nested.
  explicit TuningForTest(const AggregateBlockTuning& t) { AggregateBlockNumbers::setTuningForTest(t); }
  ~TuningForTest() { AggregateBlockNumbers::setTuningForTest(AggregateBlockTuning()); }
};

// Rows with many groups (more than the lookahead starts at) and repeats, texts of every
// length, nulls, keys and floats.
Table manyGroups(std::vector<std::string>* texts) {
  // The constant seed gives each caller the same table, so a failure can be repeated.
  std::mt19937 random(20261228);
  const int distinct = 10000, rows = 24000;
  // The caller owns the texts because the table's values are built from their c_str pointers; the
  // vector must outlive the table and stay unchanged.
  texts->clear();
  // All texts are made before any row is built: a vector that grows moves its strings, which would
  // invalidate pointers already taken.
  for (int i = 0; i < distinct; ++i) {
    std::string s;
    const int length = int(random() % 30);
    for (int k = 0; k < length; ++k) s += char('a' + random() % 26);
    texts->push_back(s);
  }
  Table t;
  for (int i = 0; i < rows; ++i) {
    // One row in four draws from the first 8 texts, so a few groups are hit very often while the
    // rest spread over all 10000.
    const size_t pick = random() % 4 == 0 ? random() % 8 : random() % distinct;
    const Value k = random() % 50 == 0 ? Value::t(nullptr) : Value::t((*texts)[pick].c_str());
    // The numbers are multiples of 1/8 from -1250 to 1250, which a double holds exactly. The key
    // follows from the pick, so rows with the same pick also agree on n.
    t.push_back({k, Value::k(uint32_t(pick % 3)), Value::f(double(int(random() % 20001) - 10000) / 8)});
  }
  return t;
}

// The first two definitions make many groups, on pins 0 and 1; the third has no group-by and gives
// one row on pin 2.
const char* const kThreeDefinitions =
    "<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars>"
    "<v name='x' sum='1' mean='1' stdDev='1' imin='1' imax='1' first='1' last='1' smin='1' countDistinct='1'/>"
    "</OutputVars></OneAggregate>"
    "<OneAggregate counts='1'><GroupBy><v name='n'/><v name='k'/></GroupBy><OutputVars><v name='x' sum='1'/>"
    "</OutputVars></OneAggregate>"
    "<OneAggregate counts='1'><GroupBy/><OutputVars><v name='x' sum='1' mostCommonModality='1'/></OutputVars>"
    "</OneAggregate></aggregate>";

class AggregateBlocks : public AggregateRun, public testing::WithParamInterface<int> {};

TEST_P(AggregateBlocks, GiveTheRowsOfTheRowPull) {
  std::vector<std::string> texts;
  const Table table = manyGroups(&texts);
  Chain byRows(&gp, QString::fromLatin1(kThreeDefinitions), new TableSource(&gp, {"k", "n", "x"}, table));
  ASSERT_FALSE(byRows.action->init());
  const std::vector<std::string> expected = stepAll(byRows.action.get());
  // Guards the test itself: a table with few groups would no longer reach the lookahead.
  ASSERT_GT(expected.size(), 10000u);

  // The chain owns the source; this pointer is kept to read its block counter and is valid while
  // byBlocks lives.
  BlockTableSource* source = new BlockTableSource(&gp, {"k", "n", "x"}, table, GetParam());
  Chain byBlocks(&gp, QString::fromLatin1(kThreeDefinitions), source);
  ASSERT_FALSE(byBlocks.action->init());
  EXPECT_EQ(stepAll(byBlocks.action.get()), expected);
  // Without this check the test would also pass if the source never handed out a block, as it
  // would then compare the row road with itself.
  EXPECT_GT(source->blocks, 0);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// Blocks of one row, and two sizes that do not divide the 24000 rows.
INSTANTIATE_TEST_SUITE_P(BlockRows, AggregateBlocks, testing::Values(1, 7, 4096));

// Two definitions that both fail on a group-by value too long for a chunk: the blocks report
// the failure that row by row comes first (the earliest row; on one row, the last definition,
// which is added first).
struct FailureCase {
  const char* name;
  // Zero-based row at which column a, or b in the next field, holds its oversized text; the other
  // rows hold a short one.
  int aFailsAt;
  int bFailsAt;
  int blockRows;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AggregateBlockFailure : public AggregateRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(AggregateBlockFailure, IsTheOneTheRowsMeetFirst) {
  // Each character takes two bytes: 1600000 * 2 + 3 = 3200003. The lengths differ so that the byte
  // count in the message tells which definition failed.
  const FailureCase& c = GetParam();
  // Packed with a 3-byte prefix: 3,200,003 and 3,400,003 bytes, both beyond a chunk.
  const std::string longA(1600000, 'a'), longB(1700000, 'b');
  Table table;
  for (int i = 0; i < 8; ++i)
    table.push_back({Value::t(i == c.aFailsAt ? longA.c_str() : "x"), Value::t(i == c.bFailsAt ? longB.c_str() : "y")});
  const QString xml = QStringLiteral(
      "<aggregate><OneAggregate counts='1'><GroupBy><v name='a'/></GroupBy><OutputVars/></OneAggregate>"
      "<OneAggregate counts='1'><GroupBy><v name='b'/></GroupBy><OutputVars/></OneAggregate></aggregate>");
  // The same table goes through three roads: single rows, blocks with the serial road forced, and
  // blocks with two worker threads.
  for (int road : {0, 1, 2}) {
    const bool blocks = road > 0;
    SCOPED_TRACE(road == 0 ? "rows" : road == 1 ? "blocks" : "blocks read ahead");
    // The parallel road with a slice per row, so that a failure cuts the slices of a block.
    AggregateBlockTuning tuning;
    tuning.serialOnly = road == 1;
    tuning.threads = 2;
    tuning.sliceRows = 1;
    TuningForTest forRoad(tuning);
    // The counter is static and keeps growing over the tests, so only its change during this run
    // says anything.
    const int64_t taken = AggregateBlockNumbers::blocksTaken();
    // Each road needs its own parameters, because the Error state left by one would carry over to
    // the next.
    GlobalParameters run;
    run.runningState.store(GlobalParameters::Running);
    testsupport::LogCapture log;
    TableSource* source = blocks ? new BlockTableSource(&run, {"a", "b"}, table, c.blockRows)
                                 : new TableSource(&run, {"a", "b"}, table);
    Chain chain(&run, xml, source);
    ASSERT_FALSE(chain.action->init());
    // Groups added before the failing row give no output either.
    EXPECT_TRUE(stepAll(chain.action.get()).empty());
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.message))) << log.all().toStdString();
    // Exactly one message: the failure of the other definition must not be logged as well.
    EXPECT_EQ(log.all().count(QStringLiteral("too long")), 1);
    EXPECT_EQ(run.runningState.load(), GlobalParameters::Error);
    // A failure on the first row comes before any block.
    if (road == 2 && c.aFailsAt > 0 && c.bFailsAt > 0) EXPECT_GT(AggregateBlockNumbers::blocksTaken(), taken);
  }
}

// In earlierRowFirst, a fails on row 3 and b on row 5, so a's 3200003 bytes are reported; swapping
// the rows reports b's 3400003. With both on row 4 the second definition wins. Rows 3 and 5 cannot
// share a block of 2, so acrossBlocks puts the failures in different blocks.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggregateBlockFailure,
    testing::Values(FailureCase{"earlierRowFirst", 3, 5, 64, "group-by values too long (3200003 bytes)"},
                    FailureCase{"earlierRowOfTheSecondDefinition", 5, 3, 64, "group-by values too long (3400003 bytes)"},
                    FailureCase{"sameRowLastDefinitionFirst", 4, 4, 64, "group-by values too long (3400003 bytes)"},
                    FailureCase{"acrossBlocks", 3, 5, 2, "group-by values too long (3200003 bytes)"},
                    FailureCase{"inTheFirstBlocksFirstRow", 0, 6, 64, "group-by values too long (3200003 bytes)"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- The block road that reads numbers and hashes ahead on worker threads ----

// A cell as its bytes, in hex: the two roads must write the same bits.
std::string exactCell(const OneRow* row, int c) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* v = row->getAllColForRead()[c];
  // The type letter leads, so equal bytes under different column types still compare as different.
  std::string s(1, char(row->getMetaType(c).type));
  for (int i = 0; i < row->totalLengthField(c); ++i) {
    // High half first: byte 0x2f becomes "2f".
    s += digits[v[i] >> 4];
    s += digits[v[i] & 15];
  }
  return s;
}

// Rows with keys from `distinct` texts (and nulls) and numbers of every kind: texts that parse,
// blank, non-numeric, NaN and infinities, null; floats with the missing value, NaN, infinities
// and -0; keys with the blank and missing keys; weights negative, blank, non-numeric and missing.
struct NumbersTable {
  // A deque, because adding at its end leaves existing strings where they are. Rows already built
  // keep valid pointers while makeNumbersTable goes on adding texts, which a vector would not
  // guarantee.
  std::deque<std::string> texts;  // what the rows' texts point at
  Table rows;
};

// Fills out with rows that depend only on the two counts, since the seed is derived from distinct.
// The caller must keep out alive as long as the rows are used.
void makeNumbersTable(int rows, int distinct, NumbersTable* out) {
  static const char* const texts[] = {"12.5", "-3", "", "  ", "abc", "nan", "NaN", "inf", "-inf", "1e308",
                                      "1e309", nullptr, " 7 ", "1,5", "0.1", "-0", "null", "3e-320", "+.5", "9."};
  static const char* const weights[] = {"2", "-1", "", "x", nullptr, "0.5", "0", "1e3", "  4", "-0"};
  std::mt19937 random(20260101u + unsigned(distinct));
  std::vector<const char*> keys;
  for (int i = 0; i < distinct; ++i) {
    std::string s;
    const int length = 1 + int(random() % 12);
    for (int k = 0; k < length; ++k) s += char('a' + random() % 26);
    out->texts.push_back(s);
    keys.push_back(out->texts.back().c_str());
  }
  for (int i = 0; i < rows; ++i) {
    const Value k = Value::t(random() % 50 == 0 ? nullptr : keys[random() % keys.size()]);
    Value text;
    // About a third of the rows take a special text from the list; the others get a decimal such
    // as "-523.7".
    if (random() % 3 == 0) {
      text = Value::t(texts[random() % (sizeof texts / sizeof *texts)]);
    } else {
      out->texts.push_back(std::to_string(int(random() % 200001) - 100000) + "." + std::to_string(random() % 1000));
      text = Value::t(out->texts.back().c_str());
    }
    Value f;
    switch (random() % 12) {
      case 0: f = Value::fb(kMissingFloatBits); break;
      case 1: f = Value::f(std::nan("")); break;
      case 2: f = Value::f(random() % 2 ? HUGE_VAL : -HUGE_VAL); break;
      case 3: f = Value::f(-0.0); break;
      // Division by 7 mostly gives values a double must round, so a sum depends on the order of
      // its additions. A road that added rows in another order could differ in the last bits,
      // which the byte comparison would show.
      default: f = Value::f(double(int(random() % 2000001) - 1000000) / 7); break;
    }
    const uint32_t n = random() % 20 == 0 ? (random() % 2 ? kBlankKey : kMissingKey) : uint32_t(random() % 1000);
    // Apart from the missing value, these weights run from -1 to 3 in steps of a half, so zero and
    // negative weights occur too.
    const Value wf = random() % 15 == 0 ? Value::fb(kMissingFloatBits) : Value::f(double(int(random() % 9) - 2) / 2);
    // The cell order must match kTableColumns, which names the columns by position.
    out->rows.push_back({k, text, f, Value::k(n), Value::t(weights[random() % (sizeof weights / sizeof *weights)]), wf});
  }
}

const char* const kTableColumns[] = {"k", "t", "f", "n", "w", "wf"};

struct AheadDefinitions {
  const char* name;
  const char* xml;
};

// Together these cover text and float weights, definitions with and without group-by, several
// definitions that read the same columns differently, and one that reads no value column at all.
const AheadDefinitions kAheadDefinitions[] = {
    {"groupByWeighted",
     "<aggregate><OneAggregate counts='1' rowWeight='w'><GroupBy><v name='k'/></GroupBy><OutputVars>"
     "<v name='t' sum='1' mean='1' stdDev='1' imin='1' imax='1' countNonEmpty='1' countNonNull='1'/>"
     "<v name='f' sum='1' mean='1' stdDev='1' imin='1' imax='1' countNonEmpty='1'/>"
     "<v name='n' sum='1' imin='1' imax='1' mean='1'/></OutputVars></OneAggregate></aggregate>"},
    {"noGroupByFloatWeight",
     "<aggregate><OneAggregate counts='1' rowWeight='wf'><GroupBy/><OutputVars>"
     "<v name='t' sum='1' mean='1' stdDev='1'/><v name='f' sum='1' imin='1' imax='1' stdDev='1'/>"
     "</OutputVars></OneAggregate></aggregate>"},
    {"severalDefinitions",
     "<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars>"
     "<v name='t' sum='1' first='1' last='1' smin='1' smax='1' countDistinct='1' mostCommonModality='1'/>"
     "</OutputVars></OneAggregate>"
     "<OneAggregate counts='1' rowWeight='w'><GroupBy><v name='n'/><v name='k'/></GroupBy><OutputVars>"
     "<v name='f' sum='1' mean='1'/><v name='t' mean='1' countNonEmpty='1'/></OutputVars></OneAggregate>"
     "<OneAggregate counts='1'><GroupBy/><OutputVars><v name='t' sum='1' mean='1'/><v name='n' sum='1'/>"
     "<v name='w' sum='1'/></OutputVars></OneAggregate>"
     "<OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars/></OneAggregate></aggregate>"},
    {"countsOnly",
     "<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars/></OneAggregate></aggregate>"},
};

// How the block road is cut: workers, rows of a slice, rows of a block (slices and blocks
// ending at odd rows, a slice per row, slices longer than a block).
struct AheadCut {
  int threads;
  int sliceRows;
  int blockRows;
};

// Only the last cut has slices longer than its blocks: 5000 rows against 4096. The test expects it
// to leave the worker counter unchanged, and each of the others to raise it.
const AheadCut kAheadCuts[] = {{1, 7, 64}, {3, 1, 5}, {3, 7, 4096}, {2, 1000, 4096}, {4, 13, 1000}, {2, 5000, 4096}};

struct AheadCase {
  AheadDefinitions definitions;
  int groups;  // distinct keys: a few (the store's plain lookups) or many (its lookahead)
};

// Lets the test framework print the case by name and group count instead of its raw contents.
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.definitions.name << "_" << c.groups; }

class AggregateReadAhead : public testing::TestWithParam<AheadCase> {};

// What one run of the definitions over the table left: rows (as bytes) and log.
struct AheadRun {
  std::vector<std::string> rows;
  QString log;
  GlobalParameters::RunningState state;
};

// Runs one definition set over the table. A blockRows of 0 selects the plain row source; a
// positive value is the block size.
AheadRun runAhead(const char* xml, const Table& table, int blockRows) {
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  testsupport::LogCapture log;
  AheadRun r;
  {
    std::vector<const char*> names(std::begin(kTableColumns), std::end(kTableColumns));
    TableSource* source = blockRows > 0 ? new BlockTableSource(&gp, names, table, blockRows) : new TableSource(&gp, names, table);
    Chain chain(&gp, QString::fromLatin1(xml), source);
    // init returns true on failure. ADD_FAILURE is used because the ASSERT macros need a function
    // that returns void.
    if (chain.action->init()) ADD_FAILURE() << "init failed";
    r.rows = stepAll(chain.action.get(), exactCell);
    chain.action->close();
  }
  // Read after the chain's scope has ended, so that messages written by close or during
  // destruction are part of the comparison.
  r.log = log.all();
  r.state = gp.runningState.load();
  return r;
}

TEST_P(AggregateReadAhead, WritesTheBytesAndLogOfTheRowRoad) {
  const AheadCase& c = GetParam();
  NumbersTable numbers;
  makeNumbersTable(20000, c.groups, &numbers);
  const Table& table = numbers.rows;
  const AheadRun byRows = runAhead(c.definitions.xml, table, 0);
  // Two empty results would compare equal, so the reference must have rows for the later checks to
  // mean something.
  ASSERT_FALSE(byRows.rows.empty());
  EXPECT_EQ(byRows.state, GlobalParameters::Running);
  for (const AheadCut& cut : kAheadCuts) {
    SCOPED_TRACE(testing::Message() << "threads " << cut.threads << ", slices of " << cut.sliceRows << ", blocks of "
                                    << cut.blockRows);
    AggregateBlockTuning tuning;
    tuning.threads = cut.threads;
    tuning.sliceRows = cut.sliceRows;
    // Lives for one pass of the loop, so the defaults are back before the next cut sets its own
    // tuning.
    TuningForTest forCut(tuning);
    const int64_t taken = AggregateBlockNumbers::blocksTaken();
    const AheadRun byBlocks = runAhead(c.definitions.xml, table, cut.blockRows);
    // The rows are compared as hex bytes, so -0 against 0 or a difference in the last bit of a sum
    // counts as a mismatch.
    EXPECT_EQ(byBlocks.rows, byRows.rows);
    EXPECT_EQ(byBlocks.log.toStdString(), byRows.log.toStdString());
    EXPECT_EQ(byBlocks.state, byRows.state);
    // A slice longer than the block leaves it to the serial road.
    if (cut.sliceRows < cut.blockRows - 1)
      EXPECT_GT(AggregateBlockNumbers::blocksTaken(), taken);
    else
      EXPECT_EQ(AggregateBlockNumbers::blocksTaken(), taken);
  }
}

// Pairs each definition set with 5 and with 9000 distinct keys: 4 * 2 = 8 cases.
std::vector<AheadCase> aheadCases() {
  std::vector<AheadCase> cases;
  for (const AheadDefinitions& d : kAheadDefinitions)
    for (int groups : {5, 9000}) cases.push_back(AheadCase{d, groups});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, AggregateReadAhead, testing::ValuesIn(aheadCases()),
                         [](const testing::TestParamInfo<AheadCase>& info) {
                           // The group count is part of the name because each definition set
                           // occurs twice and test names must be unique, as in "countsOnly_5" and
                           // "countsOnly_9000".
                           return std::string(info.param.definitions.name) + "_" + std::to_string(info.param.groups);
                         });

}  // namespace
