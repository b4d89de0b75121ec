#pragma once
// parallelRun: runs a list of other graphs, each as a child console (the "TarvelinConsole" of
// the installation), at most maxConcurrentRun at a time, then emits one row per entry: the
// graph, its parameters and comments, the return code, the execution time and the peak memory
// of the child. No input pin, one output pin. The first step starts the worker threads and
// blocks until every entry was dealt with; each later step emits one row.
//
// A child gets an argument list, never a line for a shell: the graph, the entry's parameters
// split like a command line, "-s" when this console is hidden, and the "-te" option that routes
// its log. A "-P" parameter never reaches the child's arguments: its value is handed over in
// TARVELIN_PASSWORD. Log lines and the "Parameters" column show "-P###" and "-D*name=###".
//
// Ownership. The cells of the output row point into rowBuffer or at the shared constant cells
// and stay valid until the next step or close.
//
// Threads. Each worker writes only into the entry it holds and starts, reads, waits for and
// kills only its own child; the step reads the entries once every worker has ended. wakeAll
// and close may come from another thread than the step's.

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/RowBuffer.h"

class ActionParallelRun;
class ChildProcess;

// One entry of the list: a plain value.
struct RunData {
  QString graph;       // expanded by expandFile when run
  QString parameters;  // the child's further options; expanded by expandString when run
  QString comments;    // only copied to the output
  bool run = true;     // a cleared entry is not run but still gives a row
  // 9997 waiting, 9998 cannot start, 9999 running, then the child's exit code; missing when
  // the entry is not to be run.
  double returnCode = 9997;
  double executionTime;  // seconds from the first start to the end of the last attempt; -1 when
                         // the child could not start; missing until then
  uint32_t peakMemory;   // MB; 0 when the child printed none; missing when not measured

  RunData();
};

// What one entry's child is started with.
struct ParallelRunCommand {
  QStringList arguments;  // argv[1..]: the graph first
  QString password;       // the value of the last "-P" parameter; null when there is none
  bool hidesValues = false;  // some "-D*" parameter: the start line does not show the parameters
};

// One worker: runs its first entry, then takes the next ones from the action until none is
// left or the run stops.
class ParallelRunThread : public QThread {
 public:
  ParallelRunThread(ActionParallelRun* owner, int firstEntry);
  ~ParallelRunThread() override;

  ActionParallelRun* const owner;
  const int firstEntry;

 protected:
  void run() override;

 private:
  // Starts the child of cmd; false when it could not start.
  bool startChild(const ParallelRunCommand& cmd, bool readOutput);
  // Reads the child's stderr (as the action's settings say) until the stream ends, then waits
  // for the child; its return code (128 + the signal for a child that a signal ended).
  int finishChild(bool show, int* peak);
  // Sleeps ms milliseconds, less when the action stops its children.
  void pause(int ms);

  std::unique_ptr<ChildProcess> child;
};

// "abort": what a child that fails means once its retries are over.
enum class RunFailurePolicy { Warn = 0, RetryWarn = 1, RetryWarnOnOne = 2, RetryFail = 3, Other };
inline RunFailurePolicy runFailurePolicy(int n) { return n >= 0 && n <= 3 ? RunFailurePolicy(n) : RunFailurePolicy::Other; }

