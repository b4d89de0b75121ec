// The sort's roads against its serial ones: the read-ahead with its staging blocks forced
// small (rows larger than a block among them), the block pull read by several threads at once,
// the parallel check of the sorted order, and input blocks packed on the sort's threads. Every
// road gives the serial road's rows, bytes, messages and flags, in memory, through tapes, with
// doDedup and in the check modes.

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "actions/BuiltinActions.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/RowBlock.h"
#include "sort/ActionSort.h"
#include "sort/SortedOrderCheck.h"
#include "tests/actions/TableSource.h"
#include "tests/engine/core/EngineTestSupport.h"

using actiontest::BlockTableSource;
using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;

namespace {

// ---- The check of the sorted order ----

// count records of one ascending numeric field, record i keyed i (0 with equalKeys), each
// record of disorderAt keyed just below the one before it.
struct NumberRecords {
  NumberRecords(int count, const std::vector<int>& disorderAt, bool equalKeys) {
    bytes.assign(size_t(count) * size_t(SortKeyRecord::sizeFor(1)), 0);
    for (int i = 0; i < count; ++i) {
      auto* r = reinterpret_cast<SortKeyRecord*>(bytes.data() + size_t(i) * size_t(SortKeyRecord::sizeFor(1)));
      r->fieldCount = 1;
      r->tag = i;
      r->row = nullptr;
      r->keySlots()[0].type = SortInfos::NumericAscending;
      r->keySlots()[0].number = equalKeys ? 0.0 : double(i);
      pointers.push_back(r);
    }
    for (int p : disorderAt) pointers[size_t(p)]->keySlots()[0].number = pointers[size_t(p) - 1]->keySlots()[0].number - 0.5;
  }
  std::vector<unsigned char> bytes;
  std::vector<SortKeyRecord*> pointers;
};

struct OrderCase {
  const char* label;
  int count;
  int64_t chunk;
  std::vector<int> disorderAt;  // ascending
  bool equalKeys;
};

class SortOrderCheckTest : public testing::TestWithParam<OrderCase> {};

TEST_P(SortOrderCheckTest, TheChunksAnswerAsTheSerialWalk) {
  const OrderCase& c = GetParam();
  NumberRecords records(c.count, c.disorderAt, c.equalKeys);
  const int64_t first = c.disorderAt.empty() ? -1 : c.disorderAt.front();
  EXPECT_EQ(firstSortDisorder(records.pointers.data(), c.count), first);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(sortOrderBroken(records.pointers.data(), c.count, threads, c.chunk), first >= 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Disorders, SortOrderCheckTest,
    testing::Values(OrderCase{"inOrder", 1000, 64, {}, false}, OrderCase{"equalKeys", 1000, 64, {}, true},
                    OrderCase{"firstPair", 1000, 64, {1}, false},
                    OrderCase{"pairAcrossTheFirstBoundary", 1000, 64, {64}, false},
                    OrderCase{"lastPairOfAChunk", 1000, 64, {63}, false},
                    OrderCase{"secondPairOfAChunk", 1000, 64, {65}, false},
                    OrderCase{"pairAcrossALaterBoundary", 1000, 64, {640}, false},
                    OrderCase{"lastPair", 1000, 64, {999}, false},
                    OrderCase{"twoInLaterChunks", 1000, 64, {500, 900}, false},
                    OrderCase{"chunksOfOneRecord", 300, 1, {299}, false},
                    OrderCase{"oneChunkWalksSerially", 64, 64, {63}, false},
                    OrderCase{"noRecord", 0, 64, {}, false}, OrderCase{"oneRecord", 1, 1, {}, false},
                    OrderCase{"twoRecords", 2, 1, {1}, false}),
    [](const testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.label); });

// ---- The sort action's roads ----

// A text of units drawn from ASCII, accented and CJK letters and a surrogate pair.
std::string randomText(std::mt19937& rnd, int maxUnits) {
  static const char* const pieces[] = {"a", "b", "c", "Z", " ", ",", "\"", "é", "中", "😀", "0", "9"};
  std::string s;
  const int n = int(rnd() % uint32_t(maxUnits + 1));
  for (int i = 0; i < n; ++i) s += pieces[rnd() % (sizeof pieces / sizeof pieces[0])];
  return s;
}

// Rows "name, note, id, amount": names from a small pool (equal keys and duplicates), some of
// them missing; notes of any length, one of them far longer than the rest; ids a shuffled key;
// amounts with NaN, infinities, -0.0 and missing values. sortedUpTo rows at the start come in
// name order (for the checks, which then find the rest out of order).
struct Input {
  std::deque<std::string> texts;  // the rows' texts, kept alive at fixed addresses
  Table rows;
};

Input makeInput(int n, int sortedUpTo = 0) {
  Input in;
  std::mt19937 rnd(uint32_t(20261228 + n));
  std::vector<std::string> pool;
  for (int i = 0; i < std::max(1, n / 8); ++i) pool.push_back(randomText(rnd, 12));
  std::vector<uint32_t> ids(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ids[size_t(i)] = uint32_t(i);
  std::shuffle(ids.begin(), ids.end(), rnd);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(pool[rnd() % pool.size()]);
  std::sort(names.begin(), names.begin() + std::min(n, sortedUpTo));
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -0.0, 0.0};
  for (int i = 0; i < n; ++i) {
    std::vector<Value> row;
    if (i >= sortedUpTo && rnd() % 17 == 0) {
      row.push_back(Value::t(nullptr));
    } else {
      in.texts.push_back(names[size_t(i)]);
      row.push_back(Value::t(in.texts.back().c_str()));
    }
    in.texts.push_back(i == n / 2 ? std::string(3000, 'L') + randomText(rnd, 5) : randomText(rnd, 40));
    row.push_back(Value::t(in.texts.back().c_str()));
    row.push_back(Value::k(ids[size_t(i)]));
    const uint32_t pick = rnd() % 20;
    if (pick < 5)
      row.push_back(Value::f(specials[pick]));
    else if (pick == 5)
      row.push_back(Value::fb(~uint64_t(0)));
    else
      row.push_back(Value::f(double(int(rnd() % 2000) - 1000) / 8));
    in.rows.push_back(std::move(row));
  }
  return in;
}

// A row as the bytes of its encoded values, column after column.
std::string rowBytes(const OneRow& row) {
  std::string s;
  for (int c = 0; c < row.sz(); ++c) {
    s += std::to_string(row.totalLengthField(c)) + ':';
    s.append(reinterpret_cast<const char*>(row.getAllColForRead()[c]), size_t(row.totalLengthField(c)));
  }
  return s;
}

std::string sortInfosText(const QVector<SortInfos>& infos) {
  std::string s;
  for (const SortInfos& i : infos) s += std::to_string(i.column) + char(i.type) + ' ';
  return s;
}

// How the rows are taken from the sort and the internals it is run with.
struct Road {
  const char* label;
  int64_t stagingBlockBytes;  // 0: the serial walk
  int64_t readAheadFromRows;
  int blockRows;  // 0: the row pull
  int blockThreads;
  int64_t verifyChunkRecords;
};

// The serial walk and the serial check: the reference.
const Road kReference{"serialWalk", 0, 0, 0, 1, std::numeric_limits<int64_t>::max()};

const Road kRoads[] = {
    {"staging48Bytes", 48, 0, 0, 1, 100},      // most rows larger than a block
    {"staging300Bytes", 300, 0, 0, 1, 100},    // a few rows per block, some larger
    {"staging4KiB", 4096, 0, 0, 1, 100},       // one row larger than a block
    {"stagingDefault", ActionSort::Tuning().stagingBlockBytes, 0, 0, 1, 1000},
    {"blocksOfOneRow", 0, 0, 1, 1, 100},
    {"blocksOf37On3Threads", 0, 0, 37, 3, 100},
    {"defaultBlocksOn4Threads", 0, 0, ActionSort::Tuning().blockRows, 4, 100},
};

// What one run of the sort gave.
struct Outcome {
  std::vector<std::string> rows;
  std::string sortInfos;
  QString log;
  bool warningFlag = false;
  bool errorFlag = false;
  GlobalParameters::RunningState state = GlobalParameters::Running;
  bool rowsInstead = false;  // a block pull was sent to the row pull
  bool completionGrows = true;
  float lastCompletion = 0;
  int tapes = 0;
};

// The rows, their sort entries, the log, the flags and the run state of o are reference's.
void expectSameRun(const Outcome& o, const Outcome& reference) {
  EXPECT_TRUE(o.rows == reference.rows) << o.rows.size() << " rows against " << reference.rows.size();
  EXPECT_EQ(o.sortInfos, reference.sortInfos);
  EXPECT_EQ(o.log, reference.log);
  EXPECT_EQ(o.warningFlag, reference.warningFlag);
  EXPECT_EQ(o.errorFlag, reference.errorFlag);
  EXPECT_EQ(o.state, reference.state);
}

// Reads every row of a block into out[first ..] on threads threads, each taking every
// threads-th row, so that neighbouring rows are unpacked at once.
void readBlock(const RowBlock& b, int threads, std::vector<std::string>& out, std::string* sortInfos) {
  const size_t first = out.size();
  out.resize(first + size_t(b.rowCount()));
  const auto part = [&](int t) {
    // A view without metadata of its own reads through the block's, which it never writes.
    OneRow view(nullptr);
    view.setCurrentMetaData(b.metaData());
    view.setNumberOfColumns(b.columnCount());
    std::vector<const unsigned char*> cols(size_t(b.columnCount()));
    for (int r = t; r < b.rowCount(); r += threads) {
      b.rowAt(r, cols.data());
      for (int c = 0; c < b.columnCount(); ++c) view.setCol(c, const_cast<unsigned char*>(cols[size_t(c)]));
      out[first + size_t(r)] = rowBytes(view);
    }
  };
  if (threads <= 1) {
    part(0);
  } else {
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) team.emplace_back(part, t);
    for (std::thread& t : team) t.join();
  }
  if (sortInfos->empty()) {
    OneRow view(b.metaData());
    *sortInfos = sortInfosText(view.sortInfos());
  }
}

class SortEmissionTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declareBuiltinActions();
  }

  // source -> sort -> consumer, the sort set up for road; nothing pulled yet.
  ActionSort* build(const QString& sortXml, const Input& in, const Road& road) {
    gp.runningState.store(GlobalParameters::Running);
    if (sourceBlockRows > 0)
      sources.emplace_back(new BlockTableSource(&gp, {"name", "note", "id", "amount"}, in.rows, sourceBlockRows));
    else
      sources.emplace_back(new TableSource(&gp, {"name", "note", "id", "amount"}, in.rows));
    sort = g.add<ActionSort>(sortXml, &gp);
    consumer = g.add<fakes::FakeSink>(QStringLiteral("<FakeSink/>"), &gp);
    fakes::chain({sources.back().get(), sort, consumer});
    EXPECT_FALSE(sort->init());
    sort->tuning.stagingBlockBytes = road.stagingBlockBytes;
    sort->tuning.readAheadFromRows = road.readAheadFromRows;
    if (road.blockRows > 0) sort->tuning.blockRows = road.blockRows;
    sort->tuning.verifyChunkRecords = road.verifyChunkRecords;
    sort->tuning.blockInput = blockInput;
    return sort;
  }

  void noteCompletion(Outcome& o) {
    const float c = sort->computeCompletion();
    if (c < o.lastCompletion) o.completionGrows = false;
    o.lastCompletion = c;
  }

  Outcome run(const QString& sortXml, const Input& in, const Road& road) {
    Outcome o;
    testsupport::LogCapture log;
    build(sortXml, in, road);
    bool rowPull = road.blockRows == 0;
    if (!rowPull) {
      bool rowsInstead = false;
      while (const RowBlock* b = consumer->getNextBlockFromInPin(0, &rowsInstead)) {
        readBlock(*b, road.blockThreads, o.rows, &o.sortInfos);
        noteCompletion(o);
      }
      o.rowsInstead = rowPull = rowsInstead;
    }
    if (rowPull) {
      while (const OneRow* r = consumer->getNextRowFromInPin(0)) {
        if (o.rows.empty()) o.sortInfos = sortInfosText(r->sortInfos());
        o.rows.push_back(rowBytes(*r));
        noteCompletion(o);
      }
    }
    o.tapes = sort->tapeCount;
    (void)sort->close();
    o.log = log.all();
    o.warningFlag = sort->warningFlag;
    o.errorFlag = sort->errorFlag;
    o.state = state();
    return o;
  }

  std::vector<std::unique_ptr<TableSource>> sources;
  int sourceBlockRows = 0;  // > 0: the source offers blocks of this many rows
  bool blockInput = true;
  ActionSort* sort = nullptr;
  fakes::FakeSink* consumer = nullptr;
};

