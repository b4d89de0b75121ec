// The sort action on given rows: its saved form, the definition pin, the check modes with
// their SortInfos, the in-memory sort (order, equal keys, the row too large for the buffer)
// and close.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "actions/BuiltinActions.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/tub/TubFormat.h"
#include "sort/ActionSort.h"
#include "tests/actions/TableSource.h"
#include "tests/engine/core/EngineTestSupport.h"

using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;

namespace {

// Builds one row of text cells in the order given. A blank string still makes a cell, which the
// definition cases use for a blank column name or sort letter.
std::vector<Value> texts(std::initializer_list<const char*> cells) {
  std::vector<Value> r;
  for (const char* c : cells) r.push_back(Value::t(c));
  return r;
}

// Each test adds its sources, wires them with build and pulls through consumer, which drives the
// sort. sort and consumer point at the graph built last, so a second build in one test redirects
// them, while sources keeps the earlier TableSources alive until the fixture ends.
class SortActionTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declareBuiltinActions();
    gp.runningState.store(GlobalParameters::Running);
  }

  // source (pin 0), optional definition (pin 1) -> sort -> consumer.
  ActionSort* build(const QString& sortXml, TableSource* data, TableSource* definition = nullptr) {
    // The sort has to know its pins before they are linked, so each action is prepared first, then
    // linked, and init comes last. init returns false on success. A failing definition does not
    // show here but at the first pull, since its rows are read through the pin.
    sort = g.add<ActionSort>(sortXml, &gp);
    consumer = g.add<fakes::FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
    std::vector<ActionItem*> all{data, sort, consumer};
    if (definition) all.push_back(definition);
    for (ActionItem* a : all) fakes::prepare(a);
    fakes::link(data, 0, sort, 0);
    if (definition) fakes::link(definition, 0, sort, 1);
    fakes::link(sort, 0, consumer, 0);
    EXPECT_FALSE(sort->init());
    return sort;
  }
  TableSource* source(std::vector<const char*> names, Table rows, int sortedOn = -1) {
    return new TableSource(&gp, std::move(names), std::move(rows), sortedOn);
  }
  TableSource* addSource(std::vector<const char*> names, Table rows, int sortedOn = -1) {
    sources.emplace_back(source(std::move(names), std::move(rows), sortedOn));
    return sources.back().get();
  }
  // Every output row as "c0,c1,...".
  std::vector<std::string> pullAll() {
    // A null row ends the loop both at the normal end and after an error, so an empty result
    // proves nothing alone; callers also check the running state. lastSortInfos is overwritten per
    // row and ends up as that of the last row.
    std::vector<std::string> out;
    while (const OneRow* r = consumer->getNextRowFromInPin(0)) {
      lastSortInfos = r->sortInfos();
      std::string line;
      for (int i = 0; i < r->sz(); ++i) {
        unsigned short buffer[32];
        if (i) line += ',';
        line += r->col(i, buffer).toStdString();
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::unique_ptr<TableSource>> sources;
  ActionSort* sort = nullptr;
  fakes::FakeMerge* consumer = nullptr;
  QVector<SortInfos> lastSortInfos;
};

// The saved element gains v and action='S' although the input named neither, while the other
// attributes, still at their defaults, are left out.
TEST_F(SortActionTest, DefaultActionWithOneFieldSavesItsFixedForm) {
  ActionSort* s = g.add<ActionSort>(QStringLiteral("<sort idx='2'><field type='A'>k</field></sort>"), &gp);
  QString out;
  s->save(out, QString());
  EXPECT_EQ(out, QStringLiteral("<sort idx='2' v='3.06' action='S'>\n  <field type='A'>k</field>\n</sort>\n"));
}

TEST_F(SortActionTest, SavedAttributesFollowTheirFixedOrder) {
  // The input lists the attributes in another order than the expected output, so the order must
  // come from save and not from the parsed element. The ampersand in tapeDir has to come out
  // escaped again.
  ActionSort* s = g.add<ActionSort>(
      QStringLiteral("<sort idx='2' action='W' debugLevel='0' ncpu='4' nThreads='0' tapeDir='a&amp;b' "
                     "compressTapes='0' crc='0' useSpecificDir='1' maxNTape='3' tapeSize='7' doDedup='1'/>"),
      &gp);
  QString out;
  s->save(out, QString());
  EXPECT_EQ(out, QStringLiteral("<sort idx='2' v='3.06' action='W' tapeSize='7' maxNTape='3' useSpecificDir='1' "
                                "crc='0' compressTapes='0' tapeDir='a&amp;b' nThreads='0' ncpu='4' doDedup='1' "
                                "debugLevel='0'>\n</sort>\n"));
}

TEST_F(SortActionTest, OldGraphsHaveNoTapeLimitUnlessTheyNameOne) {
  GlobalParameters old;
  old.version = 1.6;
  ActionSort a(fakes::parseElement(QStringLiteral("<sort/>")), &old);
  ActionSort b(fakes::parseElement(QStringLiteral("<sort maxNTape='5'/>")), &old);
  ActionSort c(fakes::parseElement(QStringLiteral("<sort/>")), nullptr);
  // A graph of version 1.6 without maxNTape gets 0, which means no limit. A value in the element
  // wins over the version, and without global parameters the default of 1000 applies.
  EXPECT_EQ(a.maxNTape, 0);
  EXPECT_EQ(b.maxNTape, 5);
  EXPECT_EQ(c.maxNTape, 1000);
}

// The definition pin: its forms and its failures.
struct DefinitionCase {
  const char* label;
  const char* xmlFields;
  std::vector<const char*> definitionColumns;
  Table definitionRows;
  std::vector<std::string> expected;  // output rows; empty with an error
  const char* error;
};

class SortDefinitionTest : public SortActionTest, public testing::WithParamInterface<DefinitionCase> {};

// The element's fields come first and rank above those of the pin. With x from the element and k
// from the pin, the rows order by x and then k: a,1 a,2 b,1 b,10. The third data column has quote
// characters in its name to check that such a name is matched as plain text.
TEST_P(SortDefinitionTest, FieldsComeFromTheElementThenFromThePin) {
  const DefinitionCase& c = GetParam();
  testsupport::LogCapture log;
  TableSource* data = addSource({"x", "k", ">'k'"}, {texts({"b", "1", "p"}), texts({"a", "2", "q"}),
                                                      texts({"b", "10", "r"}), texts({"a", "1", "s"})});
  TableSource* def = addSource(c.definitionColumns, c.definitionRows);
  build(QStringLiteral("<sort idx='5'>%1</sort>").arg(QString::fromUtf8(c.xmlFields)), data, def);
  const std::vector<std::string> rows = pullAll();
  // A bad definition must fail in all four ways at once: no row, the exact message, the Error
  // state and the action's own errorFlag.
  if (c.error) {
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.error))) << log.all().toStdString();
    EXPECT_EQ(state(), GlobalParameters::Error);
    EXPECT_TRUE(sort->errorFlag);
  } else {
    EXPECT_EQ(rows, c.expected);
  }
}

