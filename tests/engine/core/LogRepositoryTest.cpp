// The ODBC log table against a real data source: unixODBC with the SQLite driver, configured
// in a temporary folder; the rows are read back with python3's sqlite3 module.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/OdbcDiagnostics.h"
#include "foundation/Logging.h"
#include "foundation/MainUI.h"
#include "platform/Settings.h"
#include "platform/SystemNames.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/SqliteLogSource.h"

namespace testsupport {
// Declared here for endChild, which removes the folder that contains this root.
QString tempRoot();
}

namespace {

// One SQLite file behind the data source "TarvelinLogs", set up once per test program; every
// test starts with an empty table.
class OdbcLogTable : public testing::Test {
 protected:
  // The source is static because the test framework builds a new fixture object for each test,
  // while the data source is to be built once.
  static void SetUpTestSuite() {
    source_ = new odbctest::SqliteLogSource(QStringLiteral("odbc"));
    source_->use(true);
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }

  void SetUp() override {
    // The source is put back first, since a test may have taken it away. Dropping the table also
    // drops the triggers that some tests attach to it, so no refusal rule reaches the next test.
    useDataSource(true);
    ASSERT_EQ(sql(QByteArray("DROP TABLE IF EXISTS TarvelinLogs; ") + odbctest::kCreateLogTable), QJsonArray());
  }
  void TearDown() override {
    // Logging is one object for the whole process. A test that stopped at a failed assertion may
    // have left the repository open, and this closes it; on a closed repository the call writes
    // nothing.
    Logging::instance()->runStopped(GlobalParameters::Complete);
    useDataSource(true);
  }

  static void useDataSource(bool present) { source_->use(present); }
  // Runs the script, then returns the rows of the query as objects keyed by column name. Without a
  // query the result is an empty array, which SetUp relies on to see that the script worked.
  static QJsonArray sql(const QByteArray& script, const QByteArray& query = QByteArray()) {
    return source_->sql(script, query);
  }
  // Rows are only appended, so ordering by rowid gives the order of insertion, and tests can
  // address rows by index.
  static QJsonArray rows() { return sql("", "SELECT * FROM TarvelinLogs ORDER BY rowid"); }

  static odbctest::SqliteLogSource* source_;
};

odbctest::SqliteLogSource* OdbcLogTable::source_ = nullptr;

TEST_F(OdbcLogTable, RowsCarryTheTenColumns) {
  Logging* logging = Logging::instance();
  // openRepository and runStarted return true on failure, hence the negative assertion.
  // LoggingInsert follows the same sense with 0 for success and 1 for a failed insert.
  ASSERT_FALSE(logging->openRepository(QStringLiteral("/data/g/x.tarvelin")));
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Warning, nullptr, QStringLiteral("module says hello")), 0);
  logging->runStopped(GlobalParameters::UserAbort);
  EXPECT_FALSE(logging->repositoryIsOpen());

  const QJsonArray all = rows();
  // Opening writes no row of its own: the two are the message and the stop row.
  ASSERT_EQ(all.size(), 2);
  const QJsonObject row = all[0].toObject();
  EXPECT_EQ(row.keys().size(), 10);
  EXPECT_EQ(row["ProgramID"].toInt(), 0);
  EXPECT_EQ(row["PID"].toInt(), static_cast<int>(SystemNames::processId()));
  EXPECT_EQ(row["Host"].toString(), QString::fromUtf8(SystemNames::computerName(99)));
  // The user is stored with the computer in front, joined by a backslash.
  EXPECT_EQ(row["User"].toString(), QString::fromUtf8(SystemNames::computerName(99) + '\\' +
                                                      SystemNames::userName(300)));
  EXPECT_EQ(row["Graph"].toString(), QStringLiteral("/data/g/x.tarvelin"));
  // Only the shape is checked, as the time itself varies: eight digits, a space and three pairs of
  // digits parted by colons.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8} \\d\\d:\\d\\d:\\d\\d$"))
                  .match(row["Date"].toString()).hasMatch())
      << row["Date"].toString().toStdString();
  EXPECT_EQ(row["SeverityCode"].toInt(), MainUI::Warning);
  // A message without an action leaves the name empty and the id 0.
  EXPECT_EQ(row["ActionName"].toString(), QString());
  EXPECT_EQ(row["ActionID"].toInt(), 0);
  EXPECT_EQ(row["MessageText"].toString(), QStringLiteral("module says hello"));

  const QJsonObject stop = all[1].toObject();
  EXPECT_EQ(stop["SeverityCode"].toInt(), MainUI::Info);
  EXPECT_EQ(stop["MessageText"].toString(), QStringLiteral("Stopped(User Abort)"));
}

