// The Generic action: its life (init, run, the end and the errors of a step), its output pins,
// sleep and wakeAll, the two questions of the engine, saving and copies. A draining consumer
// pulls through the real row provider.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QScriptContext>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/ActionFactory.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "script/actions/ActionGeneric.h"
#include "script/actions/ScriptOutputPin.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"
#include "foundation/XMLAttributes.h"
#include "tests/script/ScriptTestSupport.h"
#include "tests/script/TestScriptAction.h"

namespace {

using testsupport::LogCapture;

// The lines of one level, each followed by a line end.
QString linesAt(const LogCapture& log, MainUI::LogLevel level) {
  // A message that itself ends with a line end therefore shows two of them in the expected texts.
  QString all;
  for (const LogCapture::Line& l : log.lines())
    if (l.level == level) all += l.text + QLatin1Char('\n');
  return all;
}

// fill(pin, text): every built column of the pin gets the text, the row is then complete.
QScriptValue fillFn(QScriptContext* context, QScriptEngine* engine) {
  // The action travels as data of the function object, set in addFill, so the function needs no
  // global variable and serves several engines.
  ActionGeneric* action = qscriptvalue_cast<ActionGeneric*>(context->callee().data());
  // The pin is used without a check: a script must name an existing pin and call setOutputRowSize
  // first, because rowSize decides how many cells are filled.
  ScriptOutputPin* pin = action->outputPin(context->argument(0).toInt32());
  const QString text = context->argument(1).toString();
  for (int i = 0; i < pin->rowSize; ++i) {
    const int units = text.size();
    // One byte for the length and two for each UTF-16 unit. The cell belongs to the pin's arena
    // and is not freed here.
    unsigned char* v = pin->arena.alloc(1 + 2 * units);
    // The length byte is 0x81 plus the number of units: 'x' gives 0x82 and 'r0' gives 0x83. One
    // byte reaches up to 126 units, so test texts must stay short.
    v[0] = static_cast<unsigned char>(0x81 + units);
    memcpy(v + 1, text.utf16(), 2 * units);
    pin->values[i] = v;
  }
  // Marks the row as complete; endRow() refuses a row whose write position falls short of its
  // size.
  pin->writePosition = pin->rowSize;
  return engine->undefinedValue();
}

void addFill(ActionGeneric* action, QScriptEngine* engine) {
  QScriptValue f = engine->newFunction(fillFn, 2);
  // Holds the bare pointer without owning it, so the action must outlive the calls of fill in this
  // engine.
  f.setData(engine->newVariant(QVariant::fromValue(action)));
  engine->globalObject().setProperty(QStringLiteral("fill"), f);
}

// Drives one Generic action by demand: make() builds it from script text and links its pin 0 to a
// sink, and drain() pulls rows from the sink, which makes the script run. A further make()
// replaces both objects, so a test can walk through a table of scripts. The run state in gp is
// shared and stays at Error after a failure; loops that expect errors set it back to Running
// first.
class GenericAction : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    gp.runningState.store(GlobalParameters::Running);
  }

  // A Generic action with the script and attributes, no input, nOut output pins, pin 0 drained
  // by a sink.
  ActionGeneric* make(const QString& script, const QString& attributes = QString(), int nOut = 1) {
    // The script is escaped because scripts contain < and quotes. Attributes and script go in
    // through one call of arg(), so a % with a digit inside one of them is not taken for a place
    // to fill.
    const QString xml = QStringLiteral("<Generic id='g1' nPinIn='0' nPinOut='%1' %2><Script>%3</Script></Generic>")
                            .arg(nOut)
                            .arg(attributes, script.toHtmlEscaped());
    action.reset(new ActionGeneric(XMLNode::parseString(xmlText(xml)), 98, &gp));
    // Must be in place before the script's engine is set up, or the scripts would not find fill.
    action->extraSetup = &addFill;
    sink.reset(new fakes::FakeSink(fakes::parseElement(QStringLiteral("<FakeSink/>")), &gp));
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    fakes::link(action.get(), 0, sink.get(), 0);
    // False is the good result. It is expected even for scripts that lack a function or throw,
    // because their errors come with the first step of the script and not here.
    EXPECT_FALSE(action->init());
    return action.get();
  }

  // The text of column 0 of every row that reaches the sink.
  std::vector<QString> drain() {
    std::vector<QString> rows;
    // A null row is the end, whether the script finished or failed; errorFlag tells the two apart.
    while (const OneRow* r = sink->getNextRowFromInPin(0)) {
      // Room for the text of one cell, which is another reason to keep the texts in the scripts
      // short.
      unsigned short buffer[32];
      rows.push_back(r->col(0, buffer));
      // A script that does not end stops here after 101 rows, so the test fails instead of
      // hanging.
      if (rows.size() > 100) break;
    }
    return rows;
  }

  // Declared first and so destroyed last: the action and the sink hold its address.
  GlobalParameters gp;
  std::unique_ptr<ActionGeneric> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