const char* const kAllFields = "<field>name</field><field type='9'>amount</field><field type='0'>id</field>";
const char* const kNameField = "<field>name</field>";

struct OutputCase {
  const char* label;
  const char* attributes;
  const char* fields;
  int rows;
  int sortedUpTo;
  bool throughTapes;  // the rows come back through tapes: no block is offered
  // How many rows the reference gives: all of the input, fewer (some dropped as duplicates),
  // or fewer or none (a check that stops).
  enum class Count { All, Fewer, Unchecked } count;
};

class SortRoadTest : public SortEmissionTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(SortRoadTest, EveryRoadGivesTheSerialWalksRowsAndMessages) {
  const OutputCase& c = GetParam();
  const Input in = makeInput(c.rows, c.sortedUpTo);
  const QString xml = QStringLiteral("<sort %1>%2</sort>").arg(QLatin1String(c.attributes), QLatin1String(c.fields));
  const bool checks = QLatin1String(c.attributes).indexOf(QLatin1String("action")) >= 0;
  const Outcome reference = run(xml, in, kReference);
  if (c.count == OutputCase::Count::All) EXPECT_EQ(int(reference.rows.size()), c.rows);
  if (c.count == OutputCase::Count::Fewer) {
    EXPECT_GT(reference.rows.size(), 0u);
    EXPECT_LT(int(reference.rows.size()), c.rows);
  }
  if (c.throughTapes) EXPECT_GE(sort->tapeCount, 2);
  // The share of rows emitted: from the first row on when there are two rows or more.
  if (!checks && reference.rows.size() >= 2) {
    EXPECT_TRUE(reference.completionGrows);
    EXPECT_EQ(reference.lastCompletion, 1.0f);
  }
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.label);
    const Outcome o = run(xml, in, road);
    expectSameRun(o, reference);
    EXPECT_EQ(o.completionGrows, reference.completionGrows);
    EXPECT_EQ(o.lastCompletion, reference.lastCompletion);
    // Blocks are declined exactly where the rows are not sorted in memory.
    if (road.blockRows > 0 && c.rows > 0) EXPECT_EQ(o.rowsInstead, c.throughTapes || checks);
  }
}

