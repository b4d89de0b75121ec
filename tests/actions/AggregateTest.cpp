/*
 * Checks the aggregation action stage by stage, calling its functions directly instead of running
 * a graph. Texts in small tables become typed rows, and a harness parses the action's XML, loads
 * the optional control tables, resolves column names and combines flags; only then can output
 * columns be computed, rows accumulated and a result row written. Results are turned back into
 * short strings such as "x_sum=F:70", so that one comparison covers names, types and values
 * together. Most tests are tables of named cases run through one such path. Saving, pin counts,
 * parallel support, the hash-table warning, accumulator layout and the store callbacks have their
 * own tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "actions/io/ActionInlineTable.h"
#include "actions/transform/ActionAggregate.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;

namespace {

// One input table: columns "name:letter", rows of cell texts ("<null>" for the missing value
// of the column's type, "nan" for the NaN of a float column).
struct Table {
  // The letter after the colon picks the type: F for float, K for key, while U goes through
  // unknownInfo. The colon is the separator, so a column name cannot contain one, and a missing
  // letter would break the parsing.
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// Typed rows built from a Table; the rows borrow nothing.
class Input {
 public:
  // Fills meta before building the rows, because each row is constructed on its address and finds
  // its names and types there. A later change to meta is therefore visible through rows that
  // already exist, which the sort order test relies on.
  explicit Input(const Table& t) {
    for (const std::string& c : t.columns) {
      const QString s = QString::fromStdString(c);
      names.append(s.section(QLatin1Char(':'), 0, 0));
      // "x:F" splits into the name x and the letter F; at(0) requires that the part after the
      // colon is not empty.
      const char letter = s.section(QLatin1Char(':'), 1, 1).toLatin1().at(0);
      types.append(letter == 'U' ? MetaInfo::unknownInfo() : MetaInfo(MetaInfo::MetaTypeColumn(letter), -1));
    }
    meta.colNames = names;
    meta.metaInfos = types;
    for (const auto& cells : t.rows) {
      auto row = std::make_unique<OneRow>(&meta);
      // The width comes from the row's own cells, not from the column list, so each row of a Table
      // has to supply one cell per column.
      row->setNumberOfColumns(int(cells.size()));
      for (int i = 0; i < int(cells.size()); ++i) set(row.get(), i, QString::fromStdString(cells[i]));
      rows.push_back(std::move(row));
    }
    // A table without rows still needs something to look columns up in, so a row without cell
    // values stands in for the first one.
    if (rows.empty()) {
      header = std::make_unique<OneRow>(&meta);
      header->setNumberOfColumns(names.size());
    }
  }
  // Returns a usable row even for an empty table, so that callers can resolve columns without a
  // null test.
  const OneRow* first() const { return rows.empty() ? header.get() : rows.front().get(); }

  PinOutMetaData meta;
  QVector<QString> names;
  QVector<MetaInfo> types;
  std::vector<std::unique_ptr<OneRow>> rows;

 private:
  void set(OneRow* row, int i, const QString& text) {
    const MetaInfo::MetaTypeColumn t = types[i].type;
    if (text == QLatin1String("<null>")) {
      row->setNull(i);
    } else if (t == MetaInfo::Float) {
      if (text == QLatin1String("nan"))
        row->setCol(i, nanFloatCell);
      else
        row->setColAsDouble(i, &arena, text.toDouble());
    } else if (t == MetaInfo::Key) {
      row->setColAsKey(i, &arena, text.toUInt());
    } else {
      row->setColAsString(i, &arena, text);
    }
  }
  // Supplies the memory for converted cells, so the rows can be read only while this Input is
  // alive.
  RowBuffer arena{65536};
  std::unique_ptr<OneRow> header;
};

// A cell as a user would read it, after its type letter: floats "%.16g" ("<missing>" for the
// missing value, "nan"), keys in decimal ("<missing>" for 0xFFFFFFFF), texts ("<null>").
std::string render(const OneRow* row, int i) {
  const MetaInfo m = row->getMetaType(i);
  const unsigned char* v = row->getAllColForRead()[i];
  std::string s(1, char(m.type));
  s += ':';
  if (m.type == MetaInfo::Float) {
    // Missing and NaN are recognised by their exact bits, since a NaN compared as a number is
    // unequal even to itself.
    const uint64_t b = readFloatBits(v);
    if (b == kMissingFloatBits) return s + "<missing>";
    if (b == kNanFloatBits) return s + "nan";
    // Sixteen significant digits fix the expected texts: 19/3 is printed as 6.333333333333333 and
    // the square root of 2 as 1.414213562373095.
    return s + QString::number(readDouble(v), 'g', 16).toStdString();
  }
  if (m.type == MetaInfo::Key) {
    const uint32_t k = readKey(v);
    return s + (k == kMissingKey ? std::string("<missing>") : std::to_string(k));
  }
  // A null QString means missing, whereas an empty one is a real value and leaves nothing after
  // the colon, as in "U:".
  const QString t = qStringFromBytes(v);
  return s + (t.isNull() ? std::string("<null>") : t.toStdString());
}

// Joins the columns as "name:letter" and appends the sort entries only if there are some. For
// example, "t:U g:U sort 1Z 0A" has output column 1 descending as the main sort key, then column 0
// ascending.
std::string columnsOf(const OneRow* row) {
  std::string s;
  for (int i = 0; i < row->sz(); ++i) {
    if (i) s += ' ';
    s += row->colName(i).toStdString() + ':' + char(row->getMetaType(i).type);
  }
  const QVector<SortInfos> sorts = row->sortInfos();
  if (!sorts.isEmpty()) {
    s += " sort";
    for (const SortInfos& si : sorts) s += ' ' + std::to_string(si.column) + char(si.type);
  }
  return s;
}

// Escapes every name and cell, so a text such as >'t' reaches the table unchanged instead of
// disturbing the markup. The cells carry no type letters here; control tables are given as plain
// texts.
QString inlineXml(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& rows) {
  QString x = QStringLiteral("<inlineTable><ColumnNames>");
  for (const std::string& n : names) x += QStringLiteral("<c>%1</c>").arg(QString::fromStdString(n).toHtmlEscaped());
  x += QStringLiteral("</ColumnNames><Rows>");
  for (const auto& r : rows) {
    x += QStringLiteral("<r>");
    for (const std::string& c : r) x += QStringLiteral("<c>%1</c>").arg(QString::fromStdString(c).toHtmlEscaped());
    x += QStringLiteral("</r>");
  }
  return x + QStringLiteral("</Rows></inlineTable>");
}

// What the run's preparation does before the output metadata: effective lists, control
// tables, columns resolved by name, flags combined.
struct Harness {
  // Declared first and so destroyed last, because the action and both control tables are given its
  // address.
  GlobalParameters gp;
  std::unique_ptr<ActionAggregate> action;
  std::unique_ptr<ActionInlineTable> pin1, pin2;

  explicit Harness(const QString& xml) {
    // Starting from Running lets a test attribute a later Error state to the code it exercises.
    gp.runningState = GlobalParameters::Running;
    action = std::make_unique<ActionAggregate>(parseElement(xml), &gp);
    fakes::prepare(action.get());
  }
  // Must be called before readTables, which reads the linked tables. The table is kept in a member
  // because the action is linked to it and still needs it after this function returns. Any pin
  // other than 1 is stored as the second table.
  void linkTable(int pin, const QString& xml) {
    std::unique_ptr<ActionInlineTable>& t = pin == 1 ? pin1 : pin2;
    t = std::make_unique<ActionInlineTable>(parseElement(xml), &gp);
    fakes::prepare(t.get());
    fakes::link(t.get(), 0, action.get(), pin);
    t->init();
  }
  // Index 0 exists even if the XML has no child element, as the constructor then creates one
  // definition.
  OneAggregate* def() { return action->aggregations[0]; }
  // Effective lists and control tables; true on error.
  bool readTables() {
    // The working lists are overwritten from the definition lists before the pins are read.
    // Entries from the control tables thus land only in the working copy, and calling this twice
    // does not add them twice. All definitions are refilled, but only the first one receives the
    // control tables.
    for (OneAggregate* d : action->aggregations) {
      d->groupBy = d->definitionGroupBy;
      d->variables = d->definitionVariables;
    }
    return action->readControlTables(def());
  }
  // Turns names into column indexes and must follow readTables, which fills the lists. Names from
  // a pin are looked up literally, whereas names from the graph are first expanded: >'k' in the
  // graph finds column k, but the same text from a pin looks for a column called >'k'.
  void resolve(OneAggregate* d, const OneRow* first) {
    for (AggregateGroupBy& g : d->groupBy)
      g.column = first->getIndexOfColumn(g.fromPin ? g.name : action->expandString(g.name));
    for (OutputVar& v : d->variables) v.column = first->getIndexOfColumn(v.fromPin ? v.name : action->expandString(v.name));
    // An index of -1 means that rows are unweighted.
    d->weightColumn = d->rowWeight.isEmpty() ? -1 : first->getIndexOfColumn(d->rowWeight);
    // The combined flags decide which arrays an accumulator contains, so this has to happen before
    // one is built for the definition.
    d->combineFlags();
  }
};

// ---- XML, control tables and output columns ----

struct MetaCase {
  const char* name;
  const char* xml;
  Table input;
  // An empty list leaves the pin unlinked, here and in the next field, which differs from linking
  // a table without rows.
  std::vector<std::vector<std::string>> pin1;  // one name per row
  std::vector<std::vector<std::string>> pin2;  // (variable, operation) rows
  const char* columns;                          // null: nothing to compute
};

class AggregateOutputColumns : public testing::TestWithParam<MetaCase> {};

// Takes a case from XML to output columns and also proves that reading the pins leaves the saved
// form alone: the action is saved before the control tables are read and again at the end, and
// both texts must match.
TEST_P(AggregateOutputColumns, NamesAndTypes) {
  const MetaCase& c = GetParam();
  Harness h(QString::fromUtf8(c.xml));
  if (!c.pin1.empty()) h.linkTable(1, inlineXml({"name"}, c.pin1));
  if (!c.pin2.empty()) h.linkTable(2, inlineXml({"var", "op"}, c.pin2));
  QString saved;
  h.action->save(saved, QString());
  ASSERT_FALSE(h.readTables());
  Input in(c.input);
  h.resolve(h.def(), in.first());
  PinOutMetaData outMeta;
  OneRow out(&outMeta);
  // The result is true when there is nothing to compute, as with a variable that has no operation;
  // the output columns are then not examined.
  const bool nothing = ActionAggregate::computeOutputMeta(h.def(), h.action.get(), in.first(), &out);
  if (c.columns == nullptr) {
    EXPECT_TRUE(nothing);
  } else {
    ASSERT_FALSE(nothing);
    EXPECT_EQ(columnsOf(&out), c.columns);
  }
  // What the control tables added is never saved.
  QString again;
  h.action->save(again, QString());
  EXPECT_EQ(again, saved);
}

// The attribute texts are inserted directly behind the element names, so a non-empty one must
// begin with a blank, as in " counts='1'". The group-by column g is fixed.
const char* const kGx = "<aggregate%1><OneAggregate%2><GroupBy><v name='g'/></GroupBy><OutputVars>%3</OutputVars></OneAggregate></aggregate>";

std::string gx(const char* actionAttrs, const char* defAttrs, const char* vars) {
  return QString::fromUtf8(kGx).arg(QString::fromUtf8(actionAttrs), QString::fromUtf8(defAttrs), QString::fromUtf8(vars)).toStdString();
}

// Case texts live as long as the table.
std::deque<std::string>& keep() {
  // A deque leaves its elements in place when it grows at the end. In a vector a reallocation
  // could move short strings and leave the pointers handed out earlier dangling.
  static std::deque<std::string> texts;
  return texts;
}
// Turns a temporary string into a pointer that the case structs can hold for the rest of the run.
const char* kept(std::string s) {
  keep().push_back(std::move(s));
  return keep().back().c_str();
}

// Column order matters to the sort test, which refers to g as 0 and t as 4.
const Table kGxw{{"g:U", "x:F", "w:F", "k:K", "t:U"}, {{"a", "1", "1", "2", "z"}}};

// Count columns are text by default, key with keyCount, and float as soon as a weight is set, even
// with keyCount. Numeric extremes keep the key type for a key column and are float for a text one.
// Columns follow the fixed operation order, not the attribute order, which one case lists
// backwards. In the mixed-case pin 2 case, MEAN and Max join the sum already asked of x, Amount
// and amount stay separate, and y adds no column because its only operation word is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggregateOutputColumns,
    testing::Values(
        MetaCase{"plain_count_is_text", kept(gx("", " counts='1'", "<v name='x' sum='1' mean='1'/>")), kGxw, {}, {},
                 "g:U count:U x_sum:F x_mean:F"},
        MetaCase{"key_count", kept(gx(" keyCount='1'", " counts='1'", "<v name='t' countNonNull='1' countNonEmpty='1' countMostCommonModality='1' countDistinct='1'/>")),
                 kGxw, {}, {}, "g:U count:K t_countNonNull:K t_countNonEmpty:K t_countDistinct:U t_countMostCommonModality:K"},
        MetaCase{"weight_beats_key_count", kept(gx(" keyCount='1'", " counts='1' rowWeight='w'", "<v name='t' countNonNull='1' countMostCommonModality='1' first='1'/>")),
                 kGxw, {}, {}, "g:U count:F t_countNonNull:F t_first:U t_countMostCommonModality:F"},
        MetaCase{"omit_suffix_one_operation", kept(gx(" omitSuffix='1'", "", "<v name='x' sum='1'/>")), kGxw, {}, {}, "g:U x:F"},
        MetaCase{"omit_suffix_two_operations", kept(gx(" omitSuffix='1'", "", "<v name='x' sum='1' mean='1'/>")), kGxw, {}, {},
                 "g:U x_sum:F x_mean:F"},
        MetaCase{"extremes_of_key_and_text", kept(gx("", "", "<v name='k' imin='1' imax='1'/><v name='t' imin='1'/>")), kGxw, {}, {},
                 "g:U k_dmin:K k_dmax:K t_dmin:F"},
        MetaCase{"every_operation_in_index_order",
                 kept(gx("", "", "<v name='x' countMostCommonModality='1' mostCommonModality='1' countDistinct='1' stdDev='1' mean='1' sum='1' last='1' first='1' smax='1' smin='1' imax='1' imin='1' countNonEmpty='1' countNonNull='1'/>")),
                 kGxw, {}, {},
                 "g:U x_countNonNull:U x_countNonEmpty:U x_dmin:F x_dmax:F x_smin:U x_smax:U x_first:U x_last:U x_sum:F x_mean:F x_stdDev:F x_countDistinct:U x_mostCommonModality:U x_countMostCommonModality:U"},
        MetaCase{"group_by_type_follows_input", "<aggregate><OneAggregate><GroupBy><v name='k'/><v name='x'/></GroupBy><OutputVars/></OneAggregate></aggregate>",
                 kGxw, {}, {}, "k:K x:F"},
        MetaCase{"group_by_expression_evaluated", "<aggregate><OneAggregate><GroupBy><v name=\"&gt;'k'\"/></GroupBy><OutputVars/></OneAggregate></aggregate>",
                 kGxw, {}, {}, "k:K"},
        MetaCase{"no_variable_nor_count_keeps_group_by", kept(gx("", "", "")), kGxw, {}, {}, "g:U"},
        MetaCase{"variables_without_operation", kept(gx("", "", "<v name='x'/>")), kGxw, {}, {}, nullptr},
        MetaCase{"pin1_names_are_data", kept(gx("", "", "<v name='x' sum='1'/>")), kGxw, {{"k"}, {">'t'"}}, {},
                 "g:U k:K >'t':U x_sum:F"},
        MetaCase{"pin2_words_any_case_names_exact", kept(gx("", "", "<v name='x' sum='1'/>")),
                 Table{{"g:U", "x:F", "Amount:F", "amount:F"}, {{"a", "1", "2", "3"}}}, {},
                 {{"x", "MEAN"}, {"x", "Max"}, {"Amount", "sum"}, {"amount", "min"}, {"amount", "bogus"}, {"y", "bogus"}},
                 "g:U x_dmax:F x_sum:F x_mean:F Amount_sum:F amount_dmin:F"},
        MetaCase{"pin2_expression_name_is_literal", kept(gx(" omitSuffix='1'", "", "")), Table{{"g:U", ">'x':F", "x:F"}, {{"a", "1", "2"}}}, {},
                 {{">'x'", "sum"}}, "g:U >'x':F"},
        MetaCase{"pin2_only_word_less_variable", kept(gx("", "", "")), kGxw, {}, {{"x", "median"}}, nullptr}),
    [](const testing::TestParamInfo<MetaCase>& info) { return std::string(info.param.name); });

TEST(AggregateOutputColumns, SortOrderOnlyForTheSortedStreamWithCheckSort) {
  struct Case {
    const char* xml;
    const char* columns;
  } cases[] = {
      {"<aggregate inRAMAlgo='0'><OneAggregate><GroupBy><v name='t'/><v name='g'/></GroupBy></OneAggregate></aggregate>", "t:U g:U sort 1Z 0A"},
      // Only the first group-by many sort entries are kept; one that no group-by column holds gets -1.
      {"<aggregate inRAMAlgo='0'><OneAggregate><GroupBy><v name='t'/></GroupBy></OneAggregate></aggregate>", "t:U sort -1Z"},
      {"<aggregate inRAMAlgo='0' checkSort='0'><OneAggregate><GroupBy><v name='t'/></GroupBy></OneAggregate></aggregate>", "t:U"},
      {"<aggregate><OneAggregate><GroupBy><v name='t'/></GroupBy></OneAggregate></aggregate>", "t:U"},
  };
  for (const Case& c : cases) {
    Harness h(QString::fromUtf8(c.xml));
    ASSERT_FALSE(h.readTables());
    Input in(kGxw);
    // The input is sorted by g descending, then t ascending. Grouping by t and g puts g in output
    // column 1 and t in column 0, hence "1Z 0A". Grouping by t alone keeps one entry, the one for
    // g, which has no output column and so becomes -1.
    in.meta.sortInfos = {SortInfos(0, SortInfos::TextDescending), SortInfos(4, SortInfos::TextAscending)};
    h.resolve(h.def(), in.first());
    PinOutMetaData outMeta;
    OneRow out(&outMeta);
    ASSERT_FALSE(ActionAggregate::computeOutputMeta(h.def(), h.action.get(), in.first(), &out));
    EXPECT_EQ(columnsOf(&out), c.columns) << c.xml;
  }
}

TEST(AggregateOutputColumns, WithoutInputRowEveryGroupByIsText) {
  Harness h(QStringLiteral("<aggregate><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy><OutputVars><v name='k' imin='1'/></OutputVars></OneAggregate></aggregate>"));
  ASSERT_FALSE(h.readTables());
  // Column lookup is skipped because there is no row to search, but the flags still have to be
  // combined. Without an input type k falls back to text and its minimum to float, although a key
  // column would give a key minimum.
  h.def()->combineFlags();
  PinOutMetaData outMeta;
  OneRow out(&outMeta);
  ASSERT_FALSE(ActionAggregate::computeOutputMeta(h.def(), h.action.get(), nullptr, &out));
  EXPECT_EQ(columnsOf(&out), "k:U count:U k_dmin:F");
}

struct Pin2Case {
  const char* name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool fails;
};

class AggregatePin2Width : public testing::TestWithParam<Pin2Case> {};

// The width is checked only if the table has a row: a single column with no rows is accepted. A
// failure has to show in four places at once: the return value, the action's error flag, the run
// state and the log.
TEST_P(AggregatePin2Width, OneColumnWithARowFails) {
  const Pin2Case& c = GetParam();
  testsupport::LogCapture log;
  Harness h(QString::fromUtf8(gx("", "", "<v name='x' sum='1'/>").c_str()));
  h.linkTable(2, inlineXml(c.columns, c.rows));
  EXPECT_EQ(h.readTables(), c.fails);
  EXPECT_EQ(h.action->errorFlag, c.fails);
  EXPECT_EQ(h.gp.runningState.load() == GlobalParameters::Error, c.fails);
  EXPECT_EQ(log.contains(QStringLiteral("ERROR: the table on input pin 2 must have at least 2 columns")), c.fails);
  // An accepted empty table adds nothing, so only x from the graph remains.
  if (!c.fails) EXPECT_EQ(h.def()->variables.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, AggregatePin2Width,
                         testing::Values(Pin2Case{"one_column_one_row", {"var"}, {{"x"}}, true},
                                         Pin2Case{"one_column_empty", {"var"}, {}, false},
                                         Pin2Case{"three_columns_empty", {"a", "b", "c"}, {}, false}),
                         [](const testing::TestParamInfo<Pin2Case>& info) { return std::string(info.param.name); });

// Pin 1 appends >'h' behind g. Pin 2 merges mean into the existing x and appends >'y' as a new
// variable. The mark matters because it decides whether a name is later expanded as an expression
// or taken literally.
TEST(AggregateControlTables, EntriesFromPinsAreMarkedAndKeptByCopies) {
  Harness h(QString::fromUtf8(gx("", "", "<v name='x' sum='1'/>").c_str()));
  h.linkTable(1, inlineXml({"name"}, {{">'h'"}}));
  h.linkTable(2, inlineXml({"var", "op"}, {{"x", "mean"}, {">'y'", "sum"}}));
  ASSERT_FALSE(h.readTables());
  const OneAggregate* d = h.def();
  ASSERT_EQ(d->groupBy.size(), 2);
  EXPECT_FALSE(d->groupBy[0].fromPin);
  EXPECT_TRUE(d->groupBy[1].fromPin);
  EXPECT_EQ(d->groupBy[1].name, QStringLiteral(">'h'"));
  ASSERT_EQ(d->variables.size(), 2);
  // An operation added by pin 2 to a variable of the graph leaves it a graph variable.
  EXPECT_FALSE(d->variables[0].fromPin);
  EXPECT_TRUE(d->variables[0].op[OpMean]);
  EXPECT_TRUE(d->variables[1].fromPin);
  EXPECT_EQ(d->variables[1].name, QStringLiteral(">'y'"));
  // A copy of the lists, as a partition copy takes them from its master, keeps the marks.
  const QVector<AggregateGroupBy> groupBy = d->groupBy;
  const QVector<OutputVar> vars = d->variables;
  EXPECT_TRUE(groupBy[1].fromPin);
  EXPECT_TRUE(vars[1].fromPin);
  // Only the working lists have grown to two entries; the definitions still hold what the XML
  // gave.
  EXPECT_EQ(d->definitionGroupBy.size(), 1);
  EXPECT_EQ(d->definitionVariables.size(), 1);
}

// ---- Attributes, pins and saving ----

struct SaveCase {
  const char* name;
  const char* xml;
  const char* saved;
};

class AggregateSave : public testing::TestWithParam<SaveCase> {};

// Compares the saved text character by character, then parses it and saves again. Equal texts show
// that saving loses nothing that parsing would need to produce the same output.
TEST_P(AggregateSave, ExactTextAndRoundTrip) {
  const SaveCase& c = GetParam();
  // The action can be built without global parameters, since parsing and saving work with a null
  // pointer here.
  ActionAggregate a(parseElement(QString::fromUtf8(c.xml)), nullptr);
  QString out;
  a.save(out, QString());
  EXPECT_EQ(out.toStdString(), c.saved);
  ActionAggregate b(parseElement(out), nullptr);
  QString again;
  b.save(again, QString());
  EXPECT_EQ(again, out);
}

// Attributes at their default, such as checkSort='1', are left out, as are operations set to 0,
// while inRAMAlgo is written in each case. The v attribute is absent by default, 2.45 with
// always1Row alone, and 3.24 in the case that also has keyCount and omitSuffix. Child elements may
// have any name on input but are written under fixed ones, with operations in their fixed order.
// An upper-case KEYCOUNT is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggregateSave,
    testing::Values(
        SaveCase{"default", "<aggregate idx='7'/>",
                 "<aggregate idx='7' inRAMAlgo='1'>\n <OneAggregate>\n  <GroupBy>\n  </GroupBy>\n  <OutputVars>\n  </OutputVars>\n </OneAggregate>\n</aggregate>\n"},
        SaveCase{"always_one_row", "<aggregate idx='7' always1Row='1' checkSort='1'><d/></aggregate>",
                 "<aggregate idx='7' v='2.45' inRAMAlgo='1' always1Row='1'>\n <OneAggregate>\n  <GroupBy>\n  </GroupBy>\n  <OutputVars>\n  </OutputVars>\n </OneAggregate>\n</aggregate>\n"},
        SaveCase{"key_count", "<aggregate idx='7' KEYCOUNT='1' always1Row='1' omitSuffix='1' checkSort='0' inRAMAlgo='0'/>",
                 "<aggregate idx='7' v='3.24' inRAMAlgo='0' checkSort='0' omitSuffix='1' always1Row='1' keyCount='1'>\n <OneAggregate>\n  <GroupBy>\n  </GroupBy>\n  <OutputVars>\n  </OutputVars>\n </OneAggregate>\n</aggregate>\n"},
        SaveCase{"definitions_of_any_element_name",
                 "<aggregate idx='2'><x counts='1' rowWeight=\"w'&lt;\"><GroupBy><a name='g'/><b name='&gt;h'/></GroupBy>"
                 "<OutputVars><q name='v' countMostCommonModality='1' imin='1' countNonNull='1' sum='0'/></OutputVars></x>"
                 "<y><OutputVars><v name='u' stdDev='1'/></OutputVars></y></aggregate>",
                 "<aggregate idx='2' inRAMAlgo='1'>\n <OneAggregate counts='1' rowWeight='w&apos;&lt;'>\n  <GroupBy>\n"
                 "   <v name='g'/>\n   <v name='&gt;h'/>\n  </GroupBy>\n  <OutputVars>\n"
                 "   <v name='v' countNonNull='1' imin='1' countMostCommonModality='1'/>\n  </OutputVars>\n </OneAggregate>\n"
                 " <OneAggregate>\n  <GroupBy>\n  </GroupBy>\n  <OutputVars>\n   <v name='u' stdDev='1'/>\n  </OutputVars>\n </OneAggregate>\n"
                 "</aggregate>\n"}),
    [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

struct PinsCase {
  const char* name;
  double version;
  const char* xml;
  // Also the expected value of isVariableNPinOut: the number of output pins depends on the
  // definitions only for the in-memory algorithm.
  bool inRAM;
  int pinsOut;
};

class AggregatePins : public testing::TestWithParam<PinsCase> {};

TEST_P(AggregatePins, AlgorithmAndOutputPins) {
  const PinsCase& c = GetParam();
  GlobalParameters gp;
  // Has to be set before construction, because the constructor chooses the default algorithm from
  // it. Without an inRAMAlgo attribute, 1.95 gives the sorted stream and 1.96 the in-memory
  // algorithm; an explicit attribute wins over the version.
  gp.version = c.version;
  ActionAggregate a(parseElement(QString::fromUtf8(c.xml)), &gp);
  EXPECT_EQ(a.nPinIn, 3);
  EXPECT_EQ(a.inRAMAlgo, c.inRAM);
  // In memory there is one output pin per definition, so three children give three pins; the
  // sorted stream has one pin even with two children.
  EXPECT_EQ(a.nPinOut, c.pinsOut);
  EXPECT_EQ(a.isVariableNPinOut, c.inRAM);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggregatePins,
    testing::Values(PinsCase{"old_graph_sorted_stream", 1.95, "<aggregate><a/><b/></aggregate>", false, 1},
                    PinsCase{"old_graph_asks_in_memory", 1.95, "<aggregate inRAMAlgo='1'><a/><b/></aggregate>", true, 2},
                    PinsCase{"newer_graph_in_memory", 1.96, "<aggregate><a/><b/><c/></aggregate>", true, 3},
                    PinsCase{"no_child_one_definition", 4.2, "<aggregate/>", true, 1},
                    PinsCase{"sorted_stream_one_pin", 4.2, "<aggregate inRAMAlgo='0'><a/><b/></aggregate>", false, 1}),
    [](const testing::TestParamInfo<PinsCase>& info) { return std::string(info.param.name); });

TEST(AggregatePins, WithoutGlobalParametersInMemory) {
  ActionAggregate a(parseElement(QStringLiteral("<aggregate/>")), nullptr);
  EXPECT_TRUE(a.inRAMAlgo);
}

// The partition column must equal the first group-by of the first definition, including case: g is
// accepted, G and h are not. A group-by in the second definition does not help, and an empty
// partition name does not match an empty group-by list.
TEST(AggregateParallel, OnlySortedStreamOnItsFirstGroupBy) {
  struct Case {
    const char* xml;
    const char* partition;
    bool ok;
  } cases[] = {
      {"<aggregate inRAMAlgo='0'><d><GroupBy><v name='g'/><v name='h'/></GroupBy></d></aggregate>", "g", true},
      {"<aggregate inRAMAlgo='0'><d><GroupBy><v name='g'/><v name='h'/></GroupBy></d></aggregate>", "h", false},
      {"<aggregate inRAMAlgo='0'><d><GroupBy><v name='g'/></GroupBy></d></aggregate>", "G", false},
      {"<aggregate inRAMAlgo='1'><d><GroupBy><v name='g'/></GroupBy></d></aggregate>", "g", false},
      {"<aggregate inRAMAlgo='0'><d/><e><GroupBy><v name='g'/></GroupBy></e></aggregate>", "g", false},
      {"<aggregate inRAMAlgo='0'/>", "", false},
  };
  for (const Case& c : cases) {
    ActionAggregate a(parseElement(QString::fromUtf8(c.xml)), nullptr);
    // Starts as the opposite of the expected answer, so the test fails if the call leaves it
    // unwritten. The return value is false for accepted and refused partitions alike.
    bool ok = !c.ok;
    EXPECT_FALSE(a.canRunInParallel(QString::fromUtf8(c.partition), &ok));
    EXPECT_EQ(ok, c.ok) << c.xml << " / " << c.partition;
  }
  ActionAggregate a(parseElement(QStringLiteral("<aggregate/>")), nullptr);
  for (int pin = 0; pin < 3; ++pin) {
    // Again preset to the wrong answer. The data pin 0 does not need its full table to compute
    // columns, whereas the control pins 1 and 2 do, because their rows add group-bys and
    // variables.
    bool full = pin == 0;
    EXPECT_FALSE(a.fullTableRequiredToComputeMetas(pin, &full));
    EXPECT_EQ(full, pin > 0);
  }
}

TEST(AggregateInit, HashTableWarningFollowsTheEffectiveLists) {
  const QString xml = QStringLiteral("<aggregate><d><GroupBy><v name='g'/></GroupBy></d></aggregate>");
  const QString warning = QStringLiteral("WARNING: the Aggregation is based on a hash-table: This won't work for large output tables.");
  {
    testsupport::LogCapture log;
    // At this point only the definition lists are filled. The warning looks at the effective
    // lists, which are still empty, so the first init stays silent although the XML has a
    // group-by.
    Harness h(xml);
    EXPECT_FALSE(h.action->init());
    EXPECT_FALSE(log.contains(warning));
    // After a run has filled the effective lists, the next init warns.
    ASSERT_FALSE(h.readTables());
    // A leftover position from an earlier run, which init has to set back to 0.
    h.action->emissionPin = 3;
    EXPECT_FALSE(h.action->init());
    EXPECT_TRUE(log.contains(warning));
    EXPECT_EQ(h.action->emissionPin, 0);
    EXPECT_FALSE(h.action->close());
  }
  {
    // The sorted stream uses no hash table, so even filled lists give no warning.
    testsupport::LogCapture log;
    Harness h(QStringLiteral("<aggregate inRAMAlgo='0'><d><GroupBy><v name='g'/></GroupBy></d></aggregate>"));
    ASSERT_FALSE(h.readTables());
    EXPECT_FALSE(h.action->init());
    EXPECT_FALSE(log.contains(warning));
  }
}

// ---- Accumulator and result row ----

struct GroupCase {
  const char* name;
  // Like the other attribute texts, each non-empty one begins with a blank.
  const char* actionAttrs;
  const char* defAttrs;
  const char* vars;
  Table input;
  const char* result;  // name=letter:value, space separated
};

// Runs all input rows through one accumulator, as the definition has no group-by, and renders the
// resulting row. The order is fixed: resolving sets the column indexes and combined flags that the
// accumulator needs, and computing the output columns gives the row the cells that writeGroupRow
// fills.
std::string aggregateGroup(const GroupCase& c, bool* failed = nullptr) {
  const std::string xml = QString::fromUtf8("<aggregate%1><OneAggregate%2><GroupBy/><OutputVars>%3</OutputVars></OneAggregate></aggregate>")
                              .arg(QString::fromUtf8(c.actionAttrs), QString::fromUtf8(c.defAttrs), QString::fromUtf8(c.vars))
                              .toStdString();
  Harness h(QString::fromStdString(xml));
  // EXPECT is used because the fatal ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_FALSE(h.readTables());
  Input in(c.input);
  OneAggregate* d = h.def();
  h.resolve(d, in.first());
  PinOutMetaData outMeta;
  OneRow out(&outMeta);
  EXPECT_FALSE(ActionAggregate::computeOutputMeta(d, h.action.get(), in.first(), &out));
  GroupAccumulator acc(d->variables.size(), d->combined);
  for (const auto& row : in.rows) ActionAggregate::accumulateRow(&acc, row.get(), d);
  // Result cells may be written here, so it must stay alive until they have been rendered.
  RowBuffer arena(4096);
  const bool f = ActionAggregate::writeGroupRow(&acc, d->counts, out.getAllColForWrite(), d, &arena);
  if (failed) *failed = f;
  std::string s;
  for (int i = 0; i < out.sz(); ++i) {
    if (i) s += ' ';
    s += out.colName(i).toStdString() + '=' + render(&out, i);
  }
  return s;
}

class AggregateGroupRow : public testing::TestWithParam<GroupCase> {};

TEST_P(AggregateGroupRow, Results) {
  const GroupCase& c = GetParam();
  // Starts as true so that the check below passes only if the helper really stores a success.
  bool failed = true;
  EXPECT_EQ(aggregateGroup(c, &failed), c.result);
  EXPECT_FALSE(failed);
}

const char* const kAllOps =
    "<v name='x' countNonNull='1' countNonEmpty='1' imin='1' imax='1' smin='1' smax='1' first='1' last='1' sum='1' "
    "mean='1' stdDev='1' countDistinct='1' mostCommonModality='1' countMostCommonModality='1'/>";

// Worked weights: -2 counts as 0, blank and "abc" as 1, and 0.5 as itself, so the count is 2.5 and
// the sum 20 + 30 + 0.5 * 40 = 70. Asking for countNonEmpty on the same variable changes a text
// mean: 10, 9 and "abc" give 19/3 instead of 19/2. Weights 0, 1, 1 on 7, 2, 4 give mean 3 and
// deviation sqrt(2/1). With only missing values the sum is 0 but the mean is missing. Equal
// modalities go to the first one met, here b.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggregateGroupRow,
    testing::Values(
        GroupCase{"weights_negative_blank_and_text", "", " counts='1' rowWeight='w'", "<v name='x' sum='1' countNonEmpty='1'/>",
                  Table{{"w:U", "x:F"}, {{"-2", "10"}, {"", "20"}, {"abc", "30"}, {"0.5", "40"}}},
                  "count=F:2.5 x_countNonEmpty=F:2.5 x_sum=F:70"},
        GroupCase{"missing_weight_makes_weighted_results_missing", "", " counts='1' rowWeight='w'",
                  "<v name='x' sum='1' countNonNull='1'/>",
                  Table{{"w:F", "x:F"}, {{"1", "5"}, {"<null>", "6"}}},
                  "count=F:<missing> x_countNonNull=F:<missing> x_sum=F:<missing>"},
        GroupCase{"all_missing", "", " counts='1'", kAllOps, Table{{"x:F"}, {{"<null>"}, {"<null>"}}},
                  "count=U:2 x_countNonNull=U:0 x_countNonEmpty=U:0 x_dmin=F:<missing> x_dmax=F:<missing> x_smin=U:<null> "
                  "x_smax=U:<null> x_first=U:<null> x_last=U:<null> x_sum=F:0 x_mean=F:<missing> x_stdDev=F:<missing> "
                  "x_countDistinct=U:0 x_mostCommonModality=U:<null> x_countMostCommonModality=U:-1"},
        GroupCase{"all_missing_key_count", " keyCount='1'", " counts='1'", kAllOps, Table{{"x:U"}, {{"<null>"}}},
                  "count=K:1 x_countNonNull=K:0 x_countNonEmpty=K:0 x_dmin=F:<missing> x_dmax=F:<missing> x_smin=U:<null> "
                  "x_smax=U:<null> x_first=U:<null> x_last=U:<null> x_sum=F:0 x_mean=F:<missing> x_stdDev=F:<missing> "
                  "x_countDistinct=U:0 x_mostCommonModality=U:<null> x_countMostCommonModality=K:<missing>"},
        GroupCase{"one_value", "", "", "<v name='x' mean='1' stdDev='1' imin='1' imax='1'/>", Table{{"x:F"}, {{"2.5"}}},
                  "x_dmin=F:2.5 x_dmax=F:2.5 x_mean=F:2.5 x_stdDev=F:<missing>"},
        GroupCase{"texts_ordered_as_texts_and_as_numbers", "", "",
                  "<v name='x' smin='1' smax='1' imin='1' imax='1' countNonEmpty='1'/><v name='x' mean='1'/>",
                  Table{{"x:U"}, {{"10"}, {"9"}, {"abc"}}},
                  "x_countNonEmpty=U:3 x_dmin=F:9 x_dmax=F:10 x_smin=U:10 x_smax=U:abc x_mean=F:9.5"},
        GroupCase{"non_empty_texts_enter_the_mean", "", "", "<v name='x' mean='1' countNonEmpty='1'/>",
                  Table{{"x:U"}, {{"10"}, {"9"}, {"abc"}}}, "x_countNonEmpty=U:3 x_mean=F:6.333333333333333"},
        GroupCase{"blank_text_is_non_null_only", "", "", "<v name='x' countNonNull='1' countNonEmpty='1'/>",
                  Table{{"x:U"}, {{""}, {"a"}, {"<null>"}}}, "x_countNonNull=U:2 x_countNonEmpty=U:1"},
        GroupCase{"floats_as_texts", "", "",
                  "<v name='x' smin='1' smax='1' first='1' last='1' countDistinct='1' mostCommonModality='1' countMostCommonModality='1'/>",
                  Table{{"x:F"}, {{"9"}, {"10"}, {"0.1"}, {"10"}, {"1e20"}}},
                  "x_smin=U:0.1 x_smax=U:9 x_first=U:9 x_last=U:1e+020 x_countDistinct=U:4 x_mostCommonModality=U:10 "
                  "x_countMostCommonModality=U:2"},
        GroupCase{"equal_modalities_first_met_wins", "", "", "<v name='x' mostCommonModality='1' countMostCommonModality='1'/>",
                  Table{{"x:U"}, {{"b"}, {"a"}, {"a"}, {"b"}, {"c"}}}, "x_mostCommonModality=U:b x_countMostCommonModality=U:2"},
        GroupCase{"weighted_mean_and_deviation_first_weight_zero", "", " rowWeight='w'", "<v name='x' mean='1' stdDev='1'/>",
                  Table{{"w:F", "x:F"}, {{"0", "7"}, {"1", "2"}, {"1", "4"}}}, "x_mean=F:3 x_stdDev=F:1.414213562373095"},
        GroupCase{"deviation_without_sum", "", "", "<v name='x' stdDev='1'/>", Table{{"x:F"}, {{"1"}, {"2"}, {"3"}, {"<null>"}}},
                  "x_stdDev=F:1"},
        GroupCase{"nan_seen_and_key_extremes", "", "", "<v name='x' imin='1' imax='1'/><v name='k' imin='1' imax='1'/>",
                  Table{{"x:F", "k:K"}, {{"nan", "7"}, {"3", "2"}, {"<null>", "<null>"}}},
                  "x_dmin=F:3 x_dmax=F:3 k_dmin=K:2 k_dmax=K:7"},
        GroupCase{"nan_alone", "", "", "<v name='x' imin='1' imax='1'/><v name='k' imin='1'/>",
                  Table{{"x:F", "k:K"}, {{"nan", "<null>"}}}, "x_dmin=F:nan x_dmax=F:nan k_dmin=K:<missing>"},
        GroupCase{"count_only", "", " counts='1'", "", Table{{"x:F"}, {{"1"}, {"2"}}}, "count=U:2"}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// Uses all operations so that each kind of storage is present, then checks that nothing of the
// values 4 and 5 survives a reset and the accumulator can serve another group.
TEST(AggregateGroupRow, ResetStartsAnEmptyGroup) {
  Harness h(QStringLiteral("<aggregate><d><OutputVars>") + QString::fromUtf8(kAllOps) + QStringLiteral("</OutputVars></d></aggregate>"));
  ASSERT_FALSE(h.readTables());
  Input in(Table{{"x:F"}, {{"4"}, {"5"}}});
  h.resolve(h.def(), in.first());
  GroupAccumulator acc(1, h.def()->combined);
  for (const auto& row : in.rows) ActionAggregate::accumulateRow(&acc, row.get(), h.def());
  acc.reset();
  EXPECT_EQ(acc.count, 0);
  EXPECT_EQ(acc.sum()[0], 0);
  EXPECT_EQ(acc.nonEmpty()[0], 0);
  EXPECT_TRUE(acc.smin()[0].isNull());
  EXPECT_EQ(acc.modalities()[0].size(), 0);
  // The unset minimum is a special bit pattern, not a number to compare by value; memcpy reads the
  // double's bits without breaking the aliasing rules.
  uint64_t b;
  std::memcpy(&b, &acc.min()[0], sizeof b);
  EXPECT_EQ(b, GroupAccumulator::kUnsetBits);
}

TEST(AggregateGroupRow, LayoutFollowsTheCombinedFlags) {
  OutputVar c;
  c.op[OpImax] = true;
  // Turns the chosen operations into the flags that the layout is built from, so it must run after
  // the last change to op.
  c.setDerivedFlags();
  GroupAccumulator onlyMax(3, c);
  EXPECT_EQ(onlyMax.max(), onlyMax.block);
  // imax makes the variable numeric, but only the arrays its operations use are present.
  EXPECT_EQ(onlyMax.nonEmpty(), nullptr);
  EXPECT_EQ(onlyMax.sum(), nullptr);
  EXPECT_EQ(onlyMax.min(), nullptr);
  OutputVar all;
  for (bool& b : all.op) b = true;
  all.setDerivedFlags();
  // With two variables each array takes two doubles, so the offsets rise by 2 in the order sum,
  // mean, m2, min, max, nonNull, nonEmpty. An array that is not needed takes no room and its
  // accessor returns null, which is why max alone starts at the block itself.
  GroupAccumulator full(2, all);
  EXPECT_EQ(full.sum(), full.block);
  EXPECT_EQ(full.mean(), full.block + 2);
  EXPECT_EQ(full.m2(), full.block + 4);
  EXPECT_EQ(full.min(), full.block + 6);
  EXPECT_EQ(full.max(), full.block + 8);
  EXPECT_EQ(full.nonNull(), full.block + 10);
  EXPECT_EQ(full.nonEmpty(), full.block + 12);
  EXPECT_EQ(full.first().size(), 2);
  EXPECT_EQ(full.modalities().size(), 2);
}

struct CountCase {
  const char* name;
  const char* actionAttrs;
  double count;
  bool fails;
  const char* result;
};

class AggregateCountForm : public testing::TestWithParam<CountCase> {};

// Sets the count directly, as billions of rows cannot be fed in. A key column accepts 4294967293
// but already refuses 4294967294, close to the value 4294967295 that marks a missing key. Text
// columns have no such limit, and 1e12 is written out in full digits.
TEST_P(AggregateCountForm, LargeCounts) {
  const CountCase& c = GetParam();
  testsupport::LogCapture log;
  Harness h(QString::fromUtf8("<aggregate%1><d counts='1'/></aggregate>").arg(QString::fromUtf8(c.actionAttrs)));
  ASSERT_FALSE(h.readTables());
  h.def()->combineFlags();
  PinOutMetaData outMeta;
  OneRow out(&outMeta);
  ASSERT_FALSE(ActionAggregate::computeOutputMeta(h.def(), h.action.get(), nullptr, &out));
  // No variables are defined, so the accumulator needs only its row count.
  GroupAccumulator acc(0, h.def()->combined);
  acc.count = c.count;
  RowBuffer arena(256);
  EXPECT_EQ(ActionAggregate::writeGroupRow(&acc, true, out.getAllColForWrite(), h.def(), &arena), c.fails);
  EXPECT_EQ(h.action->errorFlag, c.fails);
  EXPECT_EQ(h.gp.runningState.load() == GlobalParameters::Error, c.fails);
  EXPECT_EQ(log.contains(QStringLiteral("ERROR: The count is larger than 4294967294: it can be stored inside a 'Key' type column.")), c.fails);
  // After a failure the content of the cell is not specified by this test, only the error itself.
  if (!c.fails) EXPECT_EQ(render(&out, 0), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, AggregateCountForm,
                         testing::Values(CountCase{"key_count_too_large", " keyCount='1'", 4294967294.0, true, ""},
                                         CountCase{"key_count_largest", " keyCount='1'", 4294967293.0, false, "K:4294967293"},
                                         CountCase{"text_count", "", 4294967294.0, false, "U:4294967294"},
                                         CountCase{"text_count_beyond_32_bits", "", 1e12, false, "U:1000000000000"}),
                         [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(AggregateCallbacks, CreateUpdateDeleteThroughTheValueSlot) {
  Harness h(QStringLiteral("<aggregate><d counts='1'><OutputVars><v name='x' sum='1'/></OutputVars></d></aggregate>"));
  ASSERT_FALSE(h.readTables());
  Input in(Table{{"x:F"}, {{"2"}, {"5"}}});
  h.resolve(h.def(), in.first());
  // The store gives each group a side block and puts its address in the value slot.
  ASSERT_LE(GroupAccumulator::footprint(1, h.def()->combined), 256);
  // The accumulator is built in place in these raw bytes, so they need suitable alignment and at
  // least the footprint checked above.
  alignas(16) unsigned char side[256];
  unsigned char slot[8];
  unsigned char* place = side;
  // The slot is a plain byte array without pointer alignment, so the address is copied in and out
  // with memcpy rather than through a cast.
  std::memcpy(slot, &place, sizeof place);
  // The callbacks receive only the cells, the slot and the definition, so the action's current row
  // has to be set before each call and match those cells.
  h.action->currentRow = in.rows[0].get();
  ActionAggregate::createAccumulator(in.rows[0]->getAllColForRead(), slot, h.def());
  h.action->currentRow = in.rows[1].get();
  ActionAggregate::updateAccumulator(in.rows[1]->getAllColForRead(), slot, h.def());
  GroupAccumulator* acc;
  std::memcpy(&acc, slot, sizeof acc);
  EXPECT_EQ(static_cast<void*>(acc), static_cast<void*>(side));
  // Creating the accumulator also takes in its first row: one create and one update give a count
  // of 2 and a sum of 2 + 5 = 7.
  EXPECT_EQ(acc->count, 2);
  EXPECT_EQ(acc->sum()[0], 7);
  // The arrays lie in the side block, right behind the accumulator.
  EXPECT_GT(static_cast<void*>(acc->sum()), static_cast<void*>(side));
  EXPECT_LT(static_cast<void*>(acc->nonEmpty()), static_cast<void*>(side + GroupAccumulator::footprint(1, h.def()->combined)));
  // Needed because the byte array runs no destructor for the object built inside it when it goes
  // out of scope.
  ActionAggregate::deleteAccumulator(slot, h.def(), nullptr);
}

}  // namespace
