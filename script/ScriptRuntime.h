#pragma once
// The script runtime's one registration with the layers below it: the installer of the script
// globals and the whole table of script action services (the named-script lookup, the
// script-text test). Called from declareBuiltinActions before any graph is read or engine set
// up; calling it again changes nothing.
void registerScriptRuntime();