// In the first case the second definition row has a blank name and is skipped without an error.
// Letter 9 sorts k downwards, so a,2 precedes a,1 and 10 precedes 1. A definition with no rows and
// no field in the element is an error, as is a blank letter when the second column is there.
INSTANTIATE_TEST_SUITE_P(
    Forms, SortDefinitionTest,
    testing::Values(
        DefinitionCase{"oneColumnAppendsTextFields", "<field type='A'>x</field>", {"name"},
                       {texts({"k"}), texts({""})}, {"a,1,s", "a,2,q", "b,1,p", "b,10,r"}, nullptr},
        DefinitionCase{"twoColumnsGiveTheLetter", "<field type='A'>x</field>", {"name", "t"},
                       {texts({"k", "9"})}, {"a,2,q", "a,1,s", "b,10,r", "b,1,p"}, nullptr},
        DefinitionCase{"unsupportedLetter", "", {"name", "t"}, {texts({"x", "I"})}, {},
                       "Error Sort: Unsupported SortType 'I' for column 'x'"},
        DefinitionCase{"emptyLetter", "", {"name", "t"}, {texts({"x", ""})}, {},
                       "Error Sort: no SortType for column 'x'"},
        DefinitionCase{"noFieldAtAll", "", {"name"}, {}, {}, "Error Sort: no column on which to sort?"},
        DefinitionCase{"pinNamesAreData", "", {"name"}, {texts({">'k'"})}, {"b,1,p", "a,2,q", "b,10,r", "a,1,s"},
                       nullptr},
        DefinitionCase{"pinNameNotFound", "", {"name"}, {texts({">'y'"})}, {},
                       "\nError: Sort: column '>'y'' not found\n"}),
    [](const testing::TestParamInfo<DefinitionCase>& i) { return std::string(i.param.label); });

// Rows 0, 3, 6 and so on get b and the others a, which gives 1000 b and 2000 a. The sorted output
// is therefore ids 1, 2, 4, 5 and so on, then 0, 3, 6 from index 2000. Only the letter is a sort
// field, so rising ids within a letter prove the sort is stable.
TEST_F(SortActionTest, EqualKeysKeepTheirInputOrderWithTheRadixSorter) {
  Table rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({Value::t(i % 3 == 0 ? "b" : "a"), Value::k(uint32_t(i))});
  build(QStringLiteral("<sort><field type='A'>g</field></sort>"), addSource({"g", "id"}, rows));
  const std::vector<std::string> out = pullAll();
  ASSERT_EQ(out.size(), 3000u);
  int previousA = -1, previousB = -1;
  size_t firstB = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // A row reads like "a,17", so the id starts at the third character.
    const int id = std::stoi(out[i].substr(2));
    int& previous = out[i][0] == 'a' ? previousA : previousB;
    if (out[i][0] == 'b' && firstB == 0) firstB = i;
    EXPECT_LT(previous, id) << i;
    previous = id;
  }
  EXPECT_EQ(firstB, 2000u);
  EXPECT_EQ(state(), GlobalParameters::Running);
}

