// Script rows: reading input pins (the read states, the end-of-rows object, the values as a
// script sees them), copy on write, new Row, the slot pool and its bounded growth, and the
// conversion of script values into typed columns under the cast options.

#include <gtest/gtest.h>

#include <QScriptContext>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/core/ActionItemPrivate.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "script/actions/ActionGeneric.h"
#include "script/rows/ScriptRows.h"
#include "tests/actions/TableSource.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"
#include "tests/script/ScriptTestSupport.h"

namespace {

using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;
using testsupport::LogCapture;

// Each line of the wanted level gets a newline of its own, so expected texts end in one. Levels
// are kept apart so that a test can also check that no error was logged.
QString messages(const LogCapture& log, MainUI::LogLevel level = MainUI::Message) {
  QString all;
  for (const LogCapture::Line& l : log.lines())
    if (l.level == level) all += l.text + QLatin1Char('\n');
  return all;
}

// Runs a script inside a small chain that is pulled from its end: the sink asks, the script runs
// and fetches its rows from the source. Members are destroyed in reverse order, so sink, action
// and source go before gp, whose address they were given.
class ScriptRowsRun : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    gp.runningState.store(GlobalParameters::Running);
  }

  // source -> Generic (nIn input pins, pin 0 linked) -> sink.
  ActionGeneric* make(ActionItem* upstream, const QString& script, int nIn = 1) {
    // The script is escaped because it can hold <, & and quotes. It is filled in last, so a %
    // followed by a digit in it is not taken for a place marker.
    const QString xml = QStringLiteral("<Generic id='g1' nPinIn='%1'><Script>%2</Script></Generic>").arg(nIn).arg(script.toHtmlEscaped());
    action.reset(new ActionGeneric(XMLNode::parseString(xmlText(xml)), 98, &gp));
    sink.reset(new fakes::FakeSink(fakes::parseElement(QStringLiteral("<FakeSink/>")), &gp));
    source.reset(upstream);
    fakes::prepare(source.get());
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    fakes::link(source.get(), 0, action.get(), 0);
    fakes::link(action.get(), 0, sink.get(), 0);
    // init returns true on failure. The source goes first because a script's own init may already
    // read a row, as in the first test below.
    EXPECT_FALSE(source->init());
    EXPECT_FALSE(action->init());
    return action.get();
  }
  ActionGeneric* makeOverTable(std::vector<const char*> names, Table rows, const QString& script, int nIn = 1) {
    return make(new TableSource(&gp, std::move(names), std::move(rows)), script, nIn);
  }
  // The bare pointer must be handed to make, which puts it under the ownership of source.
  fakes::FakeSource* fakeSource(int rows) {
    return new fakes::FakeSource(fakes::parseElement(QStringLiteral("<FakeSource rows='%1'/>").arg(rows)), &gp);
  }
  void drain() {
    while (sink->getNextRowFromInPin(0)) {
    }
  }

  GlobalParameters gp;
  std::unique_ptr<ActionItem> source;
  std::unique_ptr<ActionGeneric> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

// run returns 0 to be called again and 1 to finish. Reading the current row in init does not
// consume it, so the first getNextRow gives row 1 again. After the third row, pin 0 gives an
// object with isNull true that still knows its 2 columns; pin 1 exists but is unlinked and gives
// one with 0 columns; pins 2 and -1 do not exist and give plain null.
TEST_F(ScriptRowsRun, ThreeRowsThenTheEndOfRowsObject) {
  LogCapture log;
  makeOverTable({"n", "s"}, {{Value::k(1), Value::t("x")}, {Value::k(2), Value::t("y")}, {Value::k(3), Value::t("z")}},
                QStringLiteral("function init(){ var r = getCurrentRow(0); print('first ' + r.col(0)); return 0; }"
                               "function run(){ var r = getNextRow(); if (r.isNull) { print('end ' + r.nColumn + ' ' + "
                               "getNextRow(1).nColumn + ' ' + getNextRow(1).isNull + ' ' + getNextRow(2) + ' ' + "
                               "getNextRow(-1) + ' ' + getCurrentRow(0).isNull); return 1; }"
                               "var c = getCurrentRow(0); print(r.col(0) + '|' + r.col(1) + '|' + c.col(1) + '|' + r.nColumn + "
                               "'|' + r.isNull); return 0; }"),
                2);
  drain();
  EXPECT_EQ(messages(log), QStringLiteral("first 1\n1|x|x|2|false\n2|y|y|2|false\n3|z|z|2|false\nend 2 0 true null null true\n"));
  EXPECT_TRUE(messages(log, MainUI::Error).isEmpty()) << messages(log, MainUI::Error).toStdString();
}

