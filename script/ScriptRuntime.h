#pragma once
// The script runtime's one registration with the layers below it: the installer of the script
// globals (and, as they land, the script action services). Called from declareBuiltinActions
// before any engine is set up; calling it again changes nothing.
void registerScriptRuntime();