TEST_F(OdbcLogTable, MessagesAreStoredLiterally) {
  // If messages were pasted into the statement text, the quote would end the literal and the rest
  // would drop the table.
  const QString quoted = QStringLiteral("it's \"quoted\"'); DROP TABLE TarvelinLogs; --");
  // These characters take two, three and four bytes in UTF-8, and the last one is a surrogate pair
  // in UTF-16.
  const QString wide = QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  const QString exact396 = QString(396, QLatin1Char('x'));
  const QString module400 = QString(400, QLatin1Char('m'));
  const QString large = QString(9000, QChar(0x20AC));  // 27000 UTF-8 bytes
  // The lengths step through 395, 396 and 400 before the jump to 27000 bytes. The short text comes
  // last so that remains of the long one in a reused buffer would show up in its row.
  const QStringList messages{quoted, wide, QString(), QString(395, QLatin1Char('y')), exact396, module400, large,
                             QStringLiteral("after the growth")};
  ASSERT_FALSE(Logging::instance()->openRepository(QStringLiteral("/g/it's.tarvelin")));
  for (const QString& m : messages) EXPECT_EQ(MainUI::LoggingInsert(MainUI::Message, nullptr, m), 0);
  Logging::instance()->runStopped(GlobalParameters::Complete);

  const QJsonArray all = rows();
  // The extra row is the stop row.
  ASSERT_EQ(all.size(), messages.size() + 1);
  for (int i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(all[i].toObject()["MessageText"].toString(), messages[i]) << "message " << i;
    EXPECT_EQ(all[i].toObject()["Graph"].toString(), QStringLiteral("/g/it's.tarvelin"));
  }
  EXPECT_EQ(all[messages.size()].toObject()["MessageText"].toString(), QStringLiteral("Stopped(Complete)"));
}

TEST_F(OdbcLogTable, StopRowNamesTheRunState) {
  // The last state, 17, matches none of the named ones and gives the bare text.
  const struct {
    int state;
    const char* text;
  } cases[] = {{GlobalParameters::Complete, "Stopped(Complete)"},
               {GlobalParameters::InInit, "Stopped(in Init)"},
               {GlobalParameters::Running, "Stopped(while running)"},
               {GlobalParameters::UserAbort, "Stopped(User Abort)"},
               {GlobalParameters::SoftwareStop, "Stopped(Software Stop)"},
               {GlobalParameters::Error, "Stopped(Error)"},
               {17, "Stopped"}};
  for (const auto& c : cases) {
    // Each round opens and closes the repository without a message in between, so it leaves
    // exactly one row, and row i belongs to case i.
    ASSERT_FALSE(Logging::instance()->openRepository(QStringLiteral("g")));
    Logging::instance()->runStopped(c.state);
  }
  // Closed: neither a row nor a stop row.
  Logging::instance()->runStopped(GlobalParameters::Complete);
  const QJsonArray all = rows();
  // Seven rows for seven cases also shows that the extra stop above added none.
  ASSERT_EQ(all.size(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(all[static_cast<int>(i)].toObject()["MessageText"].toString(), QString::fromUtf8(cases[i].text));
}

TEST_F(OdbcLogTable, StartRowNamesDebugAndPin) {
  // A pin of -1 means that no pin is named, while 0 is a real pin and appears in the text.
  const struct {
    int pin;
    bool debug;
    const char* text;
  } cases[] = {{-1, false, "Starting"},
               {0, false, "Starting (pin=0)"},
               {-1, true, "Starting in debug"},
               {2, true, "Starting in debug (pin=2)"}};
  for (const auto& c : cases) {
    ASSERT_FALSE(Logging::instance()->runStarted(nullptr, c.pin, c.debug));
    Logging::instance()->runStopped(GlobalParameters::Complete);
  }
  const QJsonArray all = rows();
  ASSERT_EQ(all.size(), 2 * static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each run leaves a start row and a stop row, so the start rows have even indexes: case 2 is
    // in row 4.
    const QJsonObject row = all[2 * static_cast<int>(i)].toObject();
    EXPECT_EQ(row["MessageText"].toString(), QString::fromUtf8(cases[i].text));
    EXPECT_EQ(row["SeverityCode"].toInt(), MainUI::Info);
  }
}

TEST_F(OdbcLogTable, InsertsOutsideARunWriteNothing) {
  // Outside a run an insert counts as success, so callers need not know whether logging is active.
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Info, nullptr, QStringLiteral("too early")), 0);
  ASSERT_FALSE(Logging::instance()->openRepository(QStringLiteral("g")));
  Logging::instance()->runStopped(GlobalParameters::Complete);
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Info, nullptr, QStringLiteral("too late")), 0);
  const QJsonArray all = rows();
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all[0].toObject()["MessageText"].toString(), QStringLiteral("Stopped(Complete)"));
}

