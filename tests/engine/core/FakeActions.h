#pragma once
// Small actions for the tests of the action base class and the pull protocol: a source of N
// rows, a pass-through and an action with two outputs, plus a wiring helper that does what
// run planning does for a handful of actions.

#include <QString>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"

namespace fakes {

inline XMLNode parseElement(const QString& xml) {
  return XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16()));
}

inline int intAttr(const XMLNode& e, const char16_t* name, int def) {
  XMLCSTR v = e.getAttribute(name);
  return v ? xmltoi(v, def) : def;
}

// Common part of the fakes: the type name comes from the element's name.
class FakeBase : public ActionItem {
 public:
  FakeBase(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) {
    XMLCSTR n = e.getName();
    type_ = (n ? QString::fromUtf16(n) : QStringLiteral("FakeSource")).toLatin1();
  }
  const char* getTypeName() const override { return type_.constData(); }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 2.08);
    saveOwn(out);
    out += QStringLiteral("/>");
  }
  virtual void saveOwn(QString&) {}

  int steps = 0;  // calls of the step function

 protected:
  QByteArray type_;
  RowBuffer rb_{4096};
};

// Rows (key i, text "r<i>") on pin 0; attributes rows (N), cols (0: a table without
// columns), endWithRow (the last row comes in the step that reports the end).
class FakeSource : public FakeBase {
 public:
  FakeSource(XMLNode e, GlobalParameters* gp) : FakeBase(e, gp) {
    rows = intAttr(e, u"rows", 3);
    cols = intAttr(e, u"cols", 2);
    endWithRow = intAttr(e, u"endWithRow", 0) != 0;
  }
  void saveOwn(QString& out) override {
    out += QStringLiteral(" rows='%1' cols='%2' endWithRow='%3'").arg(rows).arg(cols).arg(endWithRow ? 1 : 0);
  }
  void resetStepFunction() override {
    stepFunction = &FakeSource::step;
    produced = 0;
  }
  char init() override {
    produced = 0;
    steps = 0;
    return false;
  }
  float computeCompletion() override { return fixedCompletion; }
  void copyMetaFromMaster() { copyMetaFromMasterAction(); }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FakeSource(e, gp); }

  static bool step(ActionItem* a) {
    FakeSource* s = static_cast<FakeSource*>(a);
    ++s->steps;
    if (s->onStep) s->onStep(s);
    if (s->produced >= s->rows) return true;
    OneRow* row = s->getOutputRowForOutputPin(0);
    fill(row, s->cols, s->produced, &s->rb_);
    s->setRowReadyForOutput(0);
    ++s->produced;
    return s->endWithRow && s->produced >= s->rows;
  }

  // Column 0 a key (i), column 1 a text "r<i>", further columns texts.
  static void fill(OneRow* row, int cols, int i, RowBuffer* rb) {
    if (row->sz() != cols) {
      row->setNumberOfColumns(cols);
      for (int c = 0; c < cols; ++c) {
        row->setMetaType(c, MetaInfo(c == 0 ? MetaInfo::Key : MetaInfo::Unknown, 0));
        row->setColName(c, QStringLiteral("c%1").arg(c));
      }
    }
    if (cols > 0) row->setColAsKey(0, rb, unsigned(i));
    for (int c = 1; c < cols; ++c) row->setColAsString(c, rb, QStringLiteral("r%1").arg(i));
  }

  int rows;
  int cols;
  bool endWithRow;
  int produced = 0;
  float fixedCompletion = -1;
  std::function<void(FakeSource*)> onStep;
};

// Forwards every row of input 0 to output 0 without copying it.
class FakePassThrough : public FakeBase {
 public:
  FakePassThrough(XMLNode e, GlobalParameters* gp) : FakeBase(e, gp) {}
  void resetStepFunction() override { stepFunction = &FakePassThrough::step; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FakePassThrough(e, gp); }
  static bool step(ActionItem* a) {
    FakePassThrough* s = static_cast<FakePassThrough*>(a);
    ++s->steps;
    const OneRow* in = s->getNextRowFromInPin(0);
    if (in == nullptr) return true;
    s->getOutputRowForOutputPin(0)->copyFrom(in);
    s->setRowReadyForOutput(0);
    return false;
  }
};

