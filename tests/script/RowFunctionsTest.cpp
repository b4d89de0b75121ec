// The row functions and the writing of script rows to output pins: ranges, names, types, sort
// information, copies, constants and missing values, the conversion at each output position,
// the pass-through of borrowed values and the look-ahead that must not corrupt them.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/core/ActionItemPrivate.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "script/actions/ActionGeneric.h"
#include "script/actions/ScriptOutputPin.h"
#include "tests/actions/TableSource.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"
#include "tests/script/ScriptTestSupport.h"

namespace {

using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;
using testsupport::LogCapture;

// Runs small scripts inside an ActionGeneric placed between a source and a sink, and checks the
// rows that reach the sink and the messages that were logged. The fixture's make() builds and
// links the three actions and initialises the first two; output() then pulls rows from the sink,
// and that pull is what executes the script's run(). A run() returns 0 to be called again and 1 to
// finish. Results that are not rows are printed by the script, often through its array m, so the
// log is read after output() has returned.
QString lines(const LogCapture& log, MainUI::LogLevel level) {
  QString all;
  for (const LogCapture::Line& l : log.lines())
    if (l.level == level) all += l.text + QLatin1Char('\n');
  return all;
}

// A cell of an output row as the test shows it: F:<%g>, K:<n>, or the text; "null" for missing.
QString cell(const OneRow* r, int i) {
  const MetaInfo m = r->getMetaType(i);
  const unsigned char* v = r->getAllColForRead()[i];
  // Numeric cells need both the type and the row's meta-data; a row without meta-data is read as
  // text. The missing float is recognised by its bits and not by its value, because a plain NaN
  // can occur as a cell and has to print as F:nan, apart from F:null.
  if (r->vMetaData() && m.type == 'F')
    return readFloatBits(v) == kMissingFloatBits ? QStringLiteral("F:null") : QStringLiteral("F:") + QString::asprintf("%g", readDouble(v));
  if (r->vMetaData() && m.type == 'K')
    return readKey(v) == kMissingKey ? QStringLiteral("K:null") : QStringLiteral("K:%1").arg(readKey(v));
  const QString t = qStringFromBytes(v);
  return t.isNull() ? QStringLiteral("null") : t;
}

class RowFunctions : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    gp.runningState.store(GlobalParameters::Running);
  }

  ActionGeneric* make(ActionItem* upstream, const QString& script, const QString& attributes = QString(), int nOut = 1) {
    // The script is escaped because it stands as element text in XML: a loop such as i < 3 would
    // otherwise open a tag. Attributes and script go in through one arg() call, which fills both
    // places in a single pass, so a %1 inside either of them is left alone.
    const QString xml = QStringLiteral("<Generic id='g1' nPinOut='%1' %2><Script>%3</Script></Generic>")
                            .arg(nOut)
                            .arg(attributes, script.toHtmlEscaped());
    action.reset(new ActionGeneric(XMLNode::parseString(xmlText(xml)), 98, &gp));
    sink.reset(new fakes::FakeSink(fakes::parseElement(QStringLiteral("<FakeSink/>")), &gp));
    source.reset(upstream);
    fakes::prepare(source.get());
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    fakes::link(source.get(), 0, action.get(), 0);
    fakes::link(action.get(), 0, sink.get(), 0);
    // init() reports failure with true. The source comes first because a script's init() may
    // already ask for a row, as the look-ahead test does.
    EXPECT_FALSE(source->init());
    EXPECT_FALSE(action->init());
    return action.get();
  }
  ActionGeneric* overTable(std::vector<const char*> names, Table rows, const QString& script, const QString& attributes = QString(),
                           int sortedOn = -1) {
    return make(new TableSource(&gp, std::move(names), std::move(rows), sortedOn), script, attributes);
  }
  // Every output row as its cells joined by "|", one line each.
  QString output() {
    QString all;
    // The request goes up the chain and makes the script run until a row is complete or the script
    // ends; a null row closes the loop. Each row becomes text at once, before the next request can
    // replace its contents.
    while (const OneRow* r = sink->getNextRowFromInPin(0)) {
      QStringList cells;
      for (int i = 0; i < r->sz(); ++i) cells << cell(r, i);
      all += cells.join(QLatin1Char('|')) + QLatin1Char('\n');
    }
    return all;
  }

  GlobalParameters gp;
  std::unique_ptr<ActionItem> source;
  std::unique_ptr<ActionGeneric> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

