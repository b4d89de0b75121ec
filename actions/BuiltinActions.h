#pragma once
// The built-in actions of this layer, declared to the action registry. The console calls it
// once before the registry's init; calling it again changes nothing.
void declareBuiltinActions();