constexpr OutputCase::Count All = OutputCase::Count::All;
constexpr OutputCase::Count Fewer = OutputCase::Count::Fewer;
constexpr OutputCase::Count Unchecked = OutputCase::Count::Unchecked;

INSTANTIATE_TEST_SUITE_P(
    Modes, SortRoadTest,
    testing::Values(OutputCase{"inMemory", "", kAllFields, 3000, 0, false, All},
                    OutputCase{"inMemoryEqualKeysInInputOrder", "", kNameField, 3000, 0, false, All},
                    OutputCase{"inMemoryDedupKeepsEveryRow", "doDedup='1'", kNameField, 3000, 0, false, All},
                    OutputCase{"inMemoryUnverified", "debugLevel='0'", kAllFields, 3000, 0, false, All},
                    OutputCase{"inMemoryByQuicksort", "", "<field type='a'>name</field><field type='0'>id</field>",
                               3000, 0, false, All},
                    OutputCase{"inMemoryParallelRadix", "ncpu='4'", kAllFields, 50000, 0, false, All},
                    OutputCase{"oneRow", "", kAllFields, 1, 0, false, All},
                    OutputCase{"noRow", "", kAllFields, 0, 0, false, All},
                    OutputCase{"tapes", "tapeSize='1'", kAllFields, 30000, 0, true, All},
                    OutputCase{"tapesDedup", "tapeSize='1' doDedup='1'", kNameField, 30000, 0, true, Fewer},
                    OutputCase{"checkWarnKeepingOrder", "action='W'", kNameField, 400, 150, false, All},
                    OutputCase{"checkWarnFieldOrder", "action='X'", kNameField, 400, 150, false, All},
                    OutputCase{"checkStopsAtDisorder", "action='E'", kNameField, 400, 150, false, Unchecked}),
    [](const testing::TestParamInfo<OutputCase>& i) { return std::string(i.param.label); });

