// MultithreadRun at work: the copies that init makes of a segment, the workers that move the
// rows of each copy into its queue, the merging step, and the ways a run ends without a hang.

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "actions/BuiltinActions.h"
#include "actions/transform/ActionMultithreadRun.h"
#include "actions/transform/ActionRowCounter.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "tests/engine/core/EngineTestSupport.h"

using fakes::FakeSource;
using fakes::TrackedFinish;

namespace {

std::atomic<int>& liveCounted() {
  static std::atomic<int> n{0};
  return n;
}

// A pass-through that may run in parallel and counts its live objects.
class CountedPass : public fakes::FakePassThrough {
 public:
  CountedPass(XMLNode e, GlobalParameters* gp) : FakePassThrough(e, gp) { ++liveCounted(); }
  ~CountedPass() override { --liveCounted(); }
  char canRunInParallel(const QString&, bool* ok) override {
    *ok = true;
    return false;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new CountedPass(e, gp); }
};

// Rows (key offset + i, then the texts of the lengths in "sizes" or "r<i>") on pin 0.
class RowSource : public FakeSource {
 public:
  RowSource(XMLNode e, GlobalParameters* gp) : FakeSource(e, gp) { offset = fakes::intAttr(e, u"offset", 0); }
  void resetStepFunction() override {
    stepFunction = &RowSource::step;
    produced = 0;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new RowSource(e, gp); }
  static bool step(ActionItem* a) {
    RowSource* s = static_cast<RowSource*>(a);
    if (s->onStep) s->onStep(s);
    const int n = s->texts.empty() ? s->rows : int(s->texts.size());
    if (s->produced >= n) return true;
    OneRow* row = s->getOutputRowForOutputPin(0);
    s->rb_.reset();
    FakeSource::fill(row, 2, s->offset + s->produced, &s->rb_);
    if (!s->texts.empty()) row->setColAsString(1, &s->rb_, s->texts[size_t(s->produced)]);
    s->setRowReadyForOutput(0);
    ++s->produced;
    return false;
  }
  int offset;
  std::vector<QString> texts;
};

// Records the key and the text length of every row of its input.
class Recorder : public fakes::FakePassThrough {
 public:
  Recorder(XMLNode e, GlobalParameters* gp) : FakePassThrough(e, gp) { nPinOut = 0; }
  void resetStepFunction() override { stepFunction = nullptr; }
  int pullAll() {
    int n = 0;
    while (const OneRow* row = getNextRowFromInPin(0)) {
      keys.push_back(fakes::keyOf(row));
      const unsigned short* chars = nullptr;
      lengths.push_back(row->col(1, &chars));
      sorts = row->sortInfos();
      ++n;
    }
    return n;
  }
  std::vector<unsigned> keys;
  std::vector<int> lengths;
  QVector<SortInfos> sorts;
};

class MultithreadRunFlow : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declareBuiltinActions();
  }
  template <class T>
  T* add(const QString& xml) {
    T* a = g.add<T>(xml, &gp);
    fakes::prepare(a);
    a->d->planned = true;
    return a;
  }
  // source -> MultithreadRun -> recorder, wired by hand and run as the run loop would.
  struct Chain {
    RowSource* source;
    ActionMultithreadRun* m;
    Recorder* out;
  };
  Chain chain(const QString& sourceXml, const QString& mXml) {
    Chain c{add<RowSource>(sourceXml), add<ActionMultithreadRun>(mXml), add<Recorder>(QStringLiteral("<Recorder/>"))};
    fakes::link(c.source, 0, c.m, 0);
    fakes::link(c.m, 0, c.out, 0);
    c.source->d->partitionIndex = 0;
    return c;
  }
  static int runChain(Chain& c) {
    EXPECT_FALSE(c.m->init());
    c.m->startThreads();
    const int n = c.out->pullAll();
    c.m->stopThreads();
    c.m->close();
    return n;
  }
  bool logged(const testsupport::LogCapture& log, const QString& text) {
    for (const auto& l : log.lines())
      if (l.text == text) return true;
    return false;
  }
};

