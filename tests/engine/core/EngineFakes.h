#pragma once
// Fakes for the tests of run planning and the run loop, on top of FakeActions.h: an action
// that merges several inputs, an action that records its init and close calls, and a graph
// builder that owns the actions and the arrows of one test.

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/GraphConnector.h"
#include "tests/engine/core/FakeActions.h"

namespace fakes {

// What the fakes of one test did, in order: "init 3", "close 3" (action ids).
inline std::vector<std::string>& journal() {
  static std::vector<std::string> j;
  return j;
}

inline void note(const char* what, const ActionItem* a) {
  journal().push_back(std::string(what) + " " + std::to_string(a->getIdx()));
}

// Records init and close; attribute failInit='1' makes init answer an error, full='1' makes
// fullTableRequiredToComputeMetas ask for the whole input, fullError='1' answer an error.
template <class Base>
class Tracked : public Base {
 public:
  Tracked(XMLNode e, GlobalParameters* gp) : Base(e, gp) {
    failInit = intAttr(e, u"failInit", 0) != 0;
    full = intAttr(e, u"full", 0) != 0;
    fullError = intAttr(e, u"fullError", 0) != 0;
  }
  char init() override {
    note("init", this);
    if (failInit) return true;
    return Base::init();
  }
  char close() override {
    note("close", this);
    return Base::close();
  }
  char fullTableRequiredToComputeMetas(int, bool* f) override {
    *f = full;
    return fullError;
  }
  bool completionIn2Pass() override { return intAttr(this->element, u"twoPass", 0) != 0; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new Tracked<Base>(e, gp); }

  bool failInit = false;
  bool full = false;
  bool fullError = false;
};

// "in" inputs (default 2), one output: forwards every row of input 0, then of input 1 ...,
// counting what it receives.
class FakeMerge : public FakeBase {
 public:
  FakeMerge(XMLNode e, GlobalParameters* gp) : FakeBase(e, gp) { nPinIn = intAttr(e, u"in", 2); }
  void resetStepFunction() override {
    stepFunction = &FakeMerge::step;
    current = 0;
    received = 0;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new FakeMerge(e, gp); }
  static bool step(ActionItem* a) {
    FakeMerge* s = static_cast<FakeMerge*>(a);
    ++s->steps;
    while (s->current < s->nPinIn) {
      const OneRow* in = s->getNextRowFromInPin(s->current);
      if (in != nullptr) {
        ++s->received;
        s->getOutputRowForOutputPin(0)->copyFrom(in);
        s->setRowReadyForOutput(0);
        return false;
      }
      ++s->current;
    }
    return true;
  }
  int current = 0;
  int received = 0;
};

using TrackedSource = Tracked<FakeSource>;
using TrackedPass = Tracked<FakePassThrough>;
using TrackedMerge = Tracked<FakeMerge>;
using TrackedFinish = Tracked<ActionRunToFinishLine>;

// The actions and arrows of one graph; owns the actions.
class Graph {
 public:
  template <class T>
  T* add(const QString& xml, GlobalParameters* gp) {
    T* a = new T(parseElement(xml), gp);
    owned_.emplace_back(a);
    actions.append(a);
    return a;
  }
  void connect(ActionItem* from, int outPin, ActionItem* to, int inPin) {
    connectors.append(GraphConnector(outPin, from, inPin, to));
  }
  std::unique_ptr<ETLEngine> plan(ActionItem* target, int pin, GlobalParameters* gp,
                                  EtlRunMode mode = EtlConsoleRun) {
    return std::make_unique<ETLEngine>(actions, connectors, target, pin, gp, mode);
  }

  QVector<ActionItem*> actions;
  QVector<GraphConnector> connectors;

 private:
  std::vector<std::unique_ptr<ActionItem>> owned_;
};

}  // namespace fakes