// ---- The end of a step ----

TEST_F(GenericAction, ResultsOfInitAndRunEndOrContinue) {
  // The script that returns 256 shows the order of a step: the first call delivers r0 and returns
  // 0, the second delivers r1, raises n to 2 and returns 256. The row is handed over although the
  // same call ends the script. Rows of no columns are errors, whether the size is 0 or the columns
  // were all dropped.
  const struct {
    const char* script;
    std::vector<const char*> rows;
    // Stands for three signs that must agree: the action's flag, the shared run state and a logged
    // error.
    bool error;
  } cases[] = {
      // init returning 1 ends before run.
      {"function init(){return 1;} function run(){setOutputRowSize(0,1); fill(0,'x'); writeEOL(0); return 1;}", {}, false},
      // 256 ends like 1; the row of that call is still delivered.
      {"var n=0; function init(){} function run(){setOutputRowSize(0,1); fill(0,'r'+n); writeEOL(0); ++n; return n==2?256:0;}",
       {"r0", "r1"},
       false},
      // undefined and false continue.
      {"var n=0; function init(){return false;} function run(){++n; if (n<3) return n==1?undefined:false; "
       "setOutputRowSize(0,1); fill(0,'n'+n); writeEOL(0); return 1;}",
       {"n3"},
       false},
      // writeEOL twice in one call delivers the second row.
      {"function init(){} function run(){setOutputRowSize(0,1); fill(0,'a'); writeEOL(0); fill(0,'b'); writeEOL(0); return 1;}",
       {"b"},
       false},
      // The abort text ends silently, without flag.
      {"function init(){} function run(){throw new Error('__FlvmbgvfNgendzcs__');}", {}, false},
      {"function init(){} function run(){throw new Error('boom');}", {}, true},
      {"function init(){throw new Error('boom');} function run(){return 1;}", {}, true},
      {"function run(){return 1;}", {}, true},
      {"function init(){}", {}, true},
      {"function init(){} function run(){setOutputRowSize(0,0); writeEOL(0); return 0;}", {}, true},
      {"function init(){} function run(){setOutputRowSize(0,2); dropAllColumns(0); writeEOL(0); return 0;}", {}, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // A failing case before this one left the state at Error, in which a further error would not
    // be logged.
    gp.runningState.store(GlobalParameters::Running);
    make(QString::fromLatin1(c.script));
    std::vector<QString> expected;
    for (const char* r : c.rows) expected.push_back(QString::fromLatin1(r));
    // Comes first among the checks, because pulling the rows is what runs the script.
    EXPECT_EQ(drain(), expected) << c.script;
    EXPECT_EQ(action->errorFlag, c.error) << c.script;
    EXPECT_EQ(gp.runningState.load() == GlobalParameters::Error, c.error) << c.script;
    // Checks both directions: a failing case must log an error, and a good one must log none.
    EXPECT_EQ(linesAt(log, MainUI::Error).isEmpty(), !c.error) << c.script << linesAt(log, MainUI::Error).toStdString();
    // Ends the script's engine before the next make() replaces the action.
    action->close();
  }
}

TEST_F(GenericAction, MessagesOfTheFailures) {
  const struct {
    const char* script;
    // The whole text at level Error, including the call stack of a thrown error. The last case
    // delivers a row of one column and then tries one of two: the first row fixes the width of the
    // pin.
    const char* message;
  } cases[] = {
      {"function run(){return 1;}",
       "An error occurred while initializing the script 'g1'\nThere exists no 'init' function inside the script.\n\n"},
      {"function init(){return 0;}",
       "An error occurred while initializing the script 'g1'\nThere exists no 'run' function inside the script.\n\n"},
      {"function init(){return 0;} function run(){throw new Error('boom');}",
       "An error occurred while running the script 'g1'\nError: boom\nrun() at L:1\n<global>() at -1\n"},
      {"function init(){throw new Error('early');} function run(){return 1;}",
       "An error occurred while running initializion of the script 'g1'\nError: early\ninit() at L:1\n<global>() at -1\n"},
      {"function init(){return 0;} function run(){setOutputRowSize(0,0); writeEOL(0); return 0;}",
       "ERROR: No column as output!?\n"},
      {"var n=0; function init(){} function run(){++n; setOutputRowSize(0,n); fill(0,'x'); writeEOL(0); return 0;}",
       "ERROR: the number of output columns of pin 0 changed from 1 to 2\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    gp.runningState.store(GlobalParameters::Running);
    make(QString::fromLatin1(c.script));
    // The rows do not matter here; pulling them makes the script run and fail.
    drain();
    EXPECT_EQ(linesAt(log, MainUI::Error), QString::fromLatin1(c.message)) << c.script;
    action->close();
  }
}

TEST_F(GenericAction, AnErrorIsNotRepeatedWhenTheRunIsAlreadyInError) {
  LogCapture log;
  make(QStringLiteral("function init(){} function run(){throw new Error('boom');}"));
  // Set after make(), as if another action of the same run had failed before this script starts.
  gp.runningState.store(GlobalParameters::Error);
  // True means that the script has ended, here through the exception; a script that returns 1
  // gives the same result.
  EXPECT_TRUE(ActionGeneric::runScriptStep(action.get()));
  EXPECT_TRUE(linesAt(log, MainUI::Error).isEmpty()) << linesAt(log, MainUI::Error).toStdString();
  // The action still records its own failure, although it stays quiet about it.
  EXPECT_TRUE(action->errorFlag);
}

// ---- The output pins ----

TEST_F(GenericAction, KeptColumnsChooseThePinColumnsAndTheirOrder) {
  // The columns come out in the order of the keepColumn calls, and the repeated call for column 0
  // adds nothing.
  make(QStringLiteral("function init(){} function run(){setOutputRowSize(0,3); dropAllColumns(0); keepColumn(0,2); "
                      "keepColumn(0,0); keepColumn(0,0); return 1;}"));
  drain();
  ScriptOutputPin* pin = action->outputPin(0);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->keptColumns, (QVector<int32_t>{2, 0}));
  // Dropping columns limits what is delivered, not what is built: the script still has to fill
  // three values for a row.
  EXPECT_EQ(pin->rowSize, 3);
}

TEST_F(GenericAction, HandOverPlacesKeptValuesAndTheirNames) {
  make(QStringLiteral("function init(){} function run(){setOutputRowSize(0,3); dropAllColumns(0); keepColumn(0,2); "
                      "keepColumn(0,0); fill(0,'v'); writeEOL(0); return 1;}"));
  // Names given for the first two built columns only: the third takes the pin's default.
  action->extraSetup = [](ActionGeneric* a, QScriptEngine* e) {
    // This setup replaces the one from make(), so fill has to be added again.
    addFill(a, e);
    // Names are indexed by built column, not by the position in the delivered row.
    a->outputPin(0)->names = {QStringLiteral("a"), QStringLiteral("b")};
  };
  const OneRow* r = sink->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sz(), 2);
  // The first delivered column is built column 2, which has no name. The default counts delivered
  // positions from one, hence C1 and not C3.
  EXPECT_EQ(r->colName(0), QStringLiteral("C1"));
  // The second delivered column is built column 0, and it takes its name along.
  EXPECT_EQ(r->colName(1), QStringLiteral("a"));
  // The script returned 1 with its first row, so the end follows at once.
  EXPECT_EQ(sink->getNextRowFromInPin(0), nullptr);
}