// A -> M1 -> B (a RowCounter) -> C -> M2 (nThreads 4), set up without running.
TEST_F(MultithreadRunFlow, InitMakesThreeWiredCopiesAndCloseLeavesNone) {
  const int before = liveCounted().load();
  {
    auto* a = add<FakeSource>(QStringLiteral("<FakeSource/>"));
    auto* m1 = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m1'/>"));
    auto* b = add<ActionRowCounter>(QStringLiteral("<RowCounter label='b'/>"));
    auto* c = add<CountedPass>(QStringLiteral("<CountedPass/>"));
    auto* m2 = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m2' nThreads='4'/>"));
    fakes::link(a, 0, m1, 0);
    fakes::link(m1, 0, b, 0);
    fakes::link(b, 0, c, 0);
    fakes::link(c, 0, m2, 0);
    writeCacheFile(b, 0, 2);
    writeCacheFile(c, 0, 2);
    const QString oldB = b->getHDFile(0, false);
    const QString oldC = c->getHDFile(0, false);
    ASSERT_TRUE(QFile::exists(oldB));
    gp.runningState.store(GlobalParameters::InInit);
    ASSERT_FALSE(m1->checkParallelSegment(g.actions));
    ASSERT_FALSE(m2->checkParallelSegment(g.actions));
    ASSERT_FALSE(m2->init());
    EXPECT_EQ(liveCounted().load() - before, 4);
    ASSERT_EQ(m2->clones.size(), 6u);
    ASSERT_EQ(m2->workers.size(), 4u);
    EXPECT_FALSE(QFile::exists(oldB));
    EXPECT_FALSE(QFile::exists(oldC));
    EXPECT_NE(b->getHDFile(0, false), oldB);
    EXPECT_NE(c->getHDFile(0, false), oldC);
    EXPECT_EQ(b->d->copyCount, 3);
    EXPECT_EQ(c->d->copyCount, 3);
    EXPECT_EQ(b->d->partitionMode.load(), 4);
    EXPECT_NE(c->d->partitionMode.load(), 4);
    for (int copy = 1; copy < 4; ++copy) {
      const InputPinLink* link = m2->workers[size_t(copy)]->link;
      ActionItem* cc = link->source;
      ASSERT_NE(cc, nullptr);
      EXPECT_EQ(cc->d->masterAction, c);
      EXPECT_EQ(cc->d->partitionIndex, copy);
      EXPECT_TRUE(cc->d->planned);
      EXPECT_EQ(cc->d->outputPins[0]->consumers.value(link->reader), m2);
      const InputPinLink* up = cc->d->inputLinks[0];
      ActionItem* bc = up->source;
      ASSERT_NE(bc, b);
      EXPECT_EQ(bc->d->masterAction, b);
      EXPECT_EQ(bc->d->partitionIndex, copy);
      EXPECT_TRUE(bc->d->planned);
      EXPECT_EQ(bc->d->partitionMode.load(), 4);
      EXPECT_TRUE(bc->isRowCounter());
      EXPECT_EQ(bc->d->outputPins[0]->consumers.value(up->reader), cc);
      EXPECT_EQ(bc->d->inputLinks[0]->source, m1);
    }
    EXPECT_FALSE(m2->close());
    EXPECT_EQ(liveCounted().load() - before, 1);
    EXPECT_TRUE(m2->clones.empty());
    EXPECT_TRUE(m2->workers.empty());
    EXPECT_FALSE(m2->close());
  }
}

TEST_F(MultithreadRunFlow, OneCopyKeepsTheOrderAndTheSortInformation) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource rows='5000'/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  // The first row already carries the sort information the metadata are published from.
  RowBuffer rb(256);
  FakeSource::fill(c.source->getOutputRowForOutputPin(0), 2, 0, &rb);
  c.source->getOutputRowForOutputPin(0)->setSortInfos({SortInfos(0, SortInfos::KeyAscending)});
  EXPECT_EQ(runChain(c), 5000);
  for (unsigned i = 0; i < c.out->keys.size(); ++i) ASSERT_EQ(c.out->keys[i], i);
  ASSERT_EQ(c.out->sorts.size(), 1);
  EXPECT_EQ(c.out->sorts[0], SortInfos(0, SortInfos::KeyAscending));
  EXPECT_EQ(c.m->rowsQueued.load(), 5000u);
  EXPECT_EQ(c.m->rowsConsumed.load(), 5000u);
}

// Records of about a quarter of the 1 MiB buffer: the fourth ends exactly at the buffer's end,
// the fifth goes to its start; a later one misses the end by one byte and wraps with its tail.
TEST_F(MultithreadRunFlow, ASmallBufferCarriesRowsThatWrapFitExactlyOrMissByOne) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  // The text length whose record has the wanted size.
  PinOutMetaData meta;
  OneRow probe(&meta);
  RowBuffer rb(1 << 21);
  auto recordSize = [&](int length) {
    rb.reset();
    FakeSource::fill(&probe, 2, 0, &rb);
    probe.setColAsString(1, &rb, QString(length, QLatin1Char('x')));
    return QueuedRowRecord::kHeaderBytes + probe.totalLengthRow();
  };
  auto lengthFor = [&](int size) {
    for (int l = size / 2 - 8; l < size / 2 + 8; ++l)
      if (recordSize(l) == size) return l;
    return -1;
  };
  // Records have odd sizes here: a + b is half the buffer.
  const int quarter = ActionMultithreadRun::kMiB / 4;
  const int a = lengthFor(quarter + 1);
  const int b = lengthFor(quarter - 1);
  const int missByOne = lengthFor(quarter + 2 + 1);  // one byte more than the q + 1 left after a, b, a, b, a, b, b
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(missByOne, 0);
  ASSERT_EQ(recordSize(missByOne), quarter + 3);
  // a b a b end exactly at the buffer's end; the next starts over at 0; after a b b, q + 1
  // bytes are left and a record of q + 2 wraps with that tail.
  std::vector<int> lengths = {a, b, a, b, a, b, b};
  lengths.push_back(missByOne);
  for (int i = 0; i < 6; ++i) lengths.push_back(i % 2 ? a : 10);
  for (int l : lengths) c.source->texts.push_back(QString(l, QLatin1Char('y')));
  ASSERT_EQ(runChain(c), int(lengths.size()));
  ASSERT_EQ(c.out->lengths.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(c.out->keys[i], unsigned(i));
    EXPECT_EQ(c.out->lengths[i], lengths[i]) << i;
  }
  EXPECT_EQ(state(), GlobalParameters::Running);
}