// Type a ignores case, which makes A and a equal, as well as B and b. The second field then
// decides by number: -1 before 3, and 1 before 2.
TEST_F(SortActionTest, FoldedTextSortsWithoutTheRadixSorter) {
  build(QStringLiteral("<sort><field type='a'>g</field><field type='0'>n</field></sort>"),
        addSource({"g", "n"}, {texts({"b", "2"}), texts({"B", "1"}), texts({"A", "3"}), texts({"a", "-1"})}));
  EXPECT_EQ(pullAll(), (std::vector<std::string>{"a,-1", "A,3", "B,1", "b,2"}));
}

// The definition pin is read even though no data row follows, which the single entry in runFields
// shows. An empty input is a normal end and leaves the state at Running.
TEST_F(SortActionTest, AnEmptyInputEndsAtTheFirstStepAfterReadingTheDefinition) {
  TableSource* def = addSource({"name"}, {texts({"k"})});
  build(QStringLiteral("<sort/>"), addSource({"k"}, {}), def);
  EXPECT_TRUE(pullAll().empty());
  EXPECT_EQ(state(), GlobalParameters::Running);
  EXPECT_EQ(sort->runFields.size(), 1);
}

// Text takes two bytes per unit, so 600,000 letters need about 1,200,000 bytes, more than the
// 1,048,576 of a 1 MiB buffer. Writing the buffer out would not make room for such a row, so the
// run fails with no tape counted.
TEST_F(SortActionTest, ARowLargerThanTheEmptyBufferFailsBeforeAnySpill) {
  testsupport::LogCapture log;
  const std::string big(600000, 'x');
  build(QStringLiteral("<sort tapeSize='1'><field>k</field></sort>"),
        addSource({"k"}, {texts({"a"}), texts({big.c_str()}), texts({"b"})}));
  EXPECT_TRUE(pullAll().empty());
  EXPECT_TRUE(log.contains(QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n")));
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_EQ(sort->tapeCount, 0);
}

// After the first output row the sort still holds its buffer, because the remaining rows are
// served from it. The first close frees it and clears the pointer; the second must find nothing to
// do and still report success.
TEST_F(SortActionTest, CloseTwiceReleasesOnce) {
  build(QStringLiteral("<sort><field>k</field></sort>"), addSource({"k"}, {texts({"b"}), texts({"a"})}));
  const OneRow* first = consumer->getNextRowFromInPin(0);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(sort->memoryBuffer, nullptr);
  EXPECT_FALSE(sort->close());
  EXPECT_EQ(sort->memoryBuffer, nullptr);
  EXPECT_FALSE(sort->close());
  EXPECT_EQ(sort->memoryBuffer, nullptr);
}

TEST_F(SortActionTest, MetadataOnlyRunSortsAndEmitsTheFirstRowOnly) {
  build(QStringLiteral("<sort><field>k</field></sort>"), addSource({"k"}, {texts({"b"}), texts({"a"})}));
  // The flag is changed after build, because it belongs to the action's private data and has to
  // hold when the first row is pulled. The single row that comes out is b, the first one of the
  // input, although a sorts before it.
  sort->d->mustComputeFull = false;
  EXPECT_EQ(pullAll(), (std::vector<std::string>{"b"}));
}

// The check modes: what passes, what is reported, which SortInfos the output carries.
struct CheckCase {
  const char* action;
  bool stops;
  // True when the output rows carry the sort information of the input, false when the action
  // states its own.
  bool keepsInputSortInfos;
};

class SortCheckTest : public SortActionTest, public testing::WithParamInterface<CheckCase> {};

// Going down from 151 to 1 gives 151 rows and 150 neighbouring pairs in the wrong order. That is
// more than the 100 that are reported one by one, so the summary warning is reached too.
TEST_P(SortCheckTest, DescendingRowsAreReported) {
  const CheckCase& c = GetParam();
  testsupport::LogCapture log;
  Table rows;
  for (int k = 151; k >= 1; --k) rows.push_back({Value::t(std::to_string(k).c_str())});
  // The source's rows keep their texts alive: build them once.
  std::vector<std::string> keep;
  for (int k = 151; k >= 1; --k) keep.push_back(std::to_string(k));
  // The pointers are taken in a loop of their own, after keep has its final size, because a
  // growing vector may move its strings.
  for (size_t i = 0; i < rows.size(); ++i) rows[i][0].text = keep[i].c_str();
  build(QStringLiteral("<sort action='%1'><field type='0'>k</field></sort>").arg(QLatin1String(c.action)),
        addSource({"k"}, rows, 0));
  const std::vector<std::string> out = pullAll();
  // In the stopping mode the first wrong pair ends the run, so the message appears once. The rows
  // before it may already have gone out, which is why the test allows up to two rows instead of
  // none.
  if (c.stops) {
    EXPECT_EQ(log.all().count(QStringLiteral("\nError: Data is not sorted on line 1\n")), 1);
    EXPECT_EQ(state(), GlobalParameters::Error);
    EXPECT_LT(out.size(), 3u);
    return;
  }
  ASSERT_EQ(out.size(), 151u);
  EXPECT_EQ(out.front(), "151");
  EXPECT_EQ(out.back(), "1");
  std::vector<QString> warnings;
  for (const auto& l : log.lines())
    if (l.text.startsWith(QStringLiteral("Warning:"))) warnings.push_back(l.text);
  // 100 warnings for single lines plus one summary. The errors from 101 to 150 are counted but not
  // logged separately.
  ASSERT_EQ(warnings.size(), 101u);
  EXPECT_EQ(warnings[0], QStringLiteral("Warning: Data is not sorted on line 1\n"));
  EXPECT_EQ(warnings[99], QStringLiteral("Warning: Data is not sorted on line 100\n"));
  EXPECT_EQ(warnings[100], QStringLiteral("Warning: there have been 150 sort errors\n"));
  EXPECT_TRUE(sort->warningFlag);
  ASSERT_EQ(lastSortInfos.size(), 1);
  EXPECT_EQ(lastSortInfos[0].column, 0);
  // The source announces column 0 as sorted with type A. Mode W passes that on unchanged, while
  // mode X replaces it with the type of the field it checked, 0.
  EXPECT_EQ(int(lastSortInfos[0].type), c.keepsInputSortInfos ? int('A') : int('0'));
}

INSTANTIATE_TEST_SUITE_P(Modes, SortCheckTest,
                         testing::Values(CheckCase{"W", false, true}, CheckCase{"X", false, false},
                                         CheckCase{"E", true, false}),
                         [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.action); });

}  // namespace

