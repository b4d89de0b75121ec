/*
 * Runs child programs in three ways: one with its output collected (runImmediateExtended), one
 * detached (runDetachedProgram), or a list of jobs shared among worker threads (runJobs). In
 * runJobs each worker starts with a job of its own, runs its attempts, claims the next index, and
 * when it ends gives one permit to the semaphore on which runJobs waits. One mutex, local to the
 * run, guards the job index, the highest exit code, the random generator and the child pointers.
 * Waits are cut into short slices so that a stop of the graph is noticed.
 */
#include "script/process/ProcessRunner.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <cstdlib>

#include "engine/core/ActionItem.h"
#include "engine/core/ChildCommand.h"
#include "engine/core/CommandLine.h"
#include "engine/core/Expansion.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/StopAwareWait.h"
#include "foundation/MainUI.h"
#include "platform/ChildJob.h"

namespace {

std::atomic<int> gWindowMs{30000};

// The longest a worker waits for its child or its output before it looks at the run again.
constexpr int kSliceMs = 200;
// How often a worker looks at its child while it waits for the child's end.
constexpr int kPollMs = 10;

// The wider type is needed for the lowest int32_t, whose negation does not fit in 32 bits.
int64_t magnitude(int32_t code) { return code < 0 ? -int64_t(code) : int64_t(code); }

// Keeps the code farthest from zero, with its sign: 2 then -9999 leaves -9999, and 1 then -1
// leaves 1. The workers call it with runMutex held.
void raiseHighest(YrmProcessRunner* r, int32_t code) {
  if (magnitude(code) > magnitude(r->highestExitCode)) r->highestExitCode = code;
}

const GlobalParameters* gpOf(const YrmProcessRunner* r) { return r->action ? r->action->gp : nullptr; }

// A command-line text as a log line may show it: every argument masked; unchanged when none is.
QString maskedCommandLine(const QString& line) {
  QStringList shown;
  bool masked = false;
  for (const QString& a : commandLineToSL(line)) {
    const QString m = ChildCommand::maskedArgument(a);
    if (m != a) masked = true;
    shown << ChildCommand::shownArgument(m);
  }
  return masked ? shown.join(QLatin1Char(' ')) : line;
}

}  // namespace

YrmProcessRunner::YrmProcessRunner(ActionItem* owner, QSemaphore* waits)
    : action(owner), semaphore(waits ? waits : &ownSemaphore),
      random(std::mt19937::result_type(MainUI::getNearUniqueRandomID())) {}

// Gives 0 to maximumDelay inclusive: with a maximumDelay of 1000, r = 16384 gives 16384 / 32767 *
// 1000, cut to 500. It advances the runner's generator, so workers must hold runMutex.
int YrmProcessRunner::drawPause() {
  const int r = int(random() % 32768u);
  return int(double(r) / 32767 * maximumDelay);
}

void setProcessRunnerWindowMilliseconds(int ms) { gWindowMs.store(ms); }

QString processStartLine(int attempt, const QString& program, const QString& directory,
                         const QStringList& arguments) {
  QString line = QStringLiteral("About to Execute '") +
                 (arguments.isEmpty() ? maskedCommandLine(program) : program) + QLatin1Char('\'');
  if (attempt > 0) line += QStringLiteral(" (Retry %1)\n").arg(attempt);
  line += QStringLiteral("\n  from directory '") + directory;
  if (arguments.isEmpty()) return line + QStringLiteral("'\n");
  line += QStringLiteral("'\n  with argument(s):");
  for (const QString& a : arguments) line += QStringLiteral(" '") + ChildCommand::maskedArgument(a) + QLatin1Char('\'');
  return line + QLatin1Char('\n');
}

namespace {

// A command line is split into program and arguments; never a shell.
bool programAndArguments(const QString& program, const QStringList& arguments, bool commandLine,
                         ChildJobOptions* options) {
  // Without commandLine the program is taken as it stands, spaces too: "tool -v" is then one
  // program name, not the program "tool" with the argument "-v".
  if (!commandLine) {
    options->program = program;
    options->arguments = arguments;
    return !program.isEmpty();
  }
  QStringList words = commandLineToSL(program);
  if (words.isEmpty()) return false;
  options->program = words.takeFirst();
  options->arguments = words;
  return true;
}

QString childDirectory(const GlobalParameters* gp, const QString& given) {
  if (!given.isEmpty()) return expandDataPath(gp, given);
  if (gp && !gp->graphFile.isEmpty()) return graphFolder(gp->graphFile);
  return QString();
}

}  // namespace