// The helper t(f) of the scripts: the result of f as text, or the thrown message.
const char* kTry = "var m = []; function t(f){ try { var v = f(); m.push(v === undefined ? 'undefined' : String(v)); } "
                   "catch (e) { m.push(e.message); } }";

TEST_F(RowFunctions, ReadingNamesTypesAndRanges) {
  LogCapture log;
  // Two columns share the name N. printRow() shows both with their index, while rowToObject() can
  // hold one property N and ends up with the later column, hence 1.5. The quotes and the backslash
  // in the text show that printRow() escapes nothing.
  overTable({"N", "B", "N"}, {{Value::t("x'\\\""), Value::k(5), Value::f(1.5)}, {Value::t(nullptr), Value::k(6), Value::f(2)}},
            QString::fromLatin1(kTry) +
                QStringLiteral("function init(){} function run(){ var r = getNextRow();"
                               "t(function(){ return rowToArray(r).length; }); t(function(){ return rowToArray(r, 2).join('/'); });"
                               "t(function(){ return rowToArray(r, 1, 3).join('/'); }); t(function(){ return rowToArray(r, 2, 2).length; });"
                               "t(function(){ return rowToArray(r, 3, 1).length; }); t(function(){ return rowToArray(); });"
                               "t(function(){ return rowToArray(r, 4); }); t(function(){ return rowToArray(r, -1, 2); });"
                               "t(function(){ var o = rowToObject(r); return o.N + ' ' + o.B; });"
                               "t(function(){ return rowGetColumnName(r, 5); }); t(function(){ return rowGetColumnName(3, 0); });"
                               "t(function(){ return rowGetColumnName(getNextRow(1), 0); });"
                               "t(function(){ return rowGetMetaType(r, 1) + rowGetMetaType(r, 2) + rowGetMetaType(r, 0); });"
                               "t(function(){ return rowGetMetaType(new Row(2), 1); });"
                               "printRow(r); printRow(getNextRow()); print(m.join('\\n')); return 1; }"));
  output();
  // The printRow() lines come first because m is printed at the end. rowToArray() takes a start
  // and an exclusive end: 1, 3 gives columns 1 and 2, that is 5/1.5. Start 3 equals the column
  // count and is still allowed, giving an empty array even with end 1, while 4 and -1 throw. For
  // rowGetColumnName() the range stops at the last column, 2.
  EXPECT_EQ(lines(log, MainUI::Message),
            QStringLiteral("[0][N]='x'\\\"'\n[1][B]='5'\n[2][N]='1.5'\n[0][N]=''\n[1][B]='6'\n[2][N]='2'\n"
                           "3\nx'\\\"/5\n5/1.5\n0\n0\nundefined\n"
                           "Second parameter of rowToArray() is out of range (value=4)(correct range=[0 3]).\n"
                           "Second parameter of rowToArray() is out of range (value=-1)(correct range=[0 3]).\n"
                           "1.5 5\n"
                           "Second parameter of rowGetColumnName() is out of range (value=5)(correct range=[0 2]).\n"
                           "First parameter of rowGetColumnName() is not a row.\n"
                           "First parameter of rowGetColumnName() is not a row.\n"
                           "KFU\nU\n"));
}

