/*
 * Binds the concrete action classes to the engine core, which reaches them through type names and
 * tables of function pointers. declareBuiltinActions hands one maker per type to the factory or,
 * for the script type, to the script services, and then registers the row-processing, sort and
 * table hooks. Each hook takes a plain ActionItem and finds the real class with dynamic_cast, so
 * an object of another class gets a neutral answer such as false, 0 or null.
 * builtinAttributeTables pairs type names with the attribute descriptions of the same classes.
 */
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
#include "actions/transform/ActionMultithreadRun.h"
#include "actions/transform/ActionParallelRun.h"
#include "actions/transform/ActionRowCounter.h"
#include "actions/transform/ActionRunSelectedPin.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/core/SortServices.h"
#include "engine/core/TableIOServices.h"
#include "script/ScriptRuntime.h"
#include "script/actions/ActionGeneric.h"
#include "sort/ActionMergeSort.h"
#include "sort/ActionMergeSortInput.h"
#include "sort/ActionPartitionedSort.h"
#include "sort/ActionSort.h"

namespace {

// Each instantiation is an ordinary function, so its address can be stored as a maker. The object
// comes from new and nothing here keeps a pointer to it, so the caller receives the sole one.
template <typename T>
ActionItem* makeAction(XMLNode element, GlobalParameters* gp) {
  return new T(element, gp);
}

// The type of the maker picks the road: this template takes any callable, while the overload
// further down takes a GenericActionMaker. When both match equally well the language prefers the
// non-template one.
template <typename Maker>
void declare(ActionType type, Maker maker) {
  ActionFactory::declareBuiltin(ActionTypeNames::name(type), maker);
}

// The prototype is no action of a graph: it takes no default name.
ActionItem* makeMultithreadRunPrototype(XMLNode element, GlobalParameters* gp) {
  auto* a = new ActionMultithreadRun(element, gp);
  a->name.clear();
  return a;
}

ActionMultithreadRun* asMultithreadRun(ActionItem* a) { return dynamic_cast<ActionMultithreadRun*>(a); }

// The script types go the factory's own road (their modules first, an action without script
// text refused), so their makers are handed to the script services instead of the prototypes.
void declare(ActionType type, GenericActionMaker maker) {
  // Script types other than JavaScript fall through without effect, so a further script type needs
  // its own branch here.
  if (type == ActionType::JavaScript) setGenericActionMaker(maker);
}

// The core asks by type name; a module's class of the same name is not ours to answer for.
ActionRowCounter* asCounter(ActionItem* a) { return dynamic_cast<ActionRowCounter*>(a); }
// The const twin serves counterLabel, whose hook receives a const ActionItem.
const ActionRowCounter* asCounter(const ActionItem* a) { return dynamic_cast<const ActionRowCounter*>(a); }

// The core's calls into the row-processing actions. registerHooks replaces the whole table, so
// every entry is filled here, once.
void registerRowProcessingHooks() {
  RowProcessingServices::Hooks hooks;
  // The lambdas in this table capture nothing; all they need comes in as arguments. Here an
  // inactive counter and an action that is no counter both give false, so the caller can't tell
  // them apart.
  hooks.isCounterActive = [](ActionItem* a) {
    const ActionRowCounter* c = asCounter(a);
    return c != nullptr && c->isCounterActive();
  };
  // The written return type keeps the result 64 bits wide whatever the conditional would deduce. 0
  // stands for a counter without rows as well as for an action of another class.
  hooks.rowCount = [](ActionItem* a) -> uint64_t {
    ActionRowCounter* c = asCounter(a);
    return c != nullptr ? c->rowCount() : 0;
  };
  hooks.printCounterReport = [](ActionItem* a) {
    if (ActionRowCounter* c = asCounter(a)) c->printCounterReport();
  };
  // An action that is no counter yields a null QString, which a caller can tell from an empty but
  // non-null label with isNull.
  hooks.counterLabel = [](const ActionItem* a) {
    const ActionRowCounter* c = asCounter(a);
    return c != nullptr ? c->label : QString();
  };
  hooks.setCounterLabel = [](ActionItem* a, const QString& label) {
    if (ActionRowCounter* c = asCounter(a)) c->label = label;
  };
  // The order of the tests matters: *all is dereferenced last, after both pointers are known to be
  // non-null. A null list is answered with false.
  hooks.checkParallelSegment = [](ActionItem* a, QVector<ActionItem*>* all) {
    ActionMultithreadRun* m = asMultithreadRun(a);
    return m != nullptr && all != nullptr && m->checkParallelSegment(*all);
  };
  hooks.startThreads = [](ActionItem* a) {
    ActionMultithreadRun* m = asMultithreadRun(a);
    return m != nullptr && m->startThreads();
  };
  // The null pointer is also the answer for an action of another class, so a caller has to test
  // the result before using the row.
  hooks.readPartitionRow = [](ActionItem* a, int partition) -> const OneRow* {
    ActionMultithreadRun* m = asMultithreadRun(a);
    return m != nullptr ? m->readPartitionRow(partition) : nullptr;
  };
  hooks.currentPartitionRow = [](ActionItem* a, int partition) -> const OneRow* {
    ActionMultithreadRun* m = asMultithreadRun(a);
    return m != nullptr ? m->currentPartitionRow(partition) : nullptr;
  };
  // Another class is ignored without a report, so the core can call this on an action without
  // knowing its type.
  hooks.stopThreads = [](ActionItem* a) {
    if (ActionMultithreadRun* m = asMultithreadRun(a)) m->stopThreads();
  };
  RowProcessingServices::registerHooks(hooks);
}

// An action of that type name that is not ours (a plug-in's) gets the neutral answers.
bool getParametersMustRunFirst(ActionItem* action) {
  auto* a = dynamic_cast<ActionGetParametersFromFile*>(action);
  return a != nullptr && a->mustRunBeforeGraph();
}

// run returns true on failure, so the false given for an action of another class reads as success
// and does not stop the caller.
bool runGetParameters(ActionItem* action) {
  auto* a = dynamic_cast<ActionGetParametersFromFile*>(action);
  return a != nullptr && a->run();
}

// The core's calls into the sort action: only ours answers (a module's "sort" is not).
void registerSortHooks() {
  SortServices::Hooks hooks;
  hooks.isSortAction = [](const ActionItem* a) { return dynamic_cast<const ActionSort*>(a) != nullptr; };
  // removeTapeFiles is reached for an ActionSort or a class derived from it; the call does nothing
  // for the rest.
  hooks.removeTapes = [](ActionItem* a) {
    if (auto* s = dynamic_cast<ActionSort*>(a)) s->removeTapeFiles();
  };
  SortServices::registerHooks(hooks);
}

}  // namespace

