#pragma once
// TarvelinBatchEngine: the one object of a console run. The console main (execute, in its own
// source file) fills it with the graph's actions, its GlobalParameters, the running ETLEngine,
// the trace file and the HTTP handle of the status reports; this class writes every log line
// to stderr and to the trace file, reports the run's progress, and ends the run: final
// status, warning and error lists, exit code, and the clean-up of the pin cache files.
//
// Ownership. The engine owns gp, the trace file, the status thread and etl (deleted only by
// the end slots). It does not own the actions of its list: they stay alive for the whole
// process (the end slots only empty the list).
//
// Threads. The log sinks run on whichever thread logs (direct connections) and share one
// mutex, so lines from several threads never interleave and the trace file is never closed
// under a writer. etl is read or deleted only while etlLock is held. The end slots run on the
// console thread.

#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>

#include "batch/StatusReportThread.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/MetaInfo.h"
#include "foundation/MainUI.h"

class ActionItem;
class ETLEngine;
class MyWriteFile;
struct ConsoleOptions;

class TarvelinBatchEngine : public QObject {
  Q_OBJECT

 public:
  // Exit code 2, no actions, default parameters, no engine, no trace file, a status thread
  // without a handle. Registers the clean-up behind MainUI::cleanHDCache and the sinks'
  // flush for the end of the process (both act on MainUI::batchEngine()).
  TarvelinBatchEngine();
  // Closes and deletes the trace file, then stops the status thread.
  ~TarvelinBatchEngine() override;
  TarvelinBatchEngine(const TarvelinBatchEngine&) = delete;
  TarvelinBatchEngine& operator=(const TarvelinBatchEngine&) = delete;

  // The console main: reads the process command line, loads the graph and runs it. True when
  // a run or a metadata request took place (the exit code is then exitCode), false when it
  // refused (logged) and the exit code is 2.
  bool execute();

  // etlLock taken and given back through these, which also order the holders in a way the
  // thread sanitizer sees (it cannot look inside Qt's semaphore).
  void acquireEtlLock() {
    etlLock.acquire();
    etlLockTurns.fetch_add(1, std::memory_order_acq_rel);
  }
  void releaseEtlLock() {
    etlLockTurns.fetch_add(1, std::memory_order_acq_rel);
    etlLock.release();
  }

  // Starts the status thread at the lowest priority when the console gave it a handle.
  void startStatusReports();

  // The clean-up before an action or a script ends the process, from any thread: holds etlLock
  // while it works. Deletes the cache files of the planned actions, from the last to the first,
  // unless the process keeps them or there are no actions. With closeFirst, first releases
  // their pins and links (closing cache readers, and writers as incomplete so that no
  // half-written cache file passes for a whole one) and closes every "sort" action; but when a
  // MultithreadRun action of the run has started its threads, it leaves pins, writers and sort
  // memory to them and only removes the sort tapes. It never stops or waits for a thread.
  void cleanGraphCache(bool closeFirst);

  // Writes the line of stderr and the trace file that is still on its way, and pushes the
  // trace file to storage. Called when the process ends.
  void flushLogSinks();

  // The trace file's line prefix for a local time: "YYYY-MM-DD|hh:mm:ss|" (the year padded
  // with blanks to 4 characters).
  static QString traceLinePrefix(const QDateTime& localTime);

  // The metadata line of a "-M" request: one JSON line on stdout, nothing without columns.
  static void printMetaJson(QVector<QString> names, QVector<MetaInfo> metas);
  // The same line as bytes (empty without columns); printMetaJson prints it.
  static QByteArray metaJsonLine(const QVector<QString>& names, const QVector<MetaInfo>& metas);
  // A text ready for the quotes of a JSON string, in UTF-8.
  static QByteArray escapeJsonString(const QString& s);

  // "Warning inside blocks [3,12]" / "Errors inside blocks [4,9]": logged at level 2 (warnings)
  // or 1 (errors); an empty list logs nothing.
  static void logBlockList(const QVector<int>& ids, bool errors);