ImmediateRunResult runImmediateExtended(const YrmProcessRunner* r, const QString& givenProgram,
                                        const QStringList& arguments, const QString& givenDirectory,
                                        const QByteArray& givenInput) {
  ImmediateRunResult result;
  const GlobalParameters* gp = gpOf(r);
  const QString program = expandDataPath(gp, givenProgram);
  const QString directory = childDirectory(gp, givenDirectory);
  if (!StopAwareWait::isRunning(gp)) return result;
  if (r->verbosity != 0) MainUI::addLog(MainUI::Message, processStartLine(0, program, directory, arguments));
  QElapsedTimer clock;
  clock.start();
  ChildJobOptions options;
  options.workingDirectory = directory;
  options.pipeStdout = true;
  options.mergeStderr = true;
  options.pipeStdin = !givenInput.isEmpty();
  std::unique_ptr<ChildProcess> child;
  if (programAndArguments(program, arguments, arguments.isEmpty(), &options)) child = ChildJob::start(options);
  if (!child) {
    result.outcome = ImmediateRunResult::NotStarted;
    result.errorLevel = 9998;
    return result;
  }
  // Waits for the killed child and drops the partial output, so that a stopped run does not pass
  // for a result.
  auto stopped = [&] {
    child->kill();
    child->waitForExit(-1);
    result.outcome = ImmediateRunResult::Stopped;
    result.errorLevel = 9999;
    result.output.clear();
    return result;
  };
  // Input and output move in the same loop, in slices, so that neither a full pipe nor a
  // silent child holds a stopped graph; output is read until the channel closes.
  QByteArray input = givenInput;
  for (;;) {
    const ChildProcess::ReadStatus status = child->exchange(&input, &result.output, kSliceMs);
    if (!StopAwareWait::isRunning(gp)) return stopped();
    if (status == ChildProcess::ReadStatus::End) break;
    if (status == ChildProcess::ReadStatus::Data && r->action)
      __atomic_store_n(&r->action->heartbeat, 10, __ATOMIC_RELAXED);
  }
  // A child may close its output and still read; closing its input lets it see the end.
  child->closeStdin();
  while (!child->waitForExit(kSliceMs)) {
    if (!StopAwareWait::isRunning(gp)) return stopped();
  }
  result.outcome = ImmediateRunResult::Ended;
  result.errorLevel = ChildCommand::returnCodeOf(*child);
  result.execTime = double(clock.nsecsElapsed()) / 1e9;
  return result;
}

bool runDetachedProgram(const YrmProcessRunner* r, const QString& givenProgram, const QStringList* arguments,
                        const QString* directory) {
  const GlobalParameters* gp = gpOf(r);
  const QString program = expandDataPath(gp, givenProgram);
  ChildJobOptions options;
  options.outlive = true;
  // Null and empty differ here, unlike in runImmediateExtended: null arguments make program a
  // command line to split, an empty list runs it as it stands without arguments.
  if (!programAndArguments(program, arguments ? *arguments : QStringList(), !arguments, &options)) return false;
  if (directory) options.workingDirectory = expandDataPath(gp, *directory);
  return ChildJob::startDetached(options) >= 0;
}

