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

GlobalParameters* boundGlobalParameters(QScriptContext* context) {
  return static_cast<GlobalParameters*>(scriptFunctionData(context));
}

ActionItem* boundAction(QScriptContext* context) { return static_cast<ActionItem*>(scriptFunctionData(context)); }

// ---- Functions bound to a GlobalParameters ----

// The variables of one GlobalParameters are shared by the engines of every thread of the run
// (the copies of a parallel segment among them): every touch of the list or of a value holds
// variablesMutex(), and no script code runs while it is held (arguments are converted first).

QScriptValue newGlobalVar(QScriptContext* context, QScriptEngine* engine) {
  GlobalParameters* gp = boundGlobalParameters(context);
  const int n = context->argumentCount();
  if (!gp || n == 0) return engine->undefinedValue();
  auto* variable = new GlobalVariable(context->argument(0).toString(), QVariant(QString("")));
  if (n >= 2) variable->value = QVariant(context->argument(1).toString());
  if (n >= 3) variable->hidden = context->argument(2).toBool();
  if (n >= 4) variable->string = context->argument(3).toBool();
  {
    QMutexLocker lock(&GlobalParameters::variablesMutex());
    gp->globalVariables.append(variable);  // owned by gp from here on
  }
  QScriptValue accessor = engine->newFunction(globalVariableAccessor, 0);
  accessor.setData(engine->toScriptValue(static_cast<void*>(variable)));
  QScriptValue global = engine->globalObject();
  // The new variable replaces whatever this engine had under that name.
  global.setProperty(variable->name, QScriptValue());
  global.setProperty(variable->name, accessor, QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
  return engine->undefinedValue();
}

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

QScriptValue saveRestoreGP(QScriptContext* context, QScriptEngine* engine) {
  GlobalParameters* gp = boundGlobalParameters(context);
  const bool restore = context->argumentCount() >= 1 && context->argument(0).toInteger() != 0;
  if (!gp) return engine->undefinedValue();
  QMutexLocker lock(&GlobalParameters::variablesMutex());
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
  if (!gp || context->argumentCount() == 0) return QScriptValue(engine, false);
  return QScriptValue(engine, gp->isTransient(context->argument(0).toString()));  // takes the lock itself
}

QScriptValue currentDir(QScriptEngine* engine, const ActionItem*, const GlobalParameters* gp) {
  return QScriptValue(engine, QFileInfo(gp->graphFile).dir().absolutePath() + QLatin1Char('/'));
}

QScriptValue currentFile(QScriptEngine* engine, const ActionItem*, const GlobalParameters* gp) {
  return QScriptValue(engine, gp->graphFile);
}

// ---- Bound to an action ----

QScriptValue actionID(QScriptEngine* engine, const ActionItem* action, const GlobalParameters*) {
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

QScriptValue userAskedAbort(QScriptContext* context, QScriptEngine* engine) {
  const ActionItem* action = boundAction(context);
  return QScriptValue(engine, action && action->gp && action->gp->runningState.load() == GlobalParameters::UserAbort);
}

QScriptValue setWarningFlag(QScriptContext* context, QScriptEngine* engine) {
  if (ActionItem* action = boundAction(context)) action->warningFlag = true;
  return engine->undefinedValue();
}

// ---- Every engine ----

QScriptValue tarvelinDir(QScriptEngine* engine, const ActionItem*, const GlobalParameters*) {
  return QScriptValue(engine, QCoreApplication::applicationDirPath());
}

using F = ScriptGlobalKind;
using B = ScriptGlobalBinding;
namespace G = GeneralScriptFunctions;

// The globals in the order of installation. A later setting of a name replaces an earlier one.
ScriptGlobalRow table[] = {
    {"newGlobalVar", F::Function, B::WithGlobalParameters, 1, newGlobalVar, nullptr},
    {"listGlobalVars", F::Function, B::WithGlobalParameters, 1, listGlobalVars, nullptr},
    {"_saveRestoreGP", F::Function, B::WithGlobalParameters, 0, saveRestoreGP, nullptr},
    {"currentDir", F::TextProperty, B::WithGlobalParameters, 0, nullptr, currentDir},
    {"currentFile", F::TextProperty, B::WithGlobalParameters, 0, nullptr, currentFile},
    {"isTransient", F::Function, B::WithGlobalParameters, 1, isTransient, nullptr},
    {"actionID", F::IntegerProperty, B::WithAction, 0, nullptr, actionID},
    {"nPinIn", F::IntegerProperty, B::WithAction, 0, nullptr, nPinIn},
    {"nPinOut", F::IntegerProperty, B::WithAction, 0, nullptr, nPinOut},
    {"isVariableNPinIn", F::BooleanProperty, B::WithAction, 0, nullptr, isVariableNPinIn},
    {"isVariableNPinOut", F::BooleanProperty, B::WithAction, 0, nullptr, isVariableNPinOut},
    // DirSort_ByName ... DirSort_LocaleAware, then DirFilter_Dirs ... DirFilter_CaseSensitive.
    {"DirSort_ByName", F::Constants, B::WithAction, 0, nullptr, nullptr},
    {"dirList", F::Function, B::WithAction, 3, nullptr, nullptr},
    {"fileExist", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"fileSize", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"fileMove", F::Function, B::WithAction, 2, nullptr, nullptr},
    {"fileCopy", F::Function, B::WithAction, 2, nullptr, nullptr},
    {"fileDelete", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"mkDir", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"TarvelinFile", F::Constructor, B::WithAction, 0, nullptr, nullptr},
    {"fileLoad", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"fileBinaryLoad", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"fileSave", F::Function, B::WithAction, 1, nullptr, nullptr},
    {"userAskedAbort", F::Function, B::WithAction, 1, userAskedAbort, nullptr},
    {"setWarningFlag", F::Function, B::WithAction, 0, setWarningFlag, nullptr},
    {"TarvelinGraph", F::Constructor, B::WithAction, 1, nullptr, nullptr},
    {"KeepBests", F::Constructor, B::EveryEngine, 1, nullptr, nullptr},
    {"ByteArray", F::Constructor, B::EveryEngine, 1, nullptr, nullptr},
    {"tarvelinDir", F::TextProperty, B::EveryEngine, 0, nullptr, tarvelinDir},
    {"trim", F::Function, B::EveryEngine, 1, G::trim, nullptr},
    {"atob64", F::Function, B::EveryEngine, 1, G::atob64, nullptr},
    {"b64toa", F::Function, B::EveryEngine, 1, G::b64toa, nullptr},
    {"print", F::Function, B::EveryEngine, 1, G::print, nullptr},
    {"isNumber", F::Function, B::EveryEngine, 1, G::isNumber, nullptr},
    {"toNumber", F::Function, B::EveryEngine, 1, G::toNumber, nullptr},
    {"nearUniqueRandomID", F::Function, B::EveryEngine, 0, G::nearUniqueRandomID, nullptr},
    {"getEnv", F::Function, B::EveryEngine, 1, G::getEnv, nullptr},
    {"exit", F::Function, B::EveryEngine, 1, G::exit, nullptr},
    {"clearLog", F::Function, B::EveryEngine, 0, G::clearLog, nullptr},
    {"isInteractiveRun", F::Function, B::EveryEngine, 0, G::isInteractiveRun, nullptr},
    {"tarvelinID", F::Function, B::EveryEngine, 0, G::tarvelinID, nullptr},
    {"isLinux", F::Function, B::EveryEngine, 0, G::isLinux, nullptr},
    {"commandLineToArray", F::Function, B::EveryEngine, 1, G::commandLineToArray, nullptr},
    {"computeS3HashCode", F::Function, B::EveryEngine, 1, G::computeS3HashCode, nullptr},
    {"computeS3Hmac", F::Function, B::EveryEngine, 3, G::computeS3Hmac, nullptr},
    {"computeAzureHmac", F::Function, B::EveryEngine, 2, G::computeAzureHmac, nullptr},
    {"computeHuaweiHmac", F::Function, B::EveryEngine, 2, G::computeHuaweiHmac, nullptr},
    {"computeSHA1", F::Function, B::EveryEngine, 1, G::computeSHA1, nullptr},
    {"computeBCrypt", F::Function, B::EveryEngine, 1, G::computeBCrypt, nullptr},
    {"computeACrypt", F::Function, B::EveryEngine, 1, G::computeACrypt, nullptr},
    {"getRegistry", F::Function, B::EveryEngine, 2, G::getRegistry, nullptr},
    {"setRegistry", F::Function, B::EveryEngine, 3, G::setRegistry, nullptr},
    {"DateUTC", F::Function, B::EveryEngine, 1, nullptr, nullptr},
    {"DateTool", F::Constructor, B::EveryEngine, 1, nullptr, nullptr},
    {"getTimeOfDay", F::Function, B::EveryEngine, 1, nullptr, nullptr},
    {"getDayMonthYear", F::Function, B::EveryEngine, 1, nullptr, nullptr},
    {"weekNumber", F::Function, B::EveryEngine, 1, nullptr, nullptr},
    {"nDaysInMonth", F::Function, B::EveryEngine, 1, nullptr, nullptr},
    {"dateAdd", F::Function, B::EveryEngine, 4, nullptr, nullptr},
    {"dateDiffInDay", F::Function, B::EveryEngine, 2, nullptr, nullptr},
    {"dateDiffInMonth", F::Function, B::EveryEngine, 2, nullptr, nullptr},
    {"dateDiffInYear", F::Function, B::EveryEngine, 2, nullptr, nullptr},
    {"sleep", F::Function, B::EveryEngine, 1, G::sleep, nullptr},
    {"urlEncode", F::Function, B::EveryEngine, 1, G::urlEncode, nullptr},
    {"xmlEncode", F::Function, B::EveryEngine, 1, G::xmlEncode, nullptr},
    {"jsonEncode", F::Function, B::EveryEngine, 1, G::jsonEncode, nullptr},
    {"b64Encode", F::Function, B::EveryEngine, 1, G::b64Encode, nullptr},
    {"b64Decode", F::Function, B::EveryEngine, 1, G::b64Decode, nullptr},
    // ETUnit_second, ETUnit_minute, ETUnit_hour, ETUnit_day, ETUnit_week.
    {"ETUnit_second", F::Constants, B::EveryEngine, 0, nullptr, nullptr},
    {"ETTool", F::Constructor, B::EveryEngine, 1, nullptr, nullptr},
};
constexpr int tableSize = int(sizeof table / sizeof table[0]);
static_assert(tableSize == 70, "one row per global or group of constants");

// The constants of the two groups, filled by their modules.
struct ConstantGroup {
  const ScriptGlobalConstant* constants = nullptr;
  int count = 0;
};
ConstantGroup constantGroups[tableSize];

ScriptGlobalRow* findRow(const char* name, int* index) {
  for (int i = 0; i < tableSize; ++i) {
    if (std::strcmp(table[i].name, name) == 0) {
      *index = i;
      return &table[i];
    }
  }
  return nullptr;
}

void installRow(QScriptEngine* engine, QScriptValue& global, int index, void* data, const ActionItem* action,
                const GlobalParameters* gp) {
  const ScriptGlobalRow& row = table[index];
  const QString name = QString::fromLatin1(row.name);
  switch (row.kind) {
    case F::Function:
    case F::Constructor: {
      if (!row.body) return;
      QScriptValue f = engine->newFunction(row.body, row.length);
      if (data) f.setData(engine->toScriptValue(data));
      global.setProperty(name, f, QScriptValue::KeepExistingFlags);
      return;
    }
    case F::TextProperty:
    case F::IntegerProperty:
    case F::BooleanProperty:
      if (row.value) global.setProperty(name, row.value(engine, action, gp), QScriptValue::KeepExistingFlags);
      return;
    case F::Constants: {
      const ConstantGroup& group = constantGroups[index];
      for (int i = 0; i < group.count; ++i)
        global.setProperty(QString::fromLatin1(group.constants[i].name), QScriptValue(engine, group.constants[i].value),
                           QScriptValue::ReadOnly | QScriptValue::Undeletable | QScriptValue::SkipInEnumeration);
      return;
    }
  }
}

}  // namespace

const ScriptGlobalRow* scriptGlobalTable(int* count) {
  if (count) *count = tableSize;
  return table;
}

bool fillScriptGlobal(const char* name, QScriptEngine::FunctionSignature body) {
  int index = 0;
  ScriptGlobalRow* row = findRow(name, &index);
  if (!row || row->body || (row->kind != F::Function && row->kind != F::Constructor)) return false;
  row->body = body;
  return true;
}

bool fillScriptGlobalConstants(const char* name, const ScriptGlobalConstant* constants, int count) {
  int index = 0;
  ScriptGlobalRow* row = findRow(name, &index);
  if (!row || row->kind != F::Constants || constantGroups[index].constants) return false;
  constantGroups[index] = ConstantGroup{constants, count};
  return true;
}

void setTarvelinGraphConstructor(QScriptEngine::FunctionSignature body) { fillScriptGlobal("TarvelinGraph", body); }

void* scriptFunctionData(QScriptContext* context) { return qscriptvalue_cast<void*>(context->callee().data()); }

void installTarvelinScriptGlobals(const ActionItem* action, const GlobalParameters* gp, QScriptEngine* engine) {
  if (!engine) return;
  QScriptValue global = engine->globalObject();
  // An engine is set up once: "trim" marks it.
  if (global.property(QStringLiteral("trim")).isFunction()) return;
  // The hook hands out const objects, but newGlobalVar appends to the GlobalParameters and
  // setWarningFlag sets the action's flag: the data the functions carry is writable.
  void* gpData = const_cast<GlobalParameters*>(gp);
  void* actionData = const_cast<ActionItem*>(action);
  for (int i = 0; i < tableSize; ++i) {
    switch (table[i].binding) {
      case B::WithGlobalParameters:
        if (gp) installRow(engine, global, i, gpData, action, gp);
        break;
      case B::WithAction:
        if (action) installRow(engine, global, i, actionData, action, gp);
        break;
      case B::EveryEngine:
        installRow(engine, global, i, nullptr, action, gp);
        break;
    }
  }
  ActionFactory::instance().modulesSetupEngine(engine);
}
