#pragma once
// ETLEngine: one run of one graph. The constructor plans the run backwards from the target
// action: it links every input pin to the output pin that feeds it, decides which actions run
// and which are served from existing pin cache files, which output pins are written to cache
// files while they are produced, how progress is weighted, whether the run writes to the log
// table, and runs the GetParametersFromFile action that must run before the graph. The run
// state of the GlobalParameters then says whether the run may start: InInit (it may),
// Complete (a metadata request answered from a cache file: resultMeta holds the answer) or
// Error (planning failed; the reason is logged). run() carries the plan out.
//
// Ownership. The actions of the list and the GlobalParameters belong to the caller and must
// outlive the engine; the engine owns only the copies it makes of readTub actions. The engine
// serves one run.
//
// Threads. Planning and run() happen on the caller's thread (the console calls run() directly,
// not through start()). globalCompletion() may be called from another thread at any time,
// close-down included: it reads only the atomic run state, the atomic target pointer and the
// target's completion.

#include <QDateTime>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>

#include "engine/core/GlobalParameters.h"
#include "engine/core/GraphConnector.h"
#include "engine/model/PinOutMetaData.h"
#include "foundation/MainUI.h"

class ActionItem;

// 0 a console run (to the finish line, or of one pin when a pin is given); 1 an interactive
// preview of one pin; 2 the metadata of one output pin ("-M").
enum EtlRunMode : int32_t { EtlConsoleRun = 0, EtlPreviewRun = 1, EtlMetadataRun = 2 };

class ETLEngine : public QThread {
  Q_OBJECT

 public:
  // Stores the arguments and plans the run. pin -1 runs the target to its end; 0 or more asks
  // for the rows (or, in mode 2, the metadata) of that output pin of the target.
  ETLEngine(QVector<ActionItem*> actions, QVector<GraphConnector> connectors, ActionItem* target,
            int pin, GlobalParameters* gp, EtlRunMode mode);
  // Releases the pins and links of the planned actions (closing their cache files with the
  // current run state) and deletes the copies the planner made.
  ~ETLEngine() override;
  ETLEngine(const ETLEngine&) = delete;
  ETLEngine& operator=(const ETLEngine&) = delete;

  // Carries out the plan; returns at once unless the run state is InInit. The outcome is the
  // run state of the GlobalParameters and, for a metadata request, resultMeta. Every planned
  // action is closed before it returns, whatever happened after initialisation began.
  void run() override;

  // Progress 0..1: 1 while the run state is InInit, -1 when there is no target (also once run
  // has ended), else the target's completion clamped to 1.
  float globalCompletion();

  // Logs message followed by " (finished at <now> after <elapsed> - Peak Memory
  // Consumption~ <MB> MB)\n" at level.
  void logRunSummary(MainUI::LogLevel level, QDateTime start, QString message);

  // The elapsed-time part of the end-of-run line: " after %1 seconds" up to 120000 ms,
  // " after %1 minutes" above, two decimals.
  static QString elapsedText(qint64 milliseconds);

  PinOutMetaData resultMeta;  // filled by a metadata request

  // The plan, for the caller and the tests.
  ActionItem* target() const { return target_.load(); }
  int pin() const { return pin_; }
  EtlRunMode mode() const { return mode_; }
  bool runLog() const { return runLog_; }
  const QVector<ActionItem*>& ownedActions() const { return ownedActions_; }
  // True from the moment a MultithreadRun action of the run has started its threads until they
  // were stopped: its workers may then be inside any pin of the segment. Safe from any thread.
  bool segmentThreadsStarted() const { return segmentThreadsStarted_.load(); }

 Q_SIGNALS:
  // Declared for hosts that connect to it; a console run never emits it.
  void computationFinished();

 private:
  // The planning steps, in their order; a step that answers false ended planning.
  void plan();
  bool metadataFromCacheFile();
  void enterGraphFolder();
  void preparePins();
  bool linkConnectors();
  bool refuseLoops();
  void weighCompletion(ActionItem* action, int depth);
  bool requireFullTables(ActionItem* action, bool full);
  bool runParametersFirst();
  void bypassSilentCounters();
  bool decideSharing();
  bool cloneTubReader(ActionItem* reader);
  void decideBranchCaching(ActionItem* action);
  void markActionsToRun(ActionItem* action, int sourcePin, bool force);
  bool checkParallelSegments();
  void finishTargetPlan();

  // The run-loop parts.
  // True when the run state is Running afterwards.
  bool initialise(const QDateTime& start);
  void pullOnePin(const QDateTime& start);
  void runTargetToEnd(const QDateTime& start);
  void closeDown();

  GlobalParameters::RunningState state() const { return gp_->runningState.load(); }
  void setState(GlobalParameters::RunningState s) { gp_->runningState.store(s); }

  std::atomic<ActionItem*> target_;  // null once run has ended
  int pin_;
  EtlRunMode mode_;
  QVector<ActionItem*> actions_;       // not owned
  QVector<ActionItem*> ownedActions_;  // owned
  QVector<GraphConnector> connectors_;
  GlobalParameters* gp_;  // not owned
  bool savedDebug_ = false;
  bool runLog_ = false;
  std::atomic<bool> segmentThreadsStarted_{false};
};
