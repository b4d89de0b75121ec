#pragma once
// A source of given rows for the action tests: column names, types from the first row, and a
// sort entry on one column when asked.

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

namespace actiontest {

// One value of a test row: a text (null for missing), a key or the bits of a float.
struct Value {
  char type;  // 'U', 'K' or 'F'
  const char* text;
  uint64_t bits;
  static Value t(const char* s) { return {'U', s, 0}; }
  static Value k(uint32_t v) { return {'K', nullptr, v}; }
  static Value f(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return {'F', nullptr, b};
  }
  static Value fb(uint64_t b) { return {'F', nullptr, b}; }
};

using Table = std::vector<std::vector<Value>>;

// A source of given rows: names, types from the first row, and a sort entry when asked.
class TableSource : public fakes::FakeBase {
 public:
  TableSource(GlobalParameters* gp, std::vector<const char*> names, Table rows, int sortedOn = -1,
              SortInfos::SortType sortType = SortInfos::TextAscending)
      : FakeBase(fakes::parseElement(QStringLiteral("<TableSource/>")), gp), names_(std::move(names)), rows_(std::move(rows)),
        sortedOn_(sortedOn), sortType_(sortType) {
    nPinIn = 0;
  }
  void resetStepFunction() override { stepFunction = &TableSource::step; }
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
  static bool step(ActionItem* a) {
    TableSource* s = static_cast<TableSource*>(a);
    if (s->next_ == 0 && s->beforeFirstRow) {
      s->beforeFirstRow();
      s->beforeFirstRow = nullptr;
    }
    OneRow* row = s->getOutputRowForOutputPin(0);
    const int n = int(s->names_.size());
    if (s->next_ == 0) {
      row->setNumberOfColumns(n);
      for (int i = 0; i < n; ++i) {
        const char type = s->rows_.empty() ? 'U' : s->rows_[0][i].type;
        row->setMetaType(i, MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(type), 0));
        row->setColName(i, QString::fromUtf8(s->names_[i]));
      }
      if (s->sortedOn_ >= 0) row->setSortInfos({SortInfos(s->sortedOn_, s->sortType_)});
    }
    if (s->next_ >= s->rows_.size()) return true;
    s->rb_.reset();
    const std::vector<Value>& r = s->rows_[s->next_++];
    for (int i = 0; i < n; ++i) {
      const Value& v = r[i];
      if (v.type == 'K') {
        row->setColAsKey(i, &s->rb_, uint32_t(v.bits));
      } else if (v.type == 'F') {
        unsigned char* cell = s->rb_.alloc(8);
        std::memcpy(cell, &v.bits, 8);
        row->setCol(i, cell);
      } else {
        row->setColAsString(i, &s->rb_, v.text ? QString::fromUtf8(v.text) : QString());
      }
    }
    s->setRowReadyForOutput(0);
    return false;
  }
  // Called once, at the first step, before the first row is given.
  std::function<void()> beforeFirstRow;

 private:
  std::vector<const char*> names_;
  Table rows_;
  int sortedOn_;
  SortInfos::SortType sortType_;
  size_t next_ = 0;
};

// The rows of a TableSource handed out as blocks of a given number of rows.
class BlockTableSource : public TableSource {
 public:
  BlockTableSource(GlobalParameters* gp, std::vector<const char*> names, Table rows, int blockRows)
      : TableSource(gp, std::move(names), std::move(rows)), blockRows_(blockRows) {}
  bool offersBlocks(int pin) const override { return pin == 0; }
  const RowBlock* nextBlock(int, bool*) override {
    ++blocks;
    cells_.clear();
    values_.clear();
    values_.reserve(size_t(blockRows_));
    OneRow* row = getOutputRowForOutputPin(0);
    int n = 0;
    while (n < blockRows_ && !TableSource::step(this)) {
      values_.emplace_back(size_t(row->totalLengthRow()));
      unsigned char* at = values_.back().data();
      row->storeInBuffer(at);
      for (int c = 0; c < row->sz(); ++c) {
        cells_.push_back(at);
        at += row->totalLengthField(c);
      }
      ++n;
    }
    if (n == 0) return nullptr;
    block_.set(cells_.data(), n, row->sz(), row->currentMetaData());
    return &block_;
  }
  int blocks = 0;

 private:
  int blockRows_;
  CellRowBlock block_;
  std::vector<const unsigned char*> cells_;
  std::vector<std::vector<unsigned char>> values_;
};

// What one run of a writer action left: its log, flags, run state and the rows it passed on.
struct WriteRun {
  QString log;
  bool initFailed = false;
  bool errorFlag = false;
  bool warningFlag = false;
  GlobalParameters::RunningState state = GlobalParameters::Running;
  int passed = 0;  // rows passed on
};

// Pulls the table through the writer action <tag attributes/> (attributes that hold "</tag"
// close the element themselves) into a sink; afterRow runs after every row passed on, with the
// number of rows so far and the run's parameters.
template <class Writer>
WriteRun runWriter(const QString& tag, const QString& attributes, std::vector<const char*> names, Table rows,
                   int sortedOn, SortInfos::SortType sortType,
                   const std::function<void(int, GlobalParameters&)>& afterRow,
                   bool metadataOnly) {
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  gp.metadataOnly = metadataOnly;
  testsupport::LogCapture log;
  WriteRun r;
  {
    TableSource source(&gp, std::move(names), std::move(rows), sortedOn, sortType);
    const QString end = attributes.contains(QStringLiteral("</") + tag) ? QStringLiteral(">") : QStringLiteral("/>");
    Writer writer(fakes::parseElement(QStringLiteral("<") + tag + QStringLiteral(" ") + attributes + end), &gp);
    fakes::FakeSink sink(fakes::parseElement(QStringLiteral("<FakeSink/>")), &gp);
    fakes::chain({&source, &writer, &sink});
    r.initFailed = writer.init() != 0;
    if (!r.initFailed)
      while (sink.getNextRowFromInPin(0) != nullptr) {
        ++r.passed;
        if (afterRow) afterRow(r.passed, gp);
        if (metadataOnly) break;
      }
    writer.close();
    r.errorFlag = writer.errorFlag;
    r.warningFlag = writer.warningFlag;
  }
  r.state = gp.runningState.load();
  r.log = log.all();
  return r;
}

}  // namespace actiontest