TEST_F(RowFunctions, SettersCopiesAndLookups) {
  LogCapture log;
  // The source declares column 4 as sorted. Renaming column 0 turns the answer from A4 into E-1,
  // so a rename drops the sort information even when it touches another column.
  overTable({"a", "b", "c", "d", "e"}, {{Value::t("1.5"), Value::t("zz"), Value::k(1), Value::t("q"), Value::t("w")}},
            QString::fromLatin1(kTry) +
                QStringLiteral("function init(){} function run(){ var r = getNextRow(); var n = new Row(3);"
                               "t(function(){ return rowGetSortType(r, 0) + rowGetSortColumnIdx(r); });"
                               "t(function(){ rowSetColumnName(r, 0, 'x'); return rowGetSortType(r, 0) + rowGetSortColumnIdx(r); });"
                               "t(function(){ rowSetColumnName(n, 1, 'B'); return [0,1,2].map(function(i){ return rowGetColumnName(n, i); }).join(','); });"
                               "t(function(){ rowSetMetaType(r, 0, 'F'); var v = r.col(0); return (typeof v) + v; });"
                               "t(function(){ rowSetMetaType(r, 1, 'F'); });"
                               "t(function(){ rowSetMetaType(r, 9, 'K'); });"
                               "t(function(){ var d = new Row(2); rowSetDateFormat(d, 0, 'yyyyMMdd'); d.setColumn(0, 'x');"
                               "  return rowGetDateFormat(d, 0) + '/' + rowGetDateFormat(d, 1) + '/' + rowGetMetaType(d, 0) + d.col(0); });"
                               "t(function(){ return rowGetIndexOfColumn(r, 'c') + ' ' + rowGetIndexOfColumn(r, 'C') + ' ' + "
                               "  rowGetIndexOfColumn(r, ['d', 'b']).join(',') + ' ' + rowGetIndexOfColumn(r, ['d', 'nope']).length; });"
                               "t(function(){ var c = rowDeepCopy(r); c.setColumn(2, 7); r.setColumn(3, 'r'); "
                               "  return [r.col(2), c.col(2), r.col(3), c.col(3)].join(','); });"
                               "t(function(){ rowSetAllColumns(n); return n.col(0) + ' ' + n.col(2); });"
                               "t(function(){ var k = new Row(1); rowSetMetaType(k, 0, 'K'); rowSetAllColumns(k, 0); return k.col(0); });"
                               "print(m.join('\\n')); return 1; }"),
            QString(), 4);
  output();
  // Unnamed columns of a new row answer with C and their index. Setting type F converts the value
  // '1.5', so the script then reads a number, whereas 'zz' throws. Lookup by name respects case:
  // 'c' is 2, 'C' is -1. The deep copy and its source change independently, giving 1,7,r,q.
  // rowSetAllColumns() without a value makes the cells missing, and an explicit 0 stays a real
  // key.
  EXPECT_EQ(lines(log, MainUI::Message), QStringLiteral("A4\nE-1\nC0,B,C2\nnumber1.5\n"
                                                        "Cannot convert non-number value 'zz' to float type\n"
                                                        "out of range while setting the meta-type of a row (9)\n"
                                                        "yyyyMMdd//Ux\n"
                                                        "2 -1 3,1 0\n"
                                                        "1,7,r,q\n"
                                                        "null null\n0\n"));
  // A list lookup with one unknown name gives an empty array and logs this error, but does not
  // throw: the later steps of the script still run.
  EXPECT_EQ(lines(log, MainUI::Error),
            QStringLiteral("ERROR in script 'g1' in function getIndexOfColumn: The column 'nope' is missing on row.\n\n"));
}

// A source whose pin lists the type of its first column only: the others read as texts.
class FirstTypeOnlySource : public TableSource {
 public:
  using TableSource::TableSource;
  // The static step() below merely hides the base one, so it takes effect only once its address is
  // stored in stepFunction.
  void resetStepFunction() override { stepFunction = &FirstTypeOnlySource::step; }
  static bool step(ActionItem* a) {
    const bool done = TableSource::step(a);
    static_cast<FirstTypeOnlySource*>(a)->getOutputRowForOutputPin(0)->currentMetaData()->metaInfos.resize(1);
    return done;
  }
};

TEST_F(RowFunctions, ATypeSetOnARowWhoseTypesCoverSomeColumnsKeepsTheirTypes) {
  LogCapture log;
  // Column 1 lies beyond the one-entry type list. Setting it to K must leave entry 0 as F and let
  // column 2 go on reading as text.
  make(new FirstTypeOnlySource(&gp, {"f", "s", "t"}, {{Value::f(1.5), Value::t("7"), Value::t("x")}}),
       QStringLiteral("function init(){} function run(){ var r = getNextRow(); rowSetMetaType(r, 1, 'K');"
                      "print([0, 1, 2].map(function(i){ return rowGetMetaType(r, i) + ':' + r.col(i); }).join(' ')); return 1; }"));
  output();
  EXPECT_EQ(lines(log, MainUI::Message), QStringLiteral("F:1.5 K:7 U:x\n"));
  EXPECT_TRUE(lines(log, MainUI::Error).isEmpty()) << lines(log, MainUI::Error).toStdString();
}