TEST_F(GenericAction, OutputPinFunctionsThrowTheirMessages) {
  // t() turns a thrown error into a text and pushes an empty one if nothing is thrown, so a
  // missing exception shows as a gap in the joined line. The action has two output pins, which
  // makes pin 2 the first wrong number. Pin 1 has no row size yet, so even column 0 is out of
  // range there.
  make(QStringLiteral("var m = []; function t(f){ try { f(); m.push(''); } catch (e) { m.push(e.message); } }"
                      "function init(){} function run(){"
                      "setOutputRowSize(0,3);"
                      "t(function(){dropColumn(0,5);}); t(function(){dropColumn(7,0);}); t(function(){keepColumn(0,3);});"
                      "t(function(){keepColumn(0,-1);}); t(function(){setOutputRowSize(-1);}); t(function(){writeEOL(9);});"
                      "t(function(){setOutputRowSize(2,1);}); t(function(){keepAllColumns(2);}); t(function(){dropAllColumns(-1);});"
                      "t(function(){writeEOL(0);}); t(function(){setSortType(0,0,0);}); t(function(){setSortColumnIdx();});"
                      "t(function(){dropColumn(1,0);});"
                      "print(m.join('|')); return 1;}"),
       QString(), 2);
  // Starting the capture after make() is early enough, because the script runs while the sink
  // pulls.
  LogCapture log;
  drain();
  // One printed line holds the messages; the line ends inside it belong to the text about columns
  // to keep.
  EXPECT_EQ(linesAt(log, MainUI::Message), QStringLiteral("wrong index of columns to drop on pin 0|wrong pin number(7) to drop columns on.|"
                                    "wrong index of columns to keep on pin 0.\nThe column index must be between 0 and 3.|"
                                    "wrong index of columns to keep on pin 0.\nThe column index must be between 0 and 3.|"
                                    "wrong size of output row (-1)|wrong output pin number(9)|wrong output pin number(2)|"
                                    "wrong output pin number(2)|wrong output pin number(-1)|wrong number of columns on pin|"
                                    "not implemented yet.|not implemented yet.|wrong index of columns to drop on pin 1\n"));
}

