#pragma once
// The static interface of the process: logging entry points, version, current login,
// near-unique identifiers, process-wide flags and the fixed answers of a batch run.
// Every function may be called from any thread.

#include <QString>

#include "foundation/XMLNode.h"

#include <atomic>
#include <cstdint>

class TarvelinBatchEngine;
class Tarvelin;
class ActionItem;
class ActionScript;

// Encoding of the graph files a GlobalParameters writes: 0 UTF-16, any other value UTF-8.
enum TarvelinFileEncoding : int32_t { TarvelinFileUTF16 = 0, TarvelinFileUTF8 = 1 };

class MainUI {
 public:
  enum LogLevel { Success = 0, Error = 1, Warning = 2, Info = 3, Message = 4 };

  MainUI(const MainUI&) = default;
  MainUI& operator=(const MainUI&) = default;

  // The entry of the console: forwards to runConsole (batch/ConsoleEntry.h), which
  // prepares the process, creates the one batch engine and runs the graph named on the command
  // line; the result is the process exit code (2 when the graph was not run).
  static int init(int argc, char** argv);

  static double versionNumber();
  // "4.20": the shortest form of versionNumber() with one "0" appended when shorter than 4.
  static QString versionNumberString();

  // Emit the line on the process-wide Logging object; the connected sinks run before return.
  static void addLog(LogLevel l, const QString& s);
  // The same through the second signal: text that must reach stderr untrimmed.
  static void addLog2(LogLevel l, const QString& s);

  // One row of the ODBC log table; 0 when no table is open. Answered by the registered hook.
  static char LoggingInsert(LogLevel l, ActionItem* a, const QString& s);
  // Removes the graph's cache files before an action or a script ends the process.
  static void cleanHDCache();
  // The code of a named script; empty until the action registry registers its hook.
  static QString getScriptCode(const char* name, int n, ActionScript* requester);

  using LoggingInsertHook = char (*)(LogLevel, ActionItem*, const QString&);
  using CleanHDCacheHook = void (*)();
  using ScriptCodeHook = QString (*)(const char*, int, ActionScript*);
  static void setLoggingInsertHook(LoggingInsertHook h);
  static void setCleanHDCacheHook(CleanHDCacheHook h);
  static void setScriptCodeHook(ScriptCodeHook h);

  // seconds * 100000000 + ((pid * 1000 + milliseconds) mod 100000000); also reseeds getRandom.
  static unsigned long long getNearUniqueRandomID();
  static unsigned long long nearUniqueRandomID(unsigned long long seconds, unsigned int pid,
                                               unsigned int milliseconds);
  // Linear congruential step of the shared state; the new state as a signed value.
  static int getRandom();
  static void setRandomState(uint32_t state);

  static TarvelinFileEncoding defaultTarvelinFileEncoding() { return TarvelinFileUTF8; }
  // No default directory in a batch run: a null text.
  static QString defaultDir() { return QString(); }
  static void setDefaultDir(const QString&) {}

  static void setLogin(const QString& login);
  static void setPassword(const QString& password);
  static QString login();
  // The current password (null when none was given); *expired becomes false, *other is untouched.
  static QString password(bool* expired, unsigned int* other);

  static QString pluginsPath(int kind) { return QStringLiteral(""); }
  static bool isInMyScripts(const QString&) { return false; }

  // Refreshes the codec's clock word for the next message, then answers the application: null.
  static Tarvelin* get();

  static bool isGlobalHidden();
  static void setGlobalHidden(bool hidden);
  static bool isGlobalPrintToStdErr();
  static void setGlobalPrintToStdErr(bool on);
  static QString globalStringPrefixStdErr();
  static void setGlobalStringPrefixStdErr(const QString& prefix);

  static TarvelinBatchEngine* batchEngine();
  static void setBatchEngine(TarvelinBatchEngine* engine);

  // Settings "batchQuitOnError" (default "0"), read on every call.
  static bool batchQuitOnError();
  // Settings "logoDisplay" (default "1"), read once and cached.
  static bool needRLogoDisplay();
  static void setRLogoDisplay(bool on);

  // Logs the out-of-disk-space line and ends the process with code 99. Never returns.
  [[noreturn]] static bool displayOutOfDiskSpace(const QString& file, int bytes, bool unused);

  // "Tarvelin v4.20 - released 2026-5-13", built once.
  static QString tarvelinID();

  // The handle of the process-wide registry of child processes that end with the console.
  static void* getJobHandle();
  static void setJobHandle(void* handle);

  static bool keepHDCache();
  static void setKeepHDCache(bool keep);

  // No script templates in a batch run: the empty node.
  static XMLNode getQtScriptTemplate(const char* name, ActionScript* requester, int n, int* index);

  static int isWebOn() { return 0; }
  static void* getHWND() { return nullptr; }
  static bool isBatchExecution() { return true; }
  static bool automaticUpdateOfScripts() { return false; }
  static bool isDebugActive() { return false; }
  static bool isSharedFolderOn() { return false; }
  static void clearLog() {}
  static void refreshDisplayOfProperties(ActionItem*) {}
  static void updateUndoRedoActions() {}

 private:
  MainUI();
  ~MainUI();

  TarvelinBatchEngine* batchEngine_ = nullptr;
  Tarvelin* application_ = nullptr;
  bool globalHidden_ = false;
  bool globalPrintToStdErr_ = false;
  QString currentLogin_;
  QString currentPassword_;  // never logged or shown
  QString stderrPrefix_;

  static MainUI mui;
};