// The two highest key values, 0xFFFFFFFE and 0xFFFFFFFF, read as null, so 4294967293 is the
// largest key a script can see. An all-ones float is the missing value, the other NaN stays a
// number, and an empty text differs from a null one. The script tests v === null first because
// typeof null is 'object'.
TEST_F(ScriptRowsRun, ValuesAsTheScriptSeesThem) {
  LogCapture log;
  makeOverTable({"k1", "k2", "k3", "f1", "f2", "f3", "t1", "t2"},
                {{Value::k(0xFFFFFFFE), Value::k(0xFFFFFFFF), Value::k(0xFFFFFFFD), Value::fb(0x7FF8000000000001ull),
                  Value::fb(~0ull), Value::f(-2.5), Value::t(""), Value::t(nullptr)}},
                QStringLiteral("function init(){} function run(){ var r = getNextRow(); var o = [];"
                               "for (var i = 0; i < r.nColumn; ++i) { var v = r.col(i); o.push(v === null ? 'null' : "
                               "(typeof v) + ':' + v); } print(o.join(',')); return 1; }"));
  drain();
  EXPECT_EQ(messages(log),
            QStringLiteral("null,null,number:4294967293,number:NaN,null,number:-2.5,string:,null\n"));
}

TEST_F(ScriptRowsRun, EveryNaNPatternOfAFloatCellReadsAsNaNAndTheMissingFloatAsNull) {
  // Foreign data may hold any NaN. The script engine would take a double whose top 16 bits are
  // 0xFFFF for an object and one with 0xFFFE for a 32-bit integer; every NaN must reach the
  // script as NaN, borrowed or copied, and be written back as the parser's NaN.
  const uint64_t nans[] = {0xFFF0000000000001ull, 0x7FF0000000000001ull, 0xFFFE000000000005ull, 0xFFFFFFFFFFFFFFFEull,
                           0xFFFF000000000001ull, 0x7FFF000000000001ull, 0xFFF8000000000000ull, 0x7FF8000000000000ull};
  Table rows;
  for (uint64_t bits : nans) rows.push_back({Value::fb(bits), Value::t("x")});
  rows.push_back({Value::fb(kMissingFloatBits), Value::t("x")});
  LogCapture log;
  // The first read comes from the source's row; setColumn(1, 'y') gives the row its own storage,
  // so the second read of column 0 comes from the copy. The column of o is typed F before it is
  // set, as the type decides the conversion.
  makeOverTable({"f", "s"}, rows,
                QStringLiteral("function show(v){ return typeof v + ' ' + isNaN(v) + ' ' + String(-v) + ' ' + String(v * 2); }"
                               "function init(){} function run(){ var r = getNextRow(); if (r.isNull) return 1;"
                               "var borrowed = r.col(0); r.setColumn(1, 'y'); var own = r.col(0);"
                               "print(show(borrowed) + ' | ' + show(own) + ' | ' + String(rowToArray(r)[0]));"
                               "var o = new Row(1); rowSetMetaType(o, 0, 'F'); o.setColumn(0, own);"
                               "setOutputRowSize(0, 1); o.write(0); writeEOL(0); return 0; }"));
  std::vector<uint64_t> written;
  while (const OneRow* r = sink->getNextRowFromInPin(0)) written.push_back(readFloatBits(r->getAllColForRead()[0]));
  QString expected;
  for (size_t i = 0; i < std::size(nans); ++i) expected += QStringLiteral("number true NaN NaN | number true NaN NaN | NaN\n");
  // The missing float is null to the script, and null counts as 0 in arithmetic: typeof gives
  // object, isNaN false, and both -v and v * 2 print 0.
  expected += QStringLiteral("object false 0 0 | object false 0 0 | null\n");
  EXPECT_EQ(messages(log), expected);
  EXPECT_TRUE(messages(log, MainUI::Error).isEmpty()) << messages(log, MainUI::Error).toStdString();
  std::vector<uint64_t> expectedBits(std::size(nans), kNanFloatBits);
  expectedBits.push_back(kMissingFloatBits);
  EXPECT_EQ(written, expectedBits);
}

