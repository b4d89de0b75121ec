/*
 * Turns a shortage of address space into a script exception, so that a constructor can stop before
 * allocating anything.
 */
#include "script/engine/ScriptClass.h"

#include "platform/AddressSpace.h"

namespace {

constexpr uint64_t kObjectReserve = uint64_t(256) * 1024 * 1024;

}  // namespace

bool refuseObjectWhenLow(QScriptEngine* engine) {
  if (!AddressSpace::tightRoom(kObjectReserve)) return false;
  engine->currentContext()->throwError(QStringLiteral("not enough memory for a new object"));
  return true;
}