// Ends a death-test child, which has a temporary root of its own to remove.
[[noreturn]] void endChild(int code) {
  // The exit below runs no destructors and no exit handlers, so nothing else would remove the
  // child's folders.
  QDir(QFileInfo(testsupport::tempRoot()).absolutePath()).removeRecursively();
  std::fflush(stderr);
  std::_Exit(code);
}

// The driver manager keeps what it read of the data-source lists for the life of the process,
// so the check runs in a fresh one.
int startWithoutDataSource() {
  testsupport::LogCapture log;
  if (!Logging::instance()->runStarted(nullptr, -1, false)) return 2;
  if (Logging::instance()->repositoryIsOpen()) return 3;
  if (MainUI::LoggingInsert(MainUI::Info, nullptr, QStringLiteral("x")) != 0) return 4;
  const auto lines = log.lines();
  // One warning in all: the failed start reports the problem, and the insert attempted afterwards
  // adds no second line.
  if (lines.size() != 1 || lines[0].level != MainUI::Warning) return 5;
  // The parent matches its pattern against the child's stderr, so the captured line has to be
  // printed there.
  std::fprintf(stderr, "%s\n", lines[0].text.toUtf8().constData());
  return 0;
}

TEST_F(OdbcLogTable, MissingDataSourceIsReportedWithTheDriverManagersState) {
  // This comes before the death test, so the child too finds no source when it first connects.
  useDataSource(false);
  EXPECT_EXIT(endChild(startWithoutDataSource()), testing::ExitedWithCode(0),
              "ODBC Warning 'Tarvelin LOGS: Cannot open Connection':State:IM002, Native Error Code:0, "
              "Error Text: \\[unixODBC\\]\\[Driver Manager\\]Data source name not found");
}

// Connects with the account of the settings, under a driver manager that traces its calls
// into the folder named by TARVELIN_TEST_ODBC_TRACE.
int connectWithAccount(const char* user, const char* password, int n) {
  // The number keeps the traces of the cases apart; the parent builds the same path to read the
  // file back.
  const QString trace = QString::fromUtf8(std::getenv("TARVELIN_TEST_ODBC_TRACE")) + QStringLiteral("/trace%1.log").arg(n);
  const QString sys = trace + QStringLiteral(".sys");
  // The driver file both switches tracing on and registers the SQLite driver, because ODBCSYSINI
  // replaces the folder in which the driver manager looks for it.
  testsupport::writeFile(sys + QStringLiteral("/odbcinst.ini"),
                         "[ODBC]\nTrace=Yes\nTraceFile=" + trace.toUtf8() + "\n\n[SQLite3]\nDriver=" +
                             odbctest::kSqliteDriver + "\n");
  // The same folder is searched for the system data sources. The list is left empty, so the data
  // source has to come from elsewhere.
  testsupport::writeFile(sys + QStringLiteral("/odbc.ini"), QByteArray());
  // This must precede the first connection, since the driver manager reads its files once per
  // process.
  setenv("ODBCSYSINI", sys.toUtf8().constData(), 1);
  // A null argument leaves the setting alone, so the first case shows the built-in account. The
  // change happens in the child and does not reach the parent's settings.
  if (user) Settings::setValue(QStringLiteral("logUser"), QString::fromUtf8(user));
  if (password) Settings::setValue(QStringLiteral("logPassword"), QString::fromUtf8(password));
  if (Logging::instance()->openRepository(QStringLiteral("g"))) return 2;
  Logging::instance()->runStopped(GlobalParameters::Complete);
  return 0;
}

