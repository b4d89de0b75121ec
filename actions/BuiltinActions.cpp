#include "actions/BuiltinActions.h"

#include "actions/io/ActionGetParametersFromFile.h"
#include "actions/io/ActionInlineTable.h"
#include "actions/io/ActionListFiles2.h"
#include "actions/io/ActionReadCSV.h"
#include "actions/io/ActionWriteCSV.h"
#include "actions/transform/ActionAggregate.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/TableIOServices.h"

namespace {

template <typename T>
ActionItem* makeAction(XMLNode element, GlobalParameters* gp) {
  return new T(element, gp);
}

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
  ActionFactory::declareBuiltin("writeCSV", &makeAction<ActionWriteCSV>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::Aggregate), &makeAction<ActionAggregate>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::GetParametersFromFile),
                                &makeAction<ActionGetParametersFromFile>);
  ActionFactory::declareBuiltin(ActionTypeNames::name(ActionType::ListFiles2), &makeAction<ActionListFiles2>);
  TableIOServices::Hooks tableIO;
  tableIO.mustRunBeforeGraph = &getParametersMustRunFirst;
  tableIO.runGetParameters = &runGetParameters;
  TableIOServices::registerHooks(tableIO);
}
