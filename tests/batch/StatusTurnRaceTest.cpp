// The status turn polled on its own thread while a run streams rows: a plain chain, a shared
// cache written and read back by two consumers, and a reused cache file. Meant to be run under
// the thread sanitizer as well; here it checks that every figure stays a progress figure.

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <memory>
#include <thread>

#include "batch/TarvelinBatchEngine.h"
#include "engine/core/ETLEngine.h"
#include "engine/model/RowBuffer.h"
#include "engine/tub/CItemHDWriter.h"
#include "tests/common/TestSupport.h"
#include "tests/batch/BatchTestAccess.h"
#include "tests/engine/core/EngineFakes.h"

namespace {

using fakes::FakeMerge;
using fakes::FakePassThrough;
using fakes::FakeSource;

enum class Shape { Chain, SharedCache, ReusedCacheFile };

struct Case {
  const char* name;
  Shape shape;
};

class StatusTurnDuringRun : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    savedCwd_ = QDir::currentPath();
    dir_ = testsupport::makeTempDir(QStringLiteral("statusrace"));
    engine_ = std::make_unique<TarvelinBatchEngine>();
    ASSERT_TRUE(engine_->gp.setWorkindDir(dir_));
    engine_->gp.wDirLoc = 2;
  }
  void TearDown() override {
    if (engine_->etl != nullptr) BatchEngineTestAccess::finished(engine_.get());
    engine_.reset();  // before the actions it points at
    QDir::setCurrent(savedCwd_);
  }

  // A complete cache file of rows rows in the fake source's layout for pin 0 of a.
  void writeCacheFile(ActionItem* a, int rows) {
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(a->getHDFile(0, false), &engine_->gp, 1, 0, QString()));
    PinOutMetaData meta;
    OneRow row(&meta);
    RowBuffer rb(4096);
    for (int i = 0; i < rows; ++i) {
      FakeSource::fill(&row, 2, i, &rb);
      ASSERT_TRUE(w.writeToHD(&row));
    }
    (void)w.closeHD(GlobalParameters::Complete);
  }

  QString savedCwd_, dir_;
  fakes::Graph g_;
  std::unique_ptr<TarvelinBatchEngine> engine_;
};

TEST_P(StatusTurnDuringRun, EveryTurnReadsProgressWhileRowsStream) {
  constexpr int kRows = 20000;
  GlobalParameters* gp = &engine_->gp;
  auto* src = g_.add<FakeSource>(QStringLiteral("<FakeSource rows='%1'/>").arg(kRows), gp);
  auto* pass = g_.add<FakePassThrough>(QStringLiteral("<FakePassThrough keyHD='77'/>"), gp);
  auto* finish = g_.add<ActionRunToFinishLine>(QStringLiteral("<RunToFinishLine/>"), gp);
  src->fixedCompletion = 0.5f;
  g_.connect(src, 0, pass, 0);
  ActionItem* last = pass;  // the action feeding the finish line
  if (GetParam().shape == Shape::SharedCache) {
    // One action reading the same pin twice: the pin is written to a file and read back twice.
    auto* merge = g_.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), gp);
    g_.connect(pass, 0, merge, 0);
    g_.connect(pass, 0, merge, 1);
    g_.connect(merge, 0, finish, 0);
    last = merge;
  } else {
    g_.connect(pass, 0, finish, 0);
  }
  if (GetParam().shape == Shape::ReusedCacheFile) writeCacheFile(pass, kRows);
  engine_->actions = g_.actions;
  engine_->etl = g_.plan(finish, -1, gp).release();
  ASSERT_EQ(gp->runningState.load(), GlobalParameters::InInit);
  engine_->statusThread.lastValues.fill(-1.0, engine_->actions.size());

  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::atomic<bool> wellFormed{true};
  std::thread status([&] {
    while (!stop.load()) {
      const QByteArray body = BatchEngineTestAccess::turn(engine_.get());
      if (!body.isEmpty() && !body.startsWith("{\"global\":")) wellFormed.store(false);
      for (double v : engine_->statusThread.lastValues)
        if (!(v >= -1.0 && v <= 1.0)) wellFormed.store(false);
      ++turns;
    }
  });
  while (turns.load() < 1) std::this_thread::yield();
  engine_->etl->run();
  const int after = turns.load();
  while (turns.load() < after + 3) std::this_thread::yield();
  stop.store(true);
  status.join();

  EXPECT_TRUE(wellFormed.load());
  EXPECT_EQ(gp->runningState.load(), GlobalParameters::Complete);
  const uint64_t expected = GetParam().shape == Shape::SharedCache ? 2 * kRows : kRows;
  EXPECT_EQ(last->getCountRowsForOutputPin(0), expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StatusTurnDuringRun,
                         testing::Values(Case{"Chain", Shape::Chain}, Case{"SharedCache", Shape::SharedCache},
                                         Case{"ReusedCacheFile", Shape::ReusedCacheFile}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