TEST_F(SortEmissionTest, TheCasesReallyTakeTheirRoads) {
  // The read-ahead runs when asked and large enough; the blocks carry the sort's rows.
  const Input in = makeInput(3000);
  const QString xml = QStringLiteral("<sort>%1</sort>").arg(QLatin1String(kAllFields));
  build(xml, in, kRoads[0]);
  ASSERT_NE(consumer->getNextRowFromInPin(0), nullptr);
  EXPECT_TRUE(sort->readAhead.running());
  (void)sort->close();
  Road few = kRoads[3];
  few.readAheadFromRows = 3001;
  build(xml, in, few);
  ASSERT_NE(consumer->getNextRowFromInPin(0), nullptr);
  EXPECT_FALSE(sort->readAhead.running());
  (void)sort->close();
  build(xml, in, kRoads[5]);
  bool rowsInstead = true;
  const RowBlock* b = consumer->getNextBlockFromInPin(0, &rowsInstead);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(rowsInstead);
  EXPECT_EQ(b->rowCount(), 37);
  EXPECT_EQ(b->columnCount(), 4);
  EXPECT_EQ(sort->rowsDone.load(), 37);
  EXPECT_FALSE(sort->readAhead.running());
  (void)sort->close();
}

TEST_F(SortEmissionTest, AMetadataOnlyRunDeclinesBlocksAndGivesTheFirstRow) {
  const Input in = makeInput(50);
  const QString xml = QStringLiteral("<sort>%1</sort>").arg(QLatin1String(kAllFields));
  build(xml, in, kReference);
  sort->d->mustComputeFull = false;
  const OneRow* r = consumer->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  const std::string first = rowBytes(*r);
  EXPECT_EQ(consumer->getNextRowFromInPin(0), nullptr);
  (void)sort->close();
  build(xml, in, kRoads[6]);
  sort->d->mustComputeFull = false;
  bool rowsInstead = false;
  EXPECT_EQ(consumer->getNextBlockFromInPin(0, &rowsInstead), nullptr);
  EXPECT_TRUE(rowsInstead);
  r = consumer->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(rowBytes(*r), first);
  EXPECT_EQ(consumer->getNextRowFromInPin(0), nullptr);
}

TEST_F(SortEmissionTest, TheReadAheadStopsWithTheRunAndWithClose) {
  const Input in = makeInput(3000);
  const QString xml = QStringLiteral("<sort>%1</sort>").arg(QLatin1String(kAllFields));
  for (bool stopRun : {false, true}) {
    SCOPED_TRACE(stopRun);
    build(xml, in, kRoads[1]);
    for (int i = 0; i < 100; ++i) ASSERT_NE(consumer->getNextRowFromInPin(0), nullptr);
    ASSERT_TRUE(sort->readAhead.running());
    if (stopRun) {
      gp.runningState.store(GlobalParameters::UserAbort);
      EXPECT_EQ(consumer->getNextRowFromInPin(0), nullptr);
    }
    EXPECT_FALSE(sort->close());
    EXPECT_FALSE(sort->readAhead.running());
    EXPECT_EQ(sort->memoryBuffer, nullptr);
  }
}

