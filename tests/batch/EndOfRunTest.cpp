// The end of a run: exit codes from the run state and the actions' flags, the warning and
// error lists, cache-file clean-up, the trace file closed last, and the end of a metadata run.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QObject>

#include <memory>

#include "batch/TarvelinBatchEngine.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/ETLEngine.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/Logging.h"
#include "tests/common/TestSupport.h"
#include "tests/batch/BatchTestAccess.h"
#include "tests/engine/core/EngineFakes.h"

namespace {

// Actions 2, 4 and 9 feed nothing; 3 feeds the finish line 20, which the run is planned for.
class EndOfRunTest : public testing::Test {
 protected:
  // Prepares a planned run that is never started: the tests set flags and the run state by hand
  // and then call the end of the run directly. Some tests call TearDown() and SetUp() again for
  // each case.
  void SetUp() override {
    savedCwd_ = QDir::currentPath();
    dir_ = testsupport::makeTempDir(QStringLiteral("end"));
    engine_ = std::make_unique<TarvelinBatchEngine>();
    g_ = std::make_unique<fakes::Graph>();
    GlobalParameters* gp = &engine_->gp;
    ASSERT_TRUE(gp->setWorkindDir(dir_));
    gp->wDirLoc = 2;
    for (int id : {2, 3, 4, 9})
      byId_[id] = g_->add<fakes::FakeSource>(QStringLiteral("<FakeSource idx='%1' rows='2'/>").arg(id), gp);
    finish_ = g_->add<ActionRunToFinishLine>(QStringLiteral("<RunToFinishLine idx='20'/>"), gp);
    g_->connect(byId_[3], 0, finish_, 0);
    engine_->actions = g_->actions;
    // release() leaves the plan as a raw pointer in the engine, and the end of the run sets it
    // back to null.
    engine_->etl = g_->plan(finish_, -1, gp).release();
  }
  void TearDown() override {
    // Ends a run that the test left open, while the engine and the graph's actions both still
    // exist. A test that has already ended its run left etl null, so nothing is ended twice.
    if (engine_->etl != nullptr) BatchEngineTestAccess::finished(engine_.get());
    engine_.reset();
    g_.reset();
    // The keep flag and the current folder belong to the whole process and would carry over into
    // the next test.
    MainUI::setKeepHDCache(false);
    QDir::setCurrent(savedCwd_);
  }

