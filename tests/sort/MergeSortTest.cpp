// mergeSort between hand-made sorted sources and a consumer: the merge order, the reference pin,
// the checks of what the inputs declare, and empty inputs.

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "sort/ActionMergeSort.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

namespace {

using fakes::parseElement;
using Rows = std::vector<std::vector<const char*>>;

// Text columns with the given names and the sort entries it declares.
class SortedSource : public fakes::FakeBase {
 public:
  SortedSource(GlobalParameters* gp, std::vector<const char*> names, Rows rows, QVector<SortInfos> sort)
      : FakeBase(parseElement(QStringLiteral("<SortedSource/>")), gp), names_(std::move(names)),
        rows_(std::move(rows)), sort_(std::move(sort)) {
    // A source has no inputs; its rows come from the constructor.
    nPinIn = 0;
  }
  void resetStepFunction() override { stepFunction = &SortedSource::step; }
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
  // Returns false when a row is ready on pin 0 and true when the rows have run out.
  static bool step(ActionItem* a) {
    auto* s = static_cast<SortedSource*>(a);
    OneRow* row = s->getOutputRowForOutputPin(0);
    const int n = int(s->names_.size());
    // This comes before the end test, so a source without rows still declares its columns and sort
    // entries.
    if (s->next_ == 0) {
      row->setNumberOfColumns(n);
      for (int i = 0; i < n; ++i) {
        row->setMetaType(i, MetaInfo(MetaInfo::Unknown, 0));
        row->setColName(i, QString::fromUtf8(s->names_[i]));
      }
      row->setSortInfos(s->sort_);
    }
    if (s->next_ >= s->rows_.size()) return true;
    // The buffer is a member, so the cell texts outlive this call; it is emptied for each new row,
    // so they should not be relied on after the next step.
    s->rb_.reset();
    const auto& r = s->rows_[s->next_++];
    // Every row needs at least as many cells as there are names, since r is indexed without a
    // check.
    for (int i = 0; i < n; ++i) row->setColAsString(i, &s->rb_, QString::fromUtf8(r[size_t(i)]));
    s->setRowReadyForOutput(0);
    return false;
  }

