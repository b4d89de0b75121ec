#pragma once
// The end of a process that ran out of memory: an std::bad_alloc that nothing catches, on any
// thread (operator new, or Qt's qBadAlloc), ends the process through ProcessExit with exit
// code 2 after one line on stderr, instead of an abort. Failures that their own code handles
// (a null from a large allocation, an action's own message) never get here.
//
// Nothing on that path allocates: the line is prepared at start-up, and a small reserve of
// memory taken then is given back first, so that the flush hooks can still run.

#include <cstddef>

namespace OutOfMemory {

// Writes the line to another sink (the trace file) when it can do so without allocating or
// waiting; length excludes the terminator.
using LineWriter = void (*)(const char* line, size_t length);

// Prepares the line and the reserve and installs the handler; once, at start-up.
void install();

// The sink that gets the line after stderr; null: stderr only.
void setLineWriter(LineWriter writer);

// The line that is written, ending with a line feed.
const char* line();

}  // namespace OutOfMemory
