/*
 * Loads the rar layer and the threads library on demand and hands out one table of their entry
 * points. Callers reach loadUnrar directly or through ensureUnrarLoaded; it serialises them on one
 * mutex, runs loadComponents while nothing is loaded yet and copies the table out. unrarFunctions
 * takes no lock, so a successful load must have returned before its result is used.
 */
#include "fileaccess/UnrarLoader.h"

#include <mutex>

#include "foundation/MainUI.h"

namespace {

std::mutex g_loadMutex;
int g_loadCount = 0;  // 1 once the components are loaded
UnrarFunctions g_table;

void logError(const char* text) { MainUI::addLog(MainUI::Error, QString::fromLatin1(text)); }

// F is deduced from the slot, so the cast takes whatever signature the table declares; only a null
// address is detected.
template <typename F>
bool link(F* slot, const char* name) {
  *slot = reinterpret_cast<F>(unrarLayerEntryPoint(name));
  return *slot != nullptr;
}

// The loading proper; true on failure, with every component loaded so far unloaded again.
bool loadComponents(UnrarFunctions* table) {
  switch (loadUnrarLayer()) {
    case UnrarLoadResult::LibraryMissing:
      logError("ERROR: unable to load unrar.dll");
      return true;
    case UnrarLoadResult::FunctionsMissing:
      logError("ERROR: unable to link unrar.dll functions");
      return true;
    case UnrarLoadResult::Loaded:
      break;
  }
  // Filled locally first, so that a failure halfway leaves the caller's table as it was.
  UnrarFunctions t;
  if (!(link(&t.openArchive, "RAROpenArchive") && link(&t.closeArchive, "RARCloseArchive") &&
        link(&t.readHeaderEx, "RARReadHeaderEx") && link(&t.processFile, "RARProcessFile") &&
        link(&t.setCallback, "RARSetCallback"))) {
    logError("ERROR: unable to link unrar.dll functions");
    unloadUnrarLayer();
    return true;
  }
  switch (loadThreadLibrary(&t.threads)) {
    case ThreadLibraryLoad::LibraryMissing:
      logError("ERROR: unable to load pthreadVC2.dll");
      unloadUnrarLayer();
      return true;
    case ThreadLibraryLoad::FunctionsMissing:
      logError("ERROR: unable to find pthreadVC2.dll functions");
      unloadUnrarLayer();
      return true;
    case ThreadLibraryLoad::Loaded:
      break;
  }
  if (table) *table = t;
  return false;
}

}  // namespace

bool loadUnrar(UnrarFunctions* table) {
  // Held for the whole load, so that no caller sees "loaded" before the table is filled.
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (g_loadCount > 0) {
    // ensureUnrarLoaded passes g_table itself, which needs no copy.
    if (table && table != &g_table) *table = g_table;
    return false;
  }
  if (loadComponents(&g_table)) {
    g_loadCount = 0;
    return true;
  }
  g_loadCount = 1;
  if (table && table != &g_table) *table = g_table;
  return false;
}

bool ensureUnrarLoaded() { return loadUnrar(&g_table); }

const UnrarFunctions& unrarFunctions() { return g_table; }