  // ---- Data, in this order ----
  int exitCode = 2;                 // what MainUI::init returns
  QVector<ActionItem*> actions;     // graph-file order; not owned
  GlobalParameters gp;              // the graph's parameters
  ETLEngine* etl = nullptr;         // the run's engine, owned; guarded by etlLock
  QSemaphore etlLock{1};            // held by whoever reads or deletes etl: see acquireEtlLock
  void* hostWindow = nullptr;       // parent of error boxes: none in the console
  bool hidden = false;              // mirror of MainUI::isGlobalHidden
  bool printToStdErr = false;       // mirror of MainUI::isGlobalPrintToStdErr
  MyWriteFile* traceFile = nullptr; // owned; set by the console under no concurrent logging
  StatusReportThread statusThread{this};
  std::atomic<uint64_t> etlLockTurns{0};  // see acquireEtlLock
  // Arrows of the graph that could not be made. Each is a warning of the run (planning clears
  // the actions' own flags, so they cannot carry it): a run that would end with exit 0 ends
  // with 1, and the warning list names, after the warning actions, each arrow's source (else
  // its destination; an arrow with neither names none).
  int skippedArrows = 0;
  QVector<int> skippedArrowIds;

 Q_SIGNALS:
  // Declared for hosts that connect to it; never emitted.
  void myTerminate();

 private Q_SLOTS:
  // End of a normal run, right after ETLEngine::run returned.
  void computationFinished();
  // End of a metadata run ("-M"): prints the metadata line.
  void computationMetaFinished();
  // The log sinks: stderr (trimmed, then "\r"), stderr untouched, and the trace file.
  void addToLogStdErr(MainUI::LogLevel l, QString s);
  void addToLogStdErr2(MainUI::LogLevel l, QString s);
  void addToLogFile(MainUI::LogLevel l, QString s);

 private:
  friend class StatusReportThread;
  friend class BatchEngineTestAccess;

  // The body of one status turn, built under etlLock (the caller holds it): empty when no
  // report is due. Updates lastValues, seconds and lastReportSecond of the status thread.
  QByteArray statusTurnBody();
  // Stops the status thread and, when it has a handle and at least one turn ran, sends the
  // final report; then frees the handle.
  void sendFinalStatus();
  // Deletes the cache files of the planned actions, from the last to the first.
  void clearPlannedCacheFiles();
  // Writes bytes to stderr as one piece and flushes it; the caller holds the sink mutex.
  static void writeStdErr(const QByteArray& bytes);

  // The steps of execute, in their order. Each one that answers false refused (logged, or a
  // metadata request without a feeding arrow).
  struct GraphLoad;
  // Hidden mode, the S3 drive of the graph path, the stderr sinks and the version line.
  void startConsoleLog(const ConsoleOptions& o);
  bool openTraceFile(const ConsoleOptions& o);
  // The graph file read, decoded, parsed and, when encrypted, deciphered.
  bool loadGraphDocument(GraphLoad* load);
  // The options in line order; *needsEditRight tells whether some option changes the graph's
  // parameters.
  bool applyOptions(const ConsoleOptions& o, bool* needsEditRight);
  bool prepareStatusHandle(const QString& url);
  // The rights, the changes of the parameters the line asks for, and the opening lines.
  bool checkRights(const ConsoleOptions& o, const QString& graphPath, bool needsEditRight);
  bool loadActions(const ConsoleOptions& o, GraphLoad* load);
  void loadArrows(GraphLoad* load);
  // Counts an arrow that could not be made; named (the action the warning list names) may be
  // null.
  void noteSkippedArrow(const ActionItem* named);
  // Stores engine as etl, starts the status reports and runs it on this thread.
  void startRun(ETLEngine* engine);
  bool runToFinishLine(const GraphLoad& load);
  bool runMetadataRequest(const ConsoleOptions& o, const GraphLoad& load);
};
