/*
 * Checks the action that carries its whole table inside its XML element: the rows it emits, how
 * the null marker and trimming treat cells, and whether saving and loading keep everything.
 * pullAll() links the action to a fake consumer and collects rows until null comes back, while
 * some tests call init(), stepFunction() and close() by hand to look at the state between rows.
 * The save tests load the saved text into a second action and compare the two. The last test
 * builds the action through the shared ActionFactory, after declaring the built-in actions and
 * initialising the factory.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actions/io/ActionInlineTable.h"
#include "engine/model/OneRow.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;

namespace {

// A cell as the consumer sees it: "<null>" for the null text.
std::string cellText(const OneRow* row, int i) {
  // Lives only for this call; the result is a separate std::string, so nothing points into it
  // afterwards.
  unsigned short buf[32];
  const QString s = row->col(i, buf);
  return s.isNull() ? std::string("<null>") : s.toStdString();
}

struct Pulled {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  int steps = 0;
};

// Pulls every row of the table through a consumer, as a run would.
Pulled pullAll(const QString& xml) {
  // Declared first so that it is destroyed last: the table and the consumer are both given its
  // address.
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  ActionInlineTable table(parseElement(xml), &gp);
  fakes::FakeSink sink(parseElement(QStringLiteral("<FakeSink/>")), &gp);
  fakes::prepare(&table);
  fakes::prepare(&sink);
  fakes::link(&table, 0, &sink, 0);
  EXPECT_FALSE(table.init());
  Pulled p;
  for (;;) {
    const OneRow* row = sink.getNextRowFromInPin(0);
    if (row == nullptr) break;
    // Names and types are read from the first row only; with no rows, names stays empty.
    if (p.names.empty())
      for (int i = 0; i < row->sz(); ++i) {
        p.names.push_back(row->colName(i).toStdString());
        // Cells are passed on as texts with no type worked out, even when they look like numbers.
        EXPECT_EQ(row->getMetaType(i).type, MetaInfo::Unknown);
      }
    std::vector<std::string> cells;
    for (int i = 0; i < row->sz(); ++i) cells.push_back(cellText(row, i));
    p.rows.push_back(cells);
    // Gives up at row 101, so an endless table shows up as a failed comparison and not as a hang.
    if (p.rows.size() > 100) break;
  }
  EXPECT_FALSE(table.close());
  return p;
}

// The names are compared only when rows are expected, because pullAll() learns them from a row.
struct EmitCase {
  const char* name;
  const char* xml;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

class InlineTableEmits : public testing::TestWithParam<EmitCase> {};

TEST_P(InlineTableEmits, RowsAsTexts) {
  const EmitCase& c = GetParam();
  const Pulled p = pullAll(QString::fromUtf8(c.xml));
  EXPECT_EQ(p.rows, c.rows) << c.name;
  if (!c.rows.empty()) {
    EXPECT_EQ(p.names, c.names) << c.name;
  }
}

// Without attributes the marker is "null" and trimming is on. In null_marker_before_trim the cell
// "null" matches the marker and becomes null, while " null" does not match and is then trimmed to
// the plain text "null". Padding counts as an empty text, so with nullValue='' the row <r><c/></r>
// gives two nulls: one for its empty cell and one for the missing second cell. With no column
// names at all, the result is one column C1 and one row holding an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineTableEmits,
    testing::Values(
        EmitCase{"no_column_names", "<inlineTable idx='1'/>", {"C1"}, {{""}}},
        EmitCase{"two_rows",
                 "<inlineTable><ColumnNames><c>id</c><c>name</c></ColumnNames>"
                 "<Rows><r><c>1</c><c>ann</c></r><r><c>2</c><c>bob</c></r></Rows></inlineTable>",
                 {"id", "name"},
                 {{"1", "ann"}, {"2", "bob"}}},
        // Short rows are padded with empty texts, long rows cut.
        EmitCase{"padded_and_cut",
                 "<inlineTable><ColumnNames><c>a</c><c>b</c></ColumnNames>"
                 "<Rows><r><c>1</c></r><r><c>1</c><c>2</c><c>3</c></r></Rows></inlineTable>",
                 {"a", "b"},
                 {{"1", ""}, {"1", "2"}}},
        // The marker is compared before trimming.
        EmitCase{"null_marker_before_trim",
                 "<inlineTable><ColumnNames><c>a</c><c>b</c></ColumnNames>"
                 "<Rows><r><c>null</c><c>&#32;null</c></r></Rows></inlineTable>",
                 {"a", "b"},
                 {{"<null>", "null"}}},
        EmitCase{"trim_off_keeps_blanks",
                 "<inlineTable trim='0'><ColumnNames><c>a</c></ColumnNames>"
                 "<Rows><r><c>&#32;x&#9;</c></r></Rows></inlineTable>",
                 {"a"},
                 {{" x\t"}}},
        EmitCase{"trim_on_removes_blanks",
                 "<inlineTable><ColumnNames><c>a</c></ColumnNames>"
                 "<Rows><r><c>&#32;x&#9;</c></r><r><c isSpace='1'/></r></Rows></inlineTable>",
                 {"a"},
                 {{"x"}, {""}}},
        // An empty marker turns empty cells and padding into the null text.
        EmitCase{"empty_marker",
                 "<inlineTable nullValue=''><ColumnNames><c>a</c><c>b</c></ColumnNames>"
                 "<Rows><r><c/></r><r><c>null</c><c>v</c></r></Rows></inlineTable>",
                 {"a", "b"},
                 {{"<null>", "<null>"}, {"null", "v"}}},
        EmitCase{"own_marker_any_case_attribute",
                 "<inlineTable NULLVALUE='NA'><ColumnNames><c>a</c></ColumnNames>"
                 "<Rows><r><c>NA</c></r><r><c>null</c></r></Rows></inlineTable>",
                 {"a"},
                 {{"<null>"}, {"null"}}},
        EmitCase{"names_but_no_rows", "<inlineTable><ColumnNames><c>a</c></ColumnNames></inlineTable>", {"a"}, {}}),
    [](const testing::TestParamInfo<EmitCase>& info) { return std::string(info.param.name); });

// Reads the output row directly, since a consumer would get no row to take the names from.
TEST(InlineTable, NamesSetEvenWithoutRows) {
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  ActionInlineTable table(parseElement(QStringLiteral("<inlineTable><ColumnNames><c>x</c><c>y</c></ColumnNames><Rows/></inlineTable>")), &gp);
  fakes::prepare(&table);
  table.init();
  // stepFunction() returns true when there is no further row, here already on the first call.
  EXPECT_TRUE(table.stepFunction(&table));
  const OneRow* row = table.getOutputRowForOutputPin(0);
  // Stops the test if the row has another width, before columns 0 and 1 are read.
  ASSERT_EQ(row->sz(), 2);
  EXPECT_EQ(row->colName(0), QStringLiteral("x"));
  EXPECT_EQ(row->colName(1), QStringLiteral("y"));
  // With no rows, dividing rows done by rows in total would be 0/0; the table must count as
  // complete.
  EXPECT_FLOAT_EQ(table.computeCompletion(), 1.0f);
}

// Traces two rows: completion is 0 after init(), 1/2 = 0.5 after the first row, and 1 once the
// third step reports the end. The second round repeats this on the same object, so init() has to
// go back to the first row; prepare() is called only once.
TEST(InlineTable, InitAfterCloseStartsAgainAndCompletionFollows) {
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  ActionInlineTable table(parseElement(QStringLiteral(
      "<inlineTable><ColumnNames><c>a</c></ColumnNames><Rows><r><c>1</c></r><r><c>2</c></r></Rows></inlineTable>")), &gp);
  EXPECT_EQ(table.nPinIn, 0);
  EXPECT_EQ(table.nPinOut, 1);
  fakes::prepare(&table);
  for (int round = 0; round < 2; ++round) {
    table.init();
    EXPECT_FLOAT_EQ(table.computeCompletion(), 0.0f);
    EXPECT_FALSE(table.stepFunction(&table));
    EXPECT_FLOAT_EQ(table.computeCompletion(), 0.5f);
    EXPECT_FALSE(table.stepFunction(&table));
    EXPECT_TRUE(table.stepFunction(&table));
    EXPECT_FLOAT_EQ(table.computeCompletion(), 1.0f);
    table.close();
  }
}

struct SaveCase {
  const char* name;
  const char* xml;
  // Searched for anywhere in the saved text, not just at its start.
  const char* startsWith;  // the attributes after saveAI's part
};

class InlineTableSave : public testing::TestWithParam<SaveCase> {};

TEST_P(InlineTableSave, SavesAndLoadsBack) {
  const SaveCase& c = GetParam();
  ActionInlineTable a(parseElement(QString::fromUtf8(c.xml)), nullptr);
  QString out;
  a.save(out, QString());
  EXPECT_TRUE(out.contains(QString::fromUtf8(c.startsWith))) << out.toStdString();
  // The <Rows> block is written even when the table has no rows, as in the "attributes" case.
  EXPECT_TRUE(out.endsWith(QStringLiteral("</Rows>\n</inlineTable>\n"))) << out.toStdString();
  ActionInlineTable b(parseElement(out), nullptr);
  EXPECT_EQ(b.columnNames, a.columnNames);
  // QString treats null and empty as equal, so this comparison alone would miss a null cell that
  // came back empty; the loop below checks isNull() for each cell.
  EXPECT_EQ(b.rows, a.rows);
  EXPECT_EQ(b.nullValue, a.nullValue);
  EXPECT_EQ(b.trim, a.trim);
  EXPECT_EQ(b.idPin, a.idPin);
  // Null cells stay null, not empty.
  for (int r = 0; r < a.rows.size(); ++r)
    for (int i = 0; i < a.rows[r].size(); ++i) EXPECT_EQ(b.rows[r][i].isNull(), a.rows[r][i].isNull());
  QString again;
  // Saving the reloaded action must give the same text, so repeated saves do not drift.
  b.save(again, QString());
  EXPECT_EQ(again, out);
}

// The "defaults" case expects idx to be followed directly by the end of the tag, so default
// settings are not written. In "attributes" the apostrophe must be escaped because values stand in
// single quotes, and idPin is written as idpin. The last case looks only for <ColumnNames>; its
// real test is the reload of outer blanks, a null cell, a blank cell and a "<".
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineTableSave,
    testing::Values(
        SaveCase{"defaults", "<inlineTable idx='3'><ColumnNames><c>a</c></ColumnNames><Rows><r><c>1</c></r></Rows></inlineTable>",
                 "idx='3'>\n<ColumnNames><c>a</c></ColumnNames>\n<Rows>\n <r><c>1</c></r>\n"},
        SaveCase{"attributes", "<inlineTable idx='4' nullValue='a&apos;b' trim='0' idPin='2'><ColumnNames><c>a</c></ColumnNames></inlineTable>",
                 " nullValue='a&apos;b' trim='0' idpin='2'>"},
        SaveCase{"blanks_and_null_cells",
                 "<inlineTable idx='5'><ColumnNames><c>a</c><c>b</c><c>c</c></ColumnNames>"
                 "<Rows><r><c>&#32;lead</c><c>trail&#32;</c></r><r><c isNull='1'/><c isSpace='1'/><c>x&lt;y</c></r></Rows></inlineTable>",
                 "<ColumnNames>"}),
    [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

// Giving idPin, even as 0, makes the saved element carry a version; without it none is written.
TEST(InlineTable, VersionStampFollowsIdPin) {
  ActionInlineTable plain(parseElement(QStringLiteral("<inlineTable idx='1'/>")), nullptr);
  ActionInlineTable withPin(parseElement(QStringLiteral("<inlineTable idx='1' idPin='0'/>")), nullptr);
  QString a, b;
  plain.save(a, QString());
  withPin.save(b, QString());
  EXPECT_FALSE(a.contains(QStringLiteral(" v='"))) << a.toStdString();
  EXPECT_TRUE(b.contains(QStringLiteral(" v='4.2'"))) << b.toStdString();
}

}  // namespace

#include "actions/BuiltinActions.h"
#include "engine/core/ActionFactory.h"

namespace {

// The type is found under "INLINETABLE" although its own name is "inlineTable", so the lookup
// ignores case.
TEST(InlineTableRegistry, BuiltFromItsElementByTheRegistry) {
  declareBuiltinActions();
  ActionFactory::instance().init();
  EXPECT_TRUE(ActionFactory::instance().hasType(QStringLiteral("INLINETABLE")));
  // The unique_ptr takes over the created action and deletes it when the test ends.
  std::unique_ptr<ActionItem> a(ActionFactory::instance().create(
      parseElement(QStringLiteral("<inlineTable idx='9'><ColumnNames><c>a</c></ColumnNames></inlineTable>")), nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->getTypeName(), "inlineTable");
  EXPECT_EQ(a->getIdx(), 9);
  // Confirms the real type first; a failed ASSERT leaves the test before the static_cast below is
  // reached.
  ASSERT_NE(dynamic_cast<ActionInlineTable*>(a.get()), nullptr);
  EXPECT_EQ(static_cast<ActionInlineTable*>(a.get())->columnNames, QVector<QString>{QStringLiteral("a")});
}

}  // namespace
