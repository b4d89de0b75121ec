// The clean-up that an ending action calls before the process ends at once (MainUI::cleanHDCache):
// it runs on the run thread while the status thread polls, it never finishes a half-written cache
// file as complete, and a later reuse run therefore computes the pin again. Meant to be run under
// the thread and address sanitizers as well.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>

#include "batch/TarvelinBatchEngine.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowProcessingServices.h"
#include "tests/common/TestSupport.h"
#include "tests/batch/BatchTestAccess.h"
#include "tests/engine/core/EngineFakes.h"

namespace {

using fakes::FakePassThrough;
using fakes::FakeSource;

constexpr int kRows = 60000;
constexpr int kEndAt = 40000;
constexpr int kEndCode = 3;
// The folder of the cache files, shared by a test and its death-test child.
constexpr char kDirVariable[] = "TARVELIN_TEST_EARLY_CLEANUP_DIR";

const QString kSourceXml = QStringLiteral("<FakeSource idx='1' rows='%1'/>").arg(kRows);
const QString kPassXml = QStringLiteral("<FakePassThrough idx='2' keyHD='4242' forceHDBuffering='1'/>");
const QString kFinishXml = QStringLiteral("<RunToFinishLine idx='3'/>");

// source -> pass (its pin written to a cache file) -> finish line.
struct Chain {
  explicit Chain(GlobalParameters* gp) {
    source = graph.add<FakeSource>(kSourceXml, gp);
    pass = graph.add<FakePassThrough>(kPassXml, gp);
    finish = graph.add<ActionRunToFinishLine>(kFinishXml, gp);
    graph.connect(source, 0, pass, 0);
    graph.connect(pass, 0, finish, 0);
  }
  fakes::Graph graph;
  FakeSource* source = nullptr;
  FakePassThrough* pass = nullptr;
  ActionRunToFinishLine* finish = nullptr;
};

// The child: a reuse run whose source, at row kEndAt, does what an ending action does: the
// clean-up on the run thread, then the end of the process. A status thread polls all along.
[[noreturn]] void runAndEndEarly(const QString& dir) {
  MainUI::setKeepHDCache(true);
  TarvelinBatchEngine engine;
  MainUI::setBatchEngine(&engine);
  engine.gp.setWorkindDir(dir);
  engine.gp.wDirLoc = 2;
  Chain chain(&engine.gp);
  chain.source->onStep = [](FakeSource* s) {
    if (s->produced != kEndAt) return;
    MainUI::cleanHDCache();
    _exit(kEndCode);
  };
  engine.actions = chain.graph.actions;
  engine.etl = chain.graph.plan(chain.finish, -1, &engine.gp).release();
  engine.statusThread.lastValues.fill(-1.0, engine.actions.size());
  std::atomic<bool> polling{false};
  std::thread status([&] {
    for (;;) {
      BatchEngineTestAccess::turn(&engine);
      polling.store(true);
    }
  });
  status.detach();
  while (!polling.load()) std::this_thread::yield();
  engine.etl->run();
  _exit(0);  // the source always ends the process first
}

class EarlyCleanUp : public testing::Test {
 protected:
  void SetUp() override { savedCwd_ = QDir::currentPath(); }
  void TearDown() override {
    MainUI::setKeepHDCache(false);
    unsetenv(kDirVariable);
    QDir::setCurrent(savedCwd_);
  }
  QString savedCwd_;
};

TEST_F(EarlyCleanUp, AHalfWrittenCacheFileIsComputedAgainByTheNextReuseRun) {
  // The child runs this body again: it keeps the parent's folder.
  setenv(kDirVariable, testsupport::makeTempDir(QStringLiteral("early")).toLocal8Bit().constData(), 0);
  const QString dir = qEnvironmentVariable(kDirVariable);
  EXPECT_EXIT(runAndEndEarly(dir), testing::ExitedWithCode(kEndCode), "");

  MainUI::setKeepHDCache(true);
  GlobalParameters gp;
  ASSERT_TRUE(gp.setWorkindDir(dir));
  gp.wDirLoc = 2;
  Chain chain(&gp);
  const QString file = chain.pass->getHDFile(0, false);
  ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
  EXPECT_FALSE(chain.pass->isPinsBufferized(0)) << "a half-written cache file is marked complete";
  auto e = chain.graph.plan(chain.finish, -1, &gp);
  e->run();
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Complete);
  EXPECT_EQ(chain.source->produced, kRows);
  EXPECT_EQ(chain.pass->getCountRowsForOutputPin(0), uint64_t(kRows));
}

// While the threads of a parallel segment run, the clean-up (here on the run thread, standing for
// a worker) only deletes the cache files: the pins, their writers and every row stay in place for
// the threads that still use them, so the run goes on to its end unharmed.
TEST_F(EarlyCleanUp, WithSegmentThreadsStartedOnlyTheFilesGo) {
  RowProcessingServices::Hooks hooks;
  hooks.startThreads = [](ActionItem*) { return false; };
  hooks.stopThreads = [](ActionItem*) {};
  RowProcessingServices::registerHooks(hooks);
  TarvelinBatchEngine engine;
  TarvelinBatchEngine* savedEngine = MainUI::batchEngine();
  MainUI::setBatchEngine(&engine);
  ASSERT_TRUE(engine.gp.setWorkindDir(testsupport::makeTempDir(QStringLiteral("early"))));
  engine.gp.wDirLoc = 2;
  Chain chain(&engine.gp);
  auto* segment = chain.graph.add<FakePassThrough>(QStringLiteral("<MultithreadRun idx='4' nThreads='1'/>"), &engine.gp);
  chain.graph.connectors.clear();
  chain.graph.connect(chain.source, 0, chain.pass, 0);
  chain.graph.connect(chain.pass, 0, segment, 0);
  chain.graph.connect(segment, 0, chain.finish, 0);
  engine.actions = chain.graph.actions;
  engine.etl = chain.graph.plan(chain.finish, -1, &engine.gp).release();
  ASSERT_TRUE(segment->d->planned);
  bool cleaned = false, fileGone = false, pinsKept = false;
  chain.source->onStep = [&](FakeSource* s) {
    if (s->produced != kEndAt || cleaned) return;
    const QString file = chain.pass->getHDFile(0, false);
    const bool existed = QFile::exists(file);
    MainUI::cleanHDCache();
    cleaned = true;
    fileGone = existed && !QFile::exists(file);
    pinsKept = chain.pass->d->outputPins.size() == 1 && chain.pass->d->outputPins[0]->writer.isOpen();
  };
  engine.etl->run();
  MainUI::setBatchEngine(savedEngine);
  RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(fileGone);
  EXPECT_TRUE(pinsKept);
  EXPECT_EQ(engine.gp.runningState.load(), GlobalParameters::Complete);
  EXPECT_EQ(segment->getCountRowsForOutputPin(0), uint64_t(kRows));
  BatchEngineTestAccess::finished(&engine);
}

}  // namespace
