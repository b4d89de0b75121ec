// Abort: rows that pass, the conditions that fire it (death tests: the message, the clean-up of
// the cache files, then the exit code), its event sums, its XML and its registry names.

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "actions/BuiltinActions.h"
#include "actions/io/ActionInlineTable.h"
#include "actions/transform/ActionAbort.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/RowProcessingServices.h"
#include "platform/ProcessExit.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/EngineFakes.h"

using fakes::parseElement;

namespace {

// An inline table ("a;e;w" names, "1;0;x|2;1;1" rows) through an Abort into a consumer.
struct AbortChain {
  // Declared first and so destroyed last: the three actions below are each built with a pointer to
  // it.
  GlobalParameters gp;
  std::unique_ptr<ActionInlineTable> table;
  std::unique_ptr<ActionAbort> abort;
  std::unique_ptr<fakes::FakeMerge> consumer;

  // The names and cells go into the XML as they stand, without escaping, so a test must not use
  // texts that hold < or &. Rows are cut at | and cells at ;.
  AbortChain(const QString& abortXml, const QString& names, const QString& rows) {
    QString xml = QStringLiteral("<inlineTable><ColumnNames>");
    for (const QString& n : names.split(QLatin1Char(';'))) xml += QStringLiteral("<c>%1</c>").arg(n);
    xml += QStringLiteral("</ColumnNames><Rows>");
    // Empty rows are dropped, so a closing bar adds no row and an empty text gives a table without
    // rows. Empty cells are kept: "5;" is a row of the two cells "5" and "".
    for (const QString& r : rows.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
      xml += QStringLiteral("<r>");
      for (const QString& cell : r.split(QLatin1Char(';'))) xml += QStringLiteral("<c>%1</c>").arg(cell);
      xml += QStringLiteral("</r>");
    }
    xml += QStringLiteral("</Rows></inlineTable>");
    table = std::make_unique<ActionInlineTable>(parseElement(xml), &gp);
    abort = std::make_unique<ActionAbort>(parseElement(abortXml), &gp);
    consumer = std::make_unique<fakes::FakeMerge>(parseElement(QStringLiteral("<FakeMerge in='1'/>")), &gp);
    fakes::prepare(table.get());
    fakes::prepare(abort.get());
    fakes::prepare(consumer.get());
    fakes::link(table.get(), 0, abort.get(), 0);
    fakes::link(abort.get(), 0, consumer.get(), 0);
    // Set before the inits, so that a failed init shows as the change from Running to Error that
    // the tests look for.
    gp.runningState.store(GlobalParameters::Running);
    // The source comes first: the Abort looks for its event and weight columns during its own init
    // and needs the table's columns by then.
    table->init();
    abort->init();
  }
  // Pulls every row through; *passed follows the count row by row.
  int pullAll(int* passed = nullptr) {
    int n = 0;
    while (consumer->getNextRowFromInPin(0) != nullptr) {
      ++n;
      // Written row by row and not after the loop, since a firing Abort ends the process inside
      // the next pull and the loop never gets to its end.
      if (passed) *passed = n;
    }
    return n;
  }
};

// The rows 1 .. count of a one-column table.
QString countingRows(int count) {
  // A count of 3 gives "1|2|3|"; AbortChain drops the empty piece behind the last bar, so the
  // table has exactly 3 rows.
  QString rows;
  for (int i = 1; i <= count; ++i) rows += QStringLiteral("%1|").arg(i);
  return rows;
}

// One input that must not fire the Abort. The field passed is the number of rows the consumer must
// get; error marks the inputs whose init must fail, which sets both the action's errorFlag and the
// running state and lets no row through.
struct PassCase {
  const char* name;
  const char* xml;
  const char* names;
  QString rows;
  int passed;
  bool error;
};

class AbortPasses : public testing::TestWithParam<PassCase> {};

// The log is captured before the chain is built, because the inits run in its constructor. The
// last check looks for "Abort:", the start of a firing message. An init error names 'ActionAbort'
// with a quote before the colon, so it does not match, and the missing_event_column case can pass.
TEST_P(AbortPasses, RowsUnchangedWithoutFiring) {
  const PassCase& c = GetParam();
  testsupport::LogCapture log;
  AbortChain chain(QString::fromUtf8(c.xml), QString::fromUtf8(c.names), c.rows);
  EXPECT_EQ(chain.pullAll(), c.passed);
  EXPECT_EQ(chain.abort->errorFlag, c.error);
  EXPECT_EQ(chain.gp.runningState.load() == GlobalParameters::Error, c.error);
  EXPECT_FALSE(log.contains(QStringLiteral("Abort:")));
}

// Both row limits are tried at their edge: 10 rows under an upper limit of 10 and 3 rows under a
// lower limit of 3 pass. In events_above_the_share 3 of the 4 rows are events, more than the half
// that p='50' asks for. No input at all fires the default row mode (see the death tests) but not
// the event mode. The names become part of the test names, where GoogleTest takes only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbortPasses,
    testing::Values(PassCase{"default_with_rows", "<Abort/>", "a", countingRows(3), 3, false},
                    PassCase{"upper_limit_reached_exactly", "<Abort mode='1' n='10'/>", "a", countingRows(10), 10, false},
                    PassCase{"lower_limit_met", "<Abort n='3'/>", "a", countingRows(3), 3, false},
                    PassCase{"event_mode_empty_input", "<Abort triggerMode='1' event='e'/>", "e", QString(), 0, false},
                    PassCase{"events_above_the_share", "<Abort triggerMode='1' event='e' minRow='2' p='50'/>", "e",
                             QStringLiteral("1|1|0|1|"), 4, false},
                    PassCase{"missing_event_column", "<Abort triggerMode='1' event='e'/>", "a", QStringLiteral("1|"), 0,
                             true}),
    [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// The table has the column a alone. The first element asks for a missing event column, the second
// finds its event column and misses the weight column, so the message must name e, then w. Exactly
// one line may be logged, although the rows are still pulled after the failed init.
TEST(Abort, AMissingColumnNamesTheColumn) {
  for (const char* xml : {"<Abort triggerMode='1' event='e'/>", "<Abort triggerMode='1' event='a' weight='w'/>"}) {
    testsupport::LogCapture log;
    AbortChain chain(QString::fromUtf8(xml), QStringLiteral("a"), QStringLiteral("1|"));
    chain.pullAll();
    const QString column = QString::fromUtf8(xml).contains(QStringLiteral("weight")) ? QStringLiteral("w") : QStringLiteral("e");
    ASSERT_EQ(log.lines().size(), 1u) << xml;
    EXPECT_EQ(log.lines()[0].level, MainUI::Error);
    EXPECT_EQ(log.lines()[0].text,
              QStringLiteral("An error occurred while initializing the 'ActionAbort': The column '%1' is missing on input pin 0.")
                  .arg(column));
  }
}

// Only the second and fourth rows have a weight that is a number, 2 and 0.5, and both are events
// of value 1, so both sums come to 2.5. The third row adds nothing although its event is 5,
// because its weight is empty. All four rows still pass.
TEST(Abort, WeightsThatAreNoNumbersLeaveTheSums) {
  AbortChain chain(QStringLiteral("<Abort triggerMode='1' event='e' weight='w' minRow='100'/>"), QStringLiteral("e;w"),
                   QStringLiteral("1;x|1;2|5;|1;0.5|"));
  EXPECT_EQ(chain.pullAll(), 4);
  EXPECT_DOUBLE_EQ(chain.abort->totalWeight, 2.5);
  EXPECT_DOUBLE_EQ(chain.abort->eventSum, 2.5);
}

// Spaces around the number and a plus sign are accepted, text that is not a whole number gives 1,
// and a number too large for an int stops at the int limits. 300 comes back unchanged here; the
// death test code_out_of_range shows the process then ending with 255.
TEST(Abort, ExitCodes) {
  ActionAbort a(parseElement(QStringLiteral("<Abort/>")), nullptr);
  const struct {
    const char* text;
    int code;
  } cases[] = {{"1", 1},   {"7", 7},     {" 12 ", 12},   {"0", 0},           {"300", 300},
               {"-1", -1}, {"abc", 1},   {"", 1},        {"7x", 1},          {"1.5", 1},
               {"+3", 3},  {"99999999999", INT_MAX},     {"-99999999999", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(a.exitCodeOf(QString::fromUtf8(c.text)), c.code) << c.text;
}

// The detail is put in brackets behind the text in event mode only, also behind a message of the
// user's own. Any mode but 0 tried here reads as "too many": 1 for rows, 2 for events.
TEST(Abort, MessagesOfEachMode) {
  const struct {
    const char* xml;
    const char* detail;
    const char* text;
  } cases[] = {{"<Abort/>", "", "Abort: Not enough input rows"},
               {"<Abort mode='1'/>", "", "Abort: Too many input rows"},
               {"<Abort triggerMode='1'/>", "1<1.5", "Abort: Not enough events (1<1.5)"},
               {"<Abort triggerMode='1' mode='2'/>", "3>1.5", "Abort: Too many events (3>1.5)"},
               {"<Abort message='too many'/>", "", "Abort: too many"},
               {"<Abort message='m' triggerMode='1'/>", "0<1", "Abort: m (0<1)"}};
  for (const auto& c : cases) {
    ActionAbort a(parseElement(QString::fromUtf8(c.xml)), nullptr);
    EXPECT_EQ(a.abortMessage(QString::fromUtf8(c.detail)), QString::fromUtf8(c.text)) << c.xml;
  }
}

// ---- Firing: the death tests ----

testsupport::LogCapture* firingLog = nullptr;
// Global, like the log above, because the two hooks are plain functions without arguments and have
// no other way to reach the state of the run.
int firingPassed = 0;

// The clean-up hook shows what was logged before it ran, then that it ran.
void showLogThenClean() {
  // Written to stderr, the one stream of the child process that a GoogleTest death test matches
  // its pattern against.
  std::fputs(firingLog->all().toUtf8().constData(), stderr);
  std::fputs("cleaned;", stderr);
}
// Runs as a flush hook at the exit. The patterns expect its text behind "cleaned;", so they also
// hold the order: log, clean-up, flush.
void showPassed() { std::fprintf(stderr, "passed=%d;", firingPassed); }

// Runs in the death test's child: pulls until the Abort ends the process.
void runUntilFired(const char* abortXml, const char* names, const char* rows) {
  // The log and both hooks are in place before the chain is built, so that nothing logged or fired
  // from the inits onwards is missed.
  firingLog = new testsupport::LogCapture;
  MainUI::setCleanHDCacheHook(&showLogThenClean);
  ProcessExit::addFlushHook(&showPassed);
  AbortChain chain(QString::fromUtf8(abortXml), QString::fromUtf8(names), QString::fromUtf8(rows));
  chain.pullAll(&firingPassed);
  // Reached only when the Abort did not fire. The code 0 is expected by none of the cases, so each
  // of them then fails, with this text in its output.
  std::fputs("not fired;", stderr);
  _exit(0);
}

// One input that must end the process. The pattern is a regular expression, hence the escaped
// bars, brackets and points; passed=N in it is the number of rows that reached the consumer before
// the exit.
struct FireCase {
  const char* name;
  const char* xml;
  const char* names;
  const char* rows;
  int code;
  const char* stderrPattern;
};

class AbortFiresDeathTest : public testing::TestWithParam<FireCase> {};

// The statement runs in a child process, so the exit, the hooks and the globals of one case do not
// touch the others. GoogleTest runs suites whose names end in DeathTest before the rest.
TEST_P(AbortFiresDeathTest, LogsCleansThenExits) {
  const FireCase& c = GetParam();
  EXPECT_EXIT(runUntilFired(c.xml, c.names, c.rows), testing::ExitedWithCode(c.code), c.stderrPattern);
}

// In not_enough_events one event in 3 rows is below half of 3, hence 1<1.5. With weights the share
// is taken of the weight sum: 1+1+4 is 6, half is 3, and the event weight is 1, hence 1<3. A
// warm-up of 10 rows that the input of 2 rows never fills is still tested at the end, as 0<1. A
// lower row limit can only fire at the end of the input, so all 3 rows pass first.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbortFiresDeathTest,
    testing::Values(
        FireCase{"default_on_empty_input", "<Abort/>", "a", "", 1, "1\\|Abort: Not enough input rows\ncleaned;passed=0;"},
        FireCase{"too_many_with_own_code", "<Abort mode='1' n='2' errorLevel='7' message='too many'/>", "a", "1|2|3|", 7,
                 "1\\|Abort: too many\ncleaned;passed=2;"},
        FireCase{"eleventh_row", "<Abort mode='1' n='10'/>", "a", "1|2|3|4|5|6|7|8|9|10|11|", 1,
                 "1\\|Abort: Too many input rows\ncleaned;passed=10;"},
        FireCase{"not_enough_input_rows", "<Abort n='4'/>", "a", "1|2|3|", 1,
                 "1\\|Abort: Not enough input rows\ncleaned;passed=3;"},
        FireCase{"not_enough_events", "<Abort triggerMode='1' minRow='3' p='50' event='e'/>", "e", "1|0|0|", 1,
                 "1\\|Abort: Not enough events \\(1<1\\.5\\)\ncleaned;passed=2;"},
        FireCase{"too_many_events", "<Abort triggerMode='1' mode='1' minRow='2' p='50' event='e'/>", "e", "1|1|1|", 1,
                 "1\\|Abort: Too many events \\(3>1\\.5\\)\ncleaned;passed=2;"},
        FireCase{"tested_once_when_the_warm_up_ends_the_input", "<Abort triggerMode='1' minRow='10' p='50' event='e'/>",
                 "e", "0|0|", 1, "1\\|Abort: Not enough events \\(0<1\\)\ncleaned;passed=2;"},
        FireCase{"weighted_events", "<Abort triggerMode='1' minRow='2' p='50' event='e' weight='w'/>", "e;w",
                 "1;1|0;1|0;4|", 1, "1\\|Abort: Not enough events \\(1<3\\)\ncleaned;passed=2;"},
        FireCase{"code_out_of_range", "<Abort errorLevel='300'/>", "a", "", 255, "Abort: Not enough input rows"},
        FireCase{"code_not_a_number", "<Abort errorLevel='abc'/>", "a", "", 1, "Abort: Not enough input rows"}),
    [](const testing::TestParamInfo<FireCase>& info) { return std::string(info.param.name); });

// ---- XML and registry ----

TEST(AbortXML, SavesWhatDiffersInItsOrder) {
  // The second case gives its attributes in another order than they are saved in. The trigger mode
  // 5 is saved as 1, while the mode 3 is kept. An empty n is saved, since it differs from the
  // default, but an empty message is not.
  GlobalParameters gp;
  const struct {
    const char* xml;
    const char* saved;  // after "<Abort idx='N'"
  } cases[] = {
      {"<Abort/>", " interactiveMode='1'/>\n"},
      {"<Abort triggerMode='5' mode='3' n='> 1+1' p='20' errorLevel='9' event='e' weight='w' message='a&lt;b' "
       "minRow='5' interactiveMode='2'/>",
       " v='2.59' interactiveMode='2' triggerMode='1' mode='3' n='&gt; 1+1' p='20' errorLevel='9' event='e' weight='w' "
       "message='a&lt;b' minRow='5'/>\n"},
      {"<Abort n='' message=''/>", " interactiveMode='1' n=''/>\n"},
  };
  // The elements have no idx, so each action gets a number of its own, which is read back from the
  // action for the expected text.
  for (const auto& c : cases) {
    ActionAbort a(parseElement(QString::fromUtf8(c.xml)), &gp);
    QString out;
    a.save(out, QString());
    EXPECT_EQ(out, QStringLiteral("<Abort idx='%1'").arg(a.getIdx()) + QString::fromUtf8(c.saved)) << c.xml;
  }
  // The trigger mode 5 must still mean event mode after a save and a second read.
  ActionAbort five(parseElement(QStringLiteral("<Abort triggerMode='5'/>")), &gp);
  QString out;
  five.save(out, QString());
  ActionAbort again(parseElement(out), &gp);
  EXPECT_EQ(again.triggerMode, 1);
}

// The default hangs on the graph's version: 0 in a graph of version 1.5, but 1 when there are no
// GlobalParameters at all.
TEST(AbortXML, OldGraphsDefaultToNoInteractiveStop) {
  GlobalParameters old;
  old.version = 1.5;
  EXPECT_EQ(ActionAbort(parseElement(QStringLiteral("<Abort/>")), &old).interactiveMode, 0);
  EXPECT_EQ(ActionAbort(parseElement(QStringLiteral("<Abort/>")), nullptr).interactiveMode, 1);
}

// The factory finds the type without regard to case and under its alternative names, and the
// action built reports the one name Abort whichever was used. The built-in types are declared
// before init is called.
TEST(AbortRegistry, AlternativeNamesBuildAnAbort) {
  declareBuiltinActions();
  ActionFactory::instance().init();
  for (const char* name : {"Abort", "AbortIfEmpty", "defaultactions.abort", "ABORTIFEMPTY"}) {
    std::unique_ptr<ActionItem> a(ActionFactory::instance().create(
        parseElement(QStringLiteral("<%1 idx='4'/>").arg(QString::fromUtf8(name))), nullptr));
    ASSERT_NE(a, nullptr) << name;
    EXPECT_NE(dynamic_cast<ActionAbort*>(a.get()), nullptr) << name;
    EXPECT_STREQ(a->getTypeName(), "Abort");
  }
  bool ok = false;
  EXPECT_FALSE(ActionAbort(parseElement(QStringLiteral("<Abort/>")), nullptr).canRunInParallel(QStringLiteral("x"), &ok));
  EXPECT_TRUE(ok);
  // Puts default hooks in place, so that later tests of the process do not depend on those in
  // force during this one.
  RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
}

}  // namespace