int32_t runJobs(YrmProcessRunner* r, int32_t workers) {
  if (r->jobs.empty()) return 0;
  if (r->verbosity == 2) MainUI::addLog(MainUI::Message, QString());
  r->highestExitCode = 0;
  r->stopFlag.store(0);
  // 8 workers for 3 jobs give n = 3, and 0 workers give 1. Thread i starts with job i, so the
  // first job left to claim is n.
  const int32_t n = std::min<int64_t>(std::max(workers, 1), int64_t(r->jobs.size()));
  r->nextJobIndex = n;

  QMutex runMutex;
  QSemaphore* semaphore = r->semaphore;
  // The count starts at 0: permits left by an earlier wakeAll are not ended workers.
  semaphore->tryAcquire(semaphore->available());

  std::vector<std::unique_ptr<ProcessRunnerThread>> threads;
  threads.resize(size_t(n));
  for (int32_t i = n - 1; i >= 0; --i) {
    threads[size_t(i)] = std::make_unique<ProcessRunnerThread>(r, i, n, &runMutex, semaphore);
    threads[size_t(i)]->start(QThread::InheritPriority);
  }
  const bool allEnded = acquireWhileRunning(*semaphore, gpOf(r), n);
  // The permits may all have arrived because the workers ended on a stopped graph, so the graph is
  // asked once more.
  bool stopped = !allEnded || !StopAwareWait::isRunning(gpOf(r));
  // wakeAll's permits end the wait before the workers: that is a stop too.
  for (const auto& t : threads) stopped = stopped || !t->released();
  if (stopped) {
    // The flag goes first: a worker that starts a child after killChild has passed finds the flag
    // in finishAttempt and drops that child itself.
    r->stopFlag.store(1);
    for (const auto& t : threads) t->killChild();
  }
  // A worker gives its permit before its run ends, and workers refer to entries of jobs, so jobs
  // may be cleared only after every thread has ended.
  for (const auto& t : threads) t->wait();
  threads.clear();
  r->jobs.clear();
  return r->highestExitCode;
}

// ---- ProcessRunnerThread ---------------------------------------------------------------------

ProcessRunnerThread::ProcessRunnerThread(YrmProcessRunner* runner, int32_t jobIndex, int32_t workers,
                                         QMutex* runMutex, QSemaphore* semaphore)
    : runner_(runner), jobIndex_(jobIndex), workers_(workers), runMutex_(runMutex), semaphore_(semaphore) {}

ProcessRunnerThread::~ProcessRunnerThread() { wait(); }

// Called by runJobs from its own thread. It leaves child_ in place, because the worker may be
// using the pointer and releases it through dropChild.
void ProcessRunnerThread::killChild() {
  QMutexLocker lock(runMutex_);
  if (child_) child_->kill();
}

void ProcessRunnerThread::dropChild() {
  QMutexLocker lock(runMutex_);
  if (child_ && !child_->poll()) child_->kill();
  child_.reset();
}

bool ProcessRunnerThread::stopping() const {
  return runner_->stopFlag.load() != 0 || !StopAwareWait::isRunning(gpOf(runner_));
}

void ProcessRunnerThread::heartbeat() {
  if (runner_->action) __atomic_store_n(&runner_->action->heartbeat, 10, __ATOMIC_RELAXED);
}

// Sleeps ms in slices; false when the run stopped first.
bool ProcessRunnerThread::pauseFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (stopping()) return false;
    const qint64 left = ms - clock.elapsed();
    if (left <= 0) return true;
    QThread::msleep(unsigned(std::min<qint64>(left, StopAwareWait::kStopPollMilliseconds)));
  }
}

bool ProcessRunnerThread::startAttempt(int attempt, const ProcessJob& job, const QString& program,
                                       const QStringList& arguments, const QString& directory, bool echo) {
  if (job.outputMode == 1 || job.outputMode == 4)
    MainUI::addLog(MainUI::Message, processStartLine(attempt, program, directory,
                                                     job.shownArguments.isEmpty() ? arguments : job.shownArguments));
  ChildJobOptions options;
  if (arguments.isEmpty()) {
    // A whole command line: split like one, the first word the program; never a shell.
    QStringList words = commandLineToSL(program);
    if (words.isEmpty()) return false;
    options.program = words.takeFirst();
    options.arguments = words;
  } else {
    options.program = program;
    options.arguments = arguments;
  }
  // An empty password that is not null is still handed over. Going through the environment, it
  // need not stand among the arguments.
  if (!job.password.isNull()) options.environment << QStringLiteral("TARVELIN_PASSWORD=") + job.password;
  options.workingDirectory = directory;
  // Nobody reads stdout; stderr only when it is echoed: an unread pipe would block the child.
  options.discardStdout = true;
  options.pipeStderr = echo;
  options.discardStderr = !echo;
  // Started without the lock, which then covers only the hand-over to child_, so killChild and the
  // other workers do not wait for the start.
  std::unique_ptr<ChildProcess> child = ChildJob::start(options);
  if (!child) return false;
  QMutexLocker lock(runMutex_);
  child_ = std::move(child);
  return true;
}

