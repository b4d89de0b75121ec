#pragma once
// Ending the process from any thread: flush what must reach the disk, end the children,
// then leave without running static destructors that other threads may still be using.

namespace ProcessExit {

using Hook = void (*)();
using Logger = void (*)(const char* line);

// Called, in registration order, before the process ends (log sinks flush here).
void addFlushHook(Hook hook);

// Called after the flush hooks: ends the registered child processes.
void setKillChildrenHook(Hook hook);

// Receives the line about an exit code that Linux cannot carry.
void setLogger(Logger logger);

// The code the process really ends with: 0-255 as given, anything else 255,
// so that a failure never wraps round to success.
int effectiveCode(int code);

// Flushes, kills the children and ends the process with effectiveCode(code).
[[noreturn]] void exitProcess(int code);

}  // namespace ProcessExit