TEST_F(ScriptRowsRun, AChangedRowKeepsEveryValueAcrossFurtherRows) {
  LogCapture log;
  // kept is global, and the source moves on by three rows. Column 0 shows the new 40, and column
  // 1, never set, must still show r0 and not a later row: the change copied the whole row.
  make(fakeSource(6), QStringLiteral("var kept; function init(){} function run(){ if (!kept) { kept = getNextRow(); "
                                     "kept.setColumn(0, 40); for (var i = 0; i < 3; ++i) getNextRow(); "
                                     "print(kept.col(0) + ' ' + kept.col(1)); } return 1; }"));
  drain();
  EXPECT_EQ(messages(log), QStringLiteral("40 r0\n"));
}

TEST_F(ScriptRowsRun, RowObjectsAndTheirErrors) {
  LogCapture log;
  // Each t call records either the result or the error's name and message, so one run covers all
  // cases. The source's row has columns 0 and 1, which makes 2 the first index out of range. A
  // method taken off its row is called with another this and must be refused. new Row(3) starts
  // with null columns but is not an end-of-rows object.
  make(fakeSource(1),
       QStringLiteral("var m = []; function t(f){ try { m.push(String(f())); } catch (e) { m.push(e.name + ': ' + e.message); } }"
                      "function init(){} function run(){ var r = getNextRow();"
                      "t(function(){ return r.col(-1); }); t(function(){ return r.col(r.nColumn); });"
                      "t(function(){ return r.setColumn(2, 1); });"
                      "t(function(){ return Row(3); }); t(function(){ var n = new Row(3); return n.nColumn + ' ' + n.isNull + ' ' + n.col(0); });"
                      "t(function(){ return new Row().nColumn; }); t(function(){ return new Row(-1); });"
                      "t(function(){ var f = r.col; return f(0); }); t(function(){ var f = r.setColumn; return f(0, 1); });"
                      "t(function(){ return r.write.call({}, 0); });"
                      "print(m.join('\\n')); return 1; }"));
  drain();
  EXPECT_EQ(messages(log), QStringLiteral("Error: out of range while accessing the content of a row (-1)\n"
                                          "Error: out of range while accessing the content of a row (2)\n"
                                          "Error: out of range while setting the content of a row (2)\n"
                                          "SyntaxError: please use the 'new' operator to create a new row.\n"
                                          "3 false null\n"
                                          "0\n"
                                          "Error: the number of columns of a row cannot be negative (-1)\n"
                                          "Error: col: this is not a row\n"
                                          "Error: setColumn: this is not a row\n"
                                          "Error: write: this is not a row\n"));
}

TEST_F(ScriptRowsRun, TenThousandAndOneLiveRowsOpenASecondBlock) {
  // keep holds on to every row, so no slot can be used again and the last one needs a second
  // block. close gives the extra block back and leaves one.
  make(fakeSource(1), QStringLiteral("var keep = []; function init(){} function run(){ for (var i = 0; i < 10001; ++i) "
                                     "keep.push(new Row(1)); return 1; }"));
  drain();
  EXPECT_EQ(action->rowPool.blockCount(), 2);
  EXPECT_FALSE(action->errorFlag);
  EXPECT_FALSE(action->close());
  EXPECT_EQ(action->rowPool.blockCount(), 1);
}