// Two outputs: step i produces key i on pin 0 (while i < rows0) and key 100 + i on pin 1
// (from step firstRow1 on, while i - firstRow1 < rows1).
class FakeTwoOutputs : public FakeBase {
 public:
  FakeTwoOutputs(XMLNode e, GlobalParameters* gp) : FakeBase(e, gp) {
    nPinOut = 2;
    rows0 = intAttr(e, u"rows0", 3);
    rows1 = intAttr(e, u"rows1", 3);
    firstRow1 = intAttr(e, u"firstRow1", 0);
  }
  void resetStepFunction() override {
    stepFunction = &FakeTwoOutputs::step;
    i = 0;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FakeTwoOutputs(e, gp); }
  static bool step(ActionItem* a) {
    FakeTwoOutputs* s = static_cast<FakeTwoOutputs*>(a);
    ++s->steps;
    bool any = false;
    if (s->i < s->rows0) {
      FakeSource::fill(s->getOutputRowForOutputPin(0), 2, s->i, &s->rb_);
      s->setRowReadyForOutput(0);
      any = true;
    }
    const int j = s->i - s->firstRow1;
    if (j >= 0 && j < s->rows1) {
      FakeSource::fill(s->getOutputRowForOutputPin(1), 2, 100 + j, &s->rb_);
      s->setRowReadyForOutput(1);
      any = true;
    }
    ++s->i;
    return !any;
  }
  int rows0, rows1, firstRow1;
  int i = 0;
};

// What run planning does: pins, first provider and step function, then the arrows.
inline void prepare(ActionItem* a) {
  a->d->initPins(a);
  a->rowProvider = &ActionItem::initialRowProvider;
  a->resetStepFunction();
}

inline void link(ActionItem* source, int outPin, ActionItem* dest, int inPin) {
  const int reader = source->d->outputPins[outPin]->addReader(dest);
  delete dest->d->inputLinks[inPin];
  dest->d->inputLinks[inPin] = new InputPinLink{source, outPin, reader};
}

// Prepares every action and links each one's output pin 0 to the next one's input pin 0.
inline void chain(std::initializer_list<ActionItem*> actions) {
  ActionItem* before = nullptr;
  for (ActionItem* a : actions) {
    prepare(a);
    if (before != nullptr) link(before, 0, a, 0);
    before = a;
  }
}

// The key of column 0 of a row.
inline unsigned keyOf(const OneRow* row) {
  bool ok = false;
  return row->colAsKey(0, &ok);
}

}  // namespace fakes

namespace fakes {

// A consumer with "in" input pins (default 1) and no output; the test pulls through it.
class FakeSink : public FakeBase {
 public:
  FakeSink(XMLNode e, GlobalParameters* gp) : FakeBase(e, gp) {
    nPinIn = intAttr(e, u"in", 1);
    nPinOut = 0;
  }
  void resetStepFunction() override { stepFunction = nullptr; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FakeSink(e, gp); }
};

}  // namespace fakes

namespace fakes {

// A FakeSource that also offers its rows as blocks of "block" rows (default 3); with
// decline='1' its first block pull declines, and the rows come through the row pull.
class FakeBlockSource : public FakeSource {
 public:
  FakeBlockSource(XMLNode e, GlobalParameters* gp) : FakeSource(e, gp) {
    blockRows = intAttr(e, u"block", 3);
    decline = intAttr(e, u"decline", 0) != 0;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FakeBlockSource(e, gp); }
  bool offersBlocks(int pin) const override { return pin == 0; }
  const RowBlock* nextBlock(int, bool* declined) override {
    ++blockCalls;
    if (decline) {
      *declined = true;
      return nullptr;
    }
    if (produced >= rows) return nullptr;
    const int n = std::min(blockRows, rows - produced);
    OneRow* row = getOutputRowForOutputPin(0);
    cells.clear();
    values.assign(size_t(n), std::vector<unsigned char>());
    for (int i = 0; i < n; ++i) {
      fill(row, cols, produced + i, &rb_);
      values[size_t(i)].resize(size_t(row->totalLengthRow()));
      unsigned char* at = values[size_t(i)].data();
      for (int c = 0; c < cols; ++c) {
        cells.push_back(at);
        at += row->totalLengthField(c);
      }
      row->storeInBuffer(values[size_t(i)].data());
    }
    produced += n;
    block.set(cells.data(), n, cols, row->currentMetaData());
    return &block;
  }

  int blockRows;
  bool decline;
  int blockCalls = 0;
  CellRowBlock block;
  std::vector<const unsigned char*> cells;
  std::vector<std::vector<unsigned char>> values;
};

}  // namespace fakes
