// The cost of the pull protocol itself: one million rows pulled through a chain of
// pass-through actions into RunToFinishLine, streaming and with the source writing its
// cache file while computing (cache mode 1). The rows are prepared once, so the figures
// show the protocol, not the making of rows. Cache files go to /dev/shm when it exists.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <memory>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"

namespace {

// Measures how rows travel through a chain of actions whose length is the benchmark's argument.
// The run is driven from the end: each call to the finish line's step function asks the action
// before it for rows, and the requests go back through the BenchPass actions to BenchSource. A
// step returns false after handing on a row and true when there are no more. The actions are built
// once, outside the timed loop, while each iteration prepares and links them again and afterwards
// resets the source's pins and removes its cache file.
constexpr int kRows = 1000000;
// The source cycles through these rows: a million rows are 976 full rounds of 1024 and 576 rows
// more.
constexpr int kDistinct = 1024;

XMLNode element(const char16_t* xml) { return XMLNode::parseString(xml); }

// Hands out prepared rows (key, text) by borrowing them: nothing is allocated per row.
class BenchSource : public ActionItem {
 public:
  BenchSource(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) {
    for (int i = 0; i < kDistinct; ++i) {
      rows_.push_back(std::make_unique<OneRow>(&meta_));
      OneRow* r = rows_.back().get();
      // The column count and the key type of column 0 are set before the values are stored.
      r->setNumberOfColumns(2);
      r->setMetaType(0, MetaInfo(MetaInfo::Key, 0));
      r->setColAsKey(0, &rb_, unsigned(i));
      r->setColAsString(1, &rb_, QStringLiteral("row %1 of the bench").arg(i));
    }
  }
  const char* getTypeName() const override { return "BenchSource"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 2.08);
    out += QStringLiteral("/>");
  }
  void resetStepFunction() override {
    stepFunction = &BenchSource::step;
    // Starts the count again for the next iteration; the prepared rows stay as they are.
    produced_ = 0;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new BenchSource(e, gp); }
  static bool step(ActionItem* a) {
    BenchSource* s = static_cast<BenchSource*>(a);
    if (s->produced_ >= kRows) return true;
    OneRow* out = s->getOutputRowForOutputPin(0);
    out->copyFrom(s->rows_[size_t(s->produced_ % kDistinct)].get());
    out->setCurrentMetaData(&s->meta_);
    s->setRowReadyForOutput(0);
    ++s->produced_;
    return false;
  }

 private:
  PinOutMetaData meta_;
  RowBuffer rb_;
  // Declared after meta_ and rb_, so the rows are destroyed first, before the metadata and the
  // buffer they were filled from.
  std::vector<std::unique_ptr<OneRow>> rows_;
  int produced_ = 0;
};

class BenchPass : public ActionItem {
 public:
  BenchPass(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) {}
  const char* getTypeName() const override { return "BenchPass"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 2.08);
    out += QStringLiteral("/>");
  }
  // BenchPass keeps no state between rows, so there is nothing else to rewind.
  void resetStepFunction() override { stepFunction = &BenchPass::step; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new BenchPass(e, gp); }
  static bool step(ActionItem* a) {
    const OneRow* in = a->getNextRowFromInPin(0);
    // A null row means the input is exhausted, and the end is passed on to whoever pulls from this
    // action.
    if (in == nullptr) return true;
    a->getOutputRowForOutputPin(0)->copyFrom(in);
    a->setRowReadyForOutput(0);
    return false;
  }
};

void prepare(ActionItem* a) {
  a->d->initPins(a);
  a->rowProvider = &ActionItem::initialRowProvider;
  a->resetStepFunction();
}

void link(ActionItem* source, ActionItem* dest, int inPin) {
  // Uses the source's output pin 0, so the source's pins must have been set up by prepare first.
  const int reader = source->d->outputPins[0]->addReader(dest);
  dest->d->inputLinks[inPin] = new InputPinLink{source, 0, reader};
}

void runChain(benchmark::State& state, bool cacheSource) {
  // /dev/shm is held in memory on Linux, which keeps disk speed out of the cache figures.
  const QString dir = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/tarvelin_pull_bench")
                                                : QDir::tempPath() + QStringLiteral("/tarvelin_pull_bench");
  QDir().mkpath(dir);
  GlobalParameters gp;
  gp.setWorkindDir(dir);
  gp.wDirLoc = 2;
  const int passes = int(state.range(0));
  BenchSource source(element(cacheSource ? u"<BenchSource forceHDBuffering='1'/>" : u"<BenchSource/>"), &gp);
  // Held by pointer so that each action keeps its address as the vector grows; the links store
  // plain pointers to them.
  std::vector<std::unique_ptr<BenchPass>> chain;
  for (int i = 0; i < passes; ++i) chain.push_back(std::make_unique<BenchPass>(element(u"<BenchPass/>"), &gp));
  ActionRunToFinishLine finish(element(u"<RunToFinishLine/>"), &gp);
  for (auto _ : state) {
    gp.runningState = GlobalParameters::Running;
    // All actions are prepared before any is linked, because link reaches into the pins of both
    // its ends.
    prepare(&source);
    for (auto& p : chain) prepare(p.get());
    prepare(&finish);
    // With three passes this makes four links, source to pass to pass to pass to finish; with
    // none, the source is linked straight to the finish line.
    ActionItem* previous = &source;
    for (auto& p : chain) {
      link(previous, p.get(), 0);
      previous = p.get();
    }
    link(previous, &finish, 0);
    finish.init();
    while (!finish.stepFunction(&finish)) {
    }
    source.d->resetPins(&source);
    // The next iteration must compute its rows and write the cache again, not find the file of
    // this one.
    source.clearHDFile();
  }
  // Rows are counted once however long the chain is, so a third of the time difference between
  // arguments 3 and 0 is the cost of one pass-through action.
  state.SetItemsProcessed(state.iterations() * kRows);
  QDir(dir).removeRecursively();
}

void BM_PullStreaming(benchmark::State& state) { runChain(state, false); }
void BM_PullSourceWritesCache(benchmark::State& state) { runChain(state, true); }

}  // namespace

BENCHMARK(BM_PullStreaming)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullSourceWritesCache)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