// ---- Tapes: buffers that fill up are written as tapes and merged ----

namespace {

// Rows "k,id": k eight letters (all "aaaaaaaa" when same), id a key; every row packs to the
// same size, so every full buffer holds the same number of rows.
struct TapeInput {
  std::vector<std::string> keys;
  Table rows;
  std::vector<std::string> sorted;  // "k,id" in the order of the fields A k, 0 id
};

// The generator has a fixed seed, so every run sorts the same keys. The expected order is worked
// out here with std::sort on pairs of text and int, independent of the action: ids compare as
// numbers, so 2 comes before 10 under equal keys.
TapeInput tapeInput(int n, bool same = false) {
  TapeInput in;
  std::mt19937 rnd(20261227);
  in.keys.reserve(size_t(n));
  std::vector<std::pair<std::string, int>> pairs;
  for (int i = 0; i < n; ++i) {
    std::string k(8, 'a');
    if (!same)
      for (char& c : k) c = char('a' + rnd() % 26);
    in.keys.push_back(k);
    pairs.emplace_back(k, i);
  }
  // Rows are made once all keys are stored, so each c_str() points into the string's final place.
  // Returning the struct by move keeps those places, and a test holds its TapeInput while it pulls
  // rows.
  for (int i = 0; i < n; ++i) in.rows.push_back({Value::t(in.keys[size_t(i)].c_str()), Value::k(uint32_t(i))});
  std::sort(pairs.begin(), pairs.end());
  for (const auto& p : pairs) in.sorted.push_back(p.first + "," + std::to_string(p.second));
  return in;
}

// Lists files and links but not folders, so a folder that sits at a tape's name does not count as
// a tape.
QStringList tapesIn(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral("SortTape_*_t_*.tub_tarvelin")}, QDir::Files | QDir::System);
}

constexpr int kTapeRows = 30000;
// A packed row of tapeInput: the key id (4 bytes), then k (a prefix byte and 8 units).
constexpr int64_t kTapePackedRowBytes = 4 + 1 + 16;
// The rows' bytes a tape block takes, unless a single row is larger.
constexpr int64_t kTapeBlockRowBytes = 128 * 1024;

class SortTapeTest : public SortActionTest {
 protected:
  // The rows of one full buffer of tapeSize 1 for these rows, read from the first tape.
  int rowsPerTape() {
    // The first output row appears only when every tape has been written, so one pull is enough to
    // read tape 0 whole. The count depends on how the sort lays out its buffer, so tests measure
    // it instead of fixing a number.
    TapeInput in = tapeInput(kTapeRows);
    build(QStringLiteral("<sort tapeSize='1'><field>k</field><field type='0'>id</field></sort>"),
          addSource({"k", "id"}, in.rows));
    EXPECT_NE(consumer->getNextRowFromInPin(0), nullptr);
    const QByteArray tape = testsupport::readFile(sort->sortTapeFileName(0));
    EXPECT_GE(tape.size(), 38);
    // A tape ends with 16 bytes whose first four give the number of rows in it. The smallest tape
    // is the 22 bytes of header plus these 16, hence the check against 38.
    const int rows = int(tub::getU32(reinterpret_cast<const unsigned char*>(tape.constData()) + tape.size() - 16));
    (void)sort->close();
    // The next build in the same test needs a running graph, whatever state this one ended in.
    gp.runningState.store(GlobalParameters::Running);
    return rows;
  }
};

