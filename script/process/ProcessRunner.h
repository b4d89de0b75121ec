#pragma once
// The process runner of Generic scripts: a job list run on worker threads, each job a child
// started through ChildJob, retried after random pauses, under one of four abort policies; the
// exit code of largest magnitude is the run's result. The runner reports to its script only:
// it never changes the graph's run state nor its action's flags.
//
// Stopping: a run stops when a worker aborts (stop flag) or the run state leaves Running.
// Workers wait for their child in short slices and kill it when the run stops; runJobs waits
// through the stop-aware wait and, when stopped (or woken by wakeAll), kills the children of
// the workers still running, then joins them. The child handle passes between a worker and the
// stop path under the run mutex.

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "script/engine/ScriptClass.h"

class ActionItem;
class ChildProcess;

enum ProcessRunnerAbortPolicy : int32_t {
  PR_NeverAbort = 0,
  PR_NeverAbortButRetry = 1,
  PR_AbortIfFail = 2,
  PR_AbortIfWarning = 3
};

struct ProcessJob {
  QString program;        // as the script gave it; a whole command line when arguments is empty
  QString defaultDir;     // empty: the graph file's folder
  QStringList arguments;  // passed unchanged
  int32_t retryCount = 5;
  uint8_t outputMode = 4;  // 0-2 console jobs (the verbosity), 3 or 4 other jobs
  // Console jobs: the "-P" value, handed to the child as TARVELIN_PASSWORD (null: none).
  QString password;
  // Console jobs with a password: the arguments as the start line shows them, "-P###" where
  // the password stood (empty: the arguments themselves).
  QStringList shownArguments;
};

struct YrmProcessRunner : ScriptNative<YrmProcessRunner> {
  static constexpr const char* metaTypeName = "YrmProcessRunner";

  ActionItem* action = nullptr;  // not owned
  std::vector<ProcessJob> jobs;
  int32_t highestExitCode = 0;
  int32_t nextJobIndex = 0;
  int32_t abortPolicy = PR_NeverAbort;
  std::atomic<int32_t> stopFlag{0};
  double maximumDelay = 1000;
  int32_t defaultRetryCount = 5;
  int32_t consoleJobCounter = 0;
  uint8_t verbosity = 1;

  // The semaphore that counts ended workers: the owning action's (so that its wakeAll ends a
  // run's wait), or the runner's own when the action has none.
  QSemaphore* semaphore = nullptr;
  QSemaphore ownSemaphore;
  // The pauses; every draw under the run mutex.
  std::mt19937 random;

  // waits: the owning action's semaphore, or null for the runner's own.
  explicit YrmProcessRunner(ActionItem* owner, QSemaphore* waits = nullptr);
  // A whole number of milliseconds from 0 to the maximum delay.
  int drawPause();
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrmProcessRunner>)

// Runs and empties the job list on min(workers, jobs) workers (workers >= 1); the highest
// exit code.
int32_t runJobs(YrmProcessRunner* runner, int32_t workers);

// The start line of an attempt, "-D*name=value" and "-P…" masked, also inside a command line.
QString processStartLine(int attempt, const QString& program, const QString& directory,
                         const QStringList& arguments);

// runImmediateExtended: one child on the calling thread, stdout and stderr merged into output.
struct ImmediateRunResult {
  enum Outcome { NotRunning, NotStarted, Stopped, Ended };
  Outcome outcome = NotRunning;
  int32_t errorLevel = 0;  // 0, 9998, 9999 or the child's code (128 + signal)
  QByteArray output;
  double execTime = 0;  // seconds, monotonic
};
// program and directory as the script gave them (graph-relative rule only; an empty directory
// is the graph's folder); arguments empty: program is a command line; input non-empty: written
// to the child's stdin while its output is read.
ImmediateRunResult runImmediateExtended(const YrmProcessRunner* runner, const QString& program,
                                        const QStringList& arguments, const QString& directory,
                                        const QByteArray& input);

// runDetached: started detached and outliving the console; false when it did not start.
bool runDetachedProgram(const YrmProcessRunner* runner, const QString& program, const QStringList* arguments,
                        const QString* directory);

// Test hook: the 30 000 ms output-silence window.
void setProcessRunnerWindowMilliseconds(int ms);

class ProcessRunnerThread : public QThread {
 public:
  ProcessRunnerThread(YrmProcessRunner* runner, int32_t jobIndex, int32_t workers, QMutex* runMutex,
                      QSemaphore* semaphore);
  ~ProcessRunnerThread() override;

  // The stop path of runJobs: kills the worker's child, if it has one.
  void killChild();
  bool released() const { return released_.load(); }

 protected:
  void run() override;

 private:
  bool stopping() const;
  void heartbeat();
  bool pauseFor(int ms);
  bool startAttempt(int attempt, const ProcessJob& job, const QString& program, const QStringList& arguments,
                    const QString& directory, bool echo);
  // Output phase and the wait for the end; false when the run stopped (the child is killed).
  bool finishAttempt(bool echo, bool toStderr, uint8_t outputMode, int* code);
  void dropChild();

  YrmProcessRunner* runner_;
  int32_t jobIndex_;
  int32_t workers_;
  QMutex* runMutex_;
  QSemaphore* semaphore_;
  std::unique_ptr<ChildProcess> child_;  // under *runMutex_
  std::atomic<bool> released_{false};
};
