#pragma once
// What the file layer needs to know about a graph's run, asked through a probe that the
// engine core registers: the file layer only holds GlobalParameters pointers.

class GlobalParameters;

namespace RunStateProbe {

using Probe = bool (*)(GlobalParameters* gp);

// Registers the function that tells whether gp's run state is Running.
void setRunningProbe(Probe probe);

// True while gp's run is Running. A null gp, or no probe registered yet, counts as running:
// nothing then asks a waiting loop to stop early.
bool isRunning(GlobalParameters* gp);

}  // namespace RunStateProbe
