#pragma once
// Loading the two run-time components of rar input: our rar layer (over the system's archive
// library) and the threads library whose functions drive the producer thread and its ring.
// Once loaded they stay loaded for the rest of the process.

#include "platform/ThreadLibrary.h"
#include "platform/UnrarLayer.h"

// The entry points rar input calls.
struct UnrarFunctions {
  UnrarHandle (*openArchive)(RAROpenArchiveData*) = nullptr;
  int (*closeArchive)(UnrarHandle) = nullptr;
  int (*readHeaderEx)(UnrarHandle, RARHeaderDataEx*) = nullptr;
  int (*processFile)(UnrarHandle, int, char*, char*) = nullptr;
  void (*setCallback)(UnrarHandle, UnrarCallback, intptr_t) = nullptr;
  ThreadFunctions threads;
};

// Loads both components into table unless they are loaded already. True on failure, after
// logging which component is missing (level 1); a failure is tried again by the next call.
// Safe to call from any thread: a second caller waits until the first has finished.
bool loadUnrar(UnrarFunctions* table);
// loadUnrar into the process-wide table when it is not loaded yet; true on failure.
bool ensureUnrarLoaded();
// The process-wide table; filled once ensureUnrarLoaded has succeeded.
const UnrarFunctions& unrarFunctions();