 private:
  std::vector<const char*> names_;
  Rows rows_;
  QVector<SortInfos> sort_;
  size_t next_ = 0;
  RowBuffer rb_;
};

// The sort entries are those of the first row pulled, and stay empty when no row comes out.
struct Output {
  std::vector<std::vector<std::string>> rows;
  QVector<SortInfos> sort;
};

// Wires the sources, the merge and a sink into a running chain. It takes ownership of the sources,
// and a source's place in the list is its pin number. Tests call init on the action themselves
// before pull, so that they can check its result.
struct Merge {
  Merge(GlobalParameters* gp, const QString& xml, std::vector<SortedSource*> inputs) {
    action = std::make_unique<ActionMergeSort>(parseElement(xml), gp);
    sink = std::make_unique<fakes::FakeSink>(parseElement(QStringLiteral("<FakeSink/>")), gp);
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    for (size_t p = 0; p < inputs.size(); ++p) {
      sources.emplace_back(inputs[p]);
      fakes::prepare(inputs[p]);
      fakes::link(inputs[p], 0, action.get(), int(p));
    }
    fakes::link(action.get(), 0, sink.get(), 0);
  }
  // Drains the merge through the sink until it returns null, which happens both at the normal end
  // and after an error. Callers tell the two apart by the running state.
  Output pull() {
    Output o;
    unsigned short buffer[32];
    while (const OneRow* row = sink->getNextRowFromInPin(0)) {
      if (o.rows.empty()) o.sort = row->sortInfos();
      std::vector<std::string> cells;
      // Each cell is copied into a string of its own, so the result does not depend on the row
      // after the next pull.
      for (int c = 0; c < row->sz(); ++c) cells.push_back(row->col(c, buffer).toStdString());
      o.rows.push_back(cells);
    }
    return o;
  }
  // Members are destroyed in reverse order: the sink, then the merge, then the sources, so nothing
  // outlives what it pulls from.
  std::vector<std::unique_ptr<SortedSource>> sources;
  std::unique_ptr<ActionMergeSort> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

const QVector<SortInfos> kByK{SortInfos(0, SortInfos::TextAscending)};

class MergeSortTest : public testing::Test {
 protected:
  // The state starts as Running so that a test can see whether the merge left it alone or set it
  // to Error.
  void SetUp() override { gp.runningState.store(GlobalParameters::Running); }
  // Returns a raw pointer that must be handed to a Merge, which deletes it.
  SortedSource* source(Rows rows, QVector<SortInfos> sort = kByK, std::vector<const char*> names = {"k", "src"}) {
    return new SortedSource(&gp, std::move(names), std::move(rows), std::move(sort));
  }
  GlobalParameters gp;
};

// The heads a, a, b tie on pins 0 and 1, and the lower pin goes first. Pin 0 then offers c and
// sinks; pin 1 emits both its a rows and then its b, which ties with pin 2 but stays on top.
TEST_F(MergeSortTest, MergesTheHeadsAndKeepsAPinGoingWhileItTies) {
  Merge m(&gp, QStringLiteral("<mergeSort nPinIn='3'><field>k</field></mergeSort>"),
          {source({{"a", "0-1"}, {"c", "0-2"}}), source({{"a", "1-1"}, {"a", "1-2"}, {"b", "1-3"}}),
           source({{"b", "2-1"}})});
  ASSERT_FALSE(m.action->init());
  const Output o = m.pull();
  const std::vector<std::vector<std::string>> expected{{"a", "0-1"}, {"a", "1-1"}, {"a", "1-2"},
                                                       {"b", "1-3"}, {"b", "2-1"}, {"c", "0-2"}};
  EXPECT_EQ(o.rows, expected);
  EXPECT_EQ(o.sort, kByK);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// Pin 0 declares another column name and no sort order. As it gives no row, neither is held
// against pin 1, which becomes the reference.
TEST_F(MergeSortTest, AnEmptyFirstPinLeavesTheReferenceToTheNext) {
  Merge m(&gp, QStringLiteral("<mergeSort><field>k</field></mergeSort>"),
          {source({}, {}, {"other"}), source({{"a", "1-1"}, {"b", "1-2"}})});
  ASSERT_FALSE(m.action->init());
  EXPECT_EQ(m.pull().rows, (std::vector<std::vector<std::string>>{{"a", "1-1"}, {"b", "1-2"}}));
  EXPECT_FALSE(m.action->errorFlag);
}

struct EmptyCase {
  const char* attributes;
  const char* message;
  GlobalParameters::RunningState state;
};

class MergeSortEmpty : public MergeSortTest, public testing::WithParamInterface<EmptyCase> {};

// The same empty inputs end in a warning with the state still Running, or in an error, depending
// on allowNullInput.
TEST_P(MergeSortEmpty, NoRowOnAnyPin) {
  Merge m(&gp, QStringLiteral("<mergeSort %1><field>k</field></mergeSort>").arg(QLatin1String(GetParam().attributes)),
          {source({}), source({})});
  ASSERT_FALSE(m.action->init());
  // Capture starts after init, so the message has to come from the pull.
  testsupport::LogCapture log;
  EXPECT_TRUE(m.pull().rows.empty());
  EXPECT_TRUE(log.contains(QString::fromUtf8(GetParam().message)));
  EXPECT_EQ(gp.runningState.load(), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeSortEmpty,
    testing::Values(EmptyCase{"allowNullInput='1'", "MergeSort: Warning: no No input row on any pin?",
                              GlobalParameters::Running},
                    EmptyCase{"", "MergeSort: Error: no No input row on any pin?", GlobalParameters::Error}));

// Pin 0 always has the columns k, src and x; a case varies its sort entries, and both the names
// and the sort entries of pin 1.
struct CheckCase {
  const char* name;
  const char* fields;
  QVector<SortInfos> sort0;
  std::vector<const char*> names1;
  QVector<SortInfos> sort1;
  const char* message;  // null: accepted
};

class MergeSortChecks : public MergeSortTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(MergeSortChecks, JudgeWhatTheInputsDeclare) {
  const CheckCase& c = GetParam();
  Merge m(&gp, QStringLiteral("<mergeSort>%1</mergeSort>").arg(QLatin1String(c.fields)),
          {new SortedSource(&gp, {"k", "src", "x"}, {{"a", "0", "1"}}, c.sort0),
           new SortedSource(&gp, c.names1, {{"b", "1", "2"}}, c.sort1)});
  ASSERT_FALSE(m.action->init());
  testsupport::LogCapture log;
  const Output o = m.pull();
  if (c.message == nullptr) {
    EXPECT_EQ(o.rows.size(), 2u) << log.all().toStdString();
    // The inputs of the accepted case declare three entries, but the output declares only the two
    // fields merged on.
    EXPECT_EQ(o.sort.size(), 2);
    EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
  } else {
    // The declarations are judged before anything is emitted, so a refused merge gives no row at
    // all.
    EXPECT_TRUE(o.rows.empty());
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.message))) << log.all().toStdString();
    EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
    EXPECT_TRUE(m.action->errorFlag);
  }
}

const QVector<SortInfos> kThree{SortInfos(0, SortInfos::TextAscending), SortInfos(1, SortInfos::NumericAscending),
                                SortInfos(2, SortInfos::TextAscending)};
const QVector<SortInfos> kTwo{SortInfos(0, SortInfos::TextAscending), SortInfos(1, SortInfos::NumericAscending)};
// The first field has no type and counts as ascending text; type '0' is ascending numeric,
// matching the two entries of kTwo.
const char* kTwoFields = "<field>k</field><field type='0'>src</field>";

// An input may be sorted on more columns than the merge needs, but not on fewer, and its leading
// entries must match the fields in column and letter. In the last case pin 0 passes with two
// entries and pin 1 fails with one, which brings a different message from the same shortage on pin
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeSortChecks,
    testing::Values(
        CheckCase{"more", kTwoFields, kThree, {"k", "src", "x"}, kThree, nullptr},
        CheckCase{"fewer", kTwoFields, kByK, {"k", "src", "x"}, kByK,
                  "Error: The table on pin 0 is sorted on 1 columns instead of the required minimum 2 columns.\n"},
        CheckCase{"letter", "<field>k</field>", {SortInfos(0, SortInfos::TextDescending)}, {"k", "src", "x"}, kByK,
                  "\nError: Merge Sort: The sorting type of the input table in pin 0 must be 'A' for the Column 'k' "
                  "(and not 'Z')."},
        CheckCase{"column", "<field>k</field>", {SortInfos(2, SortInfos::TextAscending)}, {"k", "src", "x"}, kByK,
                  "\nError: Merge Sort: The input table in pin 0 must be sorted on the Column 'k' in position 0 (and "
                  "not on column 'x')"},
        CheckCase{"order", "<field>k</field>", kByK, {"k", "x", "src"}, kByK,
                  "Error: Column Name mismatch between pins 0 and 1: the column names must be the same and in the "
                  "exact same order on all pins.\n"},
        CheckCase{"later", kTwoFields, kTwo, {"k", "src", "x"}, kByK, "Error: The table on pin 1 is not properly sorted.\n"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The field asks for descending numbers but both inputs ascend. Of the heads 1 and 3, 3 goes
// first, then its successor 4, and only then 1 and 5. The output is therefore not in order, though
// it still declares the descending sort taken from the field.
TEST_F(MergeSortTest, WithoutCheckSortMergesAsTheRowsComeAndDeclaresTheFields) {
  Merge m(&gp, QStringLiteral("<mergeSort checkSort='0'><field type='9'>k</field></mergeSort>"),
          {source({{"1", "0-1"}, {"5", "0-2"}}, {}), source({{"3", "1-1"}, {"4", "1-2"}}, {})});
  ASSERT_FALSE(m.action->init());
  const Output o = m.pull();
  const std::vector<std::vector<std::string>> expected{{"3", "1-1"}, {"4", "1-2"}, {"1", "0-1"}, {"5", "0-2"}};
  EXPECT_EQ(o.rows, expected);
  EXPECT_EQ(o.sort, (QVector<SortInfos>{SortInfos(0, SortInfos::NumericDescending)}));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// Rows 1 and 2 of pin 0 go out before the 9 of pin 1. Refilling pin 0 then reads abc, which is no
// number, so the merge stops with two rows emitted, the number given in the message. The 9 is
// never emitted.
TEST_F(MergeSortTest, ANumericKeyErrorNamesTheRowsEmitted) {
  Merge m(&gp, QStringLiteral("<mergeSort checkSort='0'><field type='0'>k</field></mergeSort>"),
          {source({{"1", "a"}, {"2", "b"}, {"abc", "c"}}, {}), source({{"9", "z"}}, {})});
  ASSERT_FALSE(m.action->init());
  testsupport::LogCapture log;
  EXPECT_EQ(m.pull().rows.size(), 2u);
  EXPECT_TRUE(log.contains(
      QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters on row 2")))
      << log.all().toStdString();
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
}

// The attributes are given in a different order from the one expected back, so the saved order is
// the action's own.
TEST(MergeSortDefinition, SavesTheChangedAttributesInTheirOrder) {
  ActionMergeSort a(parseElement(QStringLiteral("<mergeSort idx='3' allowEmpty='0' checkSort='0' nPinIn='3' "
                                                "allowNullInput='1' checkNumeric='0'><field type='Z'>k</field></mergeSort>")),
                    nullptr);
  QString out;
  a.save(out, QString());
  EXPECT_EQ(out.toStdString(),
            "<mergeSort idx='3' nPinIn='3' allowNullInput='1' checkNumeric='0' checkSort='0' allowEmpty='0'>\n"
            "  <field type='Z'>k</field>\n</mergeSort>\n");
  EXPECT_TRUE(a.isVariableNPinIn);
}

TEST(MergeSortDefinition, RefusesNoFieldAndADateWithoutFormat) {
  testsupport::LogCapture log;
  ActionMergeSort none(parseElement(QStringLiteral("<mergeSort/>")), nullptr);
  EXPECT_TRUE(none.init());
  EXPECT_TRUE(log.contains(QStringLiteral("Error MergeSort: no column on which to sort?")));
  // The date letters stand in the opposite order to the MergeSortInput test, and the message
  // looked for again names the second field.
  ActionMergeSort dates(parseElement(QStringLiteral("<mergeSort><field type='D'>d1</field><field type='I'>d2</field></mergeSort>")),
                        nullptr);
  EXPECT_TRUE(dates.init());
  EXPECT_TRUE(log.contains(QStringLiteral("\nError: d2 must have a date format specified\n")));
}

}  // namespace
