// The sort action on given rows: its saved form, the definition pin, the check modes with
// their SortInfos, the in-memory sort (order, equal keys, the row too large for the buffer)
// and close.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actions/BuiltinActions.h"
#include "engine/core/ActionItemPrivate.h"
#include "sort/ActionSort.h"
#include "tests/actions/TableSource.h"
#include "tests/engine/core/EngineTestSupport.h"

using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;

namespace {

std::vector<Value> texts(std::initializer_list<const char*> cells) {
  std::vector<Value> r;
  for (const char* c : cells) r.push_back(Value::t(c));
  return r;
}

class SortActionTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declareBuiltinActions();
    gp.runningState.store(GlobalParameters::Running);
  }

  // source (pin 0), optional definition (pin 1) -> sort -> consumer.
  ActionSort* build(const QString& sortXml, TableSource* data, TableSource* definition = nullptr) {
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

TEST_F(SortActionTest, DefaultActionWithOneFieldSavesItsFixedForm) {
  ActionSort* s = g.add<ActionSort>(QStringLiteral("<sort idx='2'><field type='A'>k</field></sort>"), &gp);
  QString out;
  s->save(out, QString());
  EXPECT_EQ(out, QStringLiteral("<sort idx='2' v='3.06' action='S'>\n  <field type='A'>k</field>\n</sort>\n"));
}

TEST_F(SortActionTest, SavedAttributesFollowTheirFixedOrder) {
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

TEST_P(SortDefinitionTest, FieldsComeFromTheElementThenFromThePin) {
  const DefinitionCase& c = GetParam();
  testsupport::LogCapture log;
  TableSource* data = addSource({"x", "k", ">'k'"}, {texts({"b", "1", "p"}), texts({"a", "2", "q"}),
                                                      texts({"b", "10", "r"}), texts({"a", "1", "s"})});
  TableSource* def = addSource(c.definitionColumns, c.definitionRows);
  build(QStringLiteral("<sort idx='5'>%1</sort>").arg(QString::fromUtf8(c.xmlFields)), data, def);
  const std::vector<std::string> rows = pullAll();
  if (c.error) {
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.error))) << log.all().toStdString();
    EXPECT_EQ(state(), GlobalParameters::Error);
    EXPECT_TRUE(sort->errorFlag);
  } else {
    EXPECT_EQ(rows, c.expected);
  }
}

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

TEST_F(SortActionTest, EqualKeysKeepTheirInputOrderWithTheRadixSorter) {
  Table rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({Value::t(i % 3 == 0 ? "b" : "a"), Value::k(uint32_t(i))});
  build(QStringLiteral("<sort><field type='A'>g</field></sort>"), addSource({"g", "id"}, rows));
  const std::vector<std::string> out = pullAll();
  ASSERT_EQ(out.size(), 3000u);
  int previousA = -1, previousB = -1;
  size_t firstB = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int id = std::stoi(out[i].substr(2));
    int& previous = out[i][0] == 'a' ? previousA : previousB;
    if (out[i][0] == 'b' && firstB == 0) firstB = i;
    EXPECT_LT(previous, id) << i;
    previous = id;
  }
  EXPECT_EQ(firstB, 2000u);
  EXPECT_EQ(state(), GlobalParameters::Running);
}

TEST_F(SortActionTest, FoldedTextSortsWithoutTheRadixSorter) {
  build(QStringLiteral("<sort><field type='a'>g</field><field type='0'>n</field></sort>"),
        addSource({"g", "n"}, {texts({"b", "2"}), texts({"B", "1"}), texts({"A", "3"}), texts({"a", "-1"})}));
  EXPECT_EQ(pullAll(), (std::vector<std::string>{"a,-1", "A,3", "B,1", "b,2"}));
}

TEST_F(SortActionTest, AnEmptyInputEndsAtTheFirstStepAfterReadingTheDefinition) {
  TableSource* def = addSource({"name"}, {texts({"k"})});
  build(QStringLiteral("<sort/>"), addSource({"k"}, {}), def);
  EXPECT_TRUE(pullAll().empty());
  EXPECT_EQ(state(), GlobalParameters::Running);
  EXPECT_EQ(sort->runFields.size(), 1);
}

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
  sort->d->mustComputeFull = false;
  EXPECT_EQ(pullAll(), (std::vector<std::string>{"b"}));
}

// The check modes: what passes, what is reported, which SortInfos the output carries.
struct CheckCase {
  const char* action;
  bool stops;
  bool keepsInputSortInfos;
};

class SortCheckTest : public SortActionTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(SortCheckTest, DescendingRowsAreReported) {
  const CheckCase& c = GetParam();
  testsupport::LogCapture log;
  Table rows;
  for (int k = 151; k >= 1; --k) rows.push_back({Value::t(std::to_string(k).c_str())});
  // The source's rows keep their texts alive: build them once.
  std::vector<std::string> keep;
  for (int k = 151; k >= 1; --k) keep.push_back(std::to_string(k));
  for (size_t i = 0; i < rows.size(); ++i) rows[i][0].text = keep[i].c_str();
  build(QStringLiteral("<sort action='%1'><field type='0'>k</field></sort>").arg(QLatin1String(c.action)),
        addSource({"k"}, rows, 0));
  const std::vector<std::string> out = pullAll();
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
  ASSERT_EQ(warnings.size(), 101u);
  EXPECT_EQ(warnings[0], QStringLiteral("Warning: Data is not sorted on line 1\n"));
  EXPECT_EQ(warnings[99], QStringLiteral("Warning: Data is not sorted on line 100\n"));
  EXPECT_EQ(warnings[100], QStringLiteral("Warning: there have been 150 sort errors\n"));
  EXPECT_TRUE(sort->warningFlag);
  ASSERT_EQ(lastSortInfos.size(), 1);
  EXPECT_EQ(lastSortInfos[0].column, 0);
  EXPECT_EQ(int(lastSortInfos[0].type), c.keepsInputSortInfos ? int('A') : int('0'));
}

INSTANTIATE_TEST_SUITE_P(Modes, SortCheckTest,
                         testing::Values(CheckCase{"W", false, true}, CheckCase{"X", false, false},
                                         CheckCase{"E", true, false}),
                         [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.action); });

}  // namespace