struct TapeWriteCase {
  const char* label;
  const char* attributes;
  bool compressed;
  bool checksum;
};

class SortTapeWriteTest : public SortTapeTest, public testing::WithParamInterface<TapeWriteCase> {};

// Reads each tape's bytes while the merge has them open, then drains the merge. The same layout
// and the same output are expected whatever the number of writer threads, so the cases differ only
// in attributes and in what they say about compression and checksums.
TEST_P(SortTapeWriteTest, TapesHoldTheBuffersAndTheMergeGivesTheWholeOrder) {
  const TapeWriteCase& c = GetParam();
  TapeInput in = tapeInput(kTapeRows);
  build(QStringLiteral("<sort tapeSize='1' %1><field>k</field><field type='0'>id</field></sort>")
            .arg(QLatin1String(c.attributes)),
        addSource({"k", "id"}, in.rows));
  std::vector<std::string> out;
  const OneRow* r = consumer->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  // Every tape exists once the first row is out.
  const QStringList tapes = tapesIn(dir);
  // At least three tapes are needed for a real merge and so that there are full tapes besides the
  // last, which may be partly filled.
  ASSERT_GE(tapes.size(), 3);
  EXPECT_EQ(tapes.size(), sort->tapeCount);
  int64_t rowsOnTapes = 0;
  int splitTapes = 0;
  for (int t = 0; t < sort->tapeCount; ++t) {
    const QByteArray bytes = testsupport::readFile(sort->sortTapeFileName(t));
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    ASSERT_GE(bytes.size(), 38);
    EXPECT_EQ(tub::getU32(b), 0x0059F059u);
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(tub::getU32(b + 13), uint32_t(sort->blockBufferSize));
    EXPECT_EQ(b[17], c.compressed ? 0 : 1);
    EXPECT_EQ(tub::getU32(b + 18), 22u);
    int64_t at = 22;
    std::vector<uint32_t> rowsBefore;
    // Each block has a 12-byte header, with the number of rows before it, its stored length and
    // its checksum, followed by its data. A length of 0 marks the end. A block of 1000 bytes at
    // offset 22 puts the next header at 22 + 12 + 1000 = 1034.
    while (at + 12 <= bytes.size() && tub::getU32(b + at + 4) != 0) {
      if (!c.checksum) EXPECT_EQ(tub::getU32(b + at + 8), 0u);
      // Stored as they are, blocks show their rows' bytes.
      if (!c.compressed) EXPECT_LE(tub::getU32(b + at + 4), uint32_t(kTapeBlockRowBytes));
      rowsBefore.push_back(tub::getU32(b + at));
      at += 12 + tub::getU32(b + at + 4);
    }
    // The walk must stop exactly 16 bytes before the end of the file, so no bytes lie between the
    // last block and the closing record.
    ASSERT_EQ(at + 16, bytes.size());
    // A tape goes to the ring in pieces, none beyond the block size.
    rowsBefore.push_back(tub::getU32(b + at));
    // The list now holds the start of each block plus the tape's total, so more than two entries
    // mean at least two blocks.
    if (rowsBefore.size() > 2) ++splitTapes;
    // The difference of two neighbours is the number of rows in one block. With 21 packed bytes
    // per row, a block of 131,072 bytes takes at most 6241 rows, which make 131,061. This holds
    // for compressed blocks too, since it counts rows and not stored bytes.
    for (size_t i = 1; i < rowsBefore.size(); ++i)
      EXPECT_LE(int64_t(rowsBefore[i] - rowsBefore[i - 1]) * kTapePackedRowBytes, kTapeBlockRowBytes);
    EXPECT_EQ(tub::getU32(b + at + 8), 0u);
    EXPECT_EQ(tub::getU32(b + at + 12), 0xFF7F7F7Fu);
    rowsOnTapes += tub::getU32(b + at);
  }
  EXPECT_EQ(rowsOnTapes, kTapeRows);
  // Every full tape must be split into several blocks; only the last one may be small enough for a
  // single block.
  EXPECT_GE(splitTapes, sort->tapeCount - 1);
  // The first row is already in hand from the pull that wrote the tapes, so it is recorded before
  // the next is asked for.
  do {
    unsigned short buffer[32];
    out.push_back(r->col(0, buffer).toStdString() + "," + r->col(1, buffer).toStdString());
  } while ((r = consumer->getNextRowFromInPin(0)) != nullptr);
  EXPECT_EQ(out, in.sorted);
  EXPECT_EQ(state(), GlobalParameters::Running);
  // The tapes are gone as soon as the merge has given its last row, before any call of close.
  EXPECT_TRUE(tapesIn(dir).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Writers, SortTapeWriteTest,
                         testing::Values(TapeWriteCase{"noThread", "nThreads='0'", true, true},
                                         TapeWriteCase{"globalThreads", "", true, true},
                                         TapeWriteCase{"oneThread", "nThreads='1'", true, true},
                                         TapeWriteCase{"fourThreads", "nThreads='4'", true, true},
                                         TapeWriteCase{"sevenThreads", "nThreads='7'", true, true},
                                         TapeWriteCase{"uncompressedThreads", "nThreads='3' compressTapes='0'", false, true},
                                         TapeWriteCase{"ncpu4", "ncpu='4'", true, true},
                                         TapeWriteCase{"uncompressed", "compressTapes='0'", false, true},
                                         TapeWriteCase{"noChecksum", "crc='0'", true, false}),
                         [](const testing::TestParamInfo<TapeWriteCase>& i) { return std::string(i.param.label); });

// Rows of 1 to 300,000 bytes through buffers of 1 MiB: rows above a block's size each take a
// block of their own, the small ones around them share blocks, and the merge gives the order.
class SortTapeBigRowTest : public SortTapeTest, public testing::WithParamInterface<const char*> {};

TEST_P(SortTapeBigRowTest, RowsLargerThanABlockTakeABlockEachAndComeBackInOrder) {
  std::mt19937 rnd(7);
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, int>> pairs;
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    // Every third row has at least 70,000 units, so with two bytes each it exceeds the 131,072
    // bytes of a block. These 20 rows alone take over 2,800,000 bytes, more than two buffers of 1
    // MiB, which is why at least three tapes can be expected.
    const size_t units = i % 3 == 0 ? 70000 + rnd() % 80000 : rnd() % 20;
    keys.push_back(std::string(1, char('a' + rnd() % 4)) + std::string(units, char('a' + rnd() % 26)));
    pairs.emplace_back(keys.back(), i);
  }
  Table rows;
  for (int i = 0; i < n; ++i) rows.push_back({Value::t(keys[size_t(i)].c_str()), Value::k(uint32_t(i))});
  std::sort(pairs.begin(), pairs.end());
  build(QStringLiteral("<sort tapeSize='1' compressTapes='0' %1><field>k</field><field type='0'>id</field></sort>")
            .arg(QLatin1String(GetParam())),
        addSource({"k", "id"}, rows));
  const OneRow* r = consumer->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  ASSERT_GE(sort->tapeCount, 3);
  int bigBlocks = 0;
  for (int t = 0; t < sort->tapeCount; ++t) {
    const QByteArray bytes = testsupport::readFile(sort->sortTapeFileName(t));
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    int64_t at = 22;
    while (at + 12 <= bytes.size() && tub::getU32(b + at + 4) != 0) {
      const uint32_t length = tub::getU32(b + at + 4);
      const int64_t next = at + 12 + length;
      // The next header is read below, so it has to lie within the file. This holds for the last
      // block as well, because the closing record follows it.
      ASSERT_LE(next + 12, bytes.size());
      if (length > kTapeBlockRowBytes) {
        // Both headers give the rows before them, so a difference of 1 means the large block holds
        // a single row.
        EXPECT_EQ(tub::getU32(b + next), tub::getU32(b + at) + 1) << "one row alone in a large block";
        ++bigBlocks;
      }
      at = next;
    }
  }
  // No large row may share a block or be missed: 60 / 3 gives 20 large blocks over all tapes.
  EXPECT_EQ(bigBlocks, n / 3);
  std::vector<std::pair<std::string, int>> out;
  do {
    unsigned short buffer[32];
    out.emplace_back(r->col(0, buffer).toStdString(), r->col(1, buffer).toInt());
  } while ((r = consumer->getNextRowFromInPin(0)) != nullptr);
  EXPECT_EQ(out, pairs);
  EXPECT_EQ(state(), GlobalParameters::Running);
}