  QString savedCwd_, dir_;
  std::unique_ptr<fakes::Graph> g_;
  std::unique_ptr<TarvelinBatchEngine> engine_;
  // Indexed by the action's idx, so ids here must stay below 10; unused slots are null. The finish
  // line, with idx 20, is therefore held apart.
  ActionItem* byId_[10] = {};
  ActionItem* finish_ = nullptr;
};

struct ExitCase {
  const char* name;
  GlobalParameters::RunningState state;
  std::vector<int> warnings;
  std::vector<int> errors;
  int exitCode;
  std::vector<QString> lines;  // the list lines, in order
};

// Exit code 0 needs a complete run without flags, a warning alone raises it to 1, and an error
// flag or a state other than Complete gives 2. The ids in a list follow the order of the actions,
// not that of the flags: setting 9 and then 3 prints [3,9].
TEST_F(EndOfRunTest, ExitCodeAndListsFollowTheRunStateAndTheFlags) {
  const ExitCase cases[] = {
      {"complete without flags", GlobalParameters::Complete, {}, {}, 0, {}},
      {"complete with a warning", GlobalParameters::Complete, {3}, {}, 1, {QStringLiteral("Warning inside blocks [3]")}},
      {"complete with warnings in order", GlobalParameters::Complete, {9, 3}, {}, 1,
       {QStringLiteral("Warning inside blocks [3,9]")}},
      {"error run", GlobalParameters::Error, {2}, {4, 9}, 2,
       {QStringLiteral("Warning inside blocks [2]"), QStringLiteral("Errors inside blocks [4,9]")}},
      // An action that failed decides the outcome even when the state says Complete.
      {"complete but an action failed", GlobalParameters::Complete, {3}, {4}, 2,
       {QStringLiteral("Warning inside blocks [3]"), QStringLiteral("Errors inside blocks [4]")}},
      {"user abort without flags", GlobalParameters::UserAbort, {}, {}, 2, {}},
      // The error flag hides the warning flag of the same action.
      {"warning and error on one action", GlobalParameters::Error, {4}, {4}, 2, {QStringLiteral("Errors inside blocks [4]")}},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Ending a run empties the engine, so each case needs a fresh one. The flags and the state
    // must be set after this and before finished(), which reads them.
    TearDown();
    SetUp();
    for (int id : c.warnings) byId_[id]->warningFlag = true;
    for (int id : c.errors) byId_[id]->errorFlag = true;
    engine_->gp.runningState.store(c.state);
    testsupport::LogCapture log;
    BatchEngineTestAccess::finished(engine_.get());
    EXPECT_EQ(engine_->exitCode, c.exitCode);
    std::vector<QString> lines;
    // Other lines may be logged at the end of a run as well; only the two lists are compared, with
    // their order and level.
    for (const auto& l : log.lines())
      if (l.text.contains(QStringLiteral(" inside blocks ["))) {
        lines.push_back(l.text);
        EXPECT_EQ(l.level, l.text.startsWith(QStringLiteral("Errors")) ? MainUI::Error : MainUI::Warning);
      }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(engine_->etl, nullptr);
    EXPECT_TRUE(engine_->actions.isEmpty());
  }
}

struct ArrowCase {
  const char* name;
  GlobalParameters::RunningState state;
  std::vector<int> warnings;
  std::vector<int> errors;
  // Counted apart from the ids, because an arrow may name no action: one arrow without an id still
  // gives exit code 1 but prints no list.
  int skippedArrows;
  std::vector<int> arrowIds;  // the action each skipped arrow names, when it names one
  int exitCode;
  std::vector<QString> lines;
};

// An arrow that could not be made is a warning of the run, counted by the batch engine.
TEST_F(EndOfRunTest, SkippedArrowsAreWarningsOfTheRun) {
  // Arrow ids are appended as they come, neither sorted nor merged: a warning on 9 and two arrows
  // at 2 print [9,2,2]. They count as warnings only, so an error still decides the exit code.
  const ArrowCase cases[] = {
      {"no arrow skipped", GlobalParameters::Complete, {}, {}, 0, {}, 0, {}},
      {"one arrow", GlobalParameters::Complete, {}, {}, 1, {3}, 1, {QStringLiteral("Warning inside blocks [3]")}},
      // Each arrow names its action, after the actions that warned.
      {"after the warnings", GlobalParameters::Complete, {9}, {}, 2, {2, 2}, 1,
       {QStringLiteral("Warning inside blocks [9,2,2]")}},
      {"an arrow that names no action", GlobalParameters::Complete, {}, {}, 1, {}, 1, {}},
      {"error run", GlobalParameters::Error, {}, {4}, 1, {3}, 2,
       {QStringLiteral("Warning inside blocks [3]"), QStringLiteral("Errors inside blocks [4]")}},
      {"complete but an action failed", GlobalParameters::Complete, {}, {4}, 1, {3}, 2,
       {QStringLiteral("Warning inside blocks [3]"), QStringLiteral("Errors inside blocks [4]")}},
  };
  for (const ArrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int id : c.warnings) byId_[id]->warningFlag = true;
    for (int id : c.errors) byId_[id]->errorFlag = true;
    engine_->skippedArrows = c.skippedArrows;
    engine_->skippedArrowIds = QVector<int>(c.arrowIds.begin(), c.arrowIds.end());
    engine_->gp.runningState.store(c.state);
    testsupport::LogCapture log;
    BatchEngineTestAccess::finished(engine_.get());
    EXPECT_EQ(engine_->exitCode, c.exitCode);
    std::vector<QString> lines;
    for (const auto& l : log.lines())
      if (l.text.contains(QStringLiteral(" inside blocks ["))) lines.push_back(l.text);
    EXPECT_EQ(lines, c.lines);
  }
}

// The plan is set aside to show that both endings return early when etl is null: the five actions,
// four sources and the finish line, stay listed.
TEST_F(EndOfRunTest, WithoutAnEngineNothingHappens) {
  ETLEngine* etl = engine_->etl;
  engine_->etl = nullptr;
  BatchEngineTestAccess::finished(engine_.get());
  BatchEngineTestAccess::metaFinished(engine_.get());
  // The engine starts out with exit code 2, so a run that never reaches its end counts as failed.
  EXPECT_EQ(engine_->exitCode, 2);
  EXPECT_EQ(engine_->actions.size(), 5);
  // Put back so that TearDown() can end the run and clear the plan.
  engine_->etl = etl;
}

