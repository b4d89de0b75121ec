// The in-memory aggregate alone: five million rows (a 12-letter name and an amount as text, as
// readCSV gives them) grouped by name into few or many groups (count, sum and mean of the
// amount), the rows pulled one by one or handed over as blocks. The rows are made once, so the
// figures show the group lookup and the accumulation, not the reading.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "actions/transform/ActionAggregate.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"

namespace {

// Times three actions in a row: GroupSource feeds ActionAggregate, which feeds
// ActionRunToFinishLine, and calling the last one's step function until it returns true pulls all
// rows through. GroupSource builds its rows once in its constructor and replays them in each
// iteration, either through step or through nextBlock, with produced_ as the position for both
// routes. The aggregate and the finish line are built anew in each iteration, so their setup is in
// the figures. The order is fixed: prepare, then link, then init, then the pulling, and last the
// reset of the source's pins.
constexpr int kRows = 5000000;
constexpr int kAmounts = 4096;
constexpr int kBlockRows = 4096;

XMLNode element(const char16_t* xml) { return XMLNode::parseString(xml); }

// The same rows every run: name and amount drawn by a fixed generator.
class GroupSource : public ActionItem {
 public:
  GroupSource(XMLNode e, GlobalParameters* gp, int groups, bool blocks)
      : ActionItem(e, gp), rb_(64 << 20), blocks_(blocks) {
    meta_.colNames = {QStringLiteral("name"), QStringLiteral("amount")};
    meta_.metaInfos = {MetaInfo::unknownInfo(), MetaInfo::unknownInfo()};
    meta_.dateFormats = {QString(), QString()};
    uint64_t x = 20261227;
    // Unsigned overflow wraps by definition, so the sequence is the same on every platform. The
    // low bits of such a generator repeat quickly, so the shift keeps only the upper 31; n must be
    // above zero.
    auto draw = [&x](uint64_t n) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return (x >> 33) % n;
    };
    const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    OneRow scratch(nullptr);
    scratch.setNumberOfColumns(1);
    // Duplicate names are not checked for: with 52 to the power of 12 possible names, a repeat
    // among 250,000 is practically out of the question.
    for (int i = 0; i < groups; ++i) {
      QString name;
      for (int k = 0; k < 12; ++k) name += QLatin1Char(letters[draw(52)]);
      scratch.setColAsString(0, &rb_, name);
      // The pointer is kept while scratch goes on to the next name, so rb_ has to live as long as
      // names_ is read.
      names_.push_back(scratch.getAllColForRead()[0]);
    }
    for (int i = 0; i < kAmounts; ++i) {
      scratch.setColAsString(0, &rb_, QStringLiteral("%1.%2").arg(draw(100000)).arg(draw(100), 2, 10, QLatin1Char('0')));
      amounts_.push_back(scratch.getAllColForRead()[0]);
    }
    // Each row's values of its own, one row after the other, as a parser leaves them.
    values_.resize(size_t(kRows) * 48);
    // 48 bytes have to hold both encoded values of a row: a 12-letter name and an amount of at
    // most 8 characters, such as 99999.99. The vector is sized before the loop because rows_ keeps
    // pointers into it.
    unsigned char* at = values_.data();
    for (int i = 0; i < kRows; ++i) {
      for (const unsigned char* v : {names_[draw(uint64_t(groups))], amounts_[draw(kAmounts)]}) {
        const int size = textEncodedSize(v);
        std::memcpy(at, v, size_t(size));
        // rows_ is flat, two pointers per row: row r has its name at 2r and its amount at 2r + 1.
        rows_.push_back(at);
        at += size;
      }
    }
  }
  const char* getTypeName() const override { return "GroupSource"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 2.08);
    out += QStringLiteral("/>");
  }
  void resetStepFunction() override {
    stepFunction = &GroupSource::step;
    // Rewinds to the first row; without it the second iteration would find the source already
    // exhausted.
    produced_ = 0;
  }
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
  bool offersBlocks(int pin) const override { return blocks_ && pin == 0; }
  const RowBlock* nextBlock(int, bool*) override {
    if (produced_ >= kRows) return nullptr;
    // The last block is short: 1220 full blocks cover 4,997,120 rows, which leaves 2880.
    const int n = kRows - produced_ < kBlockRows ? kRows - produced_ : kBlockRows;
    // The same block_ is refilled by each call, so a block is valid only until the next one is
    // asked for.
    block_.set(rows_.data() + size_t(produced_) * 2, n, 2, &meta_);
    produced_ += n;
    return &block_;
  }
  static bool step(ActionItem* a) {
    GroupSource* s = static_cast<GroupSource*>(a);
    if (s->produced_ >= kRows) return true;
    OneRow* out = s->getOutputRowForOutputPin(0);
    out->setNumberOfColumns(2);
    out->setCurrentMetaData(&s->meta_);
    // The cast is for setCol's parameter only; the same bytes are replayed in the next iteration,
    // so readers must not change them.
    out->setCol(0, const_cast<unsigned char*>(s->rows_[size_t(s->produced_) * 2]));
    out->setCol(1, const_cast<unsigned char*>(s->rows_[size_t(s->produced_) * 2 + 1]));
    s->setRowReadyForOutput(0);
    ++s->produced_;
    return false;
  }

 private:
  PinOutMetaData meta_;
  RowBuffer rb_;
  bool blocks_;
  std::vector<const unsigned char*> names_, amounts_, rows_;
  std::vector<unsigned char> values_;
  CellRowBlock block_;
  int produced_ = 0;
};

void prepare(ActionItem* a) {
  a->d->initPins(a);
  a->rowProvider = &ActionItem::initialRowProvider;
  a->resetStepFunction();
}

void link(ActionItem* source, ActionItem* dest) {
  // The number addReader returns goes into the link, which ties the destination to its own place
  // among the pin's readers.
  const int reader = source->d->outputPins[0]->addReader(dest);
  dest->d->inputLinks[0] = new InputPinLink{source, 0, reader};
}

void runAggregate(benchmark::State& state, bool blocks) {
  GlobalParameters gp;
  const int groups = int(state.range(0));
  GroupSource source(element(u"<GroupSource/>"), &gp, groups, blocks);
  for (auto _ : state) {
    gp.runningState = GlobalParameters::Running;
    ActionAggregate aggregate(
        element(u"<aggregate inRAMAlgo='1'><OneAggregate counts='1'><GroupBy><v name='name'/></GroupBy>"
                u"<OutputVars><v name='amount' sum='1' mean='1'/></OutputVars></OneAggregate></aggregate>"),
        &gp);
    ActionRunToFinishLine finish(element(u"<RunToFinishLine/>"), &gp);
    prepare(&source);
    prepare(&aggregate);
    prepare(&finish);
    link(&source, &aggregate);
    link(&aggregate, &finish);
    aggregate.init();
    finish.init();
    while (!finish.stepFunction(&finish)) {
    }
    aggregate.close();
    // The source outlives this iteration but its reader, the aggregate, does not, so the pins are
    // reset before the next prepare.
    source.d->resetPins(&source);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_AggregateRowPull(benchmark::State& state) { runAggregate(state, false); }
void BM_AggregateBlockPull(benchmark::State& state) { runAggregate(state, true); }

}  // namespace

// Five groups hold about a million rows each, 250,000 groups about 20, so the second case is
// dominated by the lookup of many distinct names.
BENCHMARK(BM_AggregateRowPull)->Arg(5)->Arg(250000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AggregateBlockPull)->Arg(5)->Arg(250000)->Unit(benchmark::kMillisecond)->Iterations(3);