INSTANTIATE_TEST_SUITE_P(Writers, SortTapeBigRowTest, testing::Values("nThreads='0'", "nThreads='1'", ""),
                         [](const testing::TestParamInfo<const char*>& i) {
                           // The parameter texts contain quotes and equals signs, which are not
                           // allowed in a test name, so the name is chosen by index.
                           return std::string(i.index == 0 ? "noThread" : i.index == 1 ? "oneThread" : "globalThreads");
                         });

TEST_F(SortTapeTest, TheTapeLimitFixesTheBufferSizeAndStopsTheRun) {
  const int perTape = rowsPerTape();
  ASSERT_GT(perTape, 100);
  {
    // Two buffers and part of a third: the last one is written without the check.
    TapeInput in = tapeInput(2 * perTape + perTape / 2);
    // With 2.5 buffers the third tape is the last one, and reaching the limit of 3 exactly with it
    // is still allowed.
    build(QStringLiteral("<sort tapeSize='1' maxNTape='3'><field>k</field><field type='0'>id</field></sort>"),
          addSource({"k", "id"}, in.rows));
    EXPECT_EQ(pullAll().size(), in.sorted.size());
    EXPECT_EQ(sort->tapeCount, 3);
    EXPECT_EQ(state(), GlobalParameters::Running);
  }
  testsupport::LogCapture log;
  // Ten rows beyond three full buffers force the third tape to be written while input remains, and
  // there the limit check applies. The run stops before the merge, so no row comes out.
  TapeInput in = tapeInput(3 * perTape + 10);
  build(QStringLiteral("<sort tapeSize='1' maxNTape='3'><field>k</field><field type='0'>id</field></sort>"),
        addSource({"k", "id"}, in.rows));
  EXPECT_TRUE(pullAll().empty());
  EXPECT_EQ(state(), GlobalParameters::Error);
  const QString message = QStringLiteral(
      "ERROR in Sort: Tarvelin just automatically fixed the error (i.e. the \"Memory Buffer Size\" parameter inside "
      "the \"Advanced Parameters\" panel of the Sort Action is now 1000 instead of 1): You can directly re-run the "
      "Graph. More Details about the Cause of the Error: The Maximum number of temporary Tape Files was reached "
      "(number of Tape Files=3): More details on how to solve this Error in Section 4.8.5.2.3. of the "
      "TarvelinQuikGuide.pdf (Press F1 to read this PDF).");
  EXPECT_EQ(log.all().count(message), 1);
  (void)sort->close();
  EXPECT_TRUE(tapesIn(dir).isEmpty());
  QString saved;
  sort->save(saved, QString());
  // The new buffer size is stored in the action itself, so the saved graph carries 1000 in place
  // of 1 and keeps the limit of 3.
  EXPECT_TRUE(saved.contains(QStringLiteral(" tapeSize='1000' maxNTape='3'"))) << saved.toStdString();
}