TEST_F(ScriptRowsRun, ThreeRowsPerCallOverAMillionRowsKeepThePoolBounded) {
  // Up to three row objects per call make some three million in all, none of them kept. The pool
  // stays small only if the slots of collected objects are reused; when collection happens is up
  // to the engine, so the test sets a ceiling and not an exact count.
  make(fakeSource(1000000), QStringLiteral("function init(){} function run(){ var r = getNextRow(); if (r.isNull) return 1; "
                                           "var a = new Row(2); var b = new Row(1); b.setColumn(0, r.col(1)); return 0; }"));
  drain();
  EXPECT_FALSE(action->errorFlag);
  EXPECT_LE(action->rowPool.blockCount(), 3);
}

TEST_F(ScriptRowsRun, AStoppedRunEndsTheScriptQuietly) {
  LogCapture log;
  fakes::FakeSource* s = fakeSource(10);
  GlobalParameters* g = &gp;
  // Aborts from within the upstream step, once two rows are produced, so the stop comes in the
  // middle of a run.
  s->onStep = [g](fakes::FakeSource* f) {
    if (f->produced == 2) g->runningState.store(GlobalParameters::UserAbort);
  };
  make(s, QStringLiteral("function init(){} function run(){ var r = getNextRow(); if (r.isNull) return 1; print('row'); return 0; }"));
  EXPECT_EQ(sink->getNextRowFromInPin(0), nullptr);
  // A true result means the script is done. The limit of five keeps a script that ignores the stop
  // from hanging the test, and the extra call below checks that a finished one stays finished.
  for (int i = 0; i < 5 && !ActionGeneric::runScriptStep(action.get()); ++i) {
  }
  EXPECT_TRUE(ActionGeneric::runScriptStep(action.get()));
  EXPECT_TRUE(messages(log, MainUI::Error).isEmpty()) << messages(log, MainUI::Error).toStdString();
  EXPECT_FALSE(action->errorFlag);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::UserAbort);
}

// ---- Conversion ----

struct Options {
  // Defaults of the cast options; convert copies each to a cast setting of the action. The numbers
  // are codes, shown by the cases below: for the number -1, a dk2 of 4 refuses it, 3 stores the
  // missing key and 0 wraps it.
  int dk1 = 2, dk2 = 4, dk3 = 6, sd = 9, sk1 = 11, sk2 = 13, sk3 = 15, sk4 = 0;
};