TEST(ScriptOutputPinTest, RowSizeKeepsEveryColumnAgain) {
  ScriptOutputPin pin;
  pin.setOutputRowSize(3);
  pin.dropAllColumns();
  EXPECT_TRUE(pin.keepColumn(1));
  // Keeping a column twice succeeds without a second entry.
  EXPECT_TRUE(pin.keepColumn(1));
  EXPECT_EQ(pin.keptColumns, (QVector<int32_t>{1}));
  // A new size discards the earlier choice: both columns are kept again, although only column 1
  // was before.
  pin.setOutputRowSize(2);
  EXPECT_EQ(pin.keptColumns, (QVector<int32_t>{0, 1}));
  EXPECT_FALSE(pin.endRow());  // nothing written
  pin.writePosition = 2;
  EXPECT_TRUE(pin.endRow());
  // A finished row puts the position back to the start for the next one.
  EXPECT_EQ(pin.writePosition, 0);
}

TEST(ScriptOutputPinTest, ANewRowSizeKeepsThePlacedValuesAndGivesNewPositionsTheMissingValueOfTheirType) {
  ScriptOutputPin pin;
  pin.setOutputRowSize(2);
  // Without a type a position gets the missing text.
  EXPECT_EQ(pin.values, (QVector<unsigned char*>{nullTextCell, nullTextCell}));  // no types yet
  // Plain local arrays serve as cells: the pin stores their addresses and does not free them. A
  // key takes 4 bytes and a float 8.
  unsigned char key[4] = {}, number[8] = {};
  pin.values = {key, number};
  pin.borrowedFrom = {1, -1};
  pin.writePosition = 2;
  // Five types for a row that grows to six positions. The fifth type is a default MetaInfo and the
  // sixth position has none; both get the missing text.
  pin.types = {MetaInfo(MetaInfo::Key, -1), MetaInfo(MetaInfo::Float, -1), MetaInfo(MetaInfo::Key, -1),
               MetaInfo(MetaInfo::Float, -1), MetaInfo()};
  // Growing from 2 to 6 leaves the two placed values and the write position alone, so a script can
  // widen a row it has begun.
  pin.setOutputRowSize(6);
  EXPECT_EQ(pin.values, (QVector<unsigned char*>{key, number, missingKeyCell, missingFloatCell, nullTextCell, nullTextCell}));
  EXPECT_EQ(pin.borrowedFrom, (QVector<int32_t>{1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(pin.writePosition, 2);
  EXPECT_EQ(pin.keptColumns, (QVector<int32_t>{0, 1, 2, 3, 4, 5}));
  // Shrinking cuts off the values behind the new size.
  pin.setOutputRowSize(1);
  EXPECT_EQ(pin.values, (QVector<unsigned char*>{key}));
  EXPECT_EQ(pin.borrowedFrom, (QVector<int32_t>{1}));
  pin.setOutputRowSize(2);
  // The position that comes back holds the missing float, not the number that stood there before
  // the row shrank.
  EXPECT_EQ(pin.values, (QVector<unsigned char*>{key, missingFloatCell}));
}

// ---- sleep and wakeAll ----

TEST_F(GenericAction, SleepEndsAtWakeAllAtOnceForZeroAndWhenTheRunStops) {
  make(QStringLiteral("function init(){} function run(){return 1;}"));
  using Clock = std::chrono::steady_clock;
  const auto elapsedMs = [](Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  {
    // A steady clock is unaffected by changes of the system time. The limit of a second is wide,
    // so that a busy machine does not fail the test.
    const auto t0 = Clock::now();
    action->sleep(0);
    EXPECT_LT(elapsedMs(t0), 1000);
  }
  {
    // Written by the test and read by the waking thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread waker([&] {
      // Wakes until the sleeper is gone: a wake before the sleep began counts as well.
      while (!done.load()) {
        action->wakeAll();
        QThread::msleep(20);
      }
    });
    action->sleep(100000);
    // Has to come before join(): the waking thread loops until it sees this, and the join would
    // otherwise wait for ever.
    done = true;
    waker.join();
  }
  {
    std::thread stopper([&] {
      QThread::msleep(50);
      // No wakeAll() comes with the new state, so a sleep still going on must notice the change by
      // itself.
      gp.runningState.store(GlobalParameters::UserAbort);
    });
    action->sleep(-1);
    stopper.join();
    // The sleep reads the state and leaves it as it is.
    EXPECT_EQ(gp.runningState.load(), GlobalParameters::UserAbort);
  }
}

// ---- The questions ----

TEST_F(GenericAction, CanRunInParallelAsksOnlyAScriptThatHasTheFunction) {
  // Without a function parallelRun the answer is no, and otherwise it is what the script returns
  // for the text passed in, here k. In the last case the function is assigned to a variable, which
  // is not recognised; it would throw if it were called, so the clear error flag shows that it was
  // not.
  const struct {
    const char* script;
    bool ok;
  } cases[] = {
      {"function init(){} function run(){return 1;}", false},
      {"function init(){} function run(){return 1;} function parallelRun(c){return true;}", true},
      {"function init(){} function run(){return 1;} function parallelRun(c){return c=='k';}", true},
      {"function init(){} function run(){return 1;} function parallelRun(c){return c!='k';}", false},
      // The text is looked for as written: another spelling is never run.
      {"function init(){} function run(){return 1;} var parallelRun = function(c){throw new Error('ran');};", false},
  };
  for (const auto& c : cases) {
    make(QString::fromLatin1(c.script));
    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails.
    bool ok = !c.ok;
    // The return value tells of an error; the answer itself comes back through ok.
    EXPECT_FALSE(action->canRunInParallel(QStringLiteral("k"), &ok)) << c.script;
    EXPECT_EQ(ok, c.ok) << c.script;
    EXPECT_FALSE(action->errorFlag) << c.script;
  }
}

TEST_F(GenericAction, AnExceptionInParallelRunIsLoggedAndLeavesTheQuestionUnanswered) {
  LogCapture log;
  make(QStringLiteral("function init(){} function run(){return 1;} function parallelRun(c){throw new Error('no');}"));
  // Starts as true, so that the false below must have been written by the call.
  bool ok = true;
  EXPECT_TRUE(action->canRunInParallel(QStringLiteral("k"), &ok));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(action->errorFlag);
  // Compares the beginning only, because the call stack follows.
  EXPECT_TRUE(linesAt(log, MainUI::Error).startsWith(
      QStringLiteral("An error occurred while asking for parallel-run-execution in the script 'g1'\nError: no\n")))
      << linesAt(log, MainUI::Error).toStdString();
}

// Without the function in the script, pin 0 does not need the full table and pin 1 does. full is
// set to the opposite before a call by its start value or the previous answer, so an unwritten
// answer would show.
TEST_F(GenericAction, FullTableWithoutTheFunctionDependsOnThePin) {
  make(QStringLiteral("function init(){} function run(){return 1;}"));
  bool full = true;
  EXPECT_FALSE(action->fullTableRequiredToComputeMetas(0, &full));
  EXPECT_FALSE(full);
  EXPECT_FALSE(action->fullTableRequiredToComputeMetas(1, &full));
  EXPECT_TRUE(full);
  // With a variable number of inputs, pin 1 is treated like pin 0.
  action->isVariableNPinIn = true;
  EXPECT_FALSE(action->fullTableRequiredToComputeMetas(1, &full));
  EXPECT_FALSE(full);
  // The script's own answer goes before the default: it says yes for pin 0, where the default is
  // no.
  make(QStringLiteral("function init(){} function run(){return 1;} function fullTableRequiredToComputeMetas(p){return p==0;}"));
  EXPECT_FALSE(action->fullTableRequiredToComputeMetas(0, &full));
  EXPECT_TRUE(full);
}

// ---- Saving and copies ----

TEST_F(GenericAction, SaveWritesTheOptionsThatDifferFromTheirDefaults) {
  // Of the three cast options only castStringToDouble differs from its default; 2 and 0 are the
  // defaults of the other two, so these must be missing from the saved text although they were
  // given.
  make(QStringLiteral("function init(){} function run(){return 1;}"),
       QStringLiteral("castStringToDouble='7' castDoubleToKey1='2' castStringToKey4='0' libs='m1, m2'"));
  EXPECT_EQ(action->castStringToDouble, 7);
  const QString saved = scripttest::saved(action.get());
  // The blanks and the line end belong to the expectation, which fixes the layout of the saved
  // element.
  EXPECT_TRUE(saved.contains(QStringLiteral("  castStringToDouble='7'\n"))) << saved.toStdString();
  EXPECT_TRUE(saved.contains(QStringLiteral(" libs='m1, m2'"))) << saved.toStdString();
  EXPECT_FALSE(saved.contains(QStringLiteral("castDoubleToKey1"))) << saved.toStdString();
  EXPECT_FALSE(saved.contains(QStringLiteral("castStringToKey4"))) << saved.toStdString();
  EXPECT_TRUE(saved.endsWith(QStringLiteral("</Generic>\n"))) << saved.toStdString();

  // The caller owns the clone, hence the unique_ptr.
  std::unique_ptr<ActionItem> copy(action->clone(nullptr));
  auto* generic = dynamic_cast<ActionGeneric*>(copy.get());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->castStringToDouble, 7);
  EXPECT_EQ(generic->libs, QStringLiteral("m1, m2"));
  // The copy has its own identifier, and otherwise the same element.
  const QRegularExpression idx(QStringLiteral("idx='[0-9]+'"));
  // replace() changes a string in place, so it works on a copy of the constant saved text. With
  // the identifiers gone from both sides, the remaining text must match exactly.
  EXPECT_EQ(scripttest::saved(generic).replace(idx, QString()), QString(saved).replace(idx, QString()));
}

// init raises n from 0 to 1 in the engine it runs in. Had the two actions shared an engine, the
// second would print n=2.
TEST_F(GenericAction, EveryCopyHasItsOwnEngine) {
  make(QStringLiteral("var n = 0; function init(){ ++n; } function run(){ print('n=' + n); return 1; }"));
  std::unique_ptr<ActionItem> copyItem(action->clone(nullptr));
  auto* copy = static_cast<ActionGeneric*>(copyItem.get());
  // A copy must be prepared and initialised on its own. It needs no sink, as the script delivers
  // no rows.
  fakes::prepare(copy);
  ASSERT_FALSE(copy->init());
  LogCapture log;
  // The steps are called directly, one action after the other. True comes from run returning 1.
  EXPECT_TRUE(ActionGeneric::runScriptStep(action.get()));
  EXPECT_TRUE(ActionGeneric::runScriptStep(copy));
  ASSERT_NE(action->engine(), nullptr);
  ASSERT_NE(copy->engine(), nullptr);
  EXPECT_NE(action->engine(), copy->engine());
  EXPECT_EQ(linesAt(log, MainUI::Message), QStringLiteral("n=1\nn=1\n"));
  copy->close();
  // Closing drops the engine, so a pointer taken from engine() before is no longer valid.
  EXPECT_EQ(copy->engine(), nullptr);
}

}  // namespace