// Large rows in a row: beside the record the consumer still holds they pass even though the
// lagging budget says no; two that can never lie side by side in the buffer are refused
// instead of waiting for each other.
TEST_F(MultithreadRunFlow, LargeRowsInARowPassOrAreRefusedButNeverWait) {
  const struct {
    double share;  // of the 1 MiB buffer, per row
    bool passes;
  } cases[] = {{0.3, true}, {0.45, true}, {0.6, false}};
  for (const auto& k : cases) {
    gp.runningState.store(GlobalParameters::Running);
    g = fakes::Graph();
    Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
    const int units = int(k.share * ActionMultithreadRun::kMiB / 2);
    for (int i = 0; i < 6; ++i) c.source->texts.push_back(QString(units, QLatin1Char('L')));
    testsupport::LogCapture log;
    const int n = runChain(c);
    if (k.passes) {
      EXPECT_EQ(n, 6) << k.share;
      EXPECT_EQ(state(), GlobalParameters::Running) << k.share << log.all().toStdString();
      for (int l : c.out->lengths) EXPECT_EQ(l, units);
    } else {
      EXPECT_LT(n, 6) << k.share;
      EXPECT_EQ(state(), GlobalParameters::Error) << k.share;
      EXPECT_TRUE(log.contains(QStringLiteral(" bytes does not fit into rowBufferSize\n"))) << log.all().toStdString();
    }
  }
}

TEST_F(MultithreadRunFlow, ARowAboveTheBudgetIsRefused) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  c.source->texts = {QStringLiteral("a"), QString(ActionMultithreadRun::kMiB / 2, QLatin1Char('z')), QStringLiteral("b")};
  testsupport::LogCapture log;
  const int n = runChain(c);
  EXPECT_LE(n, 1);
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_TRUE(c.m->errorFlag);
  bool seen = false;
  for (const auto& l : log.lines())
    if (l.text.startsWith(QStringLiteral("ERROR: MultithreadRun: a row of ")) &&
        l.text.endsWith(QStringLiteral(" bytes does not fit into rowBufferSize\n")))
      seen = l.level == MainUI::Error;
  EXPECT_TRUE(seen) << log.all().toStdString();
}

TEST_F(MultithreadRunFlow, AnEmptyInputEndsWithTheEndMarkerAndReleasesFinished) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource rows='0'/>"), QStringLiteral("<MultithreadRun/>"));
  ASSERT_FALSE(c.m->init());
  c.m->startThreads();
  EXPECT_EQ(c.out->pullAll(), 0);
  EXPECT_GE(c.m->finished.available(), ActionMultithreadRun::kFinishedPermits);
  c.m->stopThreads();
  EXPECT_FALSE(c.m->close());
  EXPECT_EQ(state(), GlobalParameters::Running);
}

// Three output queues, each filled by its own worker from its own source before the step
// runs: one row from each queue in turn, an ended queue passed over, the end of all three ends
// the step.
TEST_F(MultithreadRunFlow, TheStepTakesOneRowFromEachQueueInTurn) {
  gp.runningState.store(GlobalParameters::Running);
  RowSource* sources[3] = {add<RowSource>(QStringLiteral("<RowSource rows='3' offset='0'/>")),
                           add<RowSource>(QStringLiteral("<RowSource rows='1' offset='100'/>")),
                           add<RowSource>(QStringLiteral("<RowSource rows='2' offset='200'/>"))};
  auto* m = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun nThreads='3'/>"));
  auto* out = add<Recorder>(QStringLiteral("<Recorder/>"));
  fakes::link(sources[0], 0, m, 0);
  fakes::link(m, 0, out, 0);
  // The queues and workers init makes for three copies, each copy a source of its own.
  ASSERT_FALSE(m->makeOutputQueues());
  m->workers.push_back(new MultithreadWorkerThread(m, m->d->inputLinks[0], false, 0, 0));
  for (int k = 1; k < 3; ++k) {
    const int r = sources[k]->d->outputPins[0]->addReader(m);
    m->workers.push_back(new MultithreadWorkerThread(m, new InputPinLink{sources[k], 0, r}, true, k, 0));
  }
  m->startThreads();
  for (MultithreadWorkerThread* w : m->workers) ASSERT_TRUE(w->join(60000));
  EXPECT_EQ(out->pullAll(), 6);
  EXPECT_EQ(out->keys, (std::vector<unsigned>{0, 100, 200, 1, 2, 201}));
  EXPECT_GE(m->finished.available(), ActionMultithreadRun::kFinishedPermits);
  m->stopThreads();
  m->close();
}

// The run is stopped while the step waits for a row the source holds back.
TEST_F(MultithreadRunFlow, AStopWhileTheStepWaitsEndsTheStepAndTheWorker) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource rows='10'/>"), QStringLiteral("<MultithreadRun/>"));
  std::atomic<bool> holding{false}, release{false};
  c.source->onStep = [&](FakeSource* s) {
    if (s->produced != 2) return;
    holding.store(true);
    while (!release.load()) std::this_thread::yield();
  };
  std::thread stopper([&] {
    while (!holding.load()) std::this_thread::yield();
    gp.runningState.store(GlobalParameters::UserAbort);
    release.store(true);
  });
  ASSERT_FALSE(c.m->init());
  c.m->startThreads();
  const int n = c.out->pullAll();
  stopper.join();
  c.m->stopThreads();
  EXPECT_LE(n, 2);
  for (MultithreadWorkerThread* w : c.m->workers) EXPECT_TRUE(w->isFinished());
  c.m->close();
}