TEST_F(OdbcLogTable, AccountComesFromTheSettings) {
  // Without settings the user name equals the name of the table, 12 characters long, and the
  // password is empty.
  const struct {
    const char* user;
    const char* password;
    const char* traced;
  } cases[] = {{nullptr, nullptr, "User Name = [TarvelinLogs][length = 12 (SQL_NTS)]"},
               {"auditor", "pw123", "User Name = [auditor][length = 7 (SQL_NTS)]"}};
  // The child runs this body again with a folder of its own: the parent's is passed down.
  if (!std::getenv("TARVELIN_TEST_ODBC_TRACE"))
    setenv("TARVELIN_TEST_ODBC_TRACE", source_->folder().toUtf8().constData(), 1);
  // A child started for the second case skips the first death test but still runs the checks that
  // follow it. They find the first trace only because parent and child share this folder.
  const QString folder = QString::fromUtf8(std::getenv("TARVELIN_TEST_ODBC_TRACE"));
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const QString trace = folder + QStringLiteral("/trace%1.log").arg(n);
    EXPECT_EXIT(endChild(connectWithAccount(c.user, c.password, n)), testing::ExitedWithCode(0), "");
    // The child has exited by now, so its trace is complete.
    const QByteArray log = testsupport::readFile(trace);
    EXPECT_TRUE(log.contains(c.traced)) << log.left(2000).constData();
    if (c.password) {
      // The trace shows five asterisks and the length 5 for "pw123"; the password itself must
      // appear nowhere in the file.
      EXPECT_TRUE(log.contains("Authentication = [*****][length = 5 (SQL_NTS)]"));
      EXPECT_FALSE(log.contains(c.password));
    } else {
      EXPECT_TRUE(log.contains("Authentication = [][length = 0 (SQL_NTS)]")) << log.left(2000).constData();
    }
  }
  // The folder belongs to this run's source, so a later run of the test in this process must not
  // pick it up.
  unsetenv("TARVELIN_TEST_ODBC_TRACE");
}

TEST_F(OdbcLogTable, MissingTableFailsTheStartRow) {
  // The data source still opens without the table, so it is the insert of the start row that
  // fails. runStarted has to report that and close the repository again.
  sql("DROP TABLE TarvelinLogs");
  testsupport::LogCapture log;
  EXPECT_TRUE(Logging::instance()->runStarted(nullptr, -1, false));
  EXPECT_FALSE(Logging::instance()->repositoryIsOpen());
  EXPECT_TRUE(log.contains(QStringLiteral("no such table"))) << log.all().toStdString();
}

TEST_F(OdbcLogTable, FailedInsertClosesTheRepository) {
  // The trigger refuses a single text, so the insert before it succeeds and the failure comes in
  // the middle of an open run.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON TarvelinLogs WHEN NEW.MessageText = 'refuse me' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  ASSERT_FALSE(Logging::instance()->openRepository(QStringLiteral("g")));
  testsupport::LogCapture log;
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Warning, nullptr, QStringLiteral("kept")), 0);
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Warning, nullptr, QStringLiteral("refuse me")), 1);
  EXPECT_FALSE(Logging::instance()->repositoryIsOpen());
  EXPECT_TRUE(log.contains(QStringLiteral("ODBC Error 'Tarvelin LOGS: Execute':State:"))) << log.all().toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("refused by trigger"))) << log.all().toStdString();
  // Later inserts and the stop row do nothing.
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Warning, nullptr, QStringLiteral("after")), 0);
  Logging::instance()->runStopped(GlobalParameters::Complete);
  const QJsonArray all = rows();
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all[0].toObject()["MessageText"].toString(), QStringLiteral("kept"));
}