// ---- Input blocks packed on the sort's threads ----

// The notes become numbers (every 13th blank), one of them not a number on row badAt.
void numericNotes(Input& in, int badAt) {
  for (size_t i = 0; i < in.rows.size(); ++i) {
    in.texts.push_back(int(i) == badAt ? std::string("12x") : i % 13 == 0 ? std::string() : std::to_string((i * 7919) % 1000));
    in.rows[i][1] = Value::t(in.texts.back().c_str());
  }
}

// The notes become dates (every 11th not a date).
void dateNotes(Input& in) {
  for (size_t i = 0; i < in.rows.size(); ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "20%02d-%02d-%02d", int(i * 31 % 30), int(i % 12) + 1, int(i * 7 % 28) + 1);
    in.texts.push_back(i % 11 == 0 ? std::string("someday") : std::string(d));
    in.rows[i][1] = Value::t(in.texts.back().c_str());
  }
}

// The note of one row far larger than a 1 MiB buffer.
void hugeNoteAt(Input& in, size_t row) {
  in.texts.push_back(std::string(700000, 'H'));
  in.rows[row][1] = Value::t(in.texts.back().c_str());
}

struct PackCase {
  const char* label;
  const char* attributes;
  const char* fields;
  int rows;
  void (*shape)(Input&);  // null: makeInput's rows as they are
  const char* fails;      // the start of the error the rows end with, or null
};

class SortPackTest : public SortEmissionTest, public testing::WithParamInterface<PackCase> {};

TEST_P(SortPackTest, BlocksPackedOnThreadsGiveTheRowRoadsTapesRowsAndMessages) {
  const PackCase& c = GetParam();
  Input in = makeInput(c.rows);
  if (c.shape != nullptr) c.shape(in);
  const QString xml = QStringLiteral("<sort %1>%2</sort>").arg(QLatin1String(c.attributes), QLatin1String(c.fields));
  sourceBlockRows = 0;
  blockInput = false;
  const Outcome reference = run(xml, in, kReference);
  if (c.fails != nullptr) {
    EXPECT_TRUE(reference.log.contains(QLatin1String(c.fails))) << reference.log.toStdString();
    EXPECT_TRUE(reference.rows.empty());
  } else {
    EXPECT_FALSE(reference.errorFlag) << reference.log.toStdString();
  }
  blockInput = true;
  // Blocks of one row, of a few rows (so that spills fall inside them) and of every row.
  for (int blockRows : {1, 7, 1000, c.rows + 1}) {
    SCOPED_TRACE(blockRows);
    sourceBlockRows = blockRows;
    const Outcome o = run(xml, in, kReference);
    if (c.rows > 0) EXPECT_GT(static_cast<BlockTableSource*>(sources.back().get())->blocks, 0);
    expectSameRun(o, reference);
    EXPECT_EQ(o.tapes, reference.tapes);
  }
}

const char* const kNumericNote = "<field type='9'>note</field><field type='0'>id</field>";
const char* const kDateNote = "<field type='I' dateFormat='yyyy-MM-dd'>note</field><field type='0'>id</field>";
const char* const kBadNumber = "Error: trying to sort in Numerical Order an empty field or a field with characters on row ";