// ---- Through the run loop ----

struct RunCase {
  const char* name;
  const char* shape;  // which graph
  const char* text;
};

TEST_F(MultithreadRunFlow, FailuresOfInitEndTheRun) {
  const RunCase cases[] = {
      {"no_input", "unlinked", "ERROR: No input?"},
      {"consecutive", "consecutive", "ERROR: Cannot connect 2 consecutive 'MultithreadRun' actions"},
      {"draining_into_a_segment", "drainEntry", "ERROR: No output rows\n"},
      {"superfluous", "twoAndTwo",
       "ERROR: Number of threads on right and on left of 'MultiThread' action is equal: Please remove this action because "
       "it's superfluous\n"},
      {"no_threads", "threads0", "ERROR: MultithreadRun: nThreads must lie between 1 and 1000\n"},
      {"negative_threads", "threads-1", "ERROR: MultithreadRun: nThreads must lie between 1 and 1000\n"},
      {"too_many_threads", "threads1001", "ERROR: MultithreadRun: nThreads must lie between 1 and 1000\n"},
      {"no_buffer", "buffer0", "ERROR: MultithreadRun: rowBufferSize must lie between 1 and 2047\n"},
      {"huge_buffer", "buffer2048", "ERROR: MultithreadRun: rowBufferSize must lie between 1 and 2047\n"},
      {"segment_init_fails", "failInit", nullptr},
  };
  for (const RunCase& k : cases) {
    fakes::Graph graph;
    gp.runningState.store(GlobalParameters::Complete);
    const QString shape = QLatin1String(k.shape);
    auto* src = graph.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
    src->nPinIn = 0;
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    auto mt = [&](const QString& attrs) {
      return graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun %1/>").arg(attrs), &gp);
    };
    if (shape == QLatin1String("unlinked")) {
      graph.connect(mt(QString()), 0, finish, 0);
    } else if (shape == QLatin1String("consecutive")) {
      auto* m1 = mt(QString());
      auto* m2 = mt(QString());
      graph.connect(src, 0, m1, 0);
      graph.connect(m1, 0, m2, 0);
      graph.connect(m2, 0, finish, 0);
    } else if (shape == QLatin1String("drainEntry") || shape == QLatin1String("twoAndTwo")) {
      ActionItem* entryIn = src;
      if (shape == QLatin1String("twoAndTwo")) {
        auto* m0 = mt(QString());
        auto* x0 = graph.add<CountedPass>(QStringLiteral("<CountedPass/>"), &gp);
        graph.connect(src, 0, m0, 0);
        graph.connect(m0, 0, x0, 0);
        entryIn = x0;
      }
      auto* entry = mt(shape == QLatin1String("twoAndTwo") ? QStringLiteral("nThreads='2'") : QStringLiteral("nPinIn='2'"));
      auto* x = graph.add<CountedPass>(QStringLiteral("<CountedPass/>"), &gp);
      auto* m = mt(QStringLiteral("nThreads='2'"));
      graph.connect(entryIn, 0, entry, 0);
      graph.connect(entry, 0, x, 0);
      graph.connect(x, 0, m, 0);
      graph.connect(m, 0, finish, 0);
    } else if (shape == QLatin1String("failInit")) {
      auto* x = graph.add<fakes::TrackedPass>(QStringLiteral("<TrackedPass failInit='1'/>"), &gp);
      auto* m = mt(QString());
      graph.connect(src, 0, x, 0);
      graph.connect(x, 0, m, 0);
      graph.connect(m, 0, finish, 0);
    } else if (shape == QLatin1String("threads1001")) {
      // A segment that passes the check; the exit is initialised first.
      auto* m = mt(QStringLiteral("nThreads='1001'"));
      auto* m0 = mt(QString());
      auto* x = graph.add<CountedPass>(QStringLiteral("<CountedPass/>"), &gp);
      graph.connect(src, 0, m0, 0);
      graph.connect(m0, 0, x, 0);
      graph.connect(x, 0, m, 0);
      graph.connect(m, 0, finish, 0);
    } else {
      QString attrs = shape.startsWith(QLatin1String("threads")) ? QStringLiteral("nThreads='%1'").arg(shape.mid(7))
                                                                 : QStringLiteral("rowBufferSize='%1'").arg(shape.mid(6));
      auto* m = mt(attrs);
      graph.connect(src, 0, m, 0);
      graph.connect(m, 0, finish, 0);
    }
    testsupport::LogCapture log;
    auto e = graph.plan(finish, -1, &gp);
    e->run();
    EXPECT_EQ(state(), GlobalParameters::Error) << k.name << ": " << log.all().toStdString();
    if (k.text != nullptr) EXPECT_TRUE(logged(log, QString::fromUtf8(k.text))) << k.name << ": " << log.all().toStdString();
  }
}