TEST_F(SortTapeTest, AboveFourThousandMibTheLimitIsLifted) {
  ActionSort s(fakes::parseElement(QStringLiteral("<sort tapeSize='5000' maxNTape='3'/>")), &gp);
  // With two tapes written, the next would be the third and so reach the limit. The buffer size is
  // already above 4000, so the check leaves it alone, sets the limit to 0 and returns true to stop
  // this run.
  s.tapeCount = 2;
  testsupport::LogCapture log;
  EXPECT_TRUE(s.checkTapeLimit());
  EXPECT_TRUE(log.contains(QStringLiteral(
      "ERROR in Sort: Tarvelin just automatically fixed the error (i.e. there are now no limits on the number of "
      "Tapes Files): You can directly re-run the Graph. More Details about the Cause of the Error: The Maximum "
      "number of temporary Tape Files was reached (number of Tape Files=3)")));
  EXPECT_EQ(s.maxNTape, 0);
  EXPECT_EQ(s.tapeSize, 5000);
  // maxNTape is 0 by now, so this call runs without a limit and returns false, which lets the run
  // go on.
  s.tapeCount = 1;
  EXPECT_TRUE(s.checkTapeLimit() == false);
}

// A source that plants something at the name of the second tape once the first exists.
class PlantingSource : public TableSource {
 public:
  PlantingSource(GlobalParameters* gp, Table rows, int plantAt, std::function<void(const QString&)> plant)
      : TableSource(gp, {"k", "id"}, std::move(rows)), plantAt_(plantAt), plant_(std::move(plant)) {}
  // Puts the planting step in front of the normal one; plantingStep then hands over to
  // TableSource::step, so the rows delivered stay the same.
  void resetStepFunction() override { stepFunction = &PlantingSource::plantingStep; }
  static bool plantingStep(ActionItem* a) {
    auto* s = static_cast<PlantingSource*>(a);
    // The counter rises with each step, so the condition holds only once. The tape must be alone
    // in the folder at that moment; otherwise nothing is planted, planted stays false and the test
    // fails instead of passing without having tried anything.
    if (s->rowsMade_++ == s->plantAt_) {
      const QStringList tapes = tapesIn(s->gp->workingDir());
      if (tapes.size() == 1) {
        QString second = tapes.first();
        // Tape names within a run differ only in the number after _t_, so the second name can be
        // derived from the first.
        second.replace(QStringLiteral("_t_0."), QStringLiteral("_t_1."));
        s->plant_(s->gp->workingDir() + QLatin1Char('/') + second);
        s->planted = true;
      }
    }
    return TableSource::step(a);
  }
  bool planted = false;

 private:
  int plantAt_;
  int rowsMade_ = 0;
  std::function<void(const QString&)> plant_;
};

struct PlantCase {
  const char* label;
  int kind;  // 0 a file, 1 a link, 2 a folder
};

class SortTapePlantTest : public SortTapeTest, public testing::WithParamInterface<PlantCase> {};