// Eight threads write 40 rows each through the one shared connection. Lost, mixed or repeated rows
// would upset either the count of 320 or the search for each text.
TEST_F(OdbcLogTable, InsertsFromManyThreadsAreSerialised) {
  ASSERT_FALSE(Logging::instance()->openRepository(QStringLiteral("g")));
  constexpr int kThreads = 8;
  constexpr int kRows = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The padding grows by 37 characters a row and wraps at 900: row 24 has 888, row 25 has 25
      // and row 39 has 543. Short and long texts therefore alternate between threads.
      for (int i = 0; i < kRows; ++i) {
        // Sizes on both sides of the first buffer, so that threads also race the growth.
        const QString text = QStringLiteral("t%1-%2-").arg(t).arg(i) + QString((i * 37) % 900, QLatin1Char('z'));
        MainUI::LoggingInsert(MainUI::Info, nullptr, text);
      }
    });
  // All threads must be done before the stop, because inserts into a closed repository are dropped
  // while still reporting success.
  for (auto& th : threads) th.join();
  Logging::instance()->runStopped(GlobalParameters::Complete);
  // The pattern leaves out the stop row, whose text begins with S.
  const QJsonArray all = sql("", "SELECT MessageText FROM TarvelinLogs WHERE MessageText LIKE 't%'");
  ASSERT_EQ(all.size(), kThreads * kRows);
  // The order of rows between threads is open, so the texts are looked up in a set. Thread and row
  // number make each text unique, so finding all 320 among 320 rows rules out duplicates.
  QSet<QString> seen;
  for (const auto& v : all) seen.insert(v.toObject()["MessageText"].toString());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRows; ++i)
      EXPECT_TRUE(seen.contains(QStringLiteral("t%1-%2-").arg(t).arg(i) + QString((i * 37) % 900, QLatin1Char('z'))));
}

// ---- Rows made with an action ----

// An action of the given type name, built from "<name idx='N'/>".
class NamedAction : public ActionItem {
 public:
  // The base class parses the text and sets up the element first; the body then takes the type
  // name from that element. Without an element name the type is "Named".
  NamedAction(const QString& xml, GlobalParameters* gp)
      : ActionItem(XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16())), gp) {
    XMLCSTR n = element.getName();
    type_ = n ? QString::fromUtf16(n).toUtf8() : QByteArray("Named");
  }
  // The pointer refers to the bytes held in type_, so it is valid only while the action lives.
  const char* getTypeName() const override { return type_.constData(); }
  // The remaining overrides do nothing: these tests use an action only for its name, its id and
  // its error flag.
  void save(QString&, const QString&) override {}
  void resetStepFunction() override {}
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }

 private:
  QByteArray type_;
};

TEST_F(OdbcLogTable, ARunWritesStartModuleAndStopRows) {
  GlobalParameters gp;
  // The graph path of the rows comes from these parameters, as the run is started with an action
  // and not through openRepository.
  gp.graphFile = QStringLiteral("/data/g/x.tarvelin");
  NamedAction finish(QStringLiteral("<RunToFinishLine idx='12'/>"), &gp);
  NamedAction module(QStringLiteral("<readODBC idx='40'/>"), &gp);
  ASSERT_FALSE(Logging::instance()->runStarted(&finish, 2, true));
  // The name and the id come from the action passed in, so this row carries "readODBC" and 40 and
  // not the values of the action that started the run.
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Warning, &module, QString(400, QLatin1Char('r'))), 0);
  Logging::instance()->runStopped(GlobalParameters::UserAbort);

  const QJsonArray all = rows();
  ASSERT_EQ(all.size(), 3);
  // The stop row belongs to no action, even though the run was started with one.
  const struct {
    const char* name;
    int id;
    int severity;
    QString text;
  } expected[] = {{"RunToFinishLine", 12, MainUI::Info, QStringLiteral("Starting in debug (pin=2)")},
                  {"readODBC", 40, MainUI::Warning, QString(400, QLatin1Char('r'))},
                  {"", 0, MainUI::Info, QStringLiteral("Stopped(User Abort)")}};
  for (int i = 0; i < 3; ++i) {
    const QJsonObject row = all[i].toObject();
    EXPECT_EQ(row.keys().size(), 10);
    EXPECT_EQ(row["ProgramID"].toInt(), 0);
    EXPECT_EQ(row["Graph"].toString(), QStringLiteral("/data/g/x.tarvelin"));
    EXPECT_EQ(row["ActionName"].toString(), QString::fromUtf8(expected[i].name)) << i;
    EXPECT_EQ(row["ActionID"].toInt(), expected[i].id) << i;
    EXPECT_EQ(row["SeverityCode"].toInt(), expected[i].severity) << i;
    EXPECT_EQ(row["MessageText"].toString(), expected[i].text) << i;
  }
  EXPECT_FALSE(finish.errorFlag);
  EXPECT_FALSE(module.errorFlag);
}

