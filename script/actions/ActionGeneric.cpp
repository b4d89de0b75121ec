/*
 * Runs a script as an action of the graph. registerGenericFunctions puts the functions of one
 * shared table on an engine's global object, bound to the action where they need it. The first
 * pull makes the engine, evaluates the script and calls its init; a step that gets past this calls
 * run once. What the script writes gathers in one ScriptOutputPin per output pin, and handOver
 * passes pointers to the finished values to the output rows. The constructor's check and the
 * questions of askScript use engines of their own, which are gone when the call returns.
 */
#include "script/actions/ActionGeneric.h"

#include <QScriptContext>

#include <algorithm>
#include <memory>

#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptEngineMaker.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "script/actions/ScriptOutputPin.h"

namespace {

// What the row functions throw when the run is being stopped, as the engine reports it.
const QLatin1String kAbortText("Error: __FlvmbgvfNgendzcs__");

// Garbage is collected after this many calls of run.
constexpr int kCallsPerCollection = 5000;


// The default covers a missing argument alone. One that is present but no number, such as
// undefined, becomes 0 through toInt32, and 2.7 becomes 2.
int argInt(QScriptContext* context, int i, int def) {
  return context->argumentCount() > i ? context->argument(i).toInt32() : def;
}

// The output pin named by the script; throws (and answers null) outside the pins.
ScriptOutputPin* pinArgument(QScriptContext* context, ActionGeneric* action, int pin) {
  // A call without a bound action ends in the same error as a bad pin number, so the callers have
  // one pointer to test.
  ScriptOutputPin* p = action ? action->outputPin(pin) : nullptr;
  if (!p) context->throwError(QStringLiteral("wrong output pin number(%1)").arg(pin));
  return p;
}

// ---- The output-pin functions ----

QScriptValue setOutputRowSizeFn(QScriptContext* context, QScriptEngine* engine) {
  // The pin comes first but is the optional one, so the count decides what the first argument
  // means: (5) is 5 columns on pin 0, (1, 5) is 5 columns on pin 1.
  const bool twoArguments = context->argumentCount() >= 2;
  const int pin = twoArguments ? argInt(context, 0, 0) : 0;
  const int n = twoArguments ? argInt(context, 1, 0) : argInt(context, 0, 0);
  ScriptOutputPin* p = pinArgument(context, ActionGeneric::boundAction(context), pin);
  if (!p) return engine->undefinedValue();
  // Zero passes. throwError only records the exception in the engine and the C++ code runs on,
  // hence the return before the size is used.
  if (n < 0) {
    context->throwError(QStringLiteral("wrong size of output row (%1)").arg(n));
    return engine->undefinedValue();
  }
  p->setOutputRowSize(n);
  return engine->undefinedValue();
}

QScriptValue keepAllColumnsFn(QScriptContext* context, QScriptEngine* engine) {
  if (ScriptOutputPin* p = pinArgument(context, ActionGeneric::boundAction(context), argInt(context, 0, 0))) p->keepAllColumns();
  return engine->undefinedValue();
}

QScriptValue dropAllColumnsFn(QScriptContext* context, QScriptEngine* engine) {
  if (ScriptOutputPin* p = pinArgument(context, ActionGeneric::boundAction(context), argInt(context, 0, 0))) p->dropAllColumns();
  return engine->undefinedValue();
}

QScriptValue keepColumnFn(QScriptContext* context, QScriptEngine* engine) {
  const int pin = argInt(context, 0, 0);
  const int index = argInt(context, 1, 0);
  ScriptOutputPin* p = pinArgument(context, ActionGeneric::boundAction(context), pin);
  // With a null pin the error has been thrown already; the test of p keeps a second one from
  // replacing it.
  if (p && !p->keepColumn(index))
    context->throwError(QStringLiteral("wrong index of columns to keep on pin %1.\nThe column index must be between 0 and %2.")
                            .arg(pin)
                            .arg(p->rowSize));
  return engine->undefinedValue();
}

QScriptValue dropColumnFn(QScriptContext* context, QScriptEngine* engine) {
  const int pin = argInt(context, 0, 0);
  const int index = argInt(context, 1, 0);
  // Looks the pin up directly instead of through pinArgument, because a bad pin has its own
  // message here.
  ActionGeneric* action = ActionGeneric::boundAction(context);
  ScriptOutputPin* p = action ? action->outputPin(pin) : nullptr;
  if (!p) {
    context->throwError(QStringLiteral("wrong pin number(%1) to drop columns on.").arg(pin));
  } else if (!p->dropColumn(index)) {
    context->throwError(QStringLiteral("wrong index of columns to drop on pin ") + QString::number(pin));
  }
  return engine->undefinedValue();
}

// Ends the row but does not move it: the values stay in the ScriptOutputPin until run has returned
// and handOver collects them.
QScriptValue writeEOLFn(QScriptContext* context, QScriptEngine* engine) {
  const int pin = argInt(context, 0, 0);
  ActionGeneric* action = ActionGeneric::boundAction(context);
  ScriptOutputPin* p = pinArgument(context, action, pin);
  if (!p) return engine->undefinedValue();
  // A refused row leaves both marks below unset, so this call does not offer it to handOver.
  if (!p->endRow()) {
    context->throwError(QStringLiteral("wrong number of columns on pin"));
    return engine->undefinedValue();
  }
  p->readyInThisCall = true;
  action->setRowReadyForOutput(pin);
  return engine->undefinedValue();
}

// Stands behind the two sort functions of the table, so that a script calling them gets this text
// and not the engine's complaint about an unknown name.
QScriptValue notImplementedFn(QScriptContext* context, QScriptEngine* engine) {
  context->throwError(QStringLiteral("not implemented yet."));
  return engine->undefinedValue();
}

// Without a bound action this returns at once and throws nothing, unlike the pin functions.
QScriptValue sleepFn(QScriptContext* context, QScriptEngine* engine) {
  if (ActionGeneric* action = ActionGeneric::boundAction(context)) action->sleep(argInt(context, 0, 0));
  return engine->undefinedValue();
}

// The Generic functions, in the order of installation. A row without a body here is filled
// once at start-up (fillGenericFunction) by the module named beside it, which sits above this
// action and includes it; until then the row is left out.
GenericFunctionRow* genericFunctionTable(int* count) {
  // One array serves the whole process. A body filled in later reaches the engines set up after
  // that, not those that exist already, and no lock guards the rows, which is why filling belongs
  // to start-up. The number behind the name becomes the function's `length` in the script and
  // limits nothing: rowToArray has 1 and takes up to three arguments.
  static GenericFunctionRow rows[] = {
      {"getNextRow", 0, true, false, nullptr,  // script/rows/ScriptRows.cpp
       "[pin]", "the next row of an input pin (default 0); after the last row, an object whose `isNull` is true"},
      {"writeEOL", 1, true, false, &writeEOLFn,
       "[pin]", "ends the output row of the pin once all its columns are written: the row goes out"},
      {"getCurrentRow", 0, true, false, nullptr,  // script/rows/ScriptRows.cpp
       "[pin]", "the row last taken from the pin; in `init`, a look at its first row, which `getNextRow` then gives again"},
      {"setOutputRowSize", 2, true, false, &setOutputRowSizeFn,
       "[pin, ]n", "the number of columns that the writes fill on the pin (default pin 0); every column kept"},
      {"dropColumn", 2, true, false, &dropColumnFn,
       "pin, index", "the built column at index does not reach the pin"},
      {"dropAllColumns", 1, true, false, &dropAllColumnsFn,
       "[pin]", "no built column reaches the pin until `keepColumn` names some"},
      {"keepColumn", 2, true, false, &keepColumnFn,
       "pin, index", "the built column at index reaches the pin, after those kept so far"},
      {"keepAllColumns", 1, true, false, &keepAllColumnsFn,
       "[pin]", "every built column reaches the pin, in order"},
      {"setSortColumnIdx", 3, true, false, &notImplementedFn,
       "", "not implemented: throws"},
      {"setSortType", 3, true, false, &notImplementedFn,
       "", "not implemented: throws"},
      {"Row", 1, true, true, nullptr,  // script/rows/ScriptRows.cpp
       "n", "a new row of n text columns, all missing (`new` is required)"},
      {"rowWriteNull", 0, true, false, nullptr,  // script/rows/RowFunctions.cpp
       "row[, pin]", "writes as many missing values as the row has columns to the pin's output row"},
      {"rowDeepCopy", 0, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row", "an independent copy of a row, to keep it after the next `getNextRow`"},
      {"rowGetIndexOfColumn", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, name", "the index of the column of that name (exact case), -1 when none; with an array of names, their indices"},
      {"rowGetColumnName", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, i", "the name of column i"},
      {"rowSetColumnName", 3, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, i, name", "names column i (the others of a new row are named C0, C1 ...)"},
      {"rowSetAllColumns", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row[, value]", "every column takes the value (default null: missing)"},
      {"rowWriteConstant", 3, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, pin[, value]", "writes the value once per column of the row (with the row's names) to the pin's output row"},
      {"rowGetSortColumnIdx", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row[, k]", "the column of the row's k-th sort key (default 0), -1 when none"},
      {"rowGetSortType", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, k", "the sort letter of the row's k-th sort key, `E` when none"},
      {"rowGetMetaType", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, i", "the type letter of column i: `F` float, `K` key, `U` text"},
      {"rowSetMetaType", 3, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, i, letter", "gives column i the type `F`, `K` or `U` and converts its value"},
      {"rowGetDateFormat", 2, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, i", "the date format of column i"},
      {"rowSetDateFormat", 3, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row, i, format", "sets the date format of column i"},
      {"rowToArray", 1, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row[, from], to", "the values of columns from (default 0) to to - 1 (default all), as an array"},
      {"rowToObject", 1, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row[, from], to", "an object whose properties are the column names, holding the values"},
      {"printRow", 1, false, false, nullptr,  // script/rows/RowFunctions.cpp
       "row[, from], to", "logs one line per column: `[i][name]='value'`"},
      {"ProcessRunner", 1, true, true, nullptr,  // script/process/ProcessRunnerScript, by script/ScriptRuntime.cpp
       "[retries[, maxDelay]]", "runs programs and other graphs as child processes: one now, or a list of jobs on several workers"},
      {"simpleGlobalOptimizer", 4, true, false, nullptr,  // script/classes/Minimisers, by script/ScriptRuntime.cpp
       "functionName, minX, maxX, maxIterations", "the x in [minX, maxX] where the named function of one number is lowest, as `{xOpt, yOpt}`"},
      {"simpleLocalOptimizer", 6, true, false, nullptr,  // script/classes/Minimisers, by script/ScriptRuntime.cpp
       "functionName, minX, maxX, startX, startStep, finalStep", "a local minimum of the named function from startX, as `{xOpt, yOpt, nIter, info}`"},
      {"sleep", 1, true, false, &sleepFn,
       "ms", "waits that many milliseconds (negative: until woken); a stop of the run ends the wait"},
  };
  *count = int(sizeof rows / sizeof rows[0]);
  return rows;
}

// The static makes the registration happen on the first call; later calls return the same id,
// which boundAction compares with the type of a function's data.
int actionMetaType() {
  static const int id = qRegisterMetaType<ActionGeneric*>("ActionGeneric *");
  return id;
}

}  // namespace

// False when no row has the name or its body is already set. writeEOL, for example, has its body
// from the start and cannot be replaced, and a second fill of ProcessRunner changes nothing.
bool fillGenericFunction(const char* name, QScriptEngine::FunctionSignature body) {
  int count = 0;
  GenericFunctionRow* rows = genericFunctionTable(&count);
  for (int i = 0; i < count; ++i) {
    if (qstrcmp(rows[i].name, name) == 0 && rows[i].body == nullptr) {
      rows[i].body = body;
      return true;
    }
  }
  return false;
}

// Gives the table out read-only. Rows still without a body are in it, though
// registerGenericFunctions leaves them out of an engine.
const GenericFunctionRow* genericFunctions(int* count) { return genericFunctionTable(count); }

// Lists rows without a body too, so the result does not depend on which modules have filled
// theirs.
QStringList genericFunctionNames() {
  int count = 0;
  const GenericFunctionRow* rows = genericFunctionTable(&count);
  QStringList names;
  for (int i = 0; i < count; ++i) names << QString::fromLatin1(rows[i].name);
  return names;
}

// ---- ScriptEngineHolder ----

ScriptEngineHolder::~ScriptEngineHolder() { deleteEngine(); }

// The old engine goes before the new one is made, so the owner must have dropped its script values
// and handles by then, as firstPull does. Null when no engine could be made. The holder owns the
// raw pointer until deleteEngine.
QScriptEngine* ScriptEngineHolder::newEngine() {
  deleteEngine();
  engine = makeScriptEngine<ActionScriptEngine>().release();
  if (engine) setupEngine(engine);
  return engine;
}

// Clearing the pointer lets close and the destructor both come here, since deleting null does
// nothing.
void ScriptEngineHolder::deleteEngine() {
  delete engine;
  engine = nullptr;
}

// The cast holds because ActionGeneric builds its holder with itself as the owner.
void GenericEngineHolder::setupEngine(QScriptEngine* e) {
  ActionGeneric::registerGenericFunctions(static_cast<ActionGeneric*>(owner), e);
}

// ---- ActionGeneric: construction and saving ----

const AttributeTable& ActionGeneric::ownAttributes() {
  using R = AttributeRow;
  using Read = AttributeReader;
  using A = ActionGeneric;
  // The eight cast options: what a value that does not fit a key or float column becomes. Two
  // numbers of each mean the missing value and an error; every other number gives its fallback.
  static const AttributeTable table = {
      R::enumeration("castDoubleToKey1", 2, Read::WholeInt, {{1, "the missing key"}, {2, "an error"}})
          .field<&A::castDoubleToKey1>()
          .layout("  ", "\n")
          .means("a float that is no whole number, written into a key column; other values: cut to a whole number"),
      R::enumeration("castDoubleToKey2", 4, Read::WholeInt, {{3, "the missing key"}, {4, "an error"}})
          .field<&A::castDoubleToKey2>()
          .layout("  ", "\n")
          .means("a negative number into a key column; other values: its low 32 bits"),
      R::enumeration("castDoubleToKey3", 6, Read::WholeInt, {{5, "the missing key"}, {6, "an error"}})
          .field<&A::castDoubleToKey3>()
          .layout("  ", "\n")
          .means("a number of 4294967294 or more, NaN or an infinity into a key column; other values: its low 32 "
                 "bits (0 for NaN and infinities)"),
      R::enumeration("castStringToDouble", 9, Read::WholeInt,
                     {{0, "0"}, {7, "the missing float"}, {8, "NaN"}, {9, "an error"}})
          .field<&A::castStringToDouble>()
          .layout("  ", "\n")
          .means("a text that is no number into a float column; other values: 4294967294 for a blank text, else "
                 "4294967295"),
      R::enumeration("castStringToKey1", 11, Read::WholeInt, {{10, "the missing key"}, {11, "an error"}})
          .field<&A::castStringToKey1>()
          .layout("  ", "\n")
          .means("a text that is no number (or \"nan\") into a key column; other values: 0"),
      R::enumeration("castStringToKey2", 13, Read::WholeInt, {{12, "the missing key"}, {13, "an error"}})
          .field<&A::castStringToKey2>()
          .layout("  ", "\n")
          .means("a text holding a negative number into a key column; other values: 0"),
      R::enumeration("castStringToKey3", 15, Read::WholeInt, {{14, "the missing key"}, {15, "an error"}})
          .field<&A::castStringToKey3>()
          .layout("  ", "\n")
          .means("a text holding a number of 4294967294 or more, or an infinity, into a key column; other values: 0"),
      R::enumeration("castStringToKey4", 0, Read::WholeInt, {{16, "the missing key"}, {17, "an error"}})
          .field<&A::castStringToKey4>()
          .layout("  ", "\n")
          .means("a text holding a number that is no whole one, into a key column; other values: cut to a whole "
                 "number"),
      R::text("libs", QStringLiteral(""))
          .field<&A::libs>()
          .means("plug-in modules the script needs, separated by commas; loaded before the action is made"),
  };
  // Built on the first call. The constructor reads by this table and save writes by it, so one row
  // serves both directions. No number listed for one option is listed for another, which keeps the
  // values of different options apart.
  return table;
}

const AttributeTable& ActionGeneric::attributeTable() {
  // The full list of attributes, own rows and those of ActionScript; the constructor and save work
  // with the own part alone.
  static const AttributeTable table = joinAttributeTables(ownAttributes(), ActionScript::attributeTable());
  return table;
}

// Checks the script as soon as the action is made, on a temporary engine. The engine that later
// runs it is made by firstPull, which evaluates the script again.
ActionGeneric::ActionGeneric(XMLNode e, int kind, GlobalParameters* globalParameters)
    : ActionScript(ActionTypeNames::name(ActionType::JavaScript), e, kind, globalParameters), holder_(this, id) {
  readAttributes(ownAttributes());
  // The prototype of the registry has no script: nothing to check.
  if (source.script.isEmpty()) return;
  // Without an engine the check waits for the first pull, which then fails.
  const std::unique_ptr<ActionScriptEngine> temporary = makeScriptEngine<ActionScriptEngine>();
  if (!temporary) return;
  // This also sets rowWrite, rowCol, rowSetColumn and rowHandles of the action, which now belong
  // to the temporary engine and so must not outlast it.
  registerGenericFunctions(this, temporary.get());
  precompileScript(temporary.get(), source.script);
  // The handles of the temporary engine go before it does.
  releaseEngineValues();
}

// Runs close while the members are still alive, so that engine, pins and row pool go in its order
// and not in that of the member destructors.
ActionGeneric::~ActionGeneric() { close(); }

ActionItem* ActionGeneric::createFromXML(XMLNode e, GlobalParameters* globalParameters, int kind) {
  return new ActionGeneric(e, kind, globalParameters);
}

ActionItem* makeGenericAction(XMLNode element, int scriptKind, GlobalParameters* gp) {
  return new ActionGeneric(element, scriptKind, gp);
}

void ActionGeneric::save(QString& out, const QString& extraAttributes) {
  // The Generic action's own attributes go into the extra-attribute text, before the
  // definition's.
  QString extra = extraAttributes;
  saveAttributes(extra, ownAttributes());
  // The closing tag is added after this call, so the base class has to leave the element open.
  ActionScript::save(out, extra);
  out += QStringLiteral("</Generic>\n");
}

// ---- The run ----

char ActionGeneric::init() {
  // Deleting old pins first lets init follow an earlier run directly. The new list has one entry
  // per output pin, and its index is the pin number used by outputPin and handOver.
  qDeleteAll(outputPins_);
  outputPins_.clear();
  for (int i = 0; i < nPinOut; ++i) outputPins_.append(new ScriptOutputPin());
  resetInputReadStates();
  // No engine is made here; the cleared flag sends the next step through firstPull, which builds a
  // new one.
  firstPullDone_ = false;
  callCounter = 0;
  // False means success here, as in close and in the two questions at the end.
  return false;
}

// Takes the run apart by dependency: script values before their engine, the engine before the row
// pool. A second call, such as the destructor's, finds the pin list empty and the engine null.
char ActionGeneric::close() {
  qDeleteAll(outputPins_);
  outputPins_.clear();
  releaseEngineValues();
  // The engine's rows go first: their handles point into the pool.
  holder_.deleteEngine();
  rowPool.releaseAll();
  return false;
}

// A written value may still point into the current row of an input pin. Before that row is
// replaced, the values borrowed from it have to be detached, or an output row in the making would
// change with it. One input row can feed several output pins, so the loop visits them all.
void ActionGeneric::beforeInputAdvances(int pin) {
  for (ScriptOutputPin* p : outputPins_) detachPendingValues(p, pin);
}

// Has to come before the engine is deleted. The constructor calls it at its end, close ahead of
// deleteEngine, and firstPull ahead of newEngine, which deletes the previous engine.
void ActionGeneric::releaseEngineValues() {
  runFunction_ = QScriptValue();
  rowWrite = QScriptValue();
  rowCol = QScriptValue();
  rowSetColumn = QScriptValue();
  rowHandles.reset();
}

// The step is a static function reached through this pointer, which is why it takes the action as
// an argument and casts it.
void ActionGeneric::resetStepFunction() { stepFunction = &ActionGeneric::runScriptStep; }

// Works together with sleep, which asks for one permit more than it finds; a release of 1000
// covers that one.
void ActionGeneric::wakeAll() { semaphore_.release(1000); }

void ActionGeneric::sleep(int milliseconds) {
  // Permits left over from an earlier wakeAll must not cut this wait short. With 999 still
  // available the sleeper asks for 1000 and waits until more are released or the time is up.
  const int permits = semaphore_.available() + 1;
  tryAcquireWhileRunning(semaphore_, gp, permits, milliseconds);
}

// Null for any number outside the list. Before init and after close the list is empty, so a pin
// function called then throws.
ScriptOutputPin* ActionGeneric::outputPin(int pin) const {
  return pin >= 0 && pin < outputPins_.size() ? outputPins_[pin] : nullptr;
}

// The way from a script call back to its action: a bound function carries the pointer as its data.
// Functions set up without that data, or with data of another type, give null. The pointer is a
// plain one, so an engine must not be used after its action is gone.
ActionGeneric* ActionGeneric::boundAction(QScriptContext* context) {
  const QVariant data = context->callee().data().toVariant();
  return data.userType() == actionMetaType() ? data.value<ActionGeneric*>() : nullptr;
}

// Prepares an engine for this action and stores the values tied to it in the action's members, so
// the action serves one such engine at a time. A later call for another engine overwrites them.
void ActionGeneric::registerGenericFunctions(ActionGeneric* action, QScriptEngine* engine) {
  GlobalParameters::globalSetupEngine(action, action->gp, engine);
  // On the way through newEngine the previous engine is already deleted, so none of its rows
  // points into the pool any more.
  action->rowPool.reset();
  // Drops the old handles before new ones are created; the reset below alone would build the new
  // set first.
  action->rowHandles.reset();
  // The property names are turned into handles once, which spares a text lookup at each access. A
  // handle is valid for the engine that made it alone.
  action->rowHandles.reset(new RowHandles{engine->toStringHandle(QStringLiteral("isNull")),
                                          engine->toStringHandle(QStringLiteral("nColumn")),
                                          engine->toStringHandle(QStringLiteral("write")),
                                          engine->toStringHandle(QStringLiteral("col")),
                                          engine->toStringHandle(QStringLiteral("setColumn"))});
  QScriptValue global = engine->globalObject();
  const QScriptValue data = engine->newVariant(QVariant::fromValue(action));
  // Called for the registration; the id is not needed here.
  actionMetaType();
  int count = 0;
  const GenericFunctionRow* rows = genericFunctionTable(&count);
  for (int i = 0; i < count; ++i) {
    // The name stays undefined in this engine, and a script that calls it gets an exception.
    if (!rows[i].body) continue;
    QScriptValue f = engine->newFunction(rows[i].body, rows[i].length);
    if (rows[i].bound) f.setData(data);
    // Replaces a global of the same name that globalSetupEngine may have set, but leaves its flags
    // as they are.
    global.setProperty(QString::fromLatin1(rows[i].name), f, QScriptValue::KeepExistingFlags);
  }
  // The three row methods are kept in the action and are not set on the global object here, so
  // this adds no global names for them.
  action->rowWrite = engine->newFunction(&rowWriteMethod, 0);
  action->rowCol = engine->newFunction(&rowColMethod, 1);
  action->rowSetColumn = engine->newFunction(&rowSetColumnMethod, 2);
  // Minus one turns off event processing during evaluation, so no Qt events are handled in the
  // middle of a script call.
  engine->setProcessEventsInterval(-1);
  // Comes last, so the hook finds the finished global object and can add to it or replace
  // functions.
  if (action->extraSetup) action->extraSetup(action, engine);
}

// Calls init or run of the script. True means that the action is over, by an error or a stop, and
// result is then left as it was.
bool ActionGeneric::callScript(QScriptValue& function, const char* what, int* result) {
  QScriptEngine* e = holder_.engine;
  const QScriptValue value = function.call(e->globalObject());
  if (e->hasUncaughtException()) {
    // Text and backtrace are read before clearExceptions, which discards them.
    const QString text = e->uncaughtException().toString();
    const QStringList backtrace = e->uncaughtExceptionBacktrace();
    e->clearExceptions();
    // A stop of the run arrives as an exception too, known by its text. It ends the action without
    // a log entry and without marking a failure.
    if (text == kAbortText) return true;
    // Once the run is in the error state no further message is logged, but the action is still
    // marked as failed below.
    if (runState() != GlobalParameters::Error)
      MainUI::addLog(MainUI::Error, QLatin1String(what) + id + QStringLiteral("'\n") + text + QLatin1Char('\n') +
                                        backtrace.join(QLatin1Char('\n')));
    failLogged();
    return true;
  }
  *result = value.toInt32();
  return false;
}

// ended starts as true, so each early return ends the action; it turns false at the very end.
// runScriptStep looks at ended and ignores the return value.
bool ActionGeneric::firstPull(bool* ended) {
  *ended = true;
  releaseEngineValues();
  QScriptEngine* e = holder_.newEngine();
  if (e == nullptr) {
    // The refusal has been logged.
    return failLogged();
  }
  // The script has to be evaluated before init and run can be found on the global object.
  precompileScript(e, source.script);
  // precompileScript reports a bad script through this flag.
  if (errorFlag) return true;
  if (gp) gp->globalSetupEngine2(e);
  QScriptValue initFunction = e->globalObject().property(QStringLiteral("init"));
  const auto missing = [this](const char* name) {
    return fail(QStringLiteral("An error occurred while initializing the script '%1'\nThere exists no '%2' "
                               "function inside the script.\n")
                    .arg(id, QLatin1String(name)));
  };
  // Both functions are looked up before init is called, so a script without run fails before its
  // init has done anything.
  if (!initFunction.isFunction()) return missing("init");
  runFunction_ = e->globalObject().property(QStringLiteral("run"));
  if (!runFunction_.isFunction()) return missing("run");
  // Comes after the script's top-level code and before init, so that init finds the parameters in
  // place.
  for (ScriptParameter* p : parameters)
    if (initParameterVariables(p, e, false, abortOnMissingColumn)) return true;
  int result = 0;
  if (callScript(initFunction, "An error occurred while running initializion of the script '", &result)) return true;
  // Anything but 0 from init ends the action with no error and no call of run.
  if (result != 0) return true;
  firstPullDone_ = true;
  // Pins that init has left in state 0 go to state 2 before the first run; pins in another state
  // keep it.
  for (unsigned char& state : inputReadState)
    if (state == 0) state = 2;
  *ended = false;
  return false;
}

// One pull: the first prepares the engine and then goes on to run in the same step. True means
// that the action has ended.
bool ActionGeneric::runScriptStep(ActionItem* action) {
  auto* self = static_cast<ActionGeneric*>(action);
  if (!self->firstPullDone_) {
    bool ended = true;
    self->firstPull(&ended);
    if (ended) return true;
  }
  int result = 0;
  if (self->callScript(self->runFunction_, "An error occurred while running the script '", &result)) return true;
  // The 5000th call collects and starts the count again, so the next collection follows the
  // 10000th. It happens before handOver, so values waiting in the pins must not be held by script
  // objects alone.
  if (++self->callCounter >= kCallsPerCollection) {
    self->holder_.engine->collectGarbage();
    self->callCounter = 0;
  }
  // Rows go out before the result is looked at, so those written by the last call are not lost.
  if (!self->handOver()) return true;
  // A run that returns nothing yields undefined, which became 0, and is called again. Returning 1
  // or true ends the action.
  return result != 0;
}

// Moves pointers, not bytes: column j of the output row takes the built column kept[j]. With kept
// columns {2, 0} the output holds values[2], then values[0]. False after a failure, which ends the
// step.
bool ActionGeneric::handOver() {
  for (int p = 0; p < outputPins_.size(); ++p) {
    ScriptOutputPin* pin = outputPins_[p];
    if (!pin->readyInThisCall) continue;
    pin->readyInThisCall = false;
    const QVector<int32_t>& kept = pin->keptColumns;
    const int n = kept.size();
    OneRow* row = getOutputRowForOutputPin(p);
    // A negative count means that no row has left this pin yet. The first row fixes the number of
    // columns and the metadata for the rest of the run.
    if (pin->fixedColumnCount < 0) {
      if (n == 0) {
        fail(QStringLiteral("ERROR: No column as output!?"));
        return false;
      }
      pin->metadataFixed = true;
      pin->fixedColumnCount = n;
      row->setNumberOfColumns(n);
      PinOutMetaData* meta = getMetaDataForOutputPin(p);
      // Without a list the pin keeps its defaults ("C1" ..., text columns); a list shorter than a
      // kept index gives that column the default.
      if (pin->names.isEmpty()) meta->colNames.clear();
      if (pin->dateFormats.isEmpty()) meta->dateFormats.clear();
      if (pin->types.isEmpty()) meta->metaInfos.clear();
      if (!pin->names.isEmpty()) {
        // The default name counts output positions, not built columns: with kept columns {0, 5}
        // and three names, the second output column is called C2.
        meta->colNames.resize(n);
        for (int j = 0; j < n; ++j)
          meta->colNames[j] = kept[j] < pin->names.size() ? pin->names[kept[j]] : QStringLiteral("C%1").arg(j + 1);
      }
      if (!pin->dateFormats.isEmpty()) {
        meta->dateFormats.resize(n);
        for (int j = 0; j < n; ++j) meta->dateFormats[j] = kept[j] < pin->dateFormats.size() ? pin->dateFormats[kept[j]] : QString();
      }
      if (!pin->types.isEmpty()) {
        meta->metaInfos.resize(n);
        for (int j = 0; j < n; ++j) meta->metaInfos[j] = kept[j] < pin->types.size() ? pin->types[kept[j]] : MetaInfo();
      }
    } else if (n != pin->fixedColumnCount) {
      // The metadata went out with the first row, so later rows must match it: 3 columns first and
      // 2 afterwards end here. A count of 0 on a later row is caught here too.
      fail(QStringLiteral("ERROR: the number of output columns of pin %1 changed from %2 to %3")
               .arg(p)
               .arg(pin->fixedColumnCount)
               .arg(n));
      return false;
    }
    unsigned char** cols = row->getAllColForWrite();
    for (int j = 0; j < n; ++j) cols[j] = pin->values[kept[j]];
    // Handed over: the consumer reads the row before the script can take another input row.
    pin->borrowedFrom.fill(-1);
  }
  return true;
}

// ---- The questions of the engine ----

int ActionGeneric::askScript(const char* marker, const char* functionName, const QVariant& argument, const QString& errorLead,
                             bool* answer) {
  // A plain text search saves making an engine for scripts without the function. The marker must
  // match exactly: with "function parallelRun(" as marker, a script saying "parallelRun =
  // function(" counts as having none. The codes are 0 answered, 1 no such function, 2 ended
  // without a message from here, 3 failed.
  if (!source.script.contains(QLatin1String(marker))) return 1;
  // An engine of its own leaves the running one and the action's script values untouched.
  // registerGenericFunctions is not called for it, so the table's functions are not installed
  // here.
  const std::unique_ptr<ActionScriptEngine> made = makeScriptEngine<ActionScriptEngine>();
  if (!made) {
    failLogged();
    return 3;
  }
  ActionScriptEngine& e = *made;
  GlobalParameters::globalSetupEngine(this, gp, &e);
  e.evaluate(source.script, QStringLiteral("L"), 1);
  // An error in the top-level code is dropped on purpose: what counts is whether the function
  // exists afterwards. It also makes the later exception test speak for the call alone.
  e.clearExceptions();
  if (gp) gp->globalSetupEngine2(&e);
  QScriptValue f = e.globalObject().property(QLatin1String(functionName));
  // The marker may have matched inside a comment of the script, so the function itself is tested
  // as well.
  if (!f.isFunction()) return 1;
  for (ScriptParameter* p : parameters)
    if (initParameterVariables(p, &e, true, true)) return 2;
  // The partition column arrives as text and the input pin as a whole number; any type but a
  // string is passed as an int.
  const QScriptValue arg = argument.type() == QVariant::String ? QScriptValue(&e, argument.toString())
                                                                : QScriptValue(&e, argument.toInt());
  const QScriptValue result = f.call(e.globalObject(), QScriptValueList() << arg);
  if (!e.hasUncaughtException()) {
    *answer = result.toBool();
    // The answer is written on this path alone. A function that returns nothing counts as false.
    return 0;
  }
  const QString text = e.uncaughtException().toString();
  const QStringList backtrace = e.uncaughtExceptionBacktrace();
  e.clearExceptions();
  if (text == kAbortText) return 2;
  if (runState() != GlobalParameters::Error)
    MainUI::addLog(MainUI::Error, errorLead + id + QStringLiteral("'\n") + text + QLatin1Char('\n') + backtrace.join(QLatin1Char('\n')));
  failLogged();
  return 3;
}

// The return value tells whether asking failed; the answer itself goes to ok. A script without
// parallelRun is taken as unable to run in parallel.
char ActionGeneric::canRunInParallel(const QString& partitionColumn, bool* ok) {
  bool answer = false;
  switch (askScript("function parallelRun(", "parallelRun", QVariant(partitionColumn),
                    QStringLiteral("An error occurred while asking for parallel-run-execution in the script '"), &answer)) {
    case 0:
      *ok = answer;
      return false;
    case 1:
      *ok = false;
      return false;
    case 3:
      *ok = false;
      return true;
    // Code 2, a stop or a parameter that could not be set: ok keeps the value the caller gave it.
    default:
      return true;
  }
}

char ActionGeneric::fullTableRequiredToComputeMetas(int inputPin, bool* full) {
  bool answer = false;
  switch (askScript("function fullTableRequiredToComputeMetas(", "fullTableRequiredToComputeMetas", QVariant(inputPin),
                    QStringLiteral("An error occurred while running \"fullTableRequiredToComputeMetas\" in the script '"),
                    &answer)) {
    case 0:
      *full = answer;
      return false;
    // Without the function the pin decides: pin 0 does not need the full table, pin 1 does, unless
    // the number of input pins is variable.
    case 1:
      *full = inputPin != 0 && !isVariableNPinIn;
      return false;
    // Codes 2 and 3 both end here and leave full as it was, whereas canRunInParallel sets its
    // answer to false on code 3.
    default:
      return true;
  }
}