namespace {

TEST(GenericFactory, LibsAreLoadedFromTheLastToTheFirstAndAnEmptyScriptIsRefused) {
  scripttest::registerRuntime();
  // The maker and the services have to be registered before the factory is asked for a Generic
  // element.
  setGenericActionMaker(&makeGenericAction);
  registerScriptActionServices();
  GlobalParameters gp;
  ActionFactory& factory = ActionFactory::instance();
  // The factory is one object for the whole process, so its directory is remembered and put back.
  const QString oldDir = factory.pluginDir();
  factory.setPluginDir(QCoreApplication::applicationDirPath() + QStringLiteral("/script_plugins"));
  testsupport::LogCapture log;
  // The blanks around the names and the empty entry between the commas are ignored. The script
  // prints the order outside its functions, so the line is in the log without a pull on the
  // action.
  std::unique_ptr<ActionItem> action(factory.create(
      XMLNode::parseString(xmlText(QStringLiteral("<Generic id='g' libs=' OrderM1, ,OrderM2 '><Script>print(moduleOrder);"
                                                  "function init(){} function run(){return 1;}</Script></Generic>"))),
      &gp));
  // An element without a script, whose id matches no library either, gives null and not an action
  // that fails later.
  std::unique_ptr<ActionItem> empty(factory.create(
      XMLNode::parseString(xmlText(QStringLiteral("<Generic id='no_such_script_in_any_library'/>"))), &gp));
  // Restored before the checks, because a failing ASSERT leaves the test at once and later tests
  // would see the changed directory.
  factory.setPluginDir(oldDir);
  ASSERT_NE(action, nullptr);
  EXPECT_NE(dynamic_cast<ActionGeneric*>(action.get()), nullptr);
  // OrderM2 stands last in libs and is loaded first, hence M2 before M1.
  EXPECT_TRUE(log.contains(QStringLiteral("M2,M1"))) << log.all().toStdString();
  EXPECT_EQ(empty, nullptr);
}

}  // namespace