TEST_F(OdbcLogTable, LongTypeNamesAreCutAtThirtyBytes) {
  GlobalParameters gp;
  // The name has 36 characters. The 26 letters and the digits 0 to 3 make the 30 that are kept.
  NamedAction action(QStringLiteral("<ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 idx='3'/>"), &gp);
  ASSERT_FALSE(Logging::instance()->openRepository(QStringLiteral("g")));
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Info, &action, QStringLiteral("m")), 0);
  Logging::instance()->runStopped(GlobalParameters::Complete);
  const QJsonArray all = rows();
  ASSERT_EQ(all.size(), 2);
  EXPECT_EQ(all[0].toObject()["ActionName"].toString(), QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"));
}

TEST_F(OdbcLogTable, FailedModuleInsertMarksTheAction) {
  // The condition is on the action name, so the start row, written for RunToFinishLine, still goes
  // in and only the module's row is refused.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON TarvelinLogs WHEN NEW.ActionName = 'upsertODBC' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  GlobalParameters gp;
  // The state begins as Running so that the change to Error can be seen.
  gp.runningState = GlobalParameters::Running;
  NamedAction finish(QStringLiteral("<RunToFinishLine idx='1'/>"), &gp);
  NamedAction module(QStringLiteral("<upsertODBC idx='7'/>"), &gp);
  ASSERT_FALSE(Logging::instance()->runStarted(&finish, -1, false));
  testsupport::LogCapture log;
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Info, &module, QStringLiteral("rows written")), 1);
  // The failure marks the action whose message was refused, not the one that started the run.
  EXPECT_TRUE(module.errorFlag);
  EXPECT_FALSE(finish.errorFlag);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_FALSE(Logging::instance()->repositoryIsOpen());
  EXPECT_TRUE(log.contains(QStringLiteral("ODBC Error 'Tarvelin LOGS: Execute':"))) << log.all().toStdString();
  // The repository was closed by the failure, so no stop row follows and the start row stays the
  // only one.
  Logging::instance()->runStopped(GlobalParameters::Error);
  const QJsonArray all = rows();
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all[0].toObject()["MessageText"].toString(), QStringLiteral("Starting"));
}

// ---- Diagnostics lines ----

OdbcDiagRecord record(int32_t native, int textLength) {
  OdbcDiagRecord r;
  r.state = QStringLiteral("HY000");
  r.nativeCode = native;
  r.message = QString(textLength, QLatin1Char('e'));
  return r;
}

TEST(OdbcDiagnostics, RecordTextShowsNativeCodesAs32BitHex) {
  // Codes are printed in capitals without leading zeros, so 19 gives 13. Negative codes show their
  // 32-bit pattern, so -1 gives FFFFFFFF. The smallest value is written as a subtraction because
  // its digits alone do not fit an int.
  const struct {
    int32_t native;
    const char* hex;
  } cases[] = {{0, "0"}, {19, "13"}, {0x7FFFFFFF, "7FFFFFFF"}, {-1, "FFFFFFFF"}, {-2147483647 - 1, "80000000"}};
  for (const auto& c : cases) {
    OdbcDiagRecord r{QStringLiteral("42S02"), c.native, QStringLiteral("no such table")};
    EXPECT_EQ(odbcDiagRecordText(r),
              QStringLiteral("State:42S02, Native Error Code:%1, Error Text: no such table").arg(c.hex));
  }
}

TEST(OdbcDiagnostics, TenRecordsMakeFourLines) {
  // Each record's text is 100 characters long.
  QVector<OdbcDiagRecord> records;
  // The fixed wording takes 46 characters here, so a message of 54 brings a record to 100.
  const int fixed = odbcDiagRecordText(record(0, 0)).size();
  for (int i = 0; i < 10; ++i) records.append(record(0, 100 - fixed));
  ASSERT_EQ(odbcDiagRecordText(records[0]).size(), 100);
  const QStringList lines = odbcDiagnosticLines(QStringLiteral("ctx"), records);
  ASSERT_EQ(lines.size(), 4);
  const QString head = QStringLiteral("ODBC Warning 'ctx':");
  EXPECT_TRUE(lines[0].startsWith(head + QStringLiteral("State:")));
  int total = 0;
  // Three records and the two newlines between them take 302 characters; a fourth would make 403,
  // past the limit of 389. Ten records thus split into 3, 3, 3 and 1.
  const int expectedRecords[] = {3, 3, 3, 1};
  for (int i = 0; i < 4; ++i) {
    // Later lines carry " continued:" after the heading, which is 11 characters and must be
    // skipped to reach the records.
    const QString body = lines[i].mid(head.size() + (i ? 11 : 0));
    if (i) EXPECT_TRUE(lines[i].startsWith(head + QStringLiteral(" continued:State:"))) << lines[i].toStdString();
    EXPECT_EQ(body.split(QLatin1Char('\n')).size(), expectedRecords[i]);
    EXPECT_LE(body.size(), 389);
    total += body.split(QLatin1Char('\n')).size();
  }
  EXPECT_EQ(total, 10);
}