// Two branches into one MultithreadRun of three pins (pins 0 and 2): both are drained in their
// own threads, no row comes out, the run completes.
TEST_F(MultithreadRunFlow, SeveralInputsAreDrainedAndEmitNoRow) {
  fakes::Graph graph;
  auto* a = graph.add<FakeSource>(QStringLiteral("<FakeSource rows='40'/>"), &gp);
  auto* b = graph.add<FakeSource>(QStringLiteral("<FakeSource rows='7'/>"), &gp);
  auto* m = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun nPinIn='3'/>"), &gp);
  auto* counter = graph.add<fakes::FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
  auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  graph.connect(a, 0, m, 0);
  graph.connect(b, 0, m, 2);
  graph.connect(m, 0, counter, 0);
  graph.connect(counter, 0, finish, 0);
  testsupport::LogCapture log;
  auto e = graph.plan(finish, -1, &gp);
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete) << log.all().toStdString();
  EXPECT_EQ(a->produced, 40);
  EXPECT_EQ(b->produced, 7);
  EXPECT_EQ(counter->received, 0);
}

TEST_F(MultithreadRunFlow, TheRunLoopPassesEveryRowThroughOneCopy) {
  fakes::Graph graph;
  auto* a = graph.add<FakeSource>(QStringLiteral("<FakeSource rows='3000'/>"), &gp);
  a->nPinIn = 0;
  auto* m = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun/>"), &gp);
  auto* counter = graph.add<ActionRowCounter>(QStringLiteral("<RowCounter runBatch='1'/>"), &gp);
  auto* merge = graph.add<fakes::FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
  auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  graph.connect(a, 0, m, 0);
  graph.connect(m, 0, counter, 0);
  graph.connect(counter, 0, merge, 0);
  graph.connect(merge, 0, finish, 0);
  testsupport::LogCapture log;
  auto e = graph.plan(finish, -1, &gp);
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete) << log.all().toStdString();
  EXPECT_EQ(merge->received, 3000);
  EXPECT_EQ(counter->rowCount(), 3000u);
}

}  // namespace

// ---- Dealing to the partitions of the segment on the right ----

struct DealCase {
  const char* label;
  int partitions;
  const char* column;              // empty: in turn
  std::vector<const char*> texts;  // column c1 of rows 0, 1, ...
  std::vector<int> partitionOf;    // the partition that must read row i
};

class MultithreadRunDeal : public MultithreadRunFlow, public ::testing::WithParamInterface<DealCase> {};

// Reads every partition to its end, one after the other, and answers which partition read
// each row (by its key); a row read twice or a partition that does not stay ended fails.
std::vector<int> readEveryPartition(ActionMultithreadRun* m, int partitions, size_t rows) {
  std::vector<int> seen(rows, -1);
  for (int k = 0; k < partitions; ++k) {
    std::vector<unsigned> order;
    while (const OneRow* row = m->readPartitionRow(k)) {
      EXPECT_EQ(m->currentPartitionRow(k), row);
      const unsigned key = fakes::keyOf(row);
      EXPECT_LT(key, rows);
      if (key >= rows) break;
      EXPECT_EQ(seen[key], -1) << "row " << key << " dealt twice";
      seen[key] = k;
      order.push_back(key);
    }
    EXPECT_EQ(m->currentPartitionRow(k), nullptr);
    EXPECT_EQ(m->readPartitionRow(k), nullptr) << "a partition stays ended";
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "partition " << k;
  }
  return seen;
}

// The entry action fed by one copy deals every row to exactly one partition, each partition's
// reader sees its rows in their order, and every partition ends.
TEST_P(MultithreadRunDeal, EachRowReachesItsPartition) {
  const DealCase& tc = GetParam();
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  for (const char* t : tc.texts) c.source->texts.push_back(QString::fromUtf8(t));
  c.m->d->partitionIndex = tc.partitions;
  c.m->partitionColumnName = QString::fromUtf8(tc.column);
  ASSERT_FALSE(c.m->init());
  ASSERT_FALSE(c.m->startThreads());
  const std::vector<int> seen = readEveryPartition(c.m, tc.partitions, tc.texts.size());
  c.m->stopThreads();
  EXPECT_GE(c.m->finished.available(), ActionMultithreadRun::kFinishedPermits);
  c.m->close();
  EXPECT_EQ(seen, tc.partitionOf);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultithreadRunDeal,
    ::testing::Values(DealCase{"InTurn", 3, "", {"a", "b", "c", "d"}, {0, 1, 2, 0}},
                      DealCase{"ByColumn", 4, "c1", {"A", "A", "B", "B", "B", "C", "A"}, {0, 0, 1, 1, 1, 2, 3}},
                      DealCase{"CaseAndTrailingBlanksDiffer", 3, "c1", {"k", "K", "K ", "K "}, {0, 1, 2, 2}},
                      DealCase{"ByColumnWraps", 2, "c1", {"x", "y", "z"}, {0, 1, 0}}),
    [](const ::testing::TestParamInfo<DealCase>& i) { return std::string(i.param.label); });

