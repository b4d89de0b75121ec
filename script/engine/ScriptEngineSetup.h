#pragma once
// The globals every script engine of the system receives, installed by
// installTarvelinScriptGlobals (the installer behind the core's installScriptGlobals) from one
// table, in its order: first the globals bound to a GlobalParameters, then those bound to an
// action, then those of every engine, then the loaded plug-in modules' own.
//
// A bound function carries its GlobalParameters or ActionItem as its data (a void* variant),
// read from the function being called, never from its arguments or `this`. Those objects are
// not owned by the engine and must outlive it. Value properties are snapshots taken at
// installation.
//
// Rows whose bodies live elsewhere have no body in the table: they are installed once their
// module fills the row (fillScriptGlobal); until then they are left out. The table itself is
// the one list of names, order and declared lengths.

#include <QScriptEngine>
#include <QScriptValue>

class ActionItem;
class GlobalParameters;

enum class ScriptGlobalBinding {
  WithGlobalParameters,  // installed only when a GlobalParameters is given
  WithAction,            // installed only when an action is given
  EveryEngine
};

enum class ScriptGlobalKind {
  Function,
  Constructor,      // a class constructor global
  TextProperty,
  IntegerProperty,
  BooleanProperty,
  Constants  // a group of named integer constants, flags 7
};

struct ScriptGlobalConstant {
  const char* name;
  int value;
};

struct ScriptGlobalRow {
  const char* name;  // for a group of constants, the first name
  ScriptGlobalKind kind;
  ScriptGlobalBinding binding;
  int length;  // declared number of arguments of a function or constructor
  QScriptEngine::FunctionSignature body;  // functions and constructors; null until filled
  // Value properties: the snapshot, from the action and the GlobalParameters of the set-up.
  QScriptValue (*value)(QScriptEngine* engine, const ActionItem* action, const GlobalParameters* gp);
  // For the script guide (docs/javascript.md): the arguments as a script writes them (functions
  // and constructors; optional ones in brackets) or the value's type (properties), and what the
  // global does, in one line.
  const char* arguments;
  const char* meaning;
};

// The table, in the order of installation; *count receives its number of rows.
const ScriptGlobalRow* scriptGlobalTable(int* count);

// Gives the row called name (a function or constructor without a body yet) its body, or its
// constants. False when no such row waits for one. Called at start-up, before any engine is
// set up.
bool fillScriptGlobal(const char* name, QScriptEngine::FunctionSignature body);
bool fillScriptGlobalConstants(const char* name, const ScriptGlobalConstant* constants, int count);
// The constants of the group whose row is called name (null and *count 0 until filled).
const ScriptGlobalConstant* scriptGlobalConstants(const char* name, int* count);

// The graph class constructor lives above the script runtime; its layer fills the slot.
void setTarvelinGraphConstructor(QScriptEngine::FunctionSignature body);

// The installer: nothing when the engine already has a "trim" function (an engine is set up
// once); otherwise the rows of the groups given, then ActionFactory::modulesSetupEngine.
void installTarvelinScriptGlobals(const ActionItem* action, const GlobalParameters* gp, QScriptEngine* engine);

// The pointer a bound function carries (its callee's data); null when it carries none.
void* scriptFunctionData(QScriptContext* context);