// The address-of expressions choose the overload of declare: &makeGenericAction is meant for the
// script one, the others for the factory. A new action type needs a line here to be creatable by
// name, and a line in builtinAttributeTables to have its attributes listed.
void declareBuiltinActions() {
  declare(ActionType::InlineTable, &makeAction<ActionInlineTable>);
  declare(ActionType::ReadCSV, &makeAction<ActionReadCSV>);
  declare(ActionType::ReadTub, &makeAction<ActionReadTub>);
  declare(ActionType::ParallelRun, &makeAction<ActionParallelRun>);
  declare(ActionType::ChangeDataType, &makeAction<ActionChangeDataType>);
  declare(ActionType::Aggregate, &makeAction<ActionAggregate>);
  declare(ActionType::WriteCSV, &makeAction<ActionWriteCSV>);
  declare(ActionType::WriteTub, &makeAction<ActionWriteTub>);
  declare(ActionType::GetParametersFromFile, &makeAction<ActionGetParametersFromFile>);
  declare(ActionType::RunSelectedPin, &makeAction<ActionRunSelectedPin>);
  declare(ActionType::ListFiles2, &makeAction<ActionListFiles2>);
  declare(ActionType::Abort, &makeAction<ActionAbort>);
  // MultithreadRun has its own maker because its prototype must have an empty name; makeAction
  // would leave the name as the constructor set it.
  declare(ActionType::MultithreadRun, &makeMultithreadRunPrototype);
  declare(ActionType::RowCounter, &makeAction<ActionRowCounter>);
  declare(ActionType::JavaScript, &makeGenericAction);
  declare(ActionType::PartitionedSort, &makeAction<ActionPartitionedSort>);
  declare(ActionType::MergeSort, &makeAction<ActionMergeSort>);
  declare(ActionType::MergeSortInput, &makeAction<ActionMergeSortInput>);
  declare(ActionType::Sort, &makeAction<ActionSort>);
  registerRowProcessingHooks();
  registerSortHooks();
  // Both entries are filled before the table is handed over, as with the other two hook tables.
  TableIOServices::Hooks tableIO;
  tableIO.mustRunBeforeGraph = &getParametersMustRunFirst;
  tableIO.runGetParameters = &runGetParameters;
  TableIOServices::registerHooks(tableIO);
  registerScriptRuntime();
}

QVector<BuiltinAttributeTable> builtinAttributeTables() {
  // The entry keeps the address of the table, not a copy. This holds because attributeTable()
  // returns a reference to a function-local static, as ActionInlineTable shows, which lives until
  // the program ends; a table built per call would leave a dangling pointer.
  const auto entry = [](ActionType type, const AttributeTable& table) {
    return BuiltinAttributeTable{ActionTypeNames::name(type), &table};
  };
  // The order of the entries is part of the result and differs from the order of the declare calls
  // above. RunToFinishLine is listed here although declareBuiltinActions does not declare it; its
  // class belongs to engine/core.
  return {
      entry(ActionType::InlineTable, ActionInlineTable::attributeTable()),
      entry(ActionType::ReadCSV, ActionReadCSV::attributeTable()),
      entry(ActionType::ReadTub, ActionReadTub::attributeTable()),
      entry(ActionType::RunToFinishLine, ActionRunToFinishLine::attributeTable()),
      entry(ActionType::ParallelRun, ActionParallelRun::attributeTable()),
      entry(ActionType::ChangeDataType, ActionChangeDataType::attributeTable()),
      entry(ActionType::Sort, ActionSort::attributeTable()),
      entry(ActionType::PartitionedSort, ActionPartitionedSort::attributeTable()),
      entry(ActionType::Aggregate, ActionAggregate::attributeTable()),
      entry(ActionType::WriteCSV, ActionWriteCSV::attributeTable()),
      entry(ActionType::WriteTub, ActionWriteTub::attributeTable()),
      entry(ActionType::GetParametersFromFile, ActionGetParametersFromFile::attributeTable()),
      entry(ActionType::MergeSort, ActionMergeSort::attributeTable()),
      entry(ActionType::RunSelectedPin, ActionRunSelectedPin::attributeTable()),
      entry(ActionType::ListFiles2, ActionListFiles2::attributeTable()),
      entry(ActionType::Abort, ActionAbort::attributeTable()),
      entry(ActionType::MultithreadRun, ActionMultithreadRun::attributeTable()),
      entry(ActionType::RowCounter, ActionRowCounter::attributeTable()),
      entry(ActionType::MergeSortInput, ActionMergeSortInput::attributeTable()),
      entry(ActionType::JavaScript, ActionGeneric::attributeTable()),
  };
}
