/*
 * Looks up the pthread functions by name in one library object shared by the process. The library
 * stays open after a success, so a repeated loadThreadLibrary only resolves the names again, until
 * unloadThreadLibrary closes it.
 */
#include "platform/ThreadLibrary.h"

#include "platform/LoadedLibrary.h"

namespace {

LoadedLibrary g_threads;

template <typename F>
bool resolve(F* slot, const char* name) {
  *slot = reinterpret_cast<F>(g_threads.symbol(name));
  return *slot != nullptr;
}

}  // namespace

ThreadLibraryLoad loadThreadLibrary(ThreadFunctions* table) {
  if (!g_threads.isLoaded() && !g_threads.load(QStringLiteral("libpthread.so.0"))) return ThreadLibraryLoad::LibraryMissing;
  // The pointers gather in a local table first, so the caller's table never receives a partial
  // set.
  ThreadFunctions t;
  const bool all = resolve(&t.mutexDestroy, "pthread_mutex_destroy") && resolve(&t.mutexLock, "pthread_mutex_lock") &&
                   resolve(&t.mutexUnlock, "pthread_mutex_unlock") && resolve(&t.condDestroy, "pthread_cond_destroy") &&
                   resolve(&t.condWait, "pthread_cond_wait") && resolve(&t.condSignal, "pthread_cond_signal") &&
                   resolve(&t.create, "pthread_create") && resolve(&t.exit, "pthread_exit") &&
                   resolve(&t.detach, "pthread_detach");
  if (!all) {
    g_threads.unload();
    return ThreadLibraryLoad::FunctionsMissing;
  }
  // A null table is allowed: the call then only loads the library and checks the names.
  if (table) *table = t;
  return ThreadLibraryLoad::Loaded;
}

void unloadThreadLibrary() { g_threads.unload(); }