INSTANTIATE_TEST_SUITE_P(
    Inputs, SortPackTest,
    testing::Values(
        PackCase{"inMemory", "", kAllFields, 3000, nullptr, nullptr},
        PackCase{"inMemoryOnFourThreads", "ncpu='4'", kAllFields, 20000, nullptr, nullptr},
        PackCase{"tapesSpillInsideBlocks", "tapeSize='1' ncpu='3'", kAllFields, 30000, nullptr, nullptr},
        PackCase{"tapesDedup", "tapeSize='1' doDedup='1' ncpu='4'", kNameField, 30000, nullptr, nullptr},
        PackCase{"numbersWithBlanks", "ncpu='4'", kNumericNote, 5000, [](Input& in) { numericNotes(in, -1); },
                 nullptr},
        PackCase{"notANumberInTheFirstRows", "ncpu='4'", kNumericNote, 3000, [](Input& in) { numericNotes(in, 5); },
                 kBadNumber},
        PackCase{"notANumberAfterSpills", "tapeSize='1' ncpu='3'", kNumericNote, 30000,
                 [](Input& in) { numericNotes(in, 25001); }, kBadNumber},
        // The later row lies near the start of a thread's share, the earlier one near the end
        // of the share before: the later one is met first.
        PackCase{"twoBadNumbersOnTwoThreads", "ncpu='4'", kNumericNote, 3000,
                 [](Input& in) {
                   numericNotes(in, 760);
                   in.texts.push_back("y");
                   in.rows[700][1] = Value::t(in.texts.back().c_str());
                 },
                 kBadNumber},
        PackCase{"dateKeysOnThePullingThread", "ncpu='4'", kDateNote, 3000, dateNotes, nullptr},
        PackCase{"aRowLargerThanTheBuffer", "tapeSize='1' ncpu='3'", kAllFields, 30000,
                 [](Input& in) { hugeNoteAt(in, 20000); }, "Error: Sort: Memory allocation: not enough memory"},
        PackCase{"tooManyTapes", "tapeSize='1' maxNTape='2' ncpu='3'", kAllFields, 30000, nullptr,
                 "ERROR in Sort: "},
        PackCase{"oneRow", "ncpu='4'", kAllFields, 1, nullptr, nullptr},
        PackCase{"noRow", "ncpu='4'", kAllFields, 0, nullptr, nullptr}),
    [](const testing::TestParamInfo<PackCase>& i) { return std::string(i.param.label); });

// ---- The verification of the action ----

struct VerifyCase {
  const char* label;
  const char* attributes;
  bool shuffled;
  int tapesBefore;  // rows already written to tapes (0: no tape)
  const char* message;  // null: none
};

class SortVerifyTest : public SortEmissionTest, public testing::WithParamInterface<VerifyCase> {};

TEST_P(SortVerifyTest, ADisorderIsWarnedOnceAndSortedAgain) {
  const VerifyCase& c = GetParam();
  ActionSort s(fakes::parseElement(QStringLiteral("<sort %1/>").arg(QLatin1String(c.attributes))), &gp);
  s.tuning.verifyChunkRecords = 16;
  NumberRecords records(500, {}, false);
  std::vector<SortKeyRecord*> pointers = records.pointers;
  if (c.shuffled) std::shuffle(pointers.begin(), pointers.end(), std::mt19937(7));
  const std::vector<SortKeyRecord*> given = pointers;
  if (c.tapesBefore > 0) {
    s.tapeCount = 2;
    s.totalRows.store(c.tapesBefore);
  }
  testsupport::LogCapture log;
  s.verifySorted(pointers.data(), 500);
  std::vector<QString> lines;
  for (const auto& l : log.lines()) lines.push_back(l.text);
  if (c.message == nullptr) {
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(s.warningFlag);
    EXPECT_TRUE(pointers == given);
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], QString::fromUtf8(c.message));
  EXPECT_EQ(log.lines()[0].level, MainUI::Message);
  EXPECT_TRUE(s.warningFlag);
  EXPECT_TRUE(pointers == records.pointers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortVerifyTest,
    testing::Values(VerifyCase{"inOrder", "ncpu='4'", false, 0, nullptr},
                    VerifyCase{"shuffledSerial", "", true, 0, "Warning: must redo in-memory sort for rows 0-500"},
                    VerifyCase{"shuffledOnFourThreads", "ncpu='4'", true, 0,
                               "Warning: must redo in-memory sort for rows 0-500"},
                    VerifyCase{"afterTapes", "ncpu='4'", true, 1000,
                               "Warning: must redo in-memory sort for rows 1000-1500"},
                    VerifyCase{"notAsked", "ncpu='4' debugLevel='0'", true, 0, nullptr}),
    [](const testing::TestParamInfo<VerifyCase>& i) { return std::string(i.param.label); });

}  // namespace
