/*
 * Hands the layers below what they do not reach up for themselves: a hook for the script globals,
 * the registrations of services and classes, and bodies for rows that the function table in
 * ActionGeneric.cpp starts without.
 */
#include "script/ScriptRuntime.h"

#include "engine/core/ScriptGlobals.h"
#include "script/actions/ActionGeneric.h"
#include "script/actions/ActionScript.h"
#include "script/classes/DateScriptClasses.h"
#include "script/classes/KeepBests.h"
#include "script/classes/Minimisers.h"
#include "script/classes/ScriptFileFunctions.h"
#include "script/classes/YrimBinaryArray.h"
#include "script/engine/ScriptEngineSetup.h"
#include "script/process/ProcessRunnerScript.h"
#include "script/rows/ScriptRows.h"

void registerScriptRuntime() {
  setInstallScriptGlobalsHook(&installTarvelinScriptGlobals);
  registerScriptActionServices();
  registerDateScriptGlobals();
  registerFileScriptGlobals();
  registerBinaryArrayScriptGlobals();
  registerKeepBestsScriptGlobals();
  // A filled row is not filled again, so a repeated call leaves these rows alone.
  fillGenericFunction("ProcessRunner", ProcessRunnerFunctions::processRunner);
  fillGenericFunction("simpleGlobalOptimizer", MinimizerFunctions::simpleGlobalOptimizer);
  fillGenericFunction("simpleLocalOptimizer", MinimizerFunctions::simpleLocalOptimizer);
  registerScriptRowFunctions();
}