// A partition column the rows lack fails the run; every partition still ends.
TEST_F(MultithreadRunFlow, MissingPartitionColumnEndsEveryPartition) {
  gp.runningState.store(GlobalParameters::Running);
  testsupport::LogCapture log;
  Chain c = chain(QStringLiteral("<RowSource rows='5'/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  c.m->d->partitionIndex = 3;
  c.m->partitionColumnName = QStringLiteral("q");
  ASSERT_FALSE(c.m->init());
  ASSERT_FALSE(c.m->startThreads());
  // The run state has left Running: a reader may see the end marker or the stop.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(c.m->readPartitionRow(k), nullptr);
  c.m->stopThreads();
  c.m->close();
  EXPECT_TRUE(logged(log, QStringLiteral("ERROR: The partitioning column 'q' could not be found\n")));
  EXPECT_EQ(state(), GlobalParameters::Error);
}

// A run of equal keys larger than its partition's buffer waits for that partition's reader
// (the other partitions stay empty), wraps around the buffer, and loses no row.
TEST_F(MultithreadRunFlow, ALongRunOfOneKeyWaitsForItsReader) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  const QString big(ActionMultithreadRun::kMiB / 16, QLatin1Char('k'));
  c.source->texts.assign(24, big);
  c.source->texts.push_back(QStringLiteral("other"));
  c.m->d->partitionIndex = 3;
  c.m->partitionColumnName = QStringLiteral("c1");
  ASSERT_FALSE(c.m->init());
  ASSERT_FALSE(c.m->startThreads());
  std::vector<unsigned> keys;
  while (const OneRow* row = c.m->readPartitionRow(0)) keys.push_back(fakes::keyOf(row));
  std::vector<unsigned> expected(24);
  for (unsigned i = 0; i < 24; ++i) expected[i] = i;
  EXPECT_EQ(keys, expected);
  const OneRow* last = c.m->readPartitionRow(1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(fakes::keyOf(last), 24u);
  EXPECT_EQ(c.m->readPartitionRow(1), nullptr);
  EXPECT_EQ(c.m->readPartitionRow(2), nullptr);
  c.m->stopThreads();
  c.m->close();
  EXPECT_EQ(state(), GlobalParameters::Running);
}

// A record that needs a partition's whole budget fails the run instead of waiting for ever.
TEST_F(MultithreadRunFlow, ARecordAsLargeAsAPartitionFails) {
  gp.runningState.store(GlobalParameters::Running);
  testsupport::LogCapture log;
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  c.source->texts = {QStringLiteral("a"), QString(ActionMultithreadRun::kMiB / 2, QLatin1Char('z')), QStringLiteral("b")};
  c.m->d->partitionIndex = 2;
  ASSERT_FALSE(c.m->init());
  ASSERT_FALSE(c.m->startThreads());
  int rows = 0;
  for (int k = 0; k < 2; ++k)
    while (c.m->readPartitionRow(k) != nullptr) ++rows;
  c.m->stopThreads();
  c.m->close();
  EXPECT_LE(rows, 1);
  EXPECT_EQ(state(), GlobalParameters::Error);
  bool seen = false;
  for (const auto& l : log.lines())
    if (l.text.startsWith(QStringLiteral("ERROR: MultithreadRun: a row of "))) seen = true;
  EXPECT_TRUE(seen) << log.all().toStdString();
}

// Dealt in turn, a partition without room is passed over and the next row goes to the one
// after the partition that took it. Partition 0 is read last, so its room only shrinks.
TEST_F(MultithreadRunFlow, InTurnAFullPartitionIsPassedOver) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  const QString big(int(0.3 * ActionMultithreadRun::kMiB), QLatin1Char('b'));  // 0.6 of a buffer
  c.source->texts = {big, QStringLiteral("s"), big, QStringLiteral("s"), QStringLiteral("s")};
  c.m->d->partitionIndex = 2;
  ASSERT_FALSE(c.m->init());
  ASSERT_FALSE(c.m->startThreads());
  std::vector<int> seen(5, -1);
  for (int k : {1, 0})
    while (const OneRow* row = c.m->readPartitionRow(k)) seen[fakes::keyOf(row)] = k;
  c.m->stopThreads();
  c.m->close();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 0, 1}));
  EXPECT_EQ(state(), GlobalParameters::Running);
}

// Three records of 0.4 of the buffer with one key: the third wraps to the start, is charged
// the tail it skips, and every charge but the last comes back as the next record is read.
TEST_F(MultithreadRunFlow, AWrappedRecordIsChargedItsTail) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  c.source->texts.assign(3, QString(int(0.2 * ActionMultithreadRun::kMiB), QLatin1Char('w')));
  c.m->d->partitionIndex = 2;
  c.m->partitionColumnName = QStringLiteral("c1");
  ASSERT_FALSE(c.m->init());
  ASSERT_FALSE(c.m->startThreads());
  const std::vector<int> seen = readEveryPartition(c.m, 2, 3);
  c.m->stopThreads();
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0}));
  const int64_t length = c.m->partCursor[0] - c.m->partStart[0];
  const int32_t usable = c.m->bufferBytes - ActionMultithreadRun::kBufferReserve;
  EXPECT_EQ(c.m->partPrevCharge[0], length + (c.m->bufferBytes - 2 * length));
  EXPECT_EQ(c.m->partBudgets[0].bytes.load() + c.m->partPrevCharge[0], usable);
  EXPECT_EQ(c.m->partBudgets[1].bytes.load(), usable);
  c.m->close();
  EXPECT_EQ(state(), GlobalParameters::Running);
}

