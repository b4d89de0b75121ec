#include "actions/BuiltinActions.h"

#include "actions/io/ActionInlineTable.h"
#include "actions/io/ActionReadCSV.h"
#include "actions/io/ActionWriteCSV.h"
#include "actions/transform/ActionAbort.h"
#include "actions/transform/ActionChangeDataType.h"
#include "actions/transform/ActionMultithreadRun.h"
#include "actions/transform/ActionRowCounter.h"
#include "actions/transform/ActionRunSelectedPin.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/RowProcessingServices.h"
#include "script/ScriptRuntime.h"

namespace {

template <typename T>
ActionItem* makeAction(XMLNode element, GlobalParameters* gp) {
  return new T(element, gp);
}

// The prototype is no action of a graph: it takes no default name.
ActionItem* makeMultithreadRunPrototype(XMLNode element, GlobalParameters* gp) {
  auto* a = new ActionMultithreadRun(element, gp);
  a->name.clear();
  return a;
}

ActionMultithreadRun* asMultithreadRun(ActionItem* a) { return dynamic_cast<ActionMultithreadRun*>(a); }

// The core asks by type name; a module's class of the same name is not ours to answer for.
ActionRowCounter* asCounter(ActionItem* a) { return dynamic_cast<ActionRowCounter*>(a); }
const ActionRowCounter* asCounter(const ActionItem* a) { return dynamic_cast<const ActionRowCounter*>(a); }

// The core's calls into the row-processing actions. registerHooks replaces the whole table, so
// every entry is filled here, once.
void registerRowProcessingHooks() {
  RowProcessingServices::Hooks hooks;
  hooks.isCounterActive = [](ActionItem* a) {
    const ActionRowCounter* c = asCounter(a);
    return c != nullptr && c->isCounterActive();
  };
  hooks.rowCount = [](ActionItem* a) -> uint64_t {
    ActionRowCounter* c = asCounter(a);
    return c != nullptr ? c->rowCount() : 0;
  };
  hooks.printCounterReport = [](ActionItem* a) {
    if (ActionRowCounter* c = asCounter(a)) c->printCounterReport();
  };
  hooks.counterLabel = [](const ActionItem* a) {
    const ActionRowCounter* c = asCounter(a);
    return c != nullptr ? c->label : QString();
  };
  hooks.setCounterLabel = [](ActionItem* a, const QString& label) {
    if (ActionRowCounter* c = asCounter(a)) c->label = label;
  };
  hooks.checkParallelSegment = [](ActionItem* a, QVector<ActionItem*>* all) {
    ActionMultithreadRun* m = asMultithreadRun(a);
    return m != nullptr && all != nullptr && m->checkParallelSegment(*all);
  };
  hooks.startThreads = [](ActionItem* a) {
    ActionMultithreadRun* m = asMultithreadRun(a);
    return m != nullptr && m->startThreads();
  };
  hooks.stopThreads = [](ActionItem* a) {
    if (ActionMultithreadRun* m = asMultithreadRun(a)) m->stopThreads();
  };
  RowProcessingServices::registerHooks(hooks);
}

}  // namespace

void declareBuiltinActions() {
  ActionFactory::declareBuiltin("inlineTable", &makeAction<ActionInlineTable>);
  ActionFactory::declareBuiltin("readCSV", &makeAction<ActionReadCSV>);
  ActionFactory::declareBuiltin("writeCSV", &makeAction<ActionWriteCSV>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::Abort), &makeAction<ActionAbort>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::ChangeDataType), &makeAction<ActionChangeDataType>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::MultithreadRun), &makeMultithreadRunPrototype);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::RowCounter), &makeAction<ActionRowCounter>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::RunSelectedPin), &makeAction<ActionRunSelectedPin>);
  registerRowProcessingHooks();
  registerScriptRuntime();
}
