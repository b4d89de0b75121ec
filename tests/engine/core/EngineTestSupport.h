#pragma once
// The fixture of the run-planning and run-loop tests: a graph in a temporary working folder,
// neutral services, the current directory put back afterwards.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "engine/core/RowProcessingServices.h"
#include "engine/core/TableIOServices.h"
#include "engine/model/RowBuffer.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CItemHDWriter.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/EngineFakes.h"

namespace enginetest {

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::makeTempDir(QStringLiteral("etl"));
    ASSERT_TRUE(gp.setWorkindDir(dir));
    gp.wDirLoc = 2;
    gp.runningState.store(GlobalParameters::Complete);
    fakes::journal().clear();
    RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
    TableIOServices::registerHooks(TableIOServices::Hooks());
    savedCwd = QDir::currentPath();
  }
  void TearDown() override {
    RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
    TableIOServices::registerHooks(TableIOServices::Hooks());
    QDir::setCurrent(savedCwd);
  }

  GlobalParameters::RunningState state() const { return gp.runningState.load(); }

  // Writes a Tub file of rows rows (the fake source's layout) as the cache file of pin.
  void writeCacheFile(ActionItem* a, int pin, int rows, bool complete = true) {
    const QString file = a->getHDFile(pin, false);
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(file, &gp, 1, 0, QString()));
    PinOutMetaData meta;
    OneRow row(&meta);
    RowBuffer rb(4096);
    for (int i = 0; i < rows; ++i) {
      fakes::FakeSource::fill(&row, 2, i, &rb);
      ASSERT_TRUE(w.writeToHD(&row));
    }
    (void)w.closeHD(complete ? GlobalParameters::Complete : GlobalParameters::Error);
  }

  // The keys of every row of a Tub file.
  std::vector<unsigned> readKeys(const QString& file) {
    std::vector<unsigned> keys;
    CItemHDReader r;
    if (r.init(&gp, file, -1, 1, false, false)) return keys;
    while (const OneRow* row = r.readFromHD()) keys.push_back(fakes::keyOf(row));
    r.closeHD();
    return keys;
  }

  GlobalParameters gp;
  QString dir;
  QString savedCwd;
  fakes::Graph g;
};

}  // namespace enginetest