TEST_F(RowFunctions, ConstantsAndMissingValues) {
  // rowWriteConstant() writes the value once for each column of the given row, converted to that
  // column's type. So 'abc' over k and f gives key 0 and NaN, and -1 gives a missing key and the
  // float -1. An output size of 4 holds two such writes.
  overTable({"k", "f"}, {{Value::k(1), Value::f(1)}, {Value::k(2), Value::f(2)}, {Value::k(3), Value::f(3)}},
            QString::fromLatin1(kTry) +
                QStringLiteral("var calls = 0, keep; function init(){} function run(){ ++calls; setOutputRowSize(0, 4);"
                               "var r = getNextRow();"
                               "if (calls == 1) { r.write(0); rowWriteConstant(r, 0, 'abc'); writeEOL(0); return 0; }"
                               "if (calls == 2) { rowWriteConstant(r, 0, -1); rowWriteConstant(r, 0, 'x'); writeEOL(0); return 0; }"
                               "if (calls == 3) { keep = r;"
                               "  t(function(){ rowWriteConstant(r, 0, 7); rowWriteConstant(r, 0, 7); rowWriteConstant(r, 0, 7); });"
                               "  t(function(){ rowWriteNull(r, 3); }); t(function(){ rowWriteNull(r, 1); });"
                               "  t(function(){ rowWriteNull(5); }); writeEOL(0); return 0; }"
                               "rowWriteConstant(keep, 0, 7); rowWriteNull(r); writeEOL(0);"
                               "print(m.join('\\n')); return 1; }"));
  LogCapture log;
  // In the third call two constants fill the four positions and the third one throws, leaving 7 in
  // all of them. The fourth call gets the end row and still writes: the row kept from the call
  // before supplies the columns for 7, and rowWriteNull() without a pin number goes to pin 0.
  EXPECT_EQ(output(), QStringLiteral("K:1|F:1|K:0|F:nan\nK:null|F:-1|K:0|F:nan\nK:7|F:7|K:7|F:7\nK:7|F:7|K:null|F:null\n"));
  EXPECT_EQ(lines(log, MainUI::Message), QStringLiteral("writing to an output pin exceed the size of the output\n"
                                                        "writing constant to an undefined output pin(3)\n"
                                                        "writing constant to an undefined output pin(1)\n"
                                                        "First parameter of rowWriteNull() is not a row.\n"));
}

TEST_F(RowFunctions, NullsBeforeThePinHasNames) {
  // The table is empty, so the first row read is the end row and nothing has been written to the
  // pin yet. In the test above the same function succeeds after earlier rows have given the pin
  // its columns.
  overTable({"k"}, {},
            QString::fromLatin1(kTry) +
                QStringLiteral("function init(){} function run(){ setOutputRowSize(0, 1); var e = getNextRow();"
                               "t(function(){ rowWriteNull(e, 0); }); print(m.join('\\n')); return 1; }"));
  LogCapture log;
  EXPECT_EQ(output(), QString());
  EXPECT_EQ(lines(log, MainUI::Message), QStringLiteral("writing 'null' values to empty columns without any names\n"));
}

