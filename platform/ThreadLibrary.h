#pragma once
// The POSIX threads entry points that the rar input's producer and its ring use, taken from
// the system threads library at run time together with the rar layer. The mutexes and
// conditions they work on are set up with the static initialisers of <pthread.h>.

#include <pthread.h>

struct ThreadFunctions {
  int (*mutexDestroy)(pthread_mutex_t*) = nullptr;
  int (*mutexLock)(pthread_mutex_t*) = nullptr;
  int (*mutexUnlock)(pthread_mutex_t*) = nullptr;
  int (*condDestroy)(pthread_cond_t*) = nullptr;
  int (*condWait)(pthread_cond_t*, pthread_mutex_t*) = nullptr;
  int (*condSignal)(pthread_cond_t*) = nullptr;
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = nullptr;
  void (*exit)(void*) = nullptr;
  int (*detach)(pthread_t) = nullptr;
};

enum class ThreadLibraryLoad { Loaded, LibraryMissing, FunctionsMissing };

// Loads the threads library and fills table; on a missing entry point the library is
// unloaded and table is left as it was. Callers serialise it.
ThreadLibraryLoad loadThreadLibrary(ThreadFunctions* table);
// Unloads what loadThreadLibrary loaded (the table must not be used afterwards).
void unloadThreadLibrary();