// Calls the conversion directly on a row slot of one column, without a chain or a run. The action
// is there for its options and its slot pool, and is never initialised.
class ScriptValueConversion : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    action.reset(new ActionGeneric(XMLNode::parseString(xmlText(QStringLiteral("<Generic id='c'/>"))), 98, &gp));
  }

  // Converts the value of expression into a column of type, starting from the own value before;
  // the stored value, or "ERROR: " and the thrown message.
  QString convert(const char* expression, char type, const Options& o, const QString& before = QString()) {
    action->castDoubleToKey1 = o.dk1;
    action->castDoubleToKey2 = o.dk2;
    action->castDoubleToKey3 = o.dk3;
    action->castStringToDouble = o.sd;
    action->castStringToKey1 = o.sk1;
    action->castStringToKey2 = o.sk2;
    action->castStringToKey3 = o.sk3;
    action->castStringToKey4 = o.sk4;
    QScriptEngine engine;
    ScriptRowSlot* slot = action->rowPool.allocate(action.get(), 1);
    ScriptClassHandle<ScriptRowSlot> hold(slot);
    slot->metaTypes = {MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(type), 0)};
    // With no before given, the column starts as a null text, which describe shows as K? or F?
    // because it does not have the size of a key or a float.
    slot->values = {before};
    current = slot;
    // newFunction takes a plain function pointer, so the lambda cannot capture the slot and finds
    // it through the static current. A refused value surfaces as an error thrown in the script's
    // context, which thrownMessage catches.
    QScriptValue f = engine.newFunction([](QScriptContext* c, QScriptEngine* e) -> QScriptValue {
      return QScriptValue(e, scriptValueToColumn(current, 0, c->argument(0), c));
    });
    engine.globalObject().setProperty(QStringLiteral("conv"), f);
    const QString thrown = scripttest::thrownMessage(engine, QStringLiteral("conv(%1)").arg(QLatin1String(expression)));
    if (!thrown.isEmpty()) return QStringLiteral("ERROR: ") + thrown + QStringLiteral(" / kept ") + describe(slot->values[0], type);
    return describe(slot->values[0], type);
  }

  // Typed values lie as raw bytes in the string's 16-bit units: a float is 8 bytes in 4 units, a
  // key 4 bytes in 2. Showing floats as hex bits keeps NaN patterns apart, which a comparison of
  // doubles could not.
  static QString describe(const QString& v, char type) {
    if (type == 'F') {
      if (v.size() != 4) return QStringLiteral("F?");
      uint64_t bits;
      std::memcpy(&bits, v.constData(), 8);
      return QStringLiteral("F%1").arg(bits, 16, 16, QLatin1Char('0'));
    }
    if (type == 'K') {
      if (v.size() != 2) return QStringLiteral("K?");
      uint32_t k;
      std::memcpy(&k, v.constData(), 4);
      return QStringLiteral("K%1").arg(k);
    }
    return v.isNull() ? QStringLiteral("null") : QStringLiteral("'") + v + QLatin1Char('\'');
  }

  static inline ScriptRowSlot* current = nullptr;
  GlobalParameters gp;
  std::unique_ptr<ActionGeneric> action;
};

// The same form as describe gives for F, so that expected and stored floats compare as text, bit
// for bit.
QString floatBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return QStringLiteral("F%1").arg(b, 16, 16, QLatin1Char('0'));
}

