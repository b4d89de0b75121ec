/*
 * Builds small chains of fake actions, pulls rows or blocks from the consuming end, and checks
 * what each pull returns, which provider the source is left with and what its cache files hold. A
 * test makes its actions from XML, links output pins to input pins and then pulls; the pull drives
 * the source's steps, its file writing or its file reading. The actions of a test share one
 * GlobalParameters, and a pull returns null once runningState has left Running. A second run on
 * the same source needs resetPins, prepare, init and a new link, in that order. The gate tests
 * pull from several threads at once.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/RowProcessingServices.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/TubMetadata.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::FakeBlockSource;
using fakes::FakePassThrough;
using fakes::FakeSink;
using fakes::FakeSource;
using fakes::FakeTwoOutputs;
using fakes::keyOf;
using fakes::parseElement;

namespace {

// Gives each test its own working directory and run state. The directory also keeps cache files of
// one test from being found by another, which matters because a complete file is served instead of
// computing.
class PullProtocol : public testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::makeTempDir();
    ASSERT_TRUE(gp.setWorkindDir(dir));
    gp.wDirLoc = 2;
    // Pulls give rows only in this state, so a test that wants to stop a run changes this field
    // and pulls again.
    gp.runningState = GlobalParameters::Running;
  }

  // Builds an action of type T from its XML element and prepares it, so the caller can link it at
  // once. The action gets a pointer to the fixture's gp, which outlives it because the test's
  // locals are destroyed before the fixture.
  template <class T>
  std::unique_ptr<T> make(const QString& xml) {
    auto a = std::make_unique<T>(parseElement(xml), &gp);
    fakes::prepare(a.get());
    return a;
  }

  // Makes a consumer with the given number of input pins; two are needed where a test mixes a
  // partition input with an ordinary one.
  std::unique_ptr<FakeSink> sink(int pins = 1) {
    return make<FakeSink>(QStringLiteral("<FakeSink in='%1'/>").arg(pins));
  }

  // Every key a consumer gets on input pin until the end.
  static std::vector<unsigned> drain(ActionItem* consumer, int pin = 0) {
    // A null row is the end. A row without columns has no key to read, so it is recorded as 0 and
    // still counts in the size of the result.
    std::vector<unsigned> keys;
    while (const OneRow* r = consumer->getNextRowFromInPin(pin)) {
      keys.push_back(r->sz() > 0 ? keyOf(r) : 0);
      // Bounds a provider that never reports its end: the loop leaves with 10001 keys and the
      // comparison in the test fails instead of hanging.
      if (keys.size() > 10000) break;
    }
    return keys;
  }

  // The keys of a Tub file; -1 entries never appear. *complete tells whether it was whole.
  std::vector<unsigned> readFile(const QString& file, int* columns = nullptr) {
    CItemHDReader reader(static_cast<PinOutMetaData*>(nullptr), false);
    std::vector<unsigned> keys;
    // A nonzero result from init means the file could not be opened as a Tub. The empty list then
    // fails any comparison with expected rows, and *columns is left untouched.
    if (reader.init(&gp, file, -1, 1, false, false)) return keys;
    while (const OneRow* r = reader.readFromHD()) keys.push_back(r->sz() > 0 ? keyOf(r) : 0);
    if (columns) *columns = reader.columns();
    reader.closeHD();
    return keys;
  }

  // Asks about the file behind the pin, not about the run: the answer still holds after resetPins
  // has emptied outputPins, and it turns false when the file on disk is damaged.
  bool complete(ActionItem* a, int pin) { return a->isPinsBufferized(pin); }

  // The n consecutive keys starting at from; range(100, 4) is 100, 101, 102, 103, the keys
  // FakeTwoOutputs gives on its pin 1.
  static std::vector<unsigned> range(unsigned from, unsigned n) {
    std::vector<unsigned> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  }

  QString dir;
  // Shared by pointer with every action that make builds, so one change of runningState reaches
  // the whole chain.
  GlobalParameters gp;
};

// ---- Streaming ----

TEST_F(PullProtocol, StreamsThroughAPassThroughWithoutCopying) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='4'/>"));
  auto pass = make<FakePassThrough>(QStringLiteral("<FakePassThrough/>"));
  auto out = sink();
  fakes::link(src.get(), 0, pass.get(), 0);
  fakes::link(pass.get(), 0, out.get(), 0);
  // One pull at the end of the chain makes the pass-through pull from the source in turn. The
  // checks below look at the chain while this first row is still current.
  const OneRow* first = out->getNextRowFromInPin(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(src->rowProvider, &ActionItem::streamingRowProvider);
  EXPECT_EQ(first, pass->getOutputRowForOutputPin(0));
  // Equal column pointers show that the pass-through hands on the source's column data under its
  // own row object.
  EXPECT_EQ(first->getAllColForRead(), src->getOutputRowForOutputPin(0)->getAllColForRead());
  EXPECT_EQ(out->getCurRowFromInPin(0), first);
  EXPECT_EQ(pass->getCurRowFromInPin(0), src->getOutputRowForOutputPin(0));
  // The first row has already been taken, so its key is put in front of what drain still finds, 1
  // to 3.
  std::vector<unsigned> keys{keyOf(first)};
  for (unsigned k : drain(out.get())) keys.push_back(k);
  EXPECT_EQ(keys, range(0, 4));
  // Reaching the end also clears the current row, so a consumer cannot go on reading the last one.
  EXPECT_EQ(out->getCurRowFromInPin(0), nullptr);
  EXPECT_EQ(src->rowProvider, &ActionItem::endOfRowsProvider);
  EXPECT_EQ(pass->rowProvider, &ActionItem::endOfRowsProvider);
  // The end row is not counted: four rows were delivered, and the pull that returned null adds
  // nothing.
  EXPECT_EQ(src->getCountRowsForOutputPin(0), 4u);
  EXPECT_EQ(pass->getCountRowsForOutputPin(0), 4u);
  EXPECT_EQ(out->getNextRowFromInPin(0), nullptr);
  // No file was written.
  EXPECT_FALSE(src->hasHDFile());
}

TEST_F(PullProtocol, NoRowsEndsAtOnce) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='0'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  EXPECT_EQ(out->getNextRowFromInPin(0), nullptr);
  EXPECT_EQ(src->rowProvider, &ActionItem::endOfRowsProvider);
  EXPECT_EQ(out->getNextRowFromInPin(0), nullptr);
  // One step was needed to learn that there are no rows. The second pull goes to endOfRowsProvider
  // and does not step the source again.
  EXPECT_EQ(src->steps, 1);
}

// Without a cache there is one stream, and each row goes to whichever consumer pulls next. A gets
// 0, 2, 4 and b gets 1, 3, 5; no row is given twice.
TEST_F(PullProtocol, TwoConsumersOfAnUncachedPinShareTheRows) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='6'/>"));
  auto a = sink();
  auto b = sink();
  fakes::link(src.get(), 0, a.get(), 0);
  fakes::link(src.get(), 0, b.get(), 0);
  std::vector<unsigned> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(keyOf(a->getNextRowFromInPin(0)));
    got.push_back(keyOf(b->getNextRowFromInPin(0)));
  }
  EXPECT_EQ(got, range(0, 6));
  // The end belongs to the stream as well, so both consumers see it even though each got only
  // three rows.
  EXPECT_EQ(a->getNextRowFromInPin(0), nullptr);
  EXPECT_EQ(b->getNextRowFromInPin(0), nullptr);
}

TEST_F(PullProtocol, RowOfTheLastStepIsServed) {
  // Runs once streaming and once writing files, because both paths must deliver a row that arrives
  // together with the end.
  for (const char* force : {"", " forceHDBuffering='1'"}) {
    auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='3' endWithRow='1'%1/>").arg(QLatin1String(force)));
    auto out = sink();
    fakes::link(src.get(), 0, out.get(), 0);
    EXPECT_EQ(drain(out.get()), range(0, 3)) << force;
    // With endWithRow the third step brings the last row and the end at once, so three steps do; a
    // source that ends without a row needs a fourth.
    EXPECT_EQ(src->steps, 3);
    if (*force) EXPECT_EQ(readFile(src->getHDFile(0, false)), range(0, 3));
  }
}

TEST_F(PullProtocol, StopEndsThePull) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='100'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  // The hook runs inside the source's step, so the state changes while a pull is under way and not
  // between two pulls.
  src->onStep = [this](FakeSource* s) {
    if (s->steps == 3) gp.runningState = GlobalParameters::UserAbort;
  };
  // Steps 1 and 2 deliver their rows. The row of step 3 is dropped because the run is already
  // stopped when that step returns.
  EXPECT_EQ(drain(out.get()).size(), 2u);
  EXPECT_EQ(out->getNextRowFromInPin(0), nullptr);
}

// ---- Cache mode 1: writing while computing ----

TEST_F(PullProtocol, CacheModeOneWritesEveryPinAndDropsTheOthers) {
  // Pin 1 has no consumer here. Forcing the buffering must still write its file, and its rows must
  // not pile up waiting for somebody to pull them.
  auto two = make<FakeTwoOutputs>(QStringLiteral("<FakeTwoOutputs forceHDBuffering='1' rows0='3' rows1='4'/>"));
  auto out = sink();
  fakes::link(two.get(), 0, out.get(), 0);
  const OneRow* r = out->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(two->d->cacheMode, CacheMode::WritingFiles);
  // The other pin's row went to its file and is no longer pending.
  EXPECT_FALSE(two->isRowReadyForOutput(1));
  // The first step gave a row on both pins, so pin 1 has counted one row although nobody pulled
  // it.
  EXPECT_EQ(two->getCountRowsForOutputPin(1), 1u);
  std::vector<unsigned> keys{keyOf(r)};
  for (unsigned k : drain(out.get())) keys.push_back(k);
  EXPECT_EQ(keys, range(0, 3));
  // The mode falls back once the end is reached and the writers are closed, so the files can be
  // read below.
  EXPECT_EQ(two->d->cacheMode, CacheMode::Streaming);
  EXPECT_EQ(two->getCountRowsForOutputPin(0), 3u);
  // Pin 0 has three rows and pin 1 has four. The pull that finds no more rows for pin 0 runs the
  // source to its real end, otherwise the fourth row of pin 1 would be missing from its file.
  EXPECT_EQ(two->getCountRowsForOutputPin(1), 4u);
  EXPECT_TRUE(complete(two.get(), 0));
  EXPECT_TRUE(complete(two.get(), 1));
  EXPECT_EQ(readFile(two->getHDFile(0, false)), range(0, 3));
  EXPECT_EQ(readFile(two->getHDFile(1, false)), range(100, 4));
  // Only the owner may read or write a pin cache file.
  EXPECT_EQ(QFile::permissions(two->getHDFile(1, false)),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

TEST_F(PullProtocol, AFileBeingWrittenIsNeverTakenForReuse) {
  // Pin 1 has no row yet when its consumer first pulls: its file is the one being written.
  auto two = make<FakeTwoOutputs>(QStringLiteral("<FakeTwoOutputs forceHDBuffering='1' rows0='3' rows1='2' firstRow1='2'/>"));
  auto a = sink();
  auto b = sink();
  fakes::link(two.get(), 0, a.get(), 0);
  fakes::link(two.get(), 1, b.get(), 0);
  // This pull starts the computation and opens the files of both pins, including the one for pin 1
  // whose first row comes later.
  ASSERT_NE(a->getNextRowFromInPin(0), nullptr);
  const QString file1 = two->getHDFile(1, false);
  ASSERT_TRUE(QFile::exists(file1));
  // The first pull on pin 1 finds a file under its own cache name. Serving or deleting it as a
  // leftover would lose rows, so these must come from the running computation.
  EXPECT_EQ(drain(b.get()), range(100, 2));
  EXPECT_TRUE(QFile::exists(file1));
  // Runs the source to its end so that both files get finished. What a receives is not checked,
  // because the steps made for b have already moved pin 0 on.
  drain(a.get());
  EXPECT_TRUE(complete(two.get(), 1));
  EXPECT_EQ(readFile(file1), range(100, 2));
  EXPECT_EQ(readFile(two->getHDFile(0, false)), range(0, 3));
}

TEST_F(PullProtocol, WriterThatCannotOpenStopsTheRun) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource forceHDBuffering='1'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  // With the directory gone the cache file cannot be created, and the first pull fails before it
  // can give a row.
  ASSERT_TRUE(QDir(dir).removeRecursively());
  testsupport::LogCapture log;
  EXPECT_EQ(out->getNextRowFromInPin(0), nullptr);
  // A run that was told to write must not go on quietly without its file, so the failure becomes
  // the state of the whole run and the log names the path.
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_TRUE(log.contains(QStringLiteral("Cannot open cache file '%1' for write.").arg(src->getHDFile(0, false))));
}

// The state the run is put in after two of ten rows, and whether the file left behind may then
// count as whole.
struct ResetCase {
  GlobalParameters::RunningState state;
  bool complete;
};

class PinReset : public PullProtocol, public testing::WithParamInterface<ResetCase> {};

// A cache file cut short by a stop or a failure must never pass for a whole table.
TEST_P(PinReset, MarksTheFileCompleteOnlyForAGoodRun) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='10' forceHDBuffering='1'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  ASSERT_NE(out->getNextRowFromInPin(0), nullptr);
  ASSERT_NE(out->getNextRowFromInPin(0), nullptr);
  // Set while the writer is still open, so that resetPins has to decide from the state what kind
  // of file it is closing.
  gp.runningState = GetParam().state;
  const OneRow* third = out->getNextRowFromInPin(0);
  // Any state other than Running ends the pull, Complete included, although Complete still leaves
  // a file that counts.
  EXPECT_EQ(third != nullptr, GetParam().state == GlobalParameters::Running);
  const QString file = src->getHDFile(0, false);
  // Closes the file and drops the pins. The file itself stays on disk in each case; only its
  // complete mark depends on the state.
  src->d->resetPins(src.get());
  EXPECT_TRUE(src->d->outputPins.isEmpty());
  EXPECT_EQ(src->d->partitionMode.load(), -1);
  EXPECT_TRUE(QFile::exists(file));
  // The state decides and not the number of rows pulled: in the Running case three of ten rows
  // were asked for and the file is still marked complete.
  EXPECT_EQ(bool(src->isPinsBufferized(0)), GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(States, PinReset,
                         testing::Values(ResetCase{GlobalParameters::Running, true},
                                         ResetCase{GlobalParameters::Complete, true},
                                         ResetCase{GlobalParameters::UserAbort, false},
                                         ResetCase{GlobalParameters::SoftwareStop, false},
                                         ResetCase{GlobalParameters::Error, false}));

// ---- Reuse of complete cache files ----

TEST_F(PullProtocol, ACompleteCacheFileIsServedWithoutComputing) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='5' forceHDBuffering='1'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  EXPECT_EQ(drain(out.get()), range(0, 5));
  const QString file = src->getHDFile(0, false);
  ASSERT_TRUE(complete(src.get(), 0));
  // The pins go with this call and with them the links, which is why the source is prepared,
  // initialised and linked again before the next pull.
  src->d->resetPins(src.get());
  // The next run.
  fakes::prepare(src.get());
  fakes::prepare(out.get());
  src->init();
  fakes::link(src.get(), 0, out.get(), 0);
  const OneRow* r = out->getNextRowFromInPin(0);
  ASSERT_NE(r, nullptr);
  // No computation reports progress here. Completion stands at 0 after the first row from the file
  // and reaches 1 when the file has been read to its end.
  EXPECT_EQ(src->d->completionTick, -1);
  EXPECT_EQ(src->completion(), 0);
  std::vector<unsigned> keys{keyOf(r)};
  for (unsigned k : drain(out.get())) keys.push_back(k);
  EXPECT_EQ(keys, range(0, 5));
  // The restart has set the counter back and nothing stepped since, so all five rows came from the
  // file.
  EXPECT_EQ(src->steps, 0);
  EXPECT_EQ(src->getCountRowsForOutputPin(0), 5u);
  // The name must be the same in both runs, or the second would look for a file that does not
  // exist and compute again.
  EXPECT_EQ(src->getHDFile(0, false), file);
  EXPECT_TRUE(QFile::exists(file));
  EXPECT_EQ(src->completion(), 1);
}

// A complete Tub file with the metadata of two columns and no rows, written from the format:
// the writer itself only ever leaves the empty form when no row came.
bool writeColumnsWithoutRows(const QString& path) {
  PinOutMetaData meta;
  OneRow row(&meta);
  RowBuffer rb;
  // The row serves only to describe two columns; its values are not written, since the file gets
  // metadata and no data block.
  FakeSource::fill(&row, 2, 0, &rb);
  const int64_t metaSize = tub::metadataSize(&row);
  // Room for the header, the metadata, one block header and the four bytes of the end mark. The
  // buffer starts as zeros, so the fields not set below read as 0.
  QByteArray bytes(int(tub::kHeaderSize + metaSize + tub::kBlockHeaderSize + 4), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(bytes.data());
  tub::putU32(p + tub::kOffMagic, tub::kMagic);
  p[tub::kOffComplete] = 1;
  // The largest block in this file is the end block, which is a bare block header without data.
  tub::putU32(p + tub::kOffMaxBlock, tub::kBlockHeaderSize);
  tub::putU32(p + tub::kOffBufferSize, 1 << 20);
  // The header length includes the metadata, so it is also the offset of the first block;
  // firstBlockData relies on this.
  tub::putU32(p + tub::kOffHeaderLength, uint32_t(tub::kHeaderSize + metaSize));
  tub::writeMetadata(&row, p + tub::kHeaderSize);
  // The end block {0 rows + 1, 0, 0} and the end mark.
  unsigned char* end = p + tub::kHeaderSize + metaSize;
  tub::putU32(end + tub::kBlockOffFirstRow, 1);
  tub::putU32(end + tub::kBlockHeaderSize, tub::kEndMark);
  return testsupport::writeFile(path, bytes);
}

// Whether the second run meets the file as the first run left it or a hand-built one put in its
// place.
enum class Leftover { FromRun, ColumnsWithoutRows };

// One row of the table: what the first run is, what it leaves on disk and what the second run must
// do with it.
struct ReuseCase {
  const char* name;
  const char* first;  // the source of the first run, which leaves its cache file
  Leftover leftover;
  bool kept;  // the file survives the second run
  int rows;   // rows the second run gives
};

class CacheReuse : public PullProtocol, public testing::WithParamInterface<ReuseCase> {};

TEST_P(CacheReuse, KeepsOrRecomputes) {
  const ReuseCase& c = GetParam();
  auto src = make<FakeSource>(QString::fromUtf8(c.first));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  drain(out.get());
  const QString file = src->getHDFile(0, false);
  // This case's source does not force buffering, so its first run wrote no file and this one is
  // planted under the name the pin will look for.
  if (c.leftover == Leftover::ColumnsWithoutRows) ASSERT_TRUE(writeColumnsWithoutRows(file));
  ASSERT_TRUE(QFile::exists(file));
  // All three leftovers count as complete files, so what differs in the second run comes from
  // their content and not from a missing mark.
  ASSERT_TRUE(complete(src.get(), 0));
  src->d->resetPins(src.get());
  // The second run computes three rows of two columns, without writing.
  src->rows = 3;
  src->cols = 2;
  // With forcing off, a second run that computes leaves no new file. A missing file then proves
  // that the old one was deleted, not replaced.
  src->d->forceHDBuffering = false;
  fakes::prepare(src.get());
  fakes::prepare(out.get());
  src->init();
  fakes::link(src.get(), 0, out.get(), 0);
  const std::vector<unsigned> keys = drain(out.get());
  EXPECT_EQ(int(keys.size()), c.rows) << c.name;
  EXPECT_EQ(QFile::exists(file), c.kept) << c.name;
  // The three fresh rows can only come from computing, since the leftover had none. A kept file
  // gives zero rows although the source could now compute three.
  if (!c.kept) EXPECT_EQ(keys, range(0, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CacheReuse,
    testing::Values(
        // A table without columns is a valid cache: kept, and it has no rows to give.
        ReuseCase{"no columns", "<FakeSource rows='2' cols='0' forceHDBuffering='1'/>", Leftover::FromRun, true, 0},
        // A pin that produced nothing leaves the empty form, which has no columns either.
        ReuseCase{"nothing produced", "<FakeSource rows='0' forceHDBuffering='1'/>", Leftover::FromRun, true, 0},
        // Columns but no rows: deleted and computed again.
        ReuseCase{"columns without rows", "<FakeSource rows='0' keyHD='77'/>", Leftover::ColumnsWithoutRows, false, 3}),
    [](const testing::TestParamInfo<ReuseCase>& info) {
      std::string n = info.param.name;
      // gtest takes only letters, digits and underscores in a test name, so "no columns" becomes
      // no_columns. The cast is needed because isalnum is undefined for negative char values.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(PullProtocol, DamagedCacheFileIsDeletedAndRecomputed) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='3' keyHD='77'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  // The file name is already fixed once the pin is linked, so a file can be planted there before
  // the first pull looks for it.
  const QString file = src->getHDFile(0, false);
  ASSERT_TRUE(testsupport::writeFile(file, QByteArray("not a tub file at all, just bytes")));
  EXPECT_EQ(drain(out.get()), range(0, 3));
  EXPECT_FALSE(QFile::exists(file));
  // Three rows and the step that finds the end: the whole table was computed after the file had
  // been rejected.
  EXPECT_EQ(src->steps, 4);
}

TEST_F(PullProtocol, ForcedTubActionWithCompleteFilesComputesWithoutWriting) {
  // The element is readTub this time. With the same attributes a FakeSource would be served from
  // its complete file, as in ACompleteCacheFileIsServedWithoutComputing.
  auto src = make<FakeSource>(QStringLiteral("<readTub rows='3' forceHDBuffering='1'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  drain(out.get());
  const QString file = src->getHDFile(0, false);
  ASSERT_TRUE(complete(src.get(), 0));
  src->d->resetPins(src.get());
  fakes::prepare(src.get());
  fakes::prepare(out.get());
  src->init();
  fakes::link(src.get(), 0, out.get(), 0);
  // Capturing starts after the first run, so the warning found below belongs to the second.
  testsupport::LogCapture log;
  EXPECT_EQ(drain(out.get()), range(0, 3));
  EXPECT_TRUE(log.contains(QStringLiteral("WARNING: All cache files '%1' already computed.").arg(file)));
  EXPECT_EQ(src->d->cacheMode, CacheMode::Streaming);
  // Four steps mean three rows and the end were computed again, and Streaming shows that the
  // existing file was not opened for writing.
  EXPECT_EQ(src->steps, 4);
  EXPECT_EQ(src->getHDFile(0, false), file);
}

// ---- The shared cache ----

TEST_F(PullProtocol, SharedCacheServesEveryConsumerAllRows) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='4'/>"));
  auto a = sink();
  auto b = sink();
  fakes::link(src.get(), 0, a.get(), 0);
  fakes::link(src.get(), 0, b.get(), 0);
  // The test sets by hand the state of a shared cache: the pin is marked as cached, and a gate
  // with a single permit lets one pull in to build it.
  src->d->hasCachedPin = true;
  src->d->outputPins[0]->cacheThisPin = true;
  src->d->partitionMode = 1;
  src->d->cacheGate.release(1);
  src->d->plannedConsumers = 2;
  // The first pull, whoever makes it, builds the whole file before it returns row 0. That is why
  // the counts below already show four rows and five steps.
  const OneRow* first = b->getNextRowFromInPin(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(keyOf(first), 0u);
  EXPECT_EQ(src->d->partitionMode.load(), -1);
  // After the build the gate is left with plenty of permits and partitionMode is -1, so consumers
  // that come later pass without waiting.
  EXPECT_EQ(src->d->cacheGate.available(), 1000);
  EXPECT_TRUE(src->d->cacheReady);
  EXPECT_EQ(src->steps, 5);
  EXPECT_EQ(src->getCountRowsForOutputPin(0), 4u);
  // Each consumer has its own place in the file. A starts at row 0 although b has already taken a
  // row, and b goes on from row 1 afterwards.
  EXPECT_EQ(drain(a.get()), range(0, 4));
  EXPECT_EQ(src->rowProvider, &ActionItem::cacheRowProvider);
  std::vector<unsigned> rest = drain(b.get());
  EXPECT_EQ(rest, range(1, 3));
  // Reading twice did not step the source again: four rows and one end, from the single build.
  EXPECT_EQ(src->steps, 5);
  gp.completionStamp = 5;
  EXPECT_FLOAT_EQ(src->completion(), 1);
}

TEST_F(PullProtocol, SharedCacheRenamesTheFileOfAPinItDoesNotCache) {
  auto two = make<FakeTwoOutputs>(QStringLiteral("<FakeTwoOutputs keyHD='5' rows0='2' rows1='2'/>"));
  auto out = sink();
  fakes::link(two.get(), 0, out.get(), 0);
  two->d->hasCachedPin = true;
  // Only pin 0 takes part in the cache. Pin 1 has a file from before, and its name changes when
  // the pins are set up for sharing.
  two->d->outputPins[0]->cacheThisPin = true;
  const QString oldPin1 = two->getHDFile(1, false);
  // Any recognisable content will do, because the file has to be moved and not read.
  ASSERT_TRUE(testsupport::writeFile(oldPin1, "kept"));
  EXPECT_EQ(drain(out.get()), range(0, 2));
  const QString newPin1 = two->getHDFile(1, false);
  ASSERT_NE(newPin1, oldPin1);
  EXPECT_FALSE(QFile::exists(oldPin1));
  // The bytes are found under the new name and the old name is gone, so an existing result is
  // carried over instead of being orphaned.
  EXPECT_EQ(testsupport::readFile(newPin1), QByteArray("kept"));
}

TEST_F(PullProtocol, FillCacheOnlyAnswersTheMarker) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='3'/>"));
  src->d->hasCachedPin = true;
  src->d->fillCacheOnly = true;
  src->d->outputPins[0]->cacheThisPin = true;
  // Registers a reader without a consumer behind it, so the pin counts as read while the test
  // calls the provider directly.
  src->d->outputPins[0]->addReader(nullptr);
  // The marker is compared by address and is not a row. It tells the caller that the files were
  // built and that there is nothing to consume here.
  EXPECT_EQ(ActionItem::initialRowProvider(src.get(), 0, 0), ActionItem::fillCacheMarker());
  EXPECT_EQ(readFile(src->getHDFile(0, false)), range(0, 3));
}

// Where the data of the first block of a Tub file lie.
int firstBlockData(const QByteArray& file) {
  // The header length leads to the first block, and one block header further on its data begin.
  // Subtracting kBlockHeaderSize again gives the block header itself.
  const auto* p = reinterpret_cast<const unsigned char*>(file.constData());
  return int(tub::getU32(p + tub::kOffHeaderLength)) + tub::kBlockHeaderSize;
}

TEST_F(PullProtocol, SharedCacheFileDamagedBeforeItIsReadFailsTheRunAndGoes) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='3'/>"));
  src->d->hasCachedPin = true;
  src->d->fillCacheOnly = true;
  src->d->outputPins[0]->cacheThisPin = true;
  src->d->outputPins[0]->addReader(nullptr);
  ASSERT_EQ(ActionItem::initialRowProvider(src.get(), 0, 0), ActionItem::fillCacheMarker());
  const QString file = src->getHDFile(0, false);
  QByteArray bytes = testsupport::readFile(file);
  const int data = firstBlockData(bytes);
  // Flips one bit inside the data and leaves the lengths and marks alone, so the blocks can still
  // be walked and the damage shows only when the data are checked.
  bytes[data + 2] = char(bytes[data + 2] ^ 0x10);
  ASSERT_TRUE(QFile::remove(file));
  ASSERT_TRUE(testsupport::writeFile(file, bytes));
  testsupport::LogCapture log;
  // The file was built in this run and is now being read, so there is no going back to compute it.
  // The pull gives null, the run ends in Error and the bad file is deleted.
  EXPECT_EQ(ActionItem::cacheRowProvider(src.get(), 0, 0), nullptr);
  EXPECT_TRUE(log.contains(QStringLiteral("Error: file '%1' is corrupted in data-block starting at row 0").arg(file)));
  EXPECT_TRUE(src->errorFlag);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_FALSE(QFile::exists(file));
}

TEST_F(PullProtocol, SharedCacheFileThatDoesNotWalkWholeIsBuiltAgain) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='4' keyHD='77' forceHDBuffering='1'/>"));
  auto first = sink();
  fakes::link(src.get(), 0, first.get(), 0);
  ASSERT_EQ(drain(first.get()), range(0, 4));
  const QString file = src->getHDFile(0, false);
  ASSERT_TRUE(complete(src.get(), 0));
  QByteArray bytes = testsupport::readFile(file);
  // Sets the length field of the first block to 0. The data stay intact, but the walk from one
  // block to the next no longer works, which a check can see before any row is served.
  tub::putU32(reinterpret_cast<unsigned char*>(bytes.data()) + firstBlockData(bytes) - tub::kBlockHeaderSize +
                  tub::kBlockOffLength,
              0);
  ASSERT_TRUE(QFile::remove(file));
  ASSERT_TRUE(testsupport::writeFile(file, bytes));
  // The complete mark in the header is not enough: the pin rejects a file whose blocks cannot be
  // followed to the end.
  EXPECT_FALSE(complete(src.get(), 0));
  src->d->resetPins(src.get());
  // The next run shares the pin between two consumers.
  src->rows = 4;
  fakes::prepare(src.get());
  src->init();
  auto a = sink();
  auto b = sink();
  fakes::prepare(a.get());
  fakes::prepare(b.get());
  fakes::link(src.get(), 0, a.get(), 0);
  fakes::link(src.get(), 0, b.get(), 0);
  src->d->hasCachedPin = true;
  src->d->outputPins[0]->cacheThisPin = true;
  testsupport::LogCapture log;
  EXPECT_EQ(drain(a.get()), range(0, 4));
  EXPECT_EQ(drain(b.get()), range(0, 4));
  EXPECT_TRUE(log.contains(QStringLiteral("Error: file '%1' is corrupted in data-block starting at row 0").arg(file)));
  // The damage is logged but does not fail the run, because it was found before a row went out and
  // the table could still be built again. Compare the previous test, where it was found too late.
  EXPECT_FALSE(src->errorFlag);
  // One rebuild of four rows and an end served both consumers.
  EXPECT_EQ(src->steps, 5);
  EXPECT_TRUE(complete(src.get(), 0));
}

TEST_F(PullProtocol, SharedCacheOnAWriteTubIsRefused) {
  // The same setup as a normal shared cache, except for the writeTub element; the pull must refuse
  // with a message and stop the run instead of building.
  auto src = make<FakeSource>(QStringLiteral("<writeTub rows='3'/>"));
  src->d->hasCachedPin = true;
  src->d->outputPins[0]->cacheThisPin = true;
  src->d->outputPins[0]->addReader(nullptr);
  testsupport::LogCapture log;
  EXPECT_EQ(ActionItem::initialRowProvider(src.get(), 0, 0), nullptr);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_TRUE(log.contains(QStringLiteral("You cannot have a data preview on this pin. Try another pin on another action.")));
}

TEST_F(PullProtocol, PartitionCopyKeepsItsPartitionCount) {
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='2'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  src->d->hasCachedPin = true;
  src->d->outputPins[0]->cacheThisPin = true;
  // A value above 1 marks the source as one of several partition copies. Unlike the value 1, it
  // must survive the build, and no permits are handed out at the gate.
  src->d->partitionMode = 3;
  src->d->partitionIndex = 1;
  EXPECT_EQ(drain(out.get()), range(0, 2));
  EXPECT_EQ(src->d->partitionMode.load(), 3);
  EXPECT_EQ(src->d->cacheGate.available(), 0);
}

// Builder and waiter of a gated shared cache on two threads: whatever ends the build, the
// waiter returns.
enum class BuildEnd { Normal, FillOnly, OpenFails, StopDuringBuild, BuilderStuck };

// How the build ends, and whether the waiter then gets all 50 rows or none at all.
struct GateCase {
  const char* name;
  BuildEnd end;
  bool waiterGetsRows;
};

class CacheGate : public PullProtocol, public testing::WithParamInterface<GateCase> {};

TEST_P(CacheGate, TheWaiterNeverWaitsForEver) {
  const GateCase& c = GetParam();
  auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='50'/>"));
  auto a = sink();
  auto b = sink();
  fakes::link(src.get(), 0, a.get(), 0);
  fakes::link(src.get(), 0, b.get(), 0);
  src->d->hasCachedPin = true;
  src->d->outputPins[0]->cacheThisPin = true;
  src->d->partitionMode = 1;
  // One permit: the first pull takes it and becomes the builder, the next one finds none and
  // waits.
  src->d->cacheGate.release(1);
  src->d->fillCacheOnly = c.end == BuildEnd::FillOnly;
  // Done before the threads start, so that the builder fails when it opens the file.
  if (c.end == BuildEnd::OpenFails) ASSERT_TRUE(QDir(dir).removeRecursively());

  // Building tells the test that the builder has reached its fifth step; proceed lets it go on.
  // Between the two the build is known to be half done.
  QSemaphore building, proceed;
  const bool pauses = c.end == BuildEnd::StopDuringBuild || c.end == BuildEnd::BuilderStuck;
  src->onStep = [&](FakeSource* s) {
    if (pauses && s->steps == 5) {
      building.release();
      // The time limit of 20 seconds lets the builder thread finish even if the test never
      // releases it.
      proceed.tryAcquire(1, 20000);
    }
  };
  std::atomic<bool> builderDone{false}, waiterDone{false};
  // Not atomic, because it is read only after builder.join(), which orders the write before the
  // read.
  const OneRow* builderRow = nullptr;
  std::vector<unsigned> waiterKeys;
  std::thread builder([&] {
    builderRow = a->getNextRowFromInPin(0);
    builderDone = true;
  });
  // The waiter starts once the builder holds the gate (or is already through it), so that
  // the roles are the ones each case means.
  for (int i = 0; i < 20000 && src->d->cacheGate.available() > 0 && src->d->partitionMode.load() == 1; ++i)
    QThread::usleep(500);
  // From here the builder is held inside its fifth step with the file unfinished, so a waiter
  // started now cannot find a ready cache.
  if (pauses) ASSERT_TRUE(building.tryAcquire(1, 20000));
  std::thread waiter([&] {
    waiterKeys = drain(b.get());
    waiterDone = true;
  });
  if (pauses) {
    // Give the waiter the time to block on the gate; the outcome does not depend on it.
    QThread::msleep(100);
    // The stop comes while one thread computes and the other waits. Neither may hand out rows from
    // the half-built file.
    gp.runningState = GlobalParameters::UserAbort;
  }
  if (c.end == BuildEnd::BuilderStuck) {
    // The builder is still inside its step: the waiter must give up on its own.
    waiter.join();
    // The waiter has been joined while the builder still sits in its step, so it must have left by
    // watching the run state and not by being given the gate.
    EXPECT_FALSE(builderDone.load());
    proceed.release();
    builder.join();
  } else {
    if (pauses) proceed.release();
    builder.join();
    waiter.join();
  }
  EXPECT_TRUE(waiterDone.load());
  // Expected after failed and stopped builds as well: a mode left at 1 would send later pulls to
  // wait at a gate nobody opens.
  EXPECT_EQ(src->d->partitionMode.load(), -1) << c.name;
  if (c.waiterGetsRows) {
    EXPECT_EQ(waiterKeys, range(0, 50)) << c.name;
  } else {
    EXPECT_TRUE(waiterKeys.empty()) << c.name;
  }
  // The marker goes to the pull that built the files. The waiter in the same case reads all 50
  // rows.
  if (c.end == BuildEnd::FillOnly) EXPECT_EQ(builderRow, ActionItem::fillCacheMarker());
  if (c.end == BuildEnd::Normal) EXPECT_EQ(keyOf(builderRow), 0u);
  if (c.end == BuildEnd::OpenFails || pauses) EXPECT_EQ(builderRow, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ends, CacheGate,
                         testing::Values(GateCase{"normal", BuildEnd::Normal, true},
                                         GateCase{"fill only", BuildEnd::FillOnly, true},
                                         GateCase{"open fails", BuildEnd::OpenFails, false},
                                         GateCase{"stop during build", BuildEnd::StopDuringBuild, false},
                                         GateCase{"builder stuck", BuildEnd::BuilderStuck, false}),
                         [](const testing::TestParamInfo<GateCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Several consumers race for a gated shared cache in every order, many times over: whoever
// builds, whoever waits and whoever comes after the build, each consumer gets every row once
// in order (or a prefix of them when the run stops), the fill-only marker goes only to the
// pull that built the files, and the table is built once.
enum class RaceEnd { Normal, FillOnly, StopInStep, StopFromOutside };
// Together: all start at one barrier. BuilderFirst: one takes the gate, the others start while
// it holds it. LateComers: one finishes its first pull before the others start.
enum class RaceOrder { Together, BuilderFirst, LateComers };

// One kind of ending and the number of threads that compete for the same pin.
struct RaceCase {
  const char* name;
  RaceEnd end;
  int consumers;
};

class CacheGateRace : public PullProtocol, public testing::WithParamInterface<RaceCase> {};

TEST_P(CacheGateRace, EveryConsumerGetsItsRowsInAnyOrder) {
  const RaceCase& c = GetParam();
  constexpr unsigned kRows = 12;
  constexpr int kIterations = 150;
  // Each round finishes a cache file (a sync to disk), so the rounds are also bounded by a
  // second of work per case: the orders take turns, so each still comes round many times.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int markers = 0;
  int rounds = 0;
  for (int it = 0; it < kIterations && std::chrono::steady_clock::now() < deadline; ++it, ++rounds) {
    const RaceOrder order = RaceOrder(it % 3);
    // The order changes with each round and the leader every three rounds, so each leader meets
    // each order. With three consumers, round 7 is BuilderFirst led by consumer 2.
    const int first = (it / 3) % c.consumers;
    // A round that was stopped has left UserAbort behind, and no pull would give rows in the next
    // one.
    gp.runningState = GlobalParameters::Running;
    auto src = make<FakeSource>(QStringLiteral("<FakeSource rows='%1'/>").arg(kRows));
    std::vector<std::unique_ptr<FakeSink>> sinks;
    for (int k = 0; k < c.consumers; ++k) {
      sinks.push_back(sink());
      fakes::link(src.get(), 0, sinks.back().get(), 0);
    }
    src->d->hasCachedPin = true;
    src->d->outputPins[0]->cacheThisPin = true;
    src->d->partitionMode = 1;
    src->d->cacheGate.release(1);
    src->d->fillCacheOnly = c.end == RaceEnd::FillOnly;
    // Runs from 1 to 15 while a full build takes 13 steps, twelve rows and the end. Round 13 gives
    // 14, a step that is never reached, so that round runs to its end.
    const int stopAt = 1 + it % int(kRows + 3);  // past the last step: no stop
    if (c.end == RaceEnd::StopInStep)
      src->onStep = [&](FakeSource* s) {
        if (s->steps == stopAt) gp.runningState = GlobalParameters::UserAbort;
      };

    std::atomic<int> arrived{0};
    std::atomic<bool> firstDone{false};
    // Both vectors have their full size before the threads start, and each thread writes only its
    // own element, so they need no lock.
    std::vector<std::vector<unsigned>> keys(size_t(c.consumers));
    std::vector<int> markerAt(size_t(c.consumers), -1);
    auto consume = [&](int k) {
      const bool leads = k == first;
      // A barrier of its own: each thread reports in and spins until all have arrived, which makes
      // their first pulls fall as close together as possible.
      if (order == RaceOrder::Together) {
        arrived.fetch_add(1);
        while (arrived.load() < c.consumers) std::this_thread::yield();
      } else if (!leads) {
        // Waits for the leader to hold the gate (BuilderFirst) or to be done (LateComers);
        // the leader may also be through already, which is just another order.
        while (order == RaceOrder::BuilderFirst ? src->d->cacheGate.available() > 0 &&
                                                      src->d->partitionMode.load() == 1
                                                : !firstDone.load())
          std::this_thread::yield();
      }
      // Twelve rows, one marker and the end take 14 pulls. The limit of 17 leaves room to notice
      // surplus rows and still stops a stream that never ends.
      for (int n = 0; n < int(kRows) + 5; ++n) {
        const OneRow* r = sinks[size_t(k)]->getNextRowFromInPin(0);
        // Set after the first pull whatever it returned, null included; the late consumers would
        // otherwise spin for ever after a stopped build.
        if (n == 0 && leads) firstDone = true;
        if (r == nullptr) break;
        // The marker has no columns to read a key from, so its position is noted and the consumer
        // goes on pulling for its rows.
        if (r == ActionItem::fillCacheMarker()) {
          markerAt[size_t(k)] = n;
          continue;
        }
        keys[size_t(k)].push_back(keyOf(r));
      }
      if (leads) firstDone = true;
    };
    std::thread stopper;
    if (c.end == RaceEnd::StopFromOutside)
      stopper = std::thread([&, spins = (it * 37) % 2000] {
        // Yields a different number of times each round, 370 in round 10 for example, so the stop
        // lands at different moments of the build and the reading.
        for (int i = 0; i < spins; ++i) std::this_thread::yield();
        gp.runningState = GlobalParameters::UserAbort;
      });
    std::vector<std::thread> threads;
    for (int k = 0; k < c.consumers; ++k) threads.emplace_back(consume, k);
    for (std::thread& t : threads) t.join();
    if (stopper.joinable()) stopper.join();

    // Rounds that must deliver everything. A stop in step 13 does not count, since it hits the
    // step that finds the end; a stop from outside can come at any moment, so no full count is
    // demanded.
    const bool ranThrough = c.end == RaceEnd::Normal || c.end == RaceEnd::FillOnly ||
                            (c.end == RaceEnd::StopInStep && stopAt > int(kRows) + 1);
    int markersNow = 0;
    for (int k = 0; k < c.consumers; ++k) {
      const std::vector<unsigned>& got = keys[size_t(k)];
      ASSERT_LE(got.size(), kRows) << c.name << " round " << it << " consumer " << k;
      // Compares with a range of the same length, so a gap, a repeat or a wrong order fails, while
      // a shorter prefix is accepted.
      EXPECT_EQ(got, range(0, unsigned(got.size()))) << c.name << " round " << it << " consumer " << k;
      if (ranThrough) EXPECT_EQ(got.size(), kRows) << c.name << " round " << it << " consumer " << k;
      if (markerAt[size_t(k)] >= 0) {
        ++markersNow;
        // The marker can only be the answer to a consumer's first pull, because that is the pull
        // that did the building.
        EXPECT_EQ(markerAt[size_t(k)], 0) << c.name << " round " << it << " consumer " << k;
      }
    }
    // Exactly one consumer per fill-only round built the files; a second marker would mean a
    // second builder.
    EXPECT_EQ(markersNow, c.end == RaceEnd::FillOnly ? 1 : 0) << c.name << " round " << it;
    markers += markersNow;
    EXPECT_EQ(src->d->partitionMode.load(), -1) << c.name << " round " << it;
    // Built once: one pass of the step function, never a second build.
    EXPECT_LE(src->steps, int(kRows) + 1) << c.name << " round " << it;
    if (ranThrough) EXPECT_EQ(src->steps, int(kRows) + 1) << c.name << " round " << it;
    // The path is asked for while the source still exists, and the file is removed after its users
    // are gone, so a later round cannot find it and skip its build.
    const QString file = src->getHDFile(0, false);
    sinks.clear();
    src.reset();
    QFile::remove(file);
    // Keeps the log to the first bad round instead of repeating the same failure up to 150 times.
    if (HasFailure()) break;
  }
  RecordProperty("rounds", rounds);
  if (c.end == RaceEnd::FillOnly) EXPECT_GT(markers, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, CacheGateRace,
                         testing::Values(RaceCase{"normal2", RaceEnd::Normal, 2},
                                         RaceCase{"normal4", RaceEnd::Normal, 4},
                                         RaceCase{"fillOnly2", RaceEnd::FillOnly, 2},
                                         RaceCase{"fillOnly3", RaceEnd::FillOnly, 3},
                                         RaceCase{"stopInStep3", RaceEnd::StopInStep, 3},
                                         RaceCase{"stopFromOutside3", RaceEnd::StopFromOutside, 3}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// ---- Partition copies read their first input from the partition queue ----

const OneRow* partitionRow = nullptr;
// Remembers the index the last call asked for, so the test can tell that the copy asked for its
// own partition.
int askedPartition = -2;
const OneRow* fakeReadPartition(ActionItem*, int partition) {
  askedPartition = partition;
  return partitionRow;
}
const OneRow* fakeCurrentPartition(ActionItem*, int) { return partitionRow; }

TEST_F(PullProtocol, PartitionCopyReadsItsPartition) {
  // Both hooks are needed: one answers the pull, the other the question for the current row.
  RowProcessingServices::Hooks hooks;
  hooks.readPartitionRow = &fakeReadPartition;
  hooks.currentPartitionRow = &fakeCurrentPartition;
  RowProcessingServices::registerHooks(hooks);
  auto multi = make<FakeSource>(QStringLiteral("<MultithreadRun/>"));
  auto other = make<FakeSource>(QStringLiteral("<FakeSource rows='2'/>"));
  auto copy = sink(2);
  fakes::link(multi.get(), 0, copy.get(), 0);
  fakes::link(other.get(), 0, copy.get(), 1);
  // The copy is number 2 of 4, counted by partitionIndex. Its first input then goes to the hook
  // instead of to multi, whose step counter stays at 0.
  copy->d->partitionMode = 4;
  copy->d->partitionIndex = 2;
  OneRow row(nullptr);
  partitionRow = &row;
  EXPECT_EQ(copy->getNextRowFromInPin(0), &row);
  EXPECT_EQ(askedPartition, 2);
  EXPECT_EQ(copy->getCurRowFromInPin(0), &row);
  EXPECT_EQ(multi->steps, 0);
  // Other inputs are pulled as usual.
  EXPECT_EQ(drain(copy.get(), 1), range(0, 2));
  RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
  // Without the service there is no partition row.
  EXPECT_EQ(copy->getNextRowFromInPin(0), nullptr);
}

// ---- Block pull ----

// The keys a consumer gets through block pulls, and the rows of each block; *rowsInstead tells
// whether the first pull sent it to the row pull.
std::vector<unsigned> drainBlocks(ActionItem* consumer, std::vector<int>* sizes, bool* rowsInstead) {
  std::vector<unsigned> keys;
  *rowsInstead = false;
  // Null has two meanings, told apart by *rowsInstead: false is the end of the data, true asks the
  // consumer to use the row pull.
  while (const RowBlock* b = consumer->getNextBlockFromInPin(0, rowsInstead)) {
    sizes->push_back(b->rowCount());
    OneRow row(b->metaData());
    // One pointer per column, filled again by rowAt for each row, so the block's values are not
    // copied.
    std::vector<const unsigned char*> cols(size_t(b->columnCount()));
    for (int r = 0; r < b->rowCount(); ++r) {
      b->rowAt(r, cols.data());
      row.setNumberOfColumns(b->columnCount());
      for (int c = 0; c < b->columnCount(); ++c) row.setCol(c, const_cast<unsigned char*>(cols[size_t(c)]));
      keys.push_back(keyOf(&row));
    }
    if (keys.size() > 10000) break;
  }
  return keys;
}

TEST_F(PullProtocol, BlocksAreServedWholeAndCounted) {
  struct Case {
    int rows, block;
    std::vector<int> sizes;
  };
  // Seven rows in blocks of three arrive as 3, 3, 1. Three rows fill one block exactly, with no
  // empty block after it, and a source without rows gives no block.
  for (const Case& c : std::vector<Case>{{7, 3, {3, 3, 1}}, {3, 3, {3}}, {1, 5, {1}}, {0, 2, {}}}) {
    SCOPED_TRACE(c.rows);
    auto src = make<FakeBlockSource>(QStringLiteral("<FakeBlockSource rows='%1' block='%2'/>").arg(c.rows).arg(c.block));
    auto out = sink();
    fakes::link(src.get(), 0, out.get(), 0);
    std::vector<int> sizes;
    bool rowsInstead = true;
    EXPECT_EQ(drainBlocks(out.get(), &sizes, &rowsInstead), range(0, unsigned(c.rows)));
    EXPECT_FALSE(rowsInstead);
    EXPECT_EQ(sizes, c.sizes);
    // Counts rows and not blocks, so the numbers are the same as after a row pull.
    EXPECT_EQ(src->getCountRowsForOutputPin(0), uint64_t(c.rows));
    EXPECT_EQ(src->rowProvider, &ActionItem::endOfRowsProvider);
    // The row step was not used at all; the blocks came through their own call.
    EXPECT_EQ(src->steps, 0);
    // The end stays the end.
    EXPECT_EQ(out->getNextBlockFromInPin(0, &rowsInstead), nullptr);
    EXPECT_FALSE(rowsInstead);
  }
}

TEST_F(PullProtocol, BlockPullFallsBackToRowsWithoutLosingOne) {
  // Each case: the source's attributes and what the wiring adds.
  struct Case {
    const char* name;
    const char* source;
    // Two things that rule blocks out for a source that does offer them: another consumer on the
    // same pin, or a pin marked for the cache.
    bool secondConsumer, cachedPin;
  };
  const std::vector<Case> cases = {
      {"source offers none", "<FakeSource rows='5'/>", false, false},
      {"source declines", "<FakeBlockSource rows='5' decline='1'/>", false, false},
      {"two consumers", "<FakeBlockSource rows='5'/>", true, false},
      {"cached pin", "<FakeBlockSource rows='5'/>", false, true},
      {"forced cache", "<FakeBlockSource rows='5' forceHDBuffering='1'/>", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = make<FakeSource>(QString::fromLatin1(c.source));
    if (QString::fromLatin1(c.source).startsWith(QLatin1String("<FakeBlockSource")))
      src.reset(make<FakeBlockSource>(QString::fromLatin1(c.source)).release());
    auto out = sink();
    auto other = sink();
    fakes::link(src.get(), 0, out.get(), 0);
    if (c.secondConsumer) fakes::link(src.get(), 0, other.get(), 0);
    if (c.cachedPin) src->d->outputPins[0]->cacheThisPin = true;
    // Starts false, so the true seen below was set by the pull.
    bool rowsInstead = false;
    EXPECT_EQ(out->getNextBlockFromInPin(0, &rowsInstead), nullptr);
    EXPECT_TRUE(rowsInstead);
    // The decision holds: no second offer.
    EXPECT_EQ(out->getNextBlockFromInPin(0, &rowsInstead), nullptr);
    EXPECT_TRUE(rowsInstead);
    // The refused offer took nothing from the source: the row pull still begins at key 0 and gives
    // all five.
    EXPECT_EQ(drain(out.get()), range(0, 5));
  }
}

TEST_F(PullProtocol, BlockPullStopsWithTheRun) {
  auto src = make<FakeBlockSource>(QStringLiteral("<FakeBlockSource rows='9' block='2'/>"));
  auto out = sink();
  fakes::link(src.get(), 0, out.get(), 0);
  bool rowsInstead = false;
  ASSERT_NE(out->getNextBlockFromInPin(0, &rowsInstead), nullptr);
  gp.runningState = GlobalParameters::Error;
  EXPECT_EQ(out->getNextBlockFromInPin(0, &rowsInstead), nullptr);
  // A stopped run looks like the end of the data. Answering true here would send the consumer on
  // to the row pull.
  EXPECT_FALSE(rowsInstead);
  // The state was checked before the source was asked again, so it was not called for a second
  // block.
  EXPECT_EQ(src->blockCalls, 1);
}

}  // namespace