bool ProcessRunnerThread::finishAttempt(bool echo, bool toStderr, uint8_t outputMode, int* code) {
  // Only this thread sets or clears child_, so it may read the pointer without the lock. dropChild
  // leaves this copy dangling, so each dropChild below is followed by a return.
  ChildProcess* child = child_.get();
  if (echo) {
    // Read until the stream closes, so that the child never blocks on a full pipe; after a
    // silence of the window, what follows is drained but no longer echoed.
    QElapsedTimer silence;
    silence.start();
    bool echoing = true;
    bool ended = false;
    const int window = gWindowMs.load();
    for (;;) {
      QByteArray chunk;
      const ChildProcess::ReadStatus status = child->readStderr(&chunk, std::min(kSliceMs, std::max(window, 1)));
      if (status == ChildProcess::ReadStatus::End) break;
      if (stopping()) {
        dropChild();
        return false;
      }
      if (status == ChildProcess::ReadStatus::Timeout) {
        if (silence.elapsed() >= window) echoing = false;
        // A child that has ended and whose stream stays idle: someone else holds it open.
        if (ended) break;
        // An ended child is noticed at one timeout and the loop is left at the next, so output
        // still in the pipe gets another slice to arrive.
        QMutexLocker lock(runMutex_);
        ended = child->poll();
        continue;
      }
      // Data after a silence of the window: the echo has ended.
      if (silence.elapsed() >= window) echoing = false;
      silence.restart();
      heartbeat();
      if (!echoing) continue;
      const int zero = chunk.indexOf('\0');
      if (zero >= 0) chunk.truncate(zero);
      if (toStderr)
        ChildCommand::relayToStderr(chunk);
      else if (outputMode == 2)
        MainUI::addLog2(MainUI::Message, QString::fromLatin1(chunk));
    }
  }
  // Needed after an echo too, as a child can close stderr and run on. The lock is held for the
  // poll only; held through the sleep it would keep killChild and the other workers waiting.
  for (;;) {
    {
      QMutexLocker lock(runMutex_);
      if (child->poll()) break;
    }
    if (stopping()) {
      dropChild();
      return false;
    }
    QThread::msleep(kPollMs);
  }
  heartbeat();
  // A child killed by a stop has ended as well; its exit code must not pass for the job's result.
  if (stopping()) {
    dropChild();
    return false;
  }
  *code = ChildCommand::returnCodeOf(*child);
  dropChild();
  return true;
}

