#include "actions/BuiltinActions.h"

#include "actions/io/ActionGetParametersFromFile.h"
#include "actions/io/ActionInlineTable.h"
#include "actions/io/ActionListFiles2.h"
#include "actions/io/ActionReadCSV.h"
#include "actions/io/ActionReadTub.h"
#include "actions/io/ActionWriteCSV.h"
#include "actions/io/ActionWriteTub.h"
#include "actions/transform/ActionAbort.h"
#include "actions/transform/ActionAggregate.h"
#include "actions/transform/ActionChangeDataType.h"
#include "actions/transform/ActionParallelRun.h"
#include "actions/transform/ActionRowCounter.h"
#include "actions/transform/ActionRunSelectedPin.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/core/TableIOServices.h"
#include "script/ScriptRuntime.h"

namespace {

template <typename T>
ActionItem* makeAction(XMLNode element, GlobalParameters* gp) {
  return new T(element, gp);
}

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
  RowProcessingServices::registerHooks(hooks);
// An action of that type name that is not ours (a plug-in's) gets the neutral answers.
bool getParametersMustRunFirst(ActionItem* action) {
  auto* a = dynamic_cast<ActionGetParametersFromFile*>(action);
  return a != nullptr && a->mustRunBeforeGraph();
}

bool runGetParameters(ActionItem* action) {
  auto* a = dynamic_cast<ActionGetParametersFromFile*>(action);
  return a != nullptr && a->run();
}

}  // namespace

void declareBuiltinActions() {
  ActionFactory::declareBuiltin("inlineTable", &makeAction<ActionInlineTable>);
  ActionFactory::declareBuiltin("readCSV", &makeAction<ActionReadCSV>);
  ActionFactory::declareBuiltin("readTub", &makeAction<ActionReadTub>);
  ActionFactory::declareBuiltin("writeCSV", &makeAction<ActionWriteCSV>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::Abort), &makeAction<ActionAbort>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::ChangeDataType), &makeAction<ActionChangeDataType>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::RowCounter), &makeAction<ActionRowCounter>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::RunSelectedPin), &makeAction<ActionRunSelectedPin>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::ParallelRun), &makeAction<ActionParallelRun>);
  registerRowProcessingHooks();
  registerScriptRuntime();
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::Aggregate), &makeAction<ActionAggregate>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::GetParametersFromFile),
                                &makeAction<ActionGetParametersFromFile>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::ListFiles2), &makeAction<ActionListFiles2>);
  TableIOServices::Hooks tableIO;
  tableIO.mustRunBeforeGraph = &getParametersMustRunFirst;
  tableIO.runGetParameters = &runGetParameters;
  TableIOServices::registerHooks(tableIO);
  ActionFactory::declareBuiltin("writeTub", &makeAction<ActionWriteTub>);
}
