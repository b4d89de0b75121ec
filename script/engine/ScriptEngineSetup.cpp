/*
 * Gives a script engine its global names from one static table, and holds the short functions that
 * work on a GlobalParameters or an ActionItem. Rows whose body or constants belong to other
 * modules start empty and are filled by name; an installation passes over what is still empty, so
 * filling has to come before the engines that need it. An installation walks the table, takes the
 * rows whose binding it can serve and turns each into a function, a value or a set of constants.
 * Native pointers travel as function data, put there by the installation and read back from the
 * callee, so both objects must outlive the scripts that use them.
 */
#include "script/engine/ScriptEngineSetup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScriptContext>
#include <QStringList>
#include <QVector>

#include <cstring>

#include "engine/core/ActionFactory.h"
#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/GlobalVariable.h"
#include "engine/core/ScriptGlobals.h"
#include "script/engine/GeneralScriptFunctions.h"

namespace {

// The cast from void* checks no type: it is right only for functions whose table row is bound
// WithGlobalParameters, because those alone are installed with gpData. A row moved to another
// binding would make this read a wrong object or null.
GlobalParameters* boundGlobalParameters(QScriptContext* context) {
  return static_cast<GlobalParameters*>(scriptFunctionData(context));
}

// The counterpart for rows bound WithAction. The pointer went in as an ActionItem*, so it must
// come out as exactly that type.
ActionItem* boundAction(QScriptContext* context) { return static_cast<ActionItem*>(scriptFunctionData(context)); }

// ---- Functions bound to a GlobalParameters ----

// The variables of one GlobalParameters are shared by the engines of every thread of the run
// (the copies of a parallel segment among them): every touch of the list or of a value holds
// variablesMutex(), and no script code runs while it is held (arguments are converted first).

QScriptValue newGlobalVar(QScriptContext* context, QScriptEngine* engine) {
  GlobalParameters* gp = boundGlobalParameters(context);
  const int n = context->argumentCount();
  // Without a name there is nothing to bind, so the call leaves the list and the engine as they
  // were.
  if (!gp || n == 0) return engine->undefinedValue();
  // Made and filled in while no other thread can see it, so only the append below needs the lock.
  // No search for an equal name is made: a second call with the same name appends a second
  // variable.
  auto* variable = new GlobalVariable(context->argument(0).toString(), QVariant(QString("")));
  // Values are kept as text, whatever the script passes: newGlobalVar("n", 5) stores "5", and
  // newGlobalVar("n") stores an empty text.
  if (n >= 2) variable->value = QVariant(context->argument(1).toString());
  // Follows the truth rules of JavaScript, not the wording of a text: the string "false" is not
  // empty and so counts as true, while 0 and "" count as false.
  if (n >= 3) variable->hidden = context->argument(2).toBool();
  if (n >= 4) variable->string = context->argument(3).toBool();
  {
    QMutexLocker lock(&GlobalParameters::variablesMutex());
    // Other engines of the run see the variable in the list from now on, but the accessor made
    // below is bound in this engine alone.
    gp->globalVariables.append(variable);  // owned by gp from here on
  }
  QScriptValue accessor = engine->newFunction(globalVariableAccessor, 0);
  // The address of the variable is the accessor's function data, which lets one native function
  // serve any number of variables. It is a raw pointer: the variable must not be deleted while a
  // script of this engine can still reach the name.
  accessor.setData(engine->toScriptValue(static_cast<void*>(variable)));
  QScriptValue global = engine->globalObject();
  // The new variable replaces whatever this engine had under that name.
  global.setProperty(variable->name, QScriptValue());
  // With both flags one function serves as getter and setter. Qt calls it without arguments for a
  // read and with the new value as its argument for a write.
  global.setProperty(variable->name, accessor, QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
  return engine->undefinedValue();
}

// The names are copied under the lock and the script array is built after it is released, so no
// engine work happens while other threads wait. Without a GlobalParameters the answer is an empty
// array, never undefined, and a loop over it still works.
QScriptValue listGlobalVars(QScriptContext* context, QScriptEngine* engine) {
  const GlobalParameters* gp = boundGlobalParameters(context);
  QStringList names;
  if (gp) {
    QMutexLocker lock(&GlobalParameters::variablesMutex());
    for (const GlobalVariable* v : gp->globalVariables) names << v->name;
  }
  QScriptValue array = engine->newArray(static_cast<uint>(names.size()));
  for (int i = 0; i < names.size(); ++i) array.setProperty(static_cast<quint32>(i), QScriptValue(engine, names[i]));
  return array;
}

// One function for both directions: _saveRestoreGP() or _saveRestoreGP(0) copies value to
// savedValue, _saveRestoreGP(1) copies it back. With a variable at "a", a save, a change to "b"
// and a restore leave "a" again. There is one saved copy for each variable, so a second save
// overwrites the first and calls cannot be nested.
QScriptValue saveRestoreGP(QScriptContext* context, QScriptEngine* engine) {
  GlobalParameters* gp = boundGlobalParameters(context);
  // Converted before the lock is taken, since the conversion of an object may run its script code.
  // The fraction is dropped: 0.5 becomes 0 and therefore saves.
  const bool restore = context->argumentCount() >= 1 && context->argument(0).toInteger() != 0;
  if (!gp) return engine->undefinedValue();
  QMutexLocker lock(&GlobalParameters::variablesMutex());
  // One lock spans the whole loop, so another thread that takes the same mutex sees the values
  // from before or after the pass, not a mixture. The pass covers the variables of every engine
  // that shares this GlobalParameters.
  for (GlobalVariable* v : gp->globalVariables) {
    if (restore)
      v->value = v->savedValue;
    else
      v->savedValue = v->value;
  }
  return engine->undefinedValue();
}

QScriptValue isTransient(QScriptContext* context, QScriptEngine* engine) {
  const GlobalParameters* gp = boundGlobalParameters(context);
  // Without a graph or a name the answer is false, the same as for a variable that is not hidden.
  if (!gp || context->argumentCount() == 0) return QScriptValue(engine, false);
  return QScriptValue(engine, gp->isTransient(context->argument(0).toString()));  // takes the lock itself
}

// Evaluated while the engine is set up and stored as a plain text, so a later change of graphFile
// does not reach the script. For "/data/jobs/a.txt" it gives "/data/jobs/"; a relative path is
// resolved against the working directory of that moment. gp is not tested here because
// installTarvelinScriptGlobals skips the row when it is null.
QScriptValue currentDir(QScriptEngine* engine, const ActionItem*, const GlobalParameters* gp) {
  return QScriptValue(engine, QFileInfo(gp->graphFile).dir().absolutePath() + QLatin1Char('/'));
}

QScriptValue currentFile(QScriptEngine* engine, const ActionItem*, const GlobalParameters* gp) {
  return QScriptValue(engine, gp->graphFile);
}

// ---- Bound to an action ----

QScriptValue actionID(QScriptEngine* engine, const ActionItem* action, const GlobalParameters*) {
  // Like the four value getters after it, this relies on the WithAction binding for an action that
  // is not null, and is read once for each engine. The unused parameter keeps the signature that
  // the table's value column expects.
  return QScriptValue(engine, action->getIdx());
}
QScriptValue nPinIn(QScriptEngine* engine, const ActionItem* action, const GlobalParameters*) {
  return QScriptValue(engine, action->nPinIn);
}
QScriptValue nPinOut(QScriptEngine* engine, const ActionItem* action, const GlobalParameters*) {
  return QScriptValue(engine, action->nPinOut);
}
QScriptValue isVariableNPinIn(QScriptEngine* engine, const ActionItem* action, const GlobalParameters*) {
  return QScriptValue(engine, action->isVariableNPinIn);
}
QScriptValue isVariableNPinOut(QScriptEngine* engine, const ActionItem* action, const GlobalParameters*) {
  return QScriptValue(engine, action->isVariableNPinOut);
}

// A function and not a property, because the state can change while the script runs: each call
// loads runningState afresh, so a long loop can poll it and stop early.
QScriptValue userAskedAbort(QScriptContext* context, QScriptEngine* engine) {
  const ActionItem* action = boundAction(context);
  // The tests run from left to right, so an action without a GlobalParameters answers false before
  // runningState is touched.
  return QScriptValue(engine, action && action->gp && action->gp->runningState.load() == GlobalParameters::UserAbort);
}

QScriptValue setWarningFlag(QScriptContext* context, QScriptEngine* engine) {
  // Writes through the pointer that was const when the engine was set up. The flag is only ever
  // raised here, so repeated calls change nothing more.
  if (ActionItem* action = boundAction(context)) action->warningFlag = true;
  return engine->undefinedValue();
}

// ---- Every engine ----

QScriptValue tarvelinDir(QScriptEngine* engine, const ActionItem*, const GlobalParameters*) {
  // Qt derives this path from the application object, so a QCoreApplication must exist before an
  // engine is set up. Unlike currentDir, the text has no closing slash, and a script has to add
  // one before a file name.
  return QScriptValue(engine, QCoreApplication::applicationDirPath());
}

using F = ScriptGlobalKind;
using B = ScriptGlobalBinding;
namespace G = GeneralScriptFunctions;

// The globals in the order of installation. A later setting of a name replaces an earlier one.
ScriptGlobalRow table[] = {
    {"newGlobalVar", F::Function, B::WithGlobalParameters, 1, newGlobalVar, nullptr,
     "name[, value[, hidden[, string]]]", "adds a global variable to the graph and binds it in this engine"},
    {"listGlobalVars", F::Function, B::WithGlobalParameters, 1, listGlobalVars, nullptr,
     "", "the names of the graph's global variables, as an array"},
    {"_saveRestoreGP", F::Function, B::WithGlobalParameters, 0, saveRestoreGP, nullptr,
     "[restore]", "keeps a copy of every global variable's value (no argument or 0), or puts the copies back"},
    {"currentDir", F::TextProperty, B::WithGlobalParameters, 0, nullptr, currentDir,
     "text", "the folder of the graph file, ending with `/`"},
    {"currentFile", F::TextProperty, B::WithGlobalParameters, 0, nullptr, currentFile,
     "text", "the path of the graph file"},
    {"isTransient", F::Function, B::WithGlobalParameters, 1, isTransient, nullptr,
     "name", "true when the global variable of that name is hidden"},
    {"actionID", F::IntegerProperty, B::WithAction, 0, nullptr, actionID,
     "integer", "the idx of the action that runs the script"},
    {"nPinIn", F::IntegerProperty, B::WithAction, 0, nullptr, nPinIn,
     "integer", "the action's number of input pins"},
    {"nPinOut", F::IntegerProperty, B::WithAction, 0, nullptr, nPinOut,
     "integer", "the action's number of output pins"},
    {"isVariableNPinIn", F::BooleanProperty, B::WithAction, 0, nullptr, isVariableNPinIn,
     "boolean", "true when the action takes a variable number of input pins"},
    {"isVariableNPinOut", F::BooleanProperty, B::WithAction, 0, nullptr, isVariableNPinOut,
     "boolean", "true when the action gives a variable number of output pins"},
    // DirSort_ByName ... DirSort_LocaleAware, then DirFilter_Dirs ... DirFilter_CaseSensitive.
    {"DirSort_ByName", F::Constants, B::WithAction, 0, nullptr, nullptr,
     "", "the sort flags (`DirSort_...`) and filter flags (`DirFilter_...`) of `dirList`, to be added together"},
    {"dirList", F::Function, B::WithAction, 3, nullptr, nullptr,
     "folder[, pattern[, sortFlags[, filterFlags[, withSize]]]]",
     "the entries of a folder, as an array of objects (fileName, absolutePath, isDir, isFile, modified ...)"},
    {"fileExist", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path", "0 when nothing is there, 1 for a file, 2 for something else (a folder)"},
    {"fileSize", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path", "the size of the file in bytes, negative when it is missing"},
    {"fileMove", F::Function, B::WithAction, 2, nullptr, nullptr,
     "source, destination[, overwrite]", "moves files (wildcards allowed); false when it failed"},
    {"fileCopy", F::Function, B::WithAction, 2, nullptr, nullptr,
     "source, destination[, overwrite]", "copies files (wildcards allowed); false when it failed"},
    {"fileDelete", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path[, force]", "deletes files (wildcards allowed); false when it failed"},
    {"mkDir", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path", "makes a folder and its parents; 0 when the folder is there afterwards"},
    {"TarvelinFile", F::Constructor, B::WithAction, 0, nullptr, nullptr,
     "", "an object with the file operations as methods, which answer 0 on success"},
    {"fileLoad", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path[, encoding[, byteLimit]]", "the text of a file (a byte-order mark decides, else encoding 0 UTF-16, 1 UTF-8, the default the ANSI code page), or null"},
    {"fileBinaryLoad", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path[, offset[, byteLimit]]", "the bytes of a file as a ByteArray, or null when it cannot be read"},
    {"fileSave", F::Function, B::WithAction, 1, nullptr, nullptr,
     "path, text[, encoding]", "writes the text into the file (encoding 0, the default, UTF-16 with its mark; 1 UTF-8 with its mark; 2 UTF-8; 3 the ANSI code page); 0 when written"},
    {"userAskedAbort", F::Function, B::WithAction, 1, userAskedAbort, nullptr,
     "", "true when the user stopped the run"},
    {"setWarningFlag", F::Function, B::WithAction, 0, setWarningFlag, nullptr,
     "", "marks the action as ended with a warning: the run then exits with 1"},
    {"TarvelinGraph", F::Constructor, B::WithAction, 1, nullptr, nullptr,
     "path", "opens another graph file to read, edit and save it (its users, connections, global variables)"},
    {"KeepBests", F::Constructor, B::EveryEngine, 1, nullptr, nullptr,
     "n", "keeps the n largest keys added to it, each with its integer value"},
    {"ByteArray", F::Constructor, B::EveryEngine, 1, nullptr, nullptr,
     "text[, encoding]", "a byte array holding the text's bytes (encoding 1, the default, is UTF-8)"},
    {"tarvelinDir", F::TextProperty, B::EveryEngine, 0, nullptr, tarvelinDir,
     "text", "the folder of the console program"},
    {"trim", F::Function, B::EveryEngine, 1, G::trim, nullptr,
     "text", "the text without its leading and trailing white space; null for null"},
    {"atob64", F::Function, B::EveryEngine, 1, G::atob64, nullptr,
     "text", "Base64 of the text's UTF-8 bytes"},
    {"b64toa", F::Function, B::EveryEngine, 1, G::b64toa, nullptr,
     "base64", "the decoded bytes, one character per byte"},
    {"print", F::Function, B::EveryEngine, 1, G::print, nullptr,
     "text", "writes the text to the log (stderr and the trace file)"},
    {"isNumber", F::Function, B::EveryEngine, 1, G::isNumber, nullptr,
     "text[, strict]", "true when the text is a number with `.` as its decimal point (strict, the default: nothing but blanks after it)"},
    {"toNumber", F::Function, B::EveryEngine, 1, G::toNumber, nullptr,
     "text", "the number the text holds, or null"},
    {"nearUniqueRandomID", F::Function, B::EveryEngine, 0, G::nearUniqueRandomID, nullptr,
     "", "a random 64-bit number, most likely different from every other"},
    {"getEnv", F::Function, B::EveryEngine, 1, G::getEnv, nullptr,
     "name", "the value of an environment variable; `\"\"` when it is not set"},
    {"exit", F::Function, B::EveryEngine, 1, G::exit, nullptr,
     "[code]", "ends the console at once with that exit code (default 0), after removing the cache files"},
    {"clearLog", F::Function, B::EveryEngine, 0, G::clearLog, nullptr,
     "", "does nothing in a console run"},
    {"isInteractiveRun", F::Function, B::EveryEngine, 0, G::isInteractiveRun, nullptr,
     "", "false: every run of the console is a batch run"},
    {"tarvelinID", F::Function, B::EveryEngine, 0, G::tarvelinID, nullptr,
     "", "the product name, version and release date"},
    {"isLinux", F::Function, B::EveryEngine, 0, G::isLinux, nullptr,
     "", "true when the console runs on Linux"},
    {"commandLineToArray", F::Function, B::EveryEngine, 1, G::commandLineToArray, nullptr,
     "text", "the words of a command line (double quotes group), as an array"},
    {"computeS3HashCode", F::Function, B::EveryEngine, 1, G::computeS3HashCode, nullptr,
     "text", "SHA-256 of the text's Latin-1 bytes, in hex"},
    {"computeS3Hmac", F::Function, B::EveryEngine, 3, G::computeS3Hmac, nullptr,
     "data, key, hex", "HMAC-SHA256 of data under key: hex digits when hex is true, else the raw 32 bytes"},
    {"computeAzureHmac", F::Function, B::EveryEngine, 2, G::computeAzureHmac, nullptr,
     "data, base64Key", "HMAC-SHA256 of data under the decoded key, in Base64"},
    {"computeHuaweiHmac", F::Function, B::EveryEngine, 2, G::computeHuaweiHmac, nullptr,
     "data, key", "HMAC-SHA1 of data's UTF-8 bytes under key, in Base64"},
    {"computeSHA1", F::Function, B::EveryEngine, 1, G::computeSHA1, nullptr,
     "text", "SHA-1 of the text's Latin-1 bytes, in hex"},
    {"computeBCrypt", F::Function, B::EveryEngine, 1, G::computeBCrypt, nullptr,
     "text", "the bcrypt hash of the text, as its 60-character text"},
    {"computeACrypt", F::Function, B::EveryEngine, 1, G::computeACrypt, nullptr,
     "text", "the text enciphered by Tarvelin's own cipher, in Base64 (the form of secrets in graph files)"},
    {"getRegistry", F::Function, B::EveryEngine, 2, G::getRegistry, nullptr,
     "key, name", "a value of the settings files under `~/.config` (key `HKEY_CURRENT_USER\\Software\\Org\\App`); `\"\"` when absent"},
    {"setRegistry", F::Function, B::EveryEngine, 3, G::setRegistry, nullptr,
     "key, name, value", "stores a value in those settings"},
    {"DateUTC", F::Function, B::EveryEngine, 1, nullptr, nullptr,
     "", "the current local date and time as a Date whose UTC fields show it"},
    {"DateTool", F::Constructor, B::EveryEngine, 1, nullptr, nullptr,
     "format", "parses and prints dates in a Qt date format (`yyyyMMdd`, `dd/MM/yyyy hh:mm` ...)"},
    {"getTimeOfDay", F::Function, B::EveryEngine, 1, nullptr, nullptr,
     "date", "the same UTC time of day on 1900-01-01"},
    {"getDayMonthYear", F::Function, B::EveryEngine, 1, nullptr, nullptr,
     "date", "the same UTC day at 00:00:00"},
    {"weekNumber", F::Function, B::EveryEngine, 1, nullptr, nullptr,
     "date", "the ISO 8601 week number of the UTC date"},
    {"nDaysInMonth", F::Function, B::EveryEngine, 1, nullptr, nullptr,
     "date, or month[, year]", "the number of days of that month"},
    {"dateAdd", F::Function, B::EveryEngine, 4, nullptr, nullptr,
     "date, years, months, days", "a new date that many years, months and days later (a shorter month keeps its last day)"},
    {"dateDiffInDay", F::Function, B::EveryEngine, 2, nullptr, nullptr,
     "date1, date2", "whole calendar days from date1 to date2"},
    {"dateDiffInMonth", F::Function, B::EveryEngine, 2, nullptr, nullptr,
     "date1, date2", "calendar months from date1 to date2 (days ignored)"},
    {"dateDiffInYear", F::Function, B::EveryEngine, 2, nullptr, nullptr,
     "date1, date2", "calendar years from date1 to date2 (months and days ignored)"},
    {"sleep", F::Function, B::EveryEngine, 1, G::sleep, nullptr,
     "ms", "waits that many milliseconds"},
    {"urlEncode", F::Function, B::EveryEngine, 1, G::urlEncode, nullptr,
     "text", "the text encoded for a URL (a space as `+`)"},
    {"xmlEncode", F::Function, B::EveryEngine, 1, G::xmlEncode, nullptr,
     "text", "the text with `&` and `<` escaped for XML"},
    {"jsonEncode", F::Function, B::EveryEngine, 1, G::jsonEncode, nullptr,
     "text", "the text with backslashes and double quotes escaped for JSON"},
    {"b64Encode", F::Function, B::EveryEngine, 1, G::b64Encode, nullptr,
     "text", "Base64 of the text's Latin-1 bytes"},
    {"b64Decode", F::Function, B::EveryEngine, 1, G::b64Decode, nullptr,
     "base64", "the decoded bytes as Latin-1 text, up to the first zero byte"},
    // ETUnit_second, ETUnit_minute, ETUnit_hour, ETUnit_day, ETUnit_week.
    {"ETUnit_second", F::Constants, B::EveryEngine, 0, nullptr, nullptr,
     "", "the units of `ETTool`"},
    {"ETTool", F::Constructor, B::EveryEngine, 1, nullptr, nullptr,
     "unit, reference", "converts between dates and elapsed times, whole units since a reference text `yyyyMMdd hh:mm:ss`"},
};
// Taken from the array itself, so the loops and constantGroups follow when rows are added or
// removed.
constexpr int tableSize = int(sizeof table / sizeof table[0]);
// Adding or removing a row stops the build until the number here is changed too, which catches a
// row lost or doubled by accident.
static_assert(tableSize == 70, "one row per global or group of constants");

// The constants of the two groups, filled by their modules.
struct ConstantGroup {
  // Borrowed from the module that fills the group, not copied.
  const ScriptGlobalConstant* constants = nullptr;
  int count = 0;
};
// Runs parallel to the table: the group of table[i] is constantGroups[i], and the entries of rows
// of another kind stay null with count 0. Reordering rows is harmless because the index is always
// looked up by name or taken from the loop.
ConstantGroup constantGroups[tableSize];

// Compares whole names, case included, and gives the first match. index is written only on
// success, so a caller must test the returned row before using it.
ScriptGlobalRow* findRow(const char* name, int* index) {
  for (int i = 0; i < tableSize; ++i) {
    if (std::strcmp(table[i].name, name) == 0) {
      *index = i;
      return &table[i];
    }
  }
  return nullptr;
}

// Expects a row whose binding the caller has already checked. data goes only into functions;
// action and gp go only to the value getters, which run here and now.
void installRow(QScriptEngine* engine, QScriptValue& global, int index, void* data, const ActionItem* action,
                const GlobalParameters* gp) {
  const ScriptGlobalRow& row = table[index];
  const QString name = QString::fromLatin1(row.name);
  switch (row.kind) {
    case F::Function:
    case F::Constructor: {
      // No module has filled this row, so the name stays undefined in this engine. A body filled
      // in later reaches only engines set up after that.
      if (!row.body) return;
      QScriptValue f = engine->newFunction(row.body, row.length);
      // Wrapped as void*, the type scriptFunctionData asks for when it unwraps the data. Rows for
      // every engine come with null and carry none.
      if (data) f.setData(engine->toScriptValue(data));
      global.setProperty(name, f, QScriptValue::KeepExistingFlags);
      return;
    }
    case F::TextProperty:
    case F::IntegerProperty:
    case F::BooleanProperty:
      // The getter's result is stored, not the getter, so the script sees an ordinary value that
      // does not follow later changes of the action or the graph.
      if (row.value) global.setProperty(name, row.value(engine, action, gp), QScriptValue::KeepExistingFlags);
      return;
    case F::Constants: {
      // The row's own name is only the key of its group: what gets installed are the names in the
      // group's array. An unfilled group has count 0, and the loop then sets nothing.
      const ConstantGroup& group = constantGroups[index];
      for (int i = 0; i < group.count; ++i)
        global.setProperty(QString::fromLatin1(group.constants[i].name), QScriptValue(engine, group.constants[i].value),
                           QScriptValue::ReadOnly | QScriptValue::Undeletable | QScriptValue::SkipInEnumeration);
      return;
    }
  }
}

}  // namespace

// Points at the live table, so bodies filled in after the call are visible through the same
// pointer. A caller that does not need the number of rows may pass null for count.
const ScriptGlobalRow* scriptGlobalTable(int* count) {
  if (count) *count = tableSize;
  return table;
}

// The first body wins: filling "dirList" gives true once and false from then on, and "trim", whose
// body stands in the table, always gives false. Nothing here takes a lock, so filling belongs
// before other threads begin to set up engines.
bool fillScriptGlobal(const char* name, QScriptEngine::FunctionSignature body) {
  int index = 0;
  ScriptGlobalRow* row = findRow(name, &index);
  // Value and constants rows are refused as well, because installRow would never look at a body
  // stored in them.
  if (!row || row->body || (row->kind != F::Function && row->kind != F::Constructor)) return false;
  row->body = body;
  return true;
}

// The name must be the one in the group's row, such as "ETUnit_second"; another constant of the
// group is not found and gives false. As with function bodies, a group that is already filled is
// left alone.
bool fillScriptGlobalConstants(const char* name, const ScriptGlobalConstant* constants, int count) {
  int index = 0;
  ScriptGlobalRow* row = findRow(name, &index);
  if (!row || row->kind != F::Constants || constantGroups[index].constants) return false;
  // Keeps the pointer only, and each later installation reads through it: the array and its names
  // must live as long as engines are being set up, as static data does.
  constantGroups[index] = ConstantGroup{constants, count};
  return true;
}

// Lets a caller tell two cases apart only by the table: an unknown name and a group not yet filled
// both give null and a count of 0.
const ScriptGlobalConstant* scriptGlobalConstants(const char* name, int* count) {
  int index = 0;
  const ScriptGlobalRow* row = findRow(name, &index);
  // True for any constants row, even one that no module has filled yet; the stored null and 0 then
  // pass through as the result.
  const bool filled = row && row->kind == F::Constants;
  if (count) *count = filled ? constantGroups[index].count : 0;
  return filled ? constantGroups[index].constants : nullptr;
}

// The answer is dropped, so a second call has no effect and gives no sign of it: the first
// constructor stays.
void setTarvelinGraphConstructor(QScriptEngine::FunctionSignature body) { fillScriptGlobal("TarvelinGraph", body); }

// Works only inside a native call, where the callee is the function object that installRow or
// newGlobalVar gave its data. A function without data yields null, which is why the bound
// functions test their pointer before use.
void* scriptFunctionData(QScriptContext* context) { return qscriptvalue_cast<void*>(context->callee().data()); }

// action and gp may each be null, independently of the other: the rows that need a missing one are
// left out, so their names do not exist in that engine. Both are kept as raw pointers in the
// functions, and neither is owned here.
void installTarvelinScriptGlobals(const ActionItem* action, const GlobalParameters* gp, QScriptEngine* engine) {
  if (!engine) return;
  QScriptValue global = engine->globalObject();
  // An engine is set up once: "trim" marks it.
  if (global.property(QStringLiteral("trim")).isFunction()) return;
  // The hook hands out const objects, but newGlobalVar appends to the GlobalParameters and
  // setWarningFlag sets the action's flag: the data the functions carry is writable.
  void* gpData = const_cast<GlobalParameters*>(gp);
  // Must be converted from ActionItem*, and gpData from GlobalParameters*, since boundAction and
  // boundGlobalParameters cast back to just those types.
  void* actionData = const_cast<ActionItem*>(action);
  // The rows go in table order, and a script that later assigns to a function or value name simply
  // replaces it; only the constants are read-only.
  for (int i = 0; i < tableSize; ++i) {
    switch (table[i].binding) {
      case B::WithGlobalParameters:
        if (gp) installRow(engine, global, i, gpData, action, gp);
        break;
      case B::WithAction:
        if (action) installRow(engine, global, i, actionData, action, gp);
        break;
      case B::EveryEngine:
        // No data is attached, so a function in these rows must work from its arguments alone and
        // cannot use boundAction or boundGlobalParameters.
        installRow(engine, global, i, nullptr, action, gp);
        break;
    }
  }
  // Comes last, so the modules find the table's globals in place and may add to them or replace
  // them. The early return for an engine already set up skips this too, which keeps the modules
  // from running twice on it.
  ActionFactory::instance().modulesSetupEngine(engine);
}