TEST_F(EndOfRunTest, CacheFilesOfPlannedActionsAreDeletedUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TearDown();
    SetUp();
    // Only action 3 leads to the finish line. Action 2 is in the graph but outside the plan, so
    // its cache file must survive whether or not files are kept.
    ASSERT_TRUE(byId_[3]->d->planned);
    ASSERT_FALSE(byId_[2]->d->planned);
    const QString planned = byId_[3]->getHDFile(0, false);
    const QString unplanned = byId_[2]->getHDFile(0, false);
    // No row ever flows here, so the cache files are written by hand under the names the actions
    // would use.
    ASSERT_TRUE(testsupport::writeFile(planned, "x"));
    ASSERT_TRUE(testsupport::writeFile(unplanned, "x"));
    // Has to follow TearDown(), which switches the flag back to false.
    MainUI::setKeepHDCache(keep);
    engine_->gp.runningState.store(GlobalParameters::Complete);
    BatchEngineTestAccess::finished(engine_.get());
    EXPECT_EQ(QFile::exists(planned), keep);
    EXPECT_TRUE(QFile::exists(unplanned));
    QFile::remove(unplanned);
  }
}

TEST_F(EndOfRunTest, CleanGraphCacheReleasesPinsAndDeletesPlannedFiles) {
  const QString planned = byId_[3]->getHDFile(0, false);
  ASSERT_TRUE(testsupport::writeFile(planned, "x"));
  // Called without ending the run: the pins are released and the file is deleted, but the plan
  // stays for TearDown() to end.
  engine_->cleanGraphCache(true);
  EXPECT_FALSE(QFile::exists(planned));
  EXPECT_TRUE(byId_[3]->d->outputPins.isEmpty());
  // Through the static, as an ending action calls it.
  ASSERT_TRUE(testsupport::writeFile(planned, "x"));
  TarvelinBatchEngine* saved = MainUI::batchEngine();
  // The static call works on the registered engine, so this one is registered for the call and the
  // earlier one put back.
  MainUI::setBatchEngine(engine_.get());
  MainUI::cleanHDCache();
  MainUI::setBatchEngine(saved);
  EXPECT_FALSE(QFile::exists(planned));
}

TEST_F(EndOfRunTest, TheListsReachTheTraceFileWhichIsClosedLast) {
  const QString path = testsupport::makeTempDir(QStringLiteral("trace")) + QStringLiteral("/run.trace");
  engine_->traceFile = MyWriteFile::newMyWriteFile(nullptr, path, false);
  ASSERT_NE(engine_->traceFile, nullptr);
  // A direct connection runs the slot inside addLog(), so the line is written before the call
  // returns and no event loop is needed.
  QObject::connect(Logging::instance(), SIGNAL(newLogPosted(MainUI::LogLevel,QString)), engine_.get(),
                   SLOT(addToLogFile(MainUI::LogLevel,QString)), Qt::DirectConnection);
  byId_[3]->warningFlag = true;
  engine_->gp.runningState.store(GlobalParameters::Complete);
  BatchEngineTestAccess::finished(engine_.get());
  EXPECT_EQ(engine_->traceFile, nullptr);
  EXPECT_EQ(engine_->exitCode, 1);
  // The slot is still connected but traceFile is null, so this line must be dropped. The check
  // below, that the file ends with the warning list, shows both that the list came before the
  // closing and that nothing followed it.
  MainUI::addLog(MainUI::Info, QStringLiteral("after the end"));  // no file any more
  const QByteArray text = testsupport::readFile(path);
  EXPECT_TRUE(text.endsWith("|Warning inside blocks [3]\n")) << text.constData();
}

TEST_F(EndOfRunTest, MetadataRunPrintsTheLineAndKeepsExitCodeTwo) {
  // Names and infos belong together by position. The quote inside the second name checks the JSON
  // escaping, and -1 does not show in the printed line.
  engine_->etl->resultMeta.colNames = {QStringLiteral("id"), QStringLiteral("na\"me")};
  engine_->etl->resultMeta.metaInfos = {MetaInfo(MetaInfo::Key, -1), MetaInfo(MetaInfo::Unknown, -1)};
  engine_->gp.runningState.store(GlobalParameters::Complete);
  batchtest::StreamCapture out(1);
  BatchEngineTestAccess::metaFinished(engine_.get());
  EXPECT_EQ(out.text(), QByteArray("{\"TarvelinMeta\":[[\"id\",\"K\"],[\"na\\\"me\",\"U\"]]}\n"));
  // Even a Complete state leaves the starting exit code untouched here, unlike in finished().
  EXPECT_EQ(engine_->exitCode, 2);
  EXPECT_EQ(engine_->etl, nullptr);
  EXPECT_TRUE(engine_->actions.isEmpty());
}

}  // namespace