TEST_F(ScriptValueConversion, EveryRuleAndOption) {
  Options def;
  const auto with = [](void (*set)(Options&)) {
    Options o;
    set(o);
    return o;
  };
  // By default 4294967293 passes as a key and 4294967294 is refused. With wrapping on, 4294967296
  // + 7 becomes 7 and -2 becomes 4294967294; -1 becomes 4294967295, the same as the missing key,
  // so only -2 shows that wrapping took place. Numbers and strings follow separate options: with
  // 0, the number -1 wraps but the string '-1' gives 0. An array goes by its text, so [5] is 5.
  const struct {
    const char* value;
    char type;
    Options options;
    QString expected;
  } cases[] = {
      {"null", 'F', def, QStringLiteral("Fffffffffffffffff")},
      {"null", 'K', def, QStringLiteral("K4294967295")},
      {"null", 'U', def, QStringLiteral("null")},
      {"undefined", 'U', def, QStringLiteral("'undefined'")},
      {"undefined", 'F', def, QStringLiteral("ERROR: Cannot convert non-number value 'undefined' to float type / kept F?")},
      {"true", 'K', def, QStringLiteral("ERROR: Cannot convert non-number string 'true' to key type / kept K?")},
      {"true", 'K', with([](Options& o) { o.sk1 = 10; }), QStringLiteral("K4294967295")},
      {"true", 'K', with([](Options& o) { o.sk1 = 0; }), QStringLiteral("K0")},
      {"3.7", 'K', def, QStringLiteral("K3")},
      {"3.7", 'K', with([](Options& o) { o.dk1 = 1; }), QStringLiteral("K3")},
      {"'3.7'", 'K', def, QStringLiteral("K3")},
      {"'3.7'", 'K', with([](Options& o) { o.sk4 = 16; }), QStringLiteral("K4294967295")},
      {"'3.7'", 'K', with([](Options& o) { o.sk4 = 17; }),
       QStringLiteral("ERROR: Cannot convert non-integer value '3.7' to key type / kept K?")},
      {"-1", 'K', def, QStringLiteral("ERROR: Cannot convert negative value '-1' to key type / kept K?")},
      {"-1", 'K', with([](Options& o) { o.dk2 = 0; }), QStringLiteral("K4294967295")},
      {"-2", 'K', with([](Options& o) { o.dk2 = 0; }), QStringLiteral("K4294967294")},
      {"-1", 'K', with([](Options& o) { o.dk2 = 3; }), QStringLiteral("K4294967295")},
      {"-0", 'K', def, QStringLiteral("K0")},
      {"'-1'", 'K', with([](Options& o) { o.sk2 = 0; }), QStringLiteral("K0")},
      {"'-1'", 'K', def, QStringLiteral("ERROR: Cannot convert negative value '-1' to key type / kept K?")},
      {"4294967294", 'K', def,
       QStringLiteral("ERROR: Cannot convert value '4294967294' to key type (out-of-range error) / kept K?")},
      {"4294967293", 'K', def, QStringLiteral("K4294967293")},
      {"4294967296 + 7", 'K', with([](Options& o) { o.dk3 = 0; }), QStringLiteral("K7")},
      {"NaN", 'K', def, QStringLiteral("ERROR: Cannot convert value 'NaN' to key type (out-of-range error 2) / kept K?")},
      {"Infinity", 'K', with([](Options& o) { o.dk3 = 0; }), QStringLiteral("K0")},
      {"'null'", 'F', def, QStringLiteral("Fffffffffffffffff")},
      {"'null'", 'K', def, QStringLiteral("K4294967295")},
      {"'nan'", 'F', def, QStringLiteral("Ffff8000000000000")},
      {"'nan'", 'K', def, QStringLiteral("ERROR: Cannot convert non-number string 'nan' to key type(2) / kept K?")},
      {"'nan'", 'K', with([](Options& o) { o.sk1 = 10; }), QStringLiteral("K4294967295")},
      {"'inf'", 'F', def, floatBits(INFINITY)},
      {"'inf'", 'K', def, QStringLiteral("ERROR: Cannot convert value 'inf' to key type (out-of-range error 2) / kept K?")},
      {"'inf'", 'K', with([](Options& o) { o.sk3 = 14; }), QStringLiteral("K4294967295")},
      {"'4294967294'", 'K', def,
       QStringLiteral("ERROR: Cannot convert value '4294967294' to key type (out-of-range error) / kept K?")},
      {"''", 'F', with([](Options& o) { o.sd = 1; }), floatBits(4294967294.0)},
      {"'x'", 'F', with([](Options& o) { o.sd = 1; }), floatBits(4294967295.0)},
      {"''", 'F', with([](Options& o) { o.sd = 0; }), floatBits(0.0)},
      {"''", 'F', with([](Options& o) { o.sd = 8; }), QStringLiteral("Ffff8000000000000")},
      {"''", 'F', with([](Options& o) { o.sd = 7; }), QStringLiteral("Fffffffffffffffff")},
      {"[5]", 'K', def, QStringLiteral("K5")},
      {"1.5", 'U', def, QStringLiteral("'1.5'")},
      {"1.5", 'F', def, floatBits(1.5)},
      {"NaN", 'F', def, floatBits(NAN)},
      {"'12'", 'F', def, floatBits(12.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.value, c.type, c.options), c.expected) << c.value << " into " << c.type;
}

TEST_F(ScriptValueConversion, ARefusedValueKeepsTheEarlierOne) {
  // With the default sk1 of 11 the text is refused, and the key 9 stored before must survive
  // rather than be cleared.
  EXPECT_EQ(convert("'abc'", 'K', Options(), ownKeyValue(9)),
            QStringLiteral("ERROR: Cannot convert non-number string 'abc' to key type / kept K9"));
}

}  // namespace