TEST_F(RowFunctions, ConversionAtEachOutputPosition) {
  // In the first case '12' becomes a float, '' a missing float, '5' and 3 keys, 4 a float and 1.5
  // a text. The fraction 3.5 is refused for a key unless castDoubleToKey1 is given: '1' makes it
  // missing, and '0' together with castDoubleToKey3='0' cuts it to 3. Sign and range win over the
  // fraction, so -2.5e-7 is reported as negative and 4294967294.5 as out of range. An empty text
  // raises nothing at a key position: the seventh case complains about the next value, -2.
  const struct {
    const char* attributes;
    const char* second;  // the values of the second row: a text, a text, an own text, a float, a key, a float
    const char* expected;
  } cases[] = {
      {"", "['12', '', '5', 3, 4, 1.5]", "F:12|F:null|K:5|K:3|F:4|1.500000e+000\n"},
      {"", "['abc', '', '5', 3, 4, 1.5]", "ERROR Cannot convert non-number value abc to float type\n"},
      {"", "['1', '', 'abc', 3, 4, 1.5]", "ERROR Cannot convert non-integer-number value abc to key type\n"},
      {"", "['1', '', '1', 3.5, 4, 1.5]", "ERROR Cannot convert non-integer value 3.5 to key type\n"},
      {"castDoubleToKey1='1'", "['1', '', '1', 3.5, 4, 1.5]", "F:1|F:null|K:1|K:null|F:4|1.500000e+000\n"},
      {"castDoubleToKey1='0' castDoubleToKey3='0'", "['1', '', '1', 3.5, 4294967294, null]", "F:1|F:null|K:1|K:3|F:null|null\n"},
      {"", "['1', null, '', -2, null, 1.5]", "ERROR Cannot convert negative value -2 to key type\n"},
      // Numbers in the messages have printf's %g form with a three-digit exponent.
      {"", "['1', '', '1', 4294967294.5, 4, 1.5]", "ERROR Cannot convert value 4.29497e+009 to key type (out-of-range error)\n"},
      {"", "['1', '', '1', -2.5e-7, 4, 1.5]", "ERROR Cannot convert negative value -2.5e-007 to key type\n"},
      {"", "['1', '', '5e10', 3, 4, 1.5]", "ERROR Cannot convert value 5e+010 to key type (out-of-range error)\n"},
  };
  for (const auto& c : cases) {
    // The first row fixes the types F, F, K, K, F, U; the second row is built of own values typed
    // U, U, U, F, K, F and written over them.
    overTable({"a"}, {{Value::t("r")}},
              QStringLiteral("function init(){} function typed(v, types){ var r = new Row(v.length); for (var i = 0; i < v.length; ++i) "
                             "{ rowSetMetaType(r, i, types[i]); r.setColumn(i, v[i]); } return r; }"
                             "var calls = 0; function run(){ setOutputRowSize(0, 6);"
                             "if (++calls == 1) { typed([1, 2, 5, 6, 7, '8'], ['F','F','K','K','F','U']).write(0); writeEOL(0); return 0; }"
                             "try { typed(%1, ['U','U','U','F','K','F']).write(0); writeEOL(0); } catch (e) { print('ERROR ' + e.message); }"
                             "return 1; }")
                  .arg(QLatin1String(c.second)),
              QLatin1String(c.attributes));
    LogCapture log;
    QString out = output();
    const int firstEnd = out.indexOf(QLatin1Char('\n')) + 1;
    EXPECT_EQ(out.left(firstEnd), QStringLiteral("F:1|F:2|K:5|K:6|F:7|8\n")) << c.second;
    // A refused write jumps over writeEOL(), so an error case leaves just the message after the
    // first row, and a good case just the second row. Joining rows and messages also catches a row
    // that arrives together with an error.
    out = out.mid(firstEnd) + lines(log, MainUI::Message);
    EXPECT_EQ(out, QLatin1String(c.expected)) << c.attributes << " " << c.second;
  }
}

TEST_F(RowFunctions, ARowSizeChangedMidRowKeepsTheWrittenValues) {
  const struct {
    const char* body;  // r: the input row (K, text), o: a one-column float row holding twice its key
    const char* expected;
  } cases[] = {
      {"setOutputRowSize(0, 2); r.write(0); setOutputRowSize(0, 2); writeEOL(0);", "K:1|x\nK:2|y\nK:3|z\n"},
      {"setOutputRowSize(0, 2); r.write(0); setOutputRowSize(0, 3); o.write(0); writeEOL(0);",
       "K:1|x|F:2\nK:2|y|F:4\nK:3|z|F:6\n"},
      // Shrunk below a written position and grown again: that position is missing, of its type.
      {"setOutputRowSize(0, 3); o.write(0); r.write(0); setOutputRowSize(0, 1); setOutputRowSize(0, 3); writeEOL(0);",
       "F:2|K:null|null\nF:4|K:null|null\nF:6|K:null|null\n"},
      // The values still point into the input row, which the next row replaces before the
      // hand-over: they are copied first, as without the resize.
      {"setOutputRowSize(0, 2); r.write(0); setOutputRowSize(0, 2); writeEOL(0); getNextRow();", "K:1|x\nK:3|z\n"},
  };
  for (const auto& c : cases) {
    overTable({"k", "s"}, {{Value::k(1), Value::t("x")}, {Value::k(2), Value::t("y")}, {Value::k(3), Value::t("z")}},
              QStringLiteral("function init(){} function run(){ var r = getNextRow(); if (r.isNull) return 1;"
                             "var o = new Row(1); rowSetMetaType(o, 0, 'F'); o.setColumn(0, r.col(0) * 2); %1 return 0; }")
                  .arg(QLatin1String(c.body)));
    LogCapture log;
    // In the last case run() reads one more row after writeEOL(). The first call writes key 1 and
    // consumes key 2, the second writes key 3 and meets the end, so 2 is missing from the output.
    // Key 1 must arrive intact although its input row was replaced.
    EXPECT_EQ(output(), QLatin1String(c.expected)) << c.body;
    EXPECT_TRUE(lines(log, MainUI::Error).isEmpty()) << c.body << lines(log, MainUI::Error).toStdString();
  }
}