TEST(OdbcDiagnostics, KindAndOverlongRecords) {
  // The code 7 is one hex digit like 0, so the same fixed length serves all four records.
  const int fixed = odbcDiagRecordText(record(0, 0)).size();
  // A record of 389 characters is too long for a line of its own; one of 388 just fits.
  const QVector<OdbcDiagRecord> records{record(0, 10), record(0, 389 - fixed), record(7, 388 - fixed),
                                        record(0, 10)};
  const QStringList lines = odbcDiagnosticLines(QStringLiteral("c"), records);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ODBC Error 'c':")));  // the 7 was read before it was logged
  // The exact size shows that the record of 388 characters stands alone on its line, complete and
  // with no newline added.
  EXPECT_EQ(lines[1].size(), QStringLiteral("ODBC Error 'c': continued:").size() + 388);
  EXPECT_TRUE(lines[2].startsWith(QStringLiteral("ODBC Error 'c': continued:State:")));
  EXPECT_EQ(odbcLargestNativeCode(records), 7);

  // An empty list still gives one line, with just the heading.
  const QStringList none = odbcDiagnosticLines(QStringLiteral("c"), {});
  EXPECT_EQ(none, QStringList{QStringLiteral("ODBC Warning 'c':")});
  // Zero does not count as larger than a negative code, so 0 and -5 give -5, but a positive code
  // wins over a negative one.
  EXPECT_EQ(odbcLargestNativeCode({record(0, 1), record(-5, 1)}), -5);
  EXPECT_EQ(odbcLargestNativeCode({record(3, 1), record(-5, 1)}), 3);
}

// ---- UTF-8 conversion ----

TEST(LogUtf8, ConversionMatchesQtAndCountsReplacementBytes) {
  // The third text is 2, 3 and 4 bytes long per character, 9 in all. The last has an x between two
  // surrogate halves in the wrong order, which form no pair.
  const QString texts[] = {QString(), QStringLiteral("abc"), QString::fromUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
                           QString(QChar(0xD800)) + QStringLiteral("x") + QString(QChar(0xDC00))};
  for (const QString& t : texts) {
    const auto* p = reinterpret_cast<const char16_t*>(t.utf16());
    char buffer[64];
    size_t written = 0;
    ASSERT_TRUE(Logging::utf16ToUtf8Buffer(p, t.size(), buffer, sizeof(buffer), &written));
    // The length function must agree with the conversion, and neither counts the terminator
    // checked next.
    EXPECT_EQ(written, Logging::utf8LengthOfUtf16(p, t.size()));
    EXPECT_EQ(buffer[written], '\0');
    // Lone surrogates take three bytes each, as the length says.
    if (t.size() == 3 && t[0].isHighSurrogate()) {
      EXPECT_EQ(written, 7u);
    } else {
      EXPECT_EQ(QByteArray(buffer, static_cast<int>(written)), t.toUtf8());
    }
  }
}

TEST(LogUtf8, StopsBeforeTheBufferEnds) {
  const QString text(10, QChar(0x20AC));  // 30 bytes
  const auto* p = reinterpret_cast<const char16_t*>(text.utf16());
  // The array is larger than the sizes passed below, so a write past the stated end lands on a
  // marker byte and can be seen.
  char buffer[40];
  std::memset(buffer, 'Q', sizeof(buffer));
  size_t written = 0;
  // The text fills all 30 bytes and leaves no room for the terminator, so the conversion has to
  // fail, stop short of 30 and leave byte 30 alone.
  EXPECT_FALSE(Logging::utf16ToUtf8Buffer(p, text.size(), buffer, 30, &written));
  EXPECT_LT(written, 30u);
  EXPECT_EQ(buffer[30], 'Q');
  // With 35 bytes both the text and its terminator fit, and the count is again without the
  // terminator.
  EXPECT_TRUE(Logging::utf16ToUtf8Buffer(p, text.size(), buffer, 35, &written));
  EXPECT_EQ(written, 30u);
}

}  // namespace