// Long because a job's attempts, retries and abort policy read as one sequence per job.
void ProcessRunnerThread::run() {
  YrmProcessRunner* r = runner_;
  const int32_t nJobs = int32_t(r->jobs.size());
  const int32_t policy = r->abortPolicy;
  int pause;
  {
    QMutexLocker lock(runMutex_);
    pause = r->drawPause();
  }
  const bool toStderr = MainUI::isGlobalPrintToStdErr();
  const GlobalParameters* gp = gpOf(r);
  int32_t workerCode = 0;
  while (jobIndex_ < nJobs) {
    // A lone worker does not pause before its jobs; with several, the random pauses spread their
    // starts.
    if (pause != 0 && workers_ > 1 && !pauseFor(pause)) break;
    heartbeat();
    if (stopping()) break;
    const ProcessJob& job = r->jobs[size_t(jobIndex_)];
    // Mode 2 is echoed in any case, lower modes only when output goes to stderr, modes 3 and above
    // not at all.
    const bool echo = job.outputMode < 3 && (job.outputMode == 2 || toStderr);
    // Data, not code: only the graph-relative rule.
    const QString program = expandDataPath(gp, job.program);
    QString directory;
    if (!job.defaultDir.isEmpty())
      directory = expandDataPath(gp, job.defaultDir);
    else if (gp && !gp->graphFile.isEmpty())
      directory = graphFolder(gp->graphFile);
    if (stopping()) break;

    int code = 0;
    // Set inside the switch, where a break leaves only the switch, and tested after it to leave
    // the job loop.
    bool aborted = false;
    if (!startAttempt(0, job, program, job.arguments, directory, echo)) {
      if (stopping()) break;
      // A failed first start is not retried. The comparison, like those further down, relies on
      // the order of the policy values.
      if (policy >= PR_AbortIfFail) {
        MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: Error Cannot run process '%1'").arg(program));
        workerCode = -9999;
        break;
      }
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: cannot run process '%1'").arg(program));
      workerCode = -1;
    } else {
      if (!finishAttempt(echo, toStderr, job.outputMode, &code)) break;
      // Counts the attempts after the first. Setting it to retryCount makes the condition for the
      // retry loop false.
      int retry = 0;
      // The engine's own "no more attempts" codes.
      if ((code == 244 || code == 13) &&
          (program.endsWith(QLatin1String("/Yrim.exe")) || program.endsWith(QLatin1String("/Yrim"))))
        retry = job.retryCount;
      // With PR_AbortIfFail an exit code of 2 is retried and 1 is not, being taken as a warning;
      // PR_AbortIfWarning retries 1 as well.
      if (policy != PR_NeverAbort && code != 0 && (code != 1 || policy == PR_AbortIfWarning) &&
          retry < job.retryCount) {
        // With retryCount 3 and failing attempts, retry goes 0, 1, 2, 3 and the start lines are
        // numbered 1 to 3. A break here leaves only this loop; the stopping test after it leaves
        // the job loop.
        for (;;) {
          if (stopping()) break;
          int retryPause;
          {
            QMutexLocker lock(runMutex_);
            retryPause = r->drawPause();
          }
          if (!pauseFor(retryPause)) break;
          // A retry that cannot start counts as an attempt with code -1.
          if (!startAttempt(retry + 1, job, program, job.arguments, directory, echo))
            code = -1;
          else if (!finishAttempt(echo, toStderr, job.outputMode, &code))
            break;
          if (code == 0 || (code == 1 && policy <= PR_AbortIfFail)) break;
          if (++retry >= job.retryCount) break;
        }
      }
      if (stopping()) break;
      if (code != 0) {
        switch (policy) {
          case PR_NeverAbort:
            MainUI::addLog(MainUI::Warning,
                           QStringLiteral("Warning: Process '%2' returned non-null (%1) exit code (no retry).")
                               .arg(code)
                               .arg(program));
            break;
          case PR_NeverAbortButRetry:
            MainUI::addLog(MainUI::Warning,
                           QStringLiteral("Warning: Process '%3' returned non-null (%1) exit code (nRetry=%2).")
                               .arg(code)
                               .arg(retry)
                               .arg(program));
            break;
          case PR_AbortIfFail:
            if (code == 1)
              MainUI::addLog(MainUI::Warning,
                             QStringLiteral("Warning: Process '%1' returned non-null (1/warning) exit code").arg(program));
            else
              aborted = true;
            break;
          case PR_AbortIfWarning:
            aborted = true;
            break;
          default:
            break;
        }
        // An exit code of 2 makes workerCode -9999, which is raised at the end of run and there
        // sets stopFlag for the other workers.
        if (aborted) {
          MainUI::addLog(MainUI::Error,
                         QStringLiteral("Warning: Error Executing process '%2': exit code=%1.").arg(code).arg(program));
          // A code of 9999 or more ends only this worker.
          workerCode = code < 9999 ? -9999 : code;
          break;
        }
        // This lock has to end with its block: the mutex is not recursive and is locked again
        // below.
        QMutexLocker lock(runMutex_);
        raiseHighest(r, code);
      }
    }
    // Next job.
    QMutexLocker lock(runMutex_);
    // Claimed under the lock, so no two workers get the same job. With 5 jobs and 2 workers the
    // first to finish takes index 2; an index of 5 or more ends the loop.
    jobIndex_ = r->nextJobIndex++;
    if (workerCode != 0) raiseHighest(r, workerCode);
    pause = r->drawPause();
  }
  {
    // The block frees the lock before dropChild, which takes the same mutex.
    QMutexLocker lock(runMutex_);
    raiseHighest(r, workerCode);
    if (workerCode == -9999) r->stopFlag.store(1);
  }
  dropChild();
  // Set before the permit is given: runJobs treats the run as stopped when it has its permits and
  // finds a worker without this mark.
  released_.store(true);
  semaphore_->release(1);
}
