/*
 * Passes engine set-up to a replaceable installer function and gives scripts read and write access
 * to global variables through one accessor function.
 */
#include "engine/core/ScriptGlobals.h"

#include <QMutexLocker>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

#include <atomic>

#include "engine/core/GlobalParameters.h"

namespace {
std::atomic<InstallScriptGlobalsHook> installHook{nullptr};
}

void setInstallScriptGlobalsHook(InstallScriptGlobalsHook hook) { installHook = hook; }

void installScriptGlobals(const ActionItem* action, const GlobalParameters* gp, QScriptEngine* engine) {
  // Loaded once, so the null test and the call use the same pointer even if another thread removes
  // the installer in between.
  const InstallScriptGlobalsHook hook = installHook.load();
  if (hook && engine) hook(action, gp, engine);
}

QScriptValue globalVariableAccessor(QScriptContext* context, QScriptEngine* engine) {
  auto* variable = static_cast<GlobalVariable*>(qscriptvalue_cast<void*>(context->callee().data()));
  if (!variable) return engine->undefinedValue();
  if (context->argumentCount() == 0) {
    QString text;
    {
      // Held just long enough to copy the text; the script value is built after the lock is
      // released, so no script engine work happens under it.
      QMutexLocker lock(&GlobalParameters::variablesMutex());
      text = variable->value.toString();
    }
    return QScriptValue(engine, text);
  }
  // toString may run script code (which may read other variables): convert before locking.
  const QString text = context->argument(0).toString();
  QMutexLocker lock(&GlobalParameters::variablesMutex());
  variable->value = QVariant(text);
  return engine->undefinedValue();
}