TEST_F(RowFunctions, WriteChecksThePinAndTheRoom) {
  // Three columns go to an output of five. write() without a pin number takes pin 0 and returns
  // undefined. A second write would need six positions and is refused; the row is still
  // incomplete, so writeEOL() refuses it too and nothing reaches the sink.
  overTable({"a", "b", "c"}, {{Value::t("1"), Value::t("2"), Value::t("3")}},
            QString::fromLatin1(kTry) +
                QStringLiteral("function init(){} function run(){ var r = getNextRow(); setOutputRowSize(0, 5);"
                               "t(function(){ r.write(-1); }); t(function(){ r.write(1); }); t(function(){ r.write(); });"
                               "t(function(){ r.write(0); }); t(function(){ writeEOL(0); });"
                               "print(m.join('\\n')); return 1; }"));
  LogCapture log;
  EXPECT_EQ(output(), QString());
  EXPECT_EQ(lines(log, MainUI::Message), QStringLiteral("writing to an undefined output pin(-1)\nwriting to an undefined output pin(1)\n"
                                                        "undefined\nwriting to an output pin exceed the size of the output\n"
                                                        "wrong number of columns on pin\n"));
}

TEST_F(RowFunctions, ACaughtErrorLeavesMissingValuesInTheUnwrittenPositions) {
  // The first row holds no values and serves to fix the types K, F, K. In the second, 'x' and
  // 'abc' cannot be converted and the write throws, yet '4' behind them arrives as key 4, and
  // writeEOL() accepts the row as complete.
  overTable({"a"}, {{Value::t("r")}},
            QStringLiteral("var calls = 0; function init(){} function run(){ setOutputRowSize(0, 3); var f = new Row(3);"
                           "for (var i = 0; i < 3; ++i) rowSetMetaType(f, i, i == 1 ? 'F' : 'K');"
                           "if (++calls == 1) { f.write(0); writeEOL(0); return 0; }"
                           "var b = new Row(3); b.setColumn(0, 'x'); b.setColumn(1, 'abc'); b.setColumn(2, '4');"
                           "try { b.write(0); } catch (e) {} writeEOL(0); return 1; }"));
  EXPECT_EQ(output(), QStringLiteral("K:null|F:null|K:null\nK:null|F:null|K:4\n"));
}

TEST_F(RowFunctions, AnUnchangedInputRowIsPassedOnWithoutAllocating) {
  make(new fakes::FakeSource(fakes::parseElement(QStringLiteral("<FakeSource rows='100000'/>")), &gp),
       QStringLiteral("function init(){} function run(){ var r = getNextRow(); if (r.isNull) return 1; setOutputRowSize(0, 2);"
                      "r.write(0); writeEOL(0); return 0; }"));
  int rows = 0;
  while (sink->getNextRowFromInPin(0)) ++rows;
  EXPECT_EQ(rows, 100000);
  // The written values still point into the input row, so the output pin's own memory must not
  // have grown by a single byte over all the rows.
  EXPECT_EQ(action->outputPin(0)->arena.totalSizeAllocated(), 0);
}

TEST_F(RowFunctions, LookAheadKeepsTheWrittenRowIntact) {
  Table rows;
  for (int i = 0; i < 50; ++i) {
    // The cells are given char pointers, so the strings live in a static vector that outlasts the
    // source and is not resized after its creation.
    static std::vector<std::string> texts(50);
    texts[i] = "row" + std::to_string(i);
    rows.push_back({Value::k(uint32_t(i)), Value::t(texts[i].c_str())});
  }
  // setOutputRowSize() is called once in init() and holds for the later rows. The next row is read
  // after writeEOL() but before the sink has received the written one, so values borrowed from cur
  // have to be saved by then, or row 0 could show the text of row 1.
  overTable({"k", "s"}, rows,
            QStringLiteral("var cur; function init(){ setOutputRowSize(0, 2); cur = getNextRow(); return 0; }"
                           "function run(){ if (cur.isNull) return 1; cur.write(0); writeEOL(0); cur = getNextRow(); return 0; }"));
  QString expected;
  for (int i = 0; i < 50; ++i) expected += QStringLiteral("K:%1|row%1\n").arg(i);
  EXPECT_EQ(output(), expected);
}

}  // namespace
