#pragma once
// What the batch engine's source files share about its log sinks.

#include <QRecursiveMutex>

#include <cstddef>

class TarvelinBatchEngine;

// The one mutex of the stderr and trace-file sinks. Recursive: a trace file that logs while it
// writes (an S3 object whose upload fails) reaches the sinks again on the same thread.
QRecursiveMutex& batchLogSinkMutex();

// Takes the trace file out of the engine under the sink mutex, then closes and deletes it:
// a line logged meanwhile by another thread finds no file instead of a closed one.
void closeBatchTraceFile(TarvelinBatchEngine* engine);

// Writes a prepared line to the trace file when that needs neither memory nor a wait: the
// trace file is local and the sink mutex is free. For the out-of-memory end of the process.
void writeOutOfMemoryLineToTrace(const char* line, size_t length);
