#include "actions/BuiltinActions.h"

#include "actions/io/ActionInlineTable.h"
#include "actions/io/ActionReadCSV.h"
#include "actions/io/ActionReadTub.h"
#include "actions/io/ActionWriteCSV.h"
#include "actions/io/ActionWriteTub.h"
#include "engine/core/ActionFactory.h"

namespace {

template <typename T>
ActionItem* makeAction(XMLNode element, GlobalParameters* gp) {
  return new T(element, gp);
}

}  // namespace

void declareBuiltinActions() {
  ActionFactory::declareBuiltin("inlineTable", &makeAction<ActionInlineTable>);
  ActionFactory::declareBuiltin("readCSV", &makeAction<ActionReadCSV>);
  ActionFactory::declareBuiltin("readTub", &makeAction<ActionReadTub>);
  ActionFactory::declareBuiltin("writeCSV", &makeAction<ActionWriteCSV>);
  ActionFactory::declareBuiltin("writeTub", &makeAction<ActionWriteTub>);
}