class ActionParallelRun : public ActionItem {
 public:
  // Reads the attributes of attributeTable() ("abort" 2 when present but empty; the legacy
  // "continue" when "abort" is absent) and one entry per child element: the texts of its
  // "tarvelinGraph", "parameters" and "comments" children and its "run" attribute (default 1).
  // An element without children gets one entry with empty texts.
  ActionParallelRun(XMLNode element, GlobalParameters* gp);
  ~ActionParallelRun() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::ParallelRun); }
  // Graph version 2.08. Each entry's graph is first replaced by its contracted form.
  void save(QString& out, const QString& extraAttributes) override;
  // Prepares the entries and the workers; true (logged) for a negative maxConcurrentRun.
  char init() override;
  // Kills the children, joins and destroys the workers; never an error.
  char close() override;
  void resetStepFunction() override;
  // Kills every worker's child, waits for the workers and lets the step go on; the step then
  // emits no row.
  void wakeAll() override;
  // The share of the entries handed out so far.
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // First call: runs every entry (unless the run only computes metadata); true without a row
  // when the run stopped. Then one row per call; true with the last.
  static bool runParallelRun(ActionItem* action);

  // Reads the peak memory out of a piece of a child's output: the number of the last
  // "~ <digits> M" (the end of the console's " - Peak Memory Consumption~ %1 MB)") goes to
  // *peak. True when the piece ends inside such a pattern (a "~" at its end or a "~ " with
  // nothing after the digits but a blank): more output is needed, *peak is unchanged.
  static bool parsePeakMemory(const char* bytes, int n, int* peak);
  // Reads the piped stderr of child to its end, however long the child stays silent (once the
  // child has ended, one chunk wait of silence ends it): each chunk is relayed unchanged to this
  // process's stderr (relay), logged as one Message line (log) and, with peak, parsed for the
  // peak memory (*peak 0 first). A set *stop (may be null) kills the child.
  static void readChildOutput(ChildProcess* child, bool relay, bool log, int* peak, const std::atomic<bool>* stop);
  // The child's arguments for entry k with graph G and expanded parameters P. hidden adds "-s";
  // show and getPeakMem choose the "-te" option (with stderrPrefix when printToStdErr).
  static ParallelRunCommand childCommand(const QString& graph, const QString& parameters, int k, bool hidden,
                                         bool printToStdErr, const QString& stderrPrefix, bool show, bool getPeakMem);
  // parameters as they may be shown: unchanged without secrets, else its arguments joined with
  // each "-P" value and each "-D*" value replaced by "###".
  static QString maskedParameters(const QString& parameters);
  // How long one wait for a child's output lasts after the child has ended (default 30000 ms);
  // tests shorten it.
  static void setChunkWaitMilliseconds(int ms);
  static int chunkWaitMilliseconds();

  // Read only by the workers and the step while the workers run (never resized then).
  std::vector<RunData> runs;
  int abort = 1;  // a RunFailurePolicy, kept as read
  bool getPeakMem = false;
  bool displayLogSubGraphs = false;
  // Guards nextEntry, the draws of the workers' delays and the flags the workers set.
  QMutex runMutex;
  // Serialises wakeAll and close.
  QMutex stateMutex;
  // Each worker releases one permit when it ends.
  QSemaphore threadsDone{1};
  // The next entry to hand out; read by the status thread's completion.
  std::atomic<int> nextEntry{0};
  int maxConcurrentRun = 2;
  int nRetry = 5;
  RowBuffer rowBuffer;
  std::vector<ParallelRunThread*> threads;  // owned
  int nextRow = 0;
  // Set by wakeAll and by a worker whose child cannot start: every worker kills its child and
  // takes no further entry.
  std::atomic<bool> stopChildren{false};

 private:
  friend class ParallelRunThread;

  // True while workers may start children: the run is Running and nobody stopped them.
  bool mayGoOn() const;
  // A fresh delay of 0 to 1000 ms; the caller holds runMutex.
  static int drawDelay();
  // True when graph names the graph file this action belongs to.
  bool runsItself(const QString& graph) const;
  // Sets the warning or error flag (and the run state Error) for a worker.
  void flagWarning();
  void flagError();
  // The policy for an entry whose child ended with c, not 0, after `retries` retries.
  void reportReturnCode(const QString& graph, int c, int retries);
  // The policy for an entry whose child could not start; true when the worker goes on.
  bool reportCannotStart(const QString& graph);
  // Waits for every worker and destroys it.
  void deleteThreads();
};
