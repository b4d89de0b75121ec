#include "script/ScriptRuntime.h"

#include "engine/core/ScriptGlobals.h"
#include "script/actions/ActionScript.h"
#include "script/engine/ScriptEngineSetup.h"

void registerScriptRuntime() {
  setInstallScriptGlobalsHook(&installTarvelinScriptGlobals);
  registerScriptActionServices();
}