// A small row leaves the budget above the consumer's mark, so the consumer is not told of
// it; a row that then needs nearly the whole buffer must still reach it.
TEST_F(MultithreadRunFlow, ARowThatMustWaitFirstWakesTheConsumer) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowSource/>"), QStringLiteral("<MultithreadRun rowBufferSize='1'/>"));
  const int usable = ActionMultithreadRun::kMiB - ActionMultithreadRun::kBufferReserve;
  c.source->texts = {QString(500, QLatin1Char('a')), QString((usable - 300) / 2, QLatin1Char('b'))};
  ASSERT_EQ(runChain(c), 2);
  EXPECT_EQ(state(), GlobalParameters::Running);
}

namespace {

// A pass-through that may run in parallel and, in one copy only, fails either its init or at
// its row "failRow", or sets its warning flag at its row "warnRow" (-1: never).
class FailsInOneCopy : public CountedPass {
 public:
  FailsInOneCopy(XMLNode e, GlobalParameters* gp) : CountedPass(e, gp) {
    copy = fakes::intAttr(e, u"copy", -1);
    failInit = fakes::intAttr(e, u"failInit", 0) != 0;
    failRow = fakes::intAttr(e, u"failRow", -1);
    warnRow = fakes::intAttr(e, u"warnRow", -1);
  }
  void saveOwn(QString& out) override {
    out += QStringLiteral(" copy='%1' failInit='%2' failRow='%3' warnRow='%4'")
               .arg(copy)
               .arg(failInit ? 1 : 0)
               .arg(failRow)
               .arg(warnRow);
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FailsInOneCopy(e, gp); }
  void resetStepFunction() override {
    stepFunction = &FailsInOneCopy::step;
    seen = 0;
  }
  char init() override {
    seen = 0;
    if (failInit && d->partitionIndex == copy) return fail(QStringLiteral("ERROR: the copy cannot start\n"));
    return false;
  }
  static bool step(ActionItem* a) {
    auto* s = static_cast<FailsInOneCopy*>(a);
    const OneRow* in = s->getNextRowFromInPin(0);
    if (in == nullptr) return true;
    const bool mine = s->d->partitionIndex == s->copy;
    const int row = s->seen++;
    if (mine && row == s->failRow) {
      (void)s->fail(QStringLiteral("ERROR: a bad row\n"));
      return true;
    }
    if (mine && row == s->warnRow) s->warningFlag = true;
    s->getOutputRowForOutputPin(0)->copyFrom(in);
    s->setRowReadyForOutput(0);
    return false;
  }
  int copy, failRow, warnRow;
  bool failInit;
  int seen = 0;
};

struct SegmentCase {
  const char* label;
  int left;          // copies on the left of the entry (1: the entry pulls its input itself)
  int right;         // copies of the segment on the right
  const char* fail;  // attributes of the failing action; empty: none fails
  bool succeeds;
  bool warns = false;  // the run ends with the failing action's warning flag
};

class MultithreadRunSegments : public MultithreadRunFlow, public ::testing::WithParamInterface<SegmentCase> {};

// source -> [M0 -> pass ->] M1 (left copies) -> RowCounter -> failing -> M2 (right copies) ->
// merge, through the run loop: every row arrives once, or the run ends in Error without a hang
// whichever copy fails, the RowCounter master included. The flags a copy sets are its master's
// once the run has ended, as they would be in a serial run.
TEST_P(MultithreadRunSegments, EveryRowOnceOrTheRunEnds) {
  const SegmentCase& tc = GetParam();
  fakes::Graph graph;
  auto* a = graph.add<FakeSource>(QStringLiteral("<FakeSource rows='5000'/>"), &gp);
  a->nPinIn = 0;
  ActionItem* up = a;
  if (tc.left > 1) {
    auto* m0 = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m0'/>"), &gp);
    auto* pass = graph.add<CountedPass>(QStringLiteral("<CountedPass/>"), &gp);
    graph.connect(up, 0, m0, 0);
    graph.connect(m0, 0, pass, 0);
    up = pass;
  }
  auto* m1 = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m1' nThreads='%1'/>").arg(tc.left), &gp);
  auto* counter = graph.add<ActionRowCounter>(QStringLiteral("<RowCounter label='seg' runBatch='1'/>"), &gp);
  auto* failing = graph.add<FailsInOneCopy>(QStringLiteral("<FailsInOneCopy %1/>").arg(QLatin1String(tc.fail)), &gp);
  auto* m2 = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m2' nThreads='%1'/>").arg(tc.right), &gp);
  auto* merge = graph.add<fakes::FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
  auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  graph.connect(up, 0, m1, 0);
  graph.connect(m1, 0, counter, 0);
  graph.connect(counter, 0, failing, 0);
  graph.connect(failing, 0, m2, 0);
  graph.connect(m2, 0, merge, 0);
  graph.connect(merge, 0, finish, 0);
  testsupport::LogCapture log;
  auto e = graph.plan(finish, -1, &gp);
  e->run();
  if (tc.succeeds) {
    EXPECT_EQ(state(), GlobalParameters::Complete) << log.all().toStdString();
    EXPECT_EQ(merge->received, 5000);
    EXPECT_EQ(counter->rowCount(), 5000u);
  } else {
    EXPECT_EQ(state(), GlobalParameters::Error) << log.all().toStdString();
    EXPECT_LT(merge->received, 5000);
  }
  EXPECT_EQ(failing->errorFlag, !tc.succeeds);
  EXPECT_EQ(failing->warningFlag, tc.warns);
  EXPECT_FALSE(counter->errorFlag || counter->warningFlag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultithreadRunSegments,
    ::testing::Values(SegmentCase{"OneIntoThree", 1, 3, "", true},
                      SegmentCase{"TwoIntoThree", 2, 3, "", true},
                      SegmentCase{"ThreeIntoTwo", 3, 2, "", true},
                      SegmentCase{"ARowFailsInCopyTwo", 1, 3, "copy='2' failRow='10'", false},
                      SegmentCase{"ARowFailsBehindTwoCopies", 2, 3, "copy='1' failRow='0'", false},
                      SegmentCase{"TheMastersCopyFailsToStart", 1, 3, "copy='0' failInit='1'", false},
                      SegmentCase{"ACloneFailsToStart", 2, 3, "copy='2' failInit='1'", false},
                      SegmentCase{"ARowWarnsInCopyTwo", 1, 3, "copy='2' warnRow='10'", true, true},
                      SegmentCase{"ARowWarnsInTheMastersCopy", 2, 3, "copy='0' warnRow='10'", true, true}),
    [](const ::testing::TestParamInfo<SegmentCase>& i) { return std::string(i.param.label); });

}  // namespace

namespace {

// A pass-through that may run in parallel and drops the rows whose column c1 holds "drop".
class DropsText : public CountedPass {
 public:
  DropsText(XMLNode e, GlobalParameters* gp) : CountedPass(e, gp) {
    XMLCSTR v = e.getAttribute(u"drop");
    drop = v ? QString::fromUtf16(v) : QString();
  }
  void saveOwn(QString& out) override { out += QStringLiteral(" drop='%1'").arg(drop); }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new DropsText(e, gp); }
  void resetStepFunction() override { stepFunction = &DropsText::step; }
  static bool step(ActionItem* a) {
    auto* s = static_cast<DropsText*>(a);
    unsigned short buffer[32];
    for (;;) {
      const OneRow* in = s->getNextRowFromInPin(0);
      if (in == nullptr) return true;
      if (in->col(1, buffer) == s->drop) continue;
      s->getOutputRowForOutputPin(0)->copyFrom(in);
      s->setRowReadyForOutput(0);
      return false;
    }
  }
  QString drop;
};

struct StarvedCase {
  const char* label;
  int copies;
  int longRun;  // rows of "b"; the partition buffer holds about 95,000
};

class MultithreadRunStarvedMaster : public MultithreadRunFlow, public ::testing::WithParamInterface<StarvedCase> {};

// 10 rows of "a", a run of "b" longer than a partition holds, then 10 of "c", dealt by runs of
// c1 to the copies of a segment that drops the rows of "a": copy 0 has no row until "c" (or
// none at all with more than two copies) while the entry waits for the reader of the "b"
// partition. The copy that has rows publishes the metadata, so every row that passed arrives.
TEST_P(MultithreadRunStarvedMaster, TheCopiesWithRowsDoNotWaitForCopyZero) {
  const StarvedCase& tc = GetParam();
  fakes::Graph graph;
  auto* source = graph.add<RowSource>(QStringLiteral("<RowSource/>"), &gp);
  source->nPinIn = 0;
  source->texts.assign(10, QStringLiteral("a"));
  source->texts.insert(source->texts.end(), size_t(tc.longRun), QStringLiteral("b"));
  source->texts.insert(source->texts.end(), 10, QStringLiteral("c"));
  auto* in = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='in' rowBufferSize='1'/>"), &gp);
  auto* drop = graph.add<DropsText>(QStringLiteral("<DropsText drop='a'/>"), &gp);
  auto* out = graph.add<ActionMultithreadRun>(
      QStringLiteral("<MultithreadRun name='out' nThreads='%1' partitionOn='c1'/>").arg(tc.copies), &gp);
  auto* merge = graph.add<fakes::FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
  auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  graph.connect(source, 0, in, 0);
  graph.connect(in, 0, drop, 0);
  graph.connect(drop, 0, out, 0);
  graph.connect(out, 0, merge, 0);
  graph.connect(merge, 0, finish, 0);
  testsupport::LogCapture log;
  auto e = graph.plan(finish, -1, &gp);
  const bool ended = testsupport::endsWithin(
      30, [&] { e->run(); }, [&] { gp.runningState.store(GlobalParameters::UserAbort); });
  EXPECT_TRUE(ended) << "the run had to be stopped";
  EXPECT_EQ(state(), GlobalParameters::Complete) << log.all().toStdString();
  EXPECT_EQ(merge->received, tc.longRun + 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, MultithreadRunStarvedMaster,
                         ::testing::Values(StarvedCase{"TwoCopies", 2, 150000}, StarvedCase{"FourCopies", 4, 150000},
                                           StarvedCase{"EightCopies", 8, 150000}),
                         [](const ::testing::TestParamInfo<StarvedCase>& i) { return std::string(i.param.label); });

}  // namespace
