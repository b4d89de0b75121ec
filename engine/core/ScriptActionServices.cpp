/*
 * Forwards calls to function pointers held in one process-wide table and supplies a fallback
 * answer where a pointer is null. Registration and lookup share a mutex. A call first takes its
 * own copy of the table, then tests and invokes the pointer from that copy.
 */
#include "engine/core/ScriptActionServices.h"

#include <QMutex>
#include <QMutexLocker>

#include "foundation/XMLNode.h"

namespace {

QMutex& hooksMutex() {
  static QMutex m;
  return m;
}

ScriptActionServices::Hooks& registered() {
  static ScriptActionServices::Hooks h;
  return h;
}

// Returns a copy, so the lock is released before the caller invokes a hook; a hook can therefore
// re-enter this class without deadlocking on the non-recursive mutex.
ScriptActionServices::Hooks current() {
  QMutexLocker lock(&hooksMutex());
  return registered();
}

}  // namespace

void ScriptActionServices::registerHooks(const Hooks& hooks) {
  QMutexLocker lock(&hooksMutex());
  registered() = hooks;
}

ActionItem* ScriptActionServices::createGeneric(XMLNode element, int kind, GlobalParameters* gp) {
  const Hooks h = current();
  return h.createGeneric ? h.createGeneric(element, kind, gp) : nullptr;
}

bool ScriptActionServices::canCreateGeneric() { return current().createGeneric != nullptr; }

bool ScriptActionServices::hasScriptText(const ActionItem* action) {
  const Hooks h = current();
  return h.hasScriptText ? h.hasScriptText(action) : true;
}

QString ScriptActionServices::scriptCode(const char* name, int n, ActionScript* requester) {
  const Hooks h = current();
  return h.scriptCode ? h.scriptCode(name, n, requester) : QString();
}

QString ScriptActionServices::scriptId(const ActionItem* action) {
  const Hooks h = current();
  return h.scriptId ? h.scriptId(action) : QString();
}