// A file or a link at the next name gives way to the tape and the order comes out whole. The
// target of the link must still read "keep", which shows that the tape was not written through it.
// A folder cannot be replaced, so the run fails with a message naming tape 1.
TEST_P(SortTapePlantTest, WhatLiesAtTheNextTapeNameIsReplacedNeverFollowed) {
  const int perTape = rowsPerTape();
  const QString target = dir + QStringLiteral("/target.txt");
  ASSERT_TRUE(testsupport::writeFile(target, "keep"));
  const int kind = GetParam().kind;
  TapeInput in = tapeInput(2 * perTape + 5);
  // Planting at row perTape + 5 falls after the first buffer has gone to its tape and before the
  // second is full. The lambda refers to locals of the test, which is fine as the source makes its
  // steps only while the test pulls.
  auto* src = new PlantingSource(&gp, in.rows, perTape + 5, [&](const QString& name) {
    if (kind == 0) testsupport::writeFile(name, "old");
    if (kind == 1) QFile::link(target, name);
    if (kind == 2) QDir().mkpath(name);
  });
  sources.emplace_back(src);
  testsupport::LogCapture log;
  build(QStringLiteral("<sort tapeSize='1'><field>k</field><field type='0'>id</field></sort>"), src);
  const std::vector<std::string> out = pullAll();
  EXPECT_TRUE(src->planted);
  EXPECT_EQ(testsupport::readFile(target), QByteArray("keep"));
  if (kind == 2) {
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(state(), GlobalParameters::Error);
    EXPECT_TRUE(log.contains(QStringLiteral("\nERROR: cannot open temporary file %1 for write\n")
                                 .arg(sort->sortTapeFileName(1))));
    (void)sort->close();
  } else {
    EXPECT_EQ(out, in.sorted);
    EXPECT_EQ(state(), GlobalParameters::Running);
  }
  // In the folder case the planted folder is still there, but tapesIn lists no folders, so this
  // checks for leftover tape files only.
  EXPECT_TRUE(tapesIn(dir).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Planted, SortTapePlantTest,
                         testing::Values(PlantCase{"file", 0}, PlantCase{"link", 1}, PlantCase{"folder", 2}),
                         [](const testing::TestParamInfo<PlantCase>& i) { return std::string(i.param.label); });

// All keys are equal, and 2.5 buffers make three tapes. Each tape keeps one row and the merge does
// not compare across tapes, so three rows remain. Which id survives is left open; only the key
// part of each row is checked.
TEST_F(SortTapeTest, DeduplicationKeepsOneRowPerKeyInsideEachTape) {
  const int perTape = rowsPerTape();
  TapeInput in = tapeInput(2 * perTape + perTape / 2, true);
  build(QStringLiteral("<sort tapeSize='1' doDedup='1'><field>k</field></sort>"), addSource({"k", "id"}, in.rows));
  const std::vector<std::string> out = pullAll();
  EXPECT_EQ(sort->tapeCount, 3);
  ASSERT_EQ(out.size(), 3u);
  for (const std::string& r : out) EXPECT_EQ(r.substr(0, 9), "aaaaaaaa,");
}

TEST_F(SortTapeTest, AMissingNestedTapeFolderIsMadeAndNamesHaveNoDoubleSlash) {
  TapeInput in = tapeInput(kTapeRows);
  build(QStringLiteral("<sort tapeSize='1' useSpecificDir='1' tapeDir='%1/n1/n2/'><field>k</field>"
                       "<field type='0'>id</field></sort>")
            .arg(dir),
        addSource({"k", "id"}, in.rows));
  ASSERT_NE(consumer->getNextRowFromInPin(0), nullptr);
  EXPECT_FALSE(tapesIn(dir + QStringLiteral("/n1/n2")).isEmpty());
  EXPECT_FALSE(sort->sortTapeFileName(0).contains(QStringLiteral("//")));
  EXPECT_TRUE(sort->sortTapeFileName(0).startsWith(dir + QStringLiteral("/n1/n2/SortTape_")));
  // Starts at 1 because the assertion above has already taken the first row.
  int n = 1;
  while (consumer->getNextRowFromInPin(0) != nullptr) ++n;
  EXPECT_EQ(n, kTapeRows);
  EXPECT_TRUE(tapesIn(dir + QStringLiteral("/n1/n2")).isEmpty());
}

// Ten rows in, the merge still needs its tapes, so they must be on disk. After the abort the next
// pull gives null, and close has to remove the tapes that the merge did not read to the end.
TEST_F(SortTapeTest, ARunStoppedDuringTheMergeLeavesNoTape) {
  TapeInput in = tapeInput(kTapeRows);
  build(QStringLiteral("<sort tapeSize='1'><field>k</field><field type='0'>id</field></sort>"),
        addSource({"k", "id"}, in.rows));
  for (int i = 0; i < 10; ++i) ASSERT_NE(consumer->getNextRowFromInPin(0), nullptr);
  EXPECT_FALSE(tapesIn(dir).isEmpty());
  gp.runningState.store(GlobalParameters::UserAbort);
  EXPECT_EQ(consumer->getNextRowFromInPin(0), nullptr);
  (void)sort->close();
  EXPECT_TRUE(tapesIn(dir).isEmpty());
}

}  // namespace
