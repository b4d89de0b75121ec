#pragma once
// The one entry point through which the script runtime installs its global functions,
// classes and constants in an engine. The core calls installScriptGlobals for every engine it
// prepares; until the script runtime registers its installer, nothing is installed.

class ActionItem;
class GlobalParameters;
class QScriptContext;
class QScriptEngine;
class QScriptValue;

using InstallScriptGlobalsHook = void (*)(const ActionItem* action, const GlobalParameters* gp,
                                          QScriptEngine* engine);

// Registers the installer (null removes it). Safe from any thread.
void setInstallScriptGlobalsHook(InstallScriptGlobalsHook hook);

// Installs the globals bound to gp (when given), to action (when given) and those of every
// engine. Does nothing until an installer is registered.
void installScriptGlobals(const ActionItem* action, const GlobalParameters* gp, QScriptEngine* engine);

// The property accessor of a bound global variable: its callee's data holds the
// GlobalVariable*. Without an argument it returns the value as text; with one it stores the
// argument's text and returns undefined. Takes GlobalParameters::variablesMutex().
QScriptValue globalVariableAccessor(QScriptContext* context, QScriptEngine* engine);
