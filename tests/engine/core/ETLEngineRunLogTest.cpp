// The start and stop rows of a run that contains a database action, against a real data
// source: unixODBC with the SQLite driver in a temporary folder, read back with python3.

#include <QJsonArray>
#include <QJsonObject>

#include "foundation/Logging.h"
#include "tests/engine/core/EngineTestSupport.h"
#include "tests/engine/core/SqliteLogSource.h"

using fakes::FakeSource;
using fakes::TrackedFinish;
using fakes::TrackedSource;

namespace {

// Base for tests that compare a run's rows in the log table with the messages expected from it.
// SetUp leaves the source switched on and the table created, so the test that needs an unreachable
// repository switches the source off again before planning.
class RunLogTable : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    enginetest::EngineTest::SetUp();
    useDataSource(true);
    sql(odbctest::kCreateLogTable);
  }
  void TearDown() override {
    // Logging is one shared instance that outlives a test, so the run is reported as stopped here
    // even if the test's own run never got that far. This comes before the base teardown, while
    // the fixture is still whole.
    Logging::instance()->runStopped(GlobalParameters::Complete);
    enginetest::EngineTest::TearDown();
  }

  void useDataSource(bool present) { source.use(present); }
  QJsonArray sql(const QByteArray& script, const QByteArray& query = QByteArray()) {
    return source.sql(script, query);
  }

  QStringList messages() {
    QStringList out;
    // The script is empty because this is only a read. SQLite numbers added rows upwards, so rowid
    // order is the order in which the run wrote them.
    for (const QJsonValue& v : sql("", "SELECT MessageText FROM TarvelinLogs ORDER BY rowid"))
      out << v.toObject()[QStringLiteral("MessageText")].toString();
    return out;
  }

  odbctest::SqliteLogSource source{QStringLiteral("runlog")};
};

TEST_F(RunLogTable, DatabaseActionWritesStartAndStopRows) {
  gp.graphFile = dir + QStringLiteral("/g.tarvelin");
  auto* db = g.add<TrackedSource>(QStringLiteral("<readODBC rows='3'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(db, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  // The flag is already set by planning, before run() starts.
  ASSERT_TRUE(e->runLog());
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  EXPECT_EQ(messages(), (QStringList{QStringLiteral("Starting"), QStringLiteral("Stopped(Complete)")}));
  const QJsonArray rows = sql("", "SELECT ActionName, ActionID, Graph FROM TarvelinLogs ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2);
  // The row names the action the run was planned for, not the database action that caused the
  // logging.
  EXPECT_EQ(rows[0].toObject()[QStringLiteral("ActionName")].toString(), QStringLiteral("RunToFinishLine"));
  EXPECT_EQ(rows[0].toObject()[QStringLiteral("ActionID")].toInt(), finish->getIdx());
  EXPECT_EQ(rows[0].toObject()[QStringLiteral("Graph")].toString(), gp.graphFile);
  EXPECT_FALSE(Logging::instance()->repositoryIsOpen());
}

TEST_F(RunLogTable, FailedRunRecordsItsState) {
  auto* db = g.add<TrackedSource>(QStringLiteral("<upsertODBC rows='5'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(db, 0, finish, 0);
  db->onStep = [](FakeSource* s) {
    // The state changes after the second of five rows, in the middle of the run, and the stop row
    // must carry that state's name.
    if (s->produced == 2) s->gp->runningState.store(GlobalParameters::Error);
  };
  auto e = g.plan(finish, -1, &gp);
  e->run();
  EXPECT_EQ(messages(), (QStringList{QStringLiteral("Starting"), QStringLiteral("Stopped(Error)")}));
}

TEST_F(RunLogTable, UnreachableRepositoryStopsTheRunBeforeInit) {
  useDataSource(false);
  auto* db = g.add<TrackedSource>(QStringLiteral("<readODBC/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(db, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  // Capture starts after planning, so the lines checked below come from run().
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Error);
  bool found = false;
  for (const auto& l : log.lines())
    if (l.text == QStringLiteral("ERROR: Cannot connect to Log repository") && l.level == MainUI::Error) found = true;
  EXPECT_TRUE(found) << log.all().toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("(finished at ")));
  // Nothing was initialised; everything planned is still closed.
  const std::vector<std::string> expected{"close " + std::to_string(db->getIdx()),
                                          "close " + std::to_string(finish->getIdx())};
  // The whole journal is compared, so one init entry or a different close order would fail.
  EXPECT_EQ(fakes::journal(), expected);
}

TEST_F(RunLogTable, RunsWithoutDatabaseActionsAndMetadataRunsWriteNothing) {
  {
    fakes::Graph graph;
    auto* src = graph.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    graph.connect(src, 0, finish, 0);
    auto e = graph.plan(finish, -1, &gp);
    e->run();
  }
  {
    fakes::Graph graph;
    auto* db = graph.add<TrackedSource>(QStringLiteral("<readODBC/>"), &gp);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    graph.connect(db, 0, finish, 0);
    // This graph does hold a database action; here the metadata mode keeps the run out of the log.
    auto e = graph.plan(db, 0, &gp, EtlMetadataRun);
    e->run();
    // This state shows that the metadata run reached its row, so the empty table is not the result
    // of a run that failed early.
    EXPECT_EQ(state(), GlobalParameters::SoftwareStop);
  }
  EXPECT_TRUE(messages().isEmpty());
}

}  // namespace
