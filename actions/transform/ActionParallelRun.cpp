/*
 * Runs a list of graphs as child processes, several at a time, and then emits one row per list
 * entry with its return code, duration and peak memory. init() resets the entries and creates the
 * workers, giving each its first entry; the first call of runParallelRun() starts them and blocks
 * on the threadsDone semaphore until each has released one permit. Workers claim further entries
 * through the nextEntry counter and write results straight into runs, which is read for output
 * after they finish. The stopChildren flag ends everything early: workers poll it while sleeping,
 * reading output or waiting for an exit.
 */
#include "actions/transform/ActionParallelRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTextCodec>
#include <QTextDecoder>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/core/ChildCommand.h"
#include "engine/core/CommandLine.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/MetaInfo.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "engine/model/XMLTextTools.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "platform/ApplicationFolder.h"
#include "platform/ChildJob.h"

using ChildCommand::isHiddenDefine;
using ChildCommand::relayToStderr;
using ChildCommand::returnCodeOf;
using ChildCommand::shownArgument;

namespace {

// These three stand in the ReturnCode field while an entry has no exit code of its own: waiting
// since init(), failed to start, or child still running. They are doubles because the field also
// holds the missing value.
constexpr double kWaiting = 9997;
constexpr double kCannotStart = 9998;
constexpr double kRunning = 9999;
// The most bytes kept from one piece of output while the peak-memory pattern is cut: "~ ",
// the digits of any int and " M" fit with room to spare.
constexpr int kMaxPeakCarry = 64;

// Process-wide, in milliseconds: how long the stderr of an already ended child may stay idle
// before reading stops.
std::atomic<int> gChunkWaitMs{30000};

// The missing value is defined by its bit pattern, so it is copied as bits here and recognised by
// bits in floatCell(), not with ==.
double missingDouble() {
  double d;
  std::memcpy(&d, &kMissingFloatBits, sizeof d);
  return d;
}

// The text of the entry's child element name; empty when there is none.
QString entryText(const XMLNode& entry, XMLCSTR name) {
  const XMLNode node = entry.getChildNode(name);
  return node.isEmpty() ? QStringLiteral("") : fromXMLS(node);
}

// The position where the piece is cut inside the pattern, or -1; a complete pattern found
// before any cut sets *peak.
int peakMemoryCut(const char* b, int n, int* peak) {
  // Scanning backwards makes the last pattern in the piece win. "~ 12 M" sets 12 and returns -1;
  // "x~ 12" returns 1, because more digits may follow in the next piece.
  for (int q = n - 1; q >= 0; --q) {
    if (b[q] != '~') continue;
    if (q + 1 == n) return q;
    if (b[q + 1] != ' ') continue;
    long long value = 0;
    int j = q + 2;
    // Clamping at each digit keeps a long run of digits from overflowing: the value stays at
    // INT_MAX, and INT_MAX * 10 + 9 still fits a long long.
    for (; j < n && b[j] >= '0' && b[j] <= '9'; ++j) value = qMin<long long>(value * 10 + (b[j] - '0'), INT_MAX);
    if (j == n || (b[j] == ' ' && j + 1 == n)) return q;
    // Reading b[j + 1] stays in bounds because a space as the last byte has already returned
    // above.
    if (b[j] == ' ' && b[j + 1] == 'M') {
      *peak = int(value);
      return -1;
    }
  }
  return -1;
}

// A missing value uses the shared missing cell and takes no space in the buffer; other values get
// 8 bytes there, valid only as long as the buffer's content.
unsigned char* floatCell(RowBuffer* rb, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if (bits == kMissingFloatBits) return missingFloatCell;
  unsigned char* cell = rb->alloc(8);
  writeDouble(cell, d);
  return cell;
}

unsigned char* keyCell(RowBuffer* rb, uint32_t k) {
  if (k == kMissingKey) return missingKeyCell;
  unsigned char* cell = rb->alloc(4);
  writeKey(cell, k);
  return cell;
}

}  // namespace

// Both results start as missing, so an entry that never runs shows no time and no memory.
RunData::RunData() : executionTime(missingDouble()), peakMemory(kMissingKey) {}

// ---- ParallelRunThread ----------------------------------------------------------------------

ParallelRunThread::ParallelRunThread(ActionParallelRun* o, int first) : owner(o), firstEntry(first) {}

// A QThread must not be destroyed while it runs, so deletion blocks until run() has returned.
ParallelRunThread::~ParallelRunThread() { wait(); }

bool ParallelRunThread::startChild(const ParallelRunCommand& cmd, bool readOutput) {
  ChildJobOptions options;
  options.program = ApplicationFolder::consoleProgram();
  options.arguments = cmd.arguments;
  // Tests for null, not for empty: a password given as an empty text is still passed on.
  if (!cmd.password.isNull()) options.environment << QStringLiteral("TARVELIN_PASSWORD=") + cmd.password;
  // Output that nobody reads must not fill a pipe and block the child.
  options.pipeStderr = readOutput;
  options.discardStderr = !readOutput;
  child = ChildJob::start(options);
  return child != nullptr;
}

// Reads the output to its end first and waits for the exit afterwards. *peak is touched only when
// getPeakMem is set, so the caller's -1 survives otherwise. Output goes either to stderr or to
// this run's log, not to both.
int ParallelRunThread::finishChild(bool show, int* peak) {
  ActionParallelRun* a = owner;
  if (show || a->getPeakMem) {
    const bool relay = show && MainUI::isGlobalPrintToStdErr();
    ActionParallelRun::readChildOutput(child.get(), relay, show && !relay, a->getPeakMem ? peak : nullptr,
                                       &a->stopChildren);
  }
  // Waiting in short slices lets a stop request reach a child that has closed its output but not
  // yet exited.
  while (!child->waitForExit(StopAwareWait::kStopPollMilliseconds)) {
    if (a->stopChildren.load()) child->kill();
  }
  const int code = returnCodeOf(*child);
  child.reset();
  return code;
}

// Sleeps in slices no longer than the stop-poll interval, so a stop cuts the pause short instead
// of waiting for its full length.
void ParallelRunThread::pause(int ms) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    const qint64 left = ms - clock.elapsed();
    if (left <= 0 || owner->stopChildren.load()) return;
    QThread::msleep(static_cast<unsigned long>(qMin<qint64>(left, StopAwareWait::kStopPollMilliseconds)));
  }
}

// Long because a worker's graphs, each with its start, retries and report, are one sequence.
void ParallelRunThread::run() {
  // Each way out of the loop below ends at the release of one threadsDone permit; a plain return
  // in the middle would leave runParallelRun() blocked.
  ActionParallelRun* a = owner;
  std::vector<RunData>& runs = a->runs;
  const int n = int(runs.size());
  int k = firstEntry;
  int delay;
  {
    // runMutex makes the workers draw their random delays one at a time.
    QMutexLocker lock(&a->runMutex);
    delay = ActionParallelRun::drawDelay();
  }
  const bool hidden = MainUI::isGlobalHidden();
  const bool printOn = MainUI::isGlobalPrintToStdErr();
  const QString prefix = MainUI::globalStringPrefixStdErr();
  const bool show = printOn || a->displayLogSubGraphs;
  const bool readOutput = show || a->getPeakMem;
  while (k < n) {
    // The random pause of up to a second spreads the starts of parallel children; with a single
    // worker there is nothing to spread.
    if (a->maxConcurrentRun > 1) pause(delay);
    // No lock is needed to write this entry: an index is handed to one worker only, and runs is
    // not resized after the constructor.
    RunData& e = runs[size_t(k)];
    const QString graph = a->expandFile(e.graph);
    const QString parameters = e.parameters.isEmpty() ? QString() : a->expandString(e.parameters);
    const ParallelRunCommand cmd =
        ActionParallelRun::childCommand(graph, parameters, k, hidden, printOn, prefix, show, a->getPeakMem);
    // Checked on the expanded name and before the start, since a graph that launches itself would
    // spawn children without end. This worker stops here.
    if (a->runsItself(graph)) {
      MainUI::addLog(MainUI::Error, QStringLiteral("Error Executing Tarvelin graph '%1' (infinite loop detected)").arg(graph));
      a->flagError();
      break;
    }
    QString line = QStringLiteral("About to execute %1:'").arg(k) + graph + QLatin1Char('\'');
    if (parameters.isEmpty())
      line += QLatin1Char('\n');
    else if (cmd.hidesValues)
      line += QStringLiteral(" with some arguments\n");
    else
      line += QStringLiteral(" with arguments: ") + ActionParallelRun::maskedParameters(parameters) + QLatin1Char('\n');
    MainUI::addLog(MainUI::Message, line);
    if (!a->mayGoOn()) break;
    if (!startChild(cmd, readOutput)) {
      // With the Warn policy the worker goes on to the next entry; with the others
      // reportCannotStart() stops the whole action.
      e.returnCode = kCannotStart;
      e.executionTime = -1;
      if (!a->reportCannotStart(graph)) break;
    } else {
      QElapsedTimer clock;
      clock.start();
      e.returnCode = kRunning;
      int peak = -1;
      int c = finishChild(show, &peak);
      if (!a->mayGoOn()) break;
      int retries = 0;
      bool stopped = false;
      // Code 1 counts as a warning and is retried only with abort 3. With nRetry 5 and a child
      // that keeps failing, six children run in total: the first and five retries.
      while (a->abort != 0 && c != 0 && (c != 1 || a->abort == 3) && retries < a->nRetry) {
        int wait;
        {
          QMutexLocker lock(&a->runMutex);
          wait = ActionParallelRun::drawDelay();
        }
        pause(wait);
        // A stop during the pause keeps c, the code of a child that ended by itself, and it is
        // still recorded below. After a retry has run, a stop may have killed that child, so its
        // code is dropped through stopped.
        if (!a->mayGoOn()) break;
        // A retry that cannot start is not reported: the entry keeps the code it had.
        if (startChild(cmd, readOutput)) {
          c = finishChild(show, &peak);
          if (!a->mayGoOn()) {
            stopped = true;
            break;
          }
        }
        if (c == 0 || (c == 1 && a->abort <= 2)) break;
        ++retries;
      }
      if (stopped) break;
      // The clock started with the first child, so the time includes retries and the pauses
      // between them.
      e.executionTime = double(clock.elapsed()) / 1000.0;
      // peak is still -1 when memory was not asked for, which gives a missing cell. When it was
      // asked for but no pattern appeared, the value is 0. After retries it is the last child's
      // figure.
      e.peakMemory = peak < 0 ? kMissingKey : uint32_t(peak);
      e.returnCode = c;
      if (c != 0) a->reportReturnCode(graph, c, retries);
    }
    // Held to the end of the loop body, so claiming an entry, skipping the disabled ones and
    // drawing the next delay happen as one step.
    QMutexLocker lock(&a->runMutex);
    // fetch_add returns the index before the increment, which is the claimed entry. With nextEntry
    // 2 and entry 2 disabled, the worker takes 2, skips it, takes 3 and leaves 4.
    k = a->nextEntry.fetch_add(1);
    while (k < n && !runs[size_t(k)].run) {
      runs[size_t(k)].returnCode = missingDouble();
      runs[size_t(k)].executionTime = missingDouble();
      k = a->nextEntry.fetch_add(1);
    }
    delay = ActionParallelRun::drawDelay();
  }
  child.reset();
  // One permit per worker, matching the count that runParallelRun() acquires.
  a->threadsDone.release(1);
}

// ---- ActionParallelRun ----------------------------------------------------------------------

const AttributeTable& ActionParallelRun::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  // The two ByHand rows, abort and continue, are resolved together in the constructor, because the
  // second is consulted only when the first is missing.
  static const AttributeTable table = {
      R::integer("maxConcurrentRun", 2, Read::LeadingInt)
          .field<&ActionParallelRun::maxConcurrentRun>()
          .always()
          .means("how many children run at the same time (not negative)"),
      R::enumeration("abort", 1, Read::ByHand,
                     {{RunFailurePolicy::Warn, "never retried, a warning"},
                      {RunFailurePolicy::RetryWarn, "retried unless it exits with 0 or 1, then a warning"},
                      {RunFailurePolicy::RetryWarnOnOne,
                       "retried unless it exits with 0 or 1, then a warning for 1 and an error for any other code"},
                      {RunFailurePolicy::RetryFail, "retried unless it exits with 0, then an error"}})
          .field<&ActionParallelRun::abort>()
          .always()
          .means("what a failing child means once its retries are over; present but empty: 2; a child that "
                 "cannot start is an error except with 0"),
      R::flag("displayLogSubGraphs", false)
          .field<&ActionParallelRun::displayLogSubGraphs>()
          .means("the children's log lines are copied into this run's log"),
      R::integer("nRetry", 5, Read::LeadingInt)
          .field<&ActionParallelRun::nRetry>()
          .means("how many times a failed child is started again"),
      R::flag("getPeakMem", false)
          .field<&ActionParallelRun::getPeakMem>()
          .means("each child's peak memory is read from its log"),
      R::enumeration("continue", 1, Read::ByHand, {})
          .never()
          .means("the former name of abort, read when abort is missing; abort is what is saved"),
  };
  return table;
}

ActionParallelRun::ActionParallelRun(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  nPinIn = 0;
  shape = 3;
  // Must follow readAttributes(), as it sets the final value of abort. Neither name present gives
  // 1, a present but empty one gives 2, and "3" gives 3.
  XMLCSTR policy = element.getAttribute(u"abort");
  if (policy == nullptr) policy = element.getAttribute(u"continue");
  abort = policy == nullptr ? 1 : (*policy == 0 ? 2 : xmltoi(policy, 1));
  const int n = element.nChildNode();
  runs.reserve(size_t(qMax(1, n)));
  for (int i = 0; i < n; ++i) {
    const XMLNode entry = element.getChildNode(i);
    RunData e;
    e.graph = entryText(entry, u"tarvelinGraph");
    e.parameters = entryText(entry, u"parameters");
    e.comments = entryText(entry, u"comments");
    e.run = xmlFlag(entry, u"run", true);
    runs.push_back(e);
  }
  // Guarantees at least one entry, so code that divides by runs.size() needs no check for zero.
  if (runs.empty()) {
    RunData e;
    e.graph = e.parameters = e.comments = QStringLiteral("");
    runs.push_back(e);
  }
}

// The flag must be set before joining, or destruction would last until the workers had gone
// through the remaining list.
ActionParallelRun::~ActionParallelRun() {
  stopChildren.store(true);
  deleteThreads();
}

void ActionParallelRun::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 2.08);
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n");
  for (RunData& e : runs) {
    // Saving also changes the entry in memory: the contracted name replaces the one held before.
    // Runs expand it again.
    if (gp != nullptr) e.graph = gp->contractFile(e.graph);
    out += QStringLiteral("<RunData");
    // Written only when off, because a missing run attribute is read back as on.
    if (!e.run) out += QStringLiteral(" run='0'");
    out += QLatin1Char('>');
    toXML(QStringLiteral("tarvelinGraph"), e.graph, out);
    if (!e.parameters.isEmpty()) toXML(QStringLiteral("parameters"), e.parameters, out);
    if (!e.comments.isEmpty()) toXML(QStringLiteral("comments"), e.comments, out);
    out += QStringLiteral("</RunData>\n");
  }
  out += QStringLiteral("</parallelRun>\n");
}

// Returns true on failure. Otherwise it leaves the action ready for a fresh run: entries reset,
// new workers created but not started.
char ActionParallelRun::init() {
  if (ActionItem::init()) return true;
  if (maxConcurrentRun < 0) {
    return fail(QStringLiteral("ERROR: parallelRun: maxConcurrentRun must not be negative (%1)").arg(maxConcurrentRun));
  }
  // Old workers are joined before the flag is cleared; clearing it first could let one that was
  // asked to stop carry on.
  deleteThreads();
  stopChildren.store(false);
  int toRun = 0;
  for (RunData& e : runs) {
    e.executionTime = missingDouble();
    e.peakMemory = kMissingKey;
    if (e.run) {
      e.returnCode = kWaiting;
      ++toRun;
    } else {
      e.returnCode = missingDouble();
    }
  }
  // No more workers than enabled entries. With maxConcurrentRun 0 there are none, no child starts,
  // and enabled entries keep the waiting code 9997.
  const int workers = qMin(maxConcurrentRun, toRun);
  int next = 0;
  // Hands the first enabled entries to the workers and puts nextEntry just after the last one
  // given. For entries off, on, on, on and two workers, they get 1 and 2, and nextEntry becomes 3.
  for (int i = 0; i < int(runs.size()) && int(threads.size()) < workers; ++i) {
    if (!runs[size_t(i)].run) continue;
    threads.push_back(new ParallelRunThread(this, i));
    next = i + 1;
  }
  nextEntry.store(next);
  nextRow = 0;
  return false;
}

char ActionParallelRun::close() {
  // Called before the lock is taken, since wakeAll() locks stateMutex itself.
  wakeAll();
  QMutexLocker lock(&stateMutex);
  rowBuffer.deepReset(0);
  deleteThreads();
  ActionItem::close();
  return false;
}

void ActionParallelRun::resetStepFunction() { stepFunction = &ActionParallelRun::runParallelRun; }

void ActionParallelRun::wakeAll() {
  // Each worker kills its own child once it sees the flag (within one stop-poll slice).
  stopChildren.store(true);
  {
    // close() deletes the workers under this same mutex, so the list cannot be emptied by it
    // during the loop.
    QMutexLocker lock(&stateMutex);
    for (ParallelRunThread* t : threads)
      if (t->isRunning()) t->wait();
  }
  // Frees a runParallelRun() blocked in acquire(); it then sees stopChildren and returns without
  // rows. Surplus permits are drained before the next start.
  threadsDone.release(1000);
}

// Measures entries claimed, not finished. Workers that find the list exhausted still raise the
// counter: four enabled entries and two workers end at 6, and 6 / 4 is cut to 1.
float ActionParallelRun::computeCompletion() {
  const float f = float(nextEntry.load()) / float(runs.size());
  return f < 0 ? 0.0f : (f > 1 ? 1.0f : f);
}

ActionItem* ActionParallelRun::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionParallelRun(elementNode, globalParameters);
}

// The first call runs all the children and blocks until they are done; it and later calls each
// emit one row. Returning true means there is nothing further to call for.
bool ActionParallelRun::runParallelRun(ActionItem* action) {
  ActionParallelRun* self = static_cast<ActionParallelRun*>(action);
  OneRow* row = self->getOutputRowForOutputPin(0);
  if (self->nextRow == 0) {
    // When only metadata is wanted no child starts, yet columns and rows are still produced from
    // the state set by init().
    if (self->gp == nullptr || !self->gp->metadataOnly) {
      // Permits left from an earlier wakeAll() must go first, or the acquire below would return
      // before the workers are done.
      self->threadsDone.tryAcquire(self->threadsDone.available());
      for (int i = int(self->threads.size()) - 1; i >= 0; --i) self->threads[size_t(i)]->start(QThread::InheritPriority);
      self->threadsDone.acquire(int(self->threads.size()));
    }
    if (self->runState() != GlobalParameters::Running || self->stopChildren.load()) return true;
    static const char* const kNames[] = {"Executed",   "Parameters",    "Comments",
                                         "ReturnCode", "ExecutionTime", "PeakMemoryConsumption"};
    static const MetaInfo::MetaTypeColumn kTypes[] = {MetaInfo::Unknown, MetaInfo::Unknown, MetaInfo::Unknown,
                                                      MetaInfo::Float,   MetaInfo::Float,   MetaInfo::Key};
    row->setNumberOfColumns(6);
    for (int i = 0; i < 6; ++i) {
      row->setMetaType(i, MetaInfo(kTypes[i], 0));
      row->setColName(i, QLatin1String(kNames[i]));
    }
  }
  if (self->nextRow >= int(self->runs.size())) return true;
  // The cells of the previous row lived in this buffer, so they are no longer valid from here on.
  self->rowBuffer.reset();
  const RunData& e = self->runs[size_t(self->nextRow)];
  RowBuffer* rb = &self->rowBuffer;
  row->setCol(0, bytesFromQString(rb, self->expandFile(e.graph)));
  row->setCol(1, bytesFromQString(rb, maskedParameters(self->expandFile(e.parameters))));
  // Comments are data: shown as written, never run as an expression.
  row->setCol(2, bytesFromQString(rb, e.comments));
  row->setCol(3, floatCell(rb, e.returnCode));
  row->setCol(4, floatCell(rb, e.executionTime));
  row->setCol(5, keyCell(rb, e.peakMemory));
  self->setRowReadyForOutput(0);
  ++self->nextRow;
  // True already with the last row, so the end is signalled together with data.
  return self->nextRow == int(self->runs.size());
}

void ActionParallelRun::readChildOutput(ChildProcess* child, bool relay, bool log, int* peak,
                                        const std::atomic<bool>* stop) {
  // Separates "read, nothing found" (0) from "not read" (the caller's own start value).
  if (peak != nullptr) *peak = 0;
  // The decoder keeps state between pieces, so a UTF-8 character split across two reads is still
  // decoded correctly.
  std::unique_ptr<QTextDecoder> decoder(QTextCodec::codecForName("UTF-8")->makeDecoder());
  QByteArray carry;
  bool ended = false;
  // Read to the end of the stream, however long the child stays silent: a child blocked on a
  // full pipe would never end. Once the child has ended, a stream that stays idle for one chunk
  // wait is held open by some other process and is left.
  for (;;) {
    QByteArray chunk;
    // Short waits while the child lives keep the stop flag and its exit noticed; the long wait
    // applies only after it has ended.
    const int wait = ended ? chunkWaitMilliseconds() : StopAwareWait::kStopPollMilliseconds;
    const ChildProcess::ReadStatus status = child->readStderr(&chunk, wait);
    if (status == ChildProcess::ReadStatus::End) return;
    if (status == ChildProcess::ReadStatus::Timeout) {
      if (ended) return;
      // Reading continues after the kill, until the stream ends or stays idle.
      if (stop != nullptr && stop->load()) child->kill();
      ended = child->poll();
      continue;
    }
    if (relay) relayToStderr(chunk);
    if (log) MainUI::addLog2(MainUI::Message, decoder->toUnicode(chunk));
    if (peak != nullptr) {
      // A piece cut inside the pattern waits for the next one.
      carry += chunk;
      // With "~ 12" at the end of one piece and "34 M" in the next, the carry becomes "~ 1234 M"
      // and the peak 1234. A longer tail than the limit is dropped, so endless digits cannot make
      // the carry grow.
      const int cut = peakMemoryCut(carry.constData(), carry.size(), peak);
      if (cut < 0 || carry.size() - cut > kMaxPeakCarry)
        carry.clear();
      else
        carry = carry.mid(cut);
    }
  }
}

// True means the bytes end inside the pattern and *peak was left alone. False covers both a
// complete pattern, which sets *peak, and none at all, which does not.
bool ActionParallelRun::parsePeakMemory(const char* bytes, int n, int* peak) {
  return peakMemoryCut(bytes, n, peak) >= 0;
}

ParallelRunCommand ActionParallelRun::childCommand(const QString& graph, const QString& parameters, int k, bool hidden,
                                                   bool printToStdErr, const QString& stderrPrefix, bool show,
                                                   bool getPeakMem) {
  ParallelRunCommand cmd;
  cmd.arguments << graph;
  // The password goes through the environment: an argument shows in the process list.
  const ChildCommand::PasswordSplit split = ChildCommand::takePassword(commandLineToSL(parameters));
  cmd.password = split.password;
  for (const QString& a : split.arguments) {
    // Makes run() log "with some arguments" in place of the text. The raw text is searched for the
    // marker as well, further down, whatever the splitting made of it.
    if (isHiddenDefine(a)) cmd.hidesValues = true;
    cmd.arguments << a;
  }
  if (parameters.contains(QLatin1String("-D*"))) cmd.hidesValues = true;
  if (hidden) cmd.arguments << QStringLiteral("-s");
  // A -te option is added exactly when the child's stderr will be read. The entry index follows
  // the inherited prefix, so nested output stays traceable: prefix "2:" and entry 3 give
  // "-te2:3:".
  if (show && printToStdErr)
    cmd.arguments << QStringLiteral("-te") + stderrPrefix + QString::number(k) + QLatin1Char(':');
  else if (show)
    cmd.arguments << QStringLiteral("-te") + QString::number(k) + QLatin1Char(':');
  else if (getPeakMem)
    cmd.arguments << QStringLiteral("-te");
  return cmd;
}

// Replaces the value of a hidden define, so that name=abc shows as name=###. Without any secret
// the original text comes back untouched, spacing included.
QString ActionParallelRun::maskedParameters(const QString& parameters) {
  QStringList shown;
  const ChildCommand::PasswordSplit split = ChildCommand::takePassword(commandLineToSL(parameters));
  bool secret = !split.password.isNull();
  for (const QString& a : split.shown) {
    const int eq = a.indexOf(QLatin1Char('='));
    if (isHiddenDefine(a) && eq > 0) {
      shown << shownArgument(a.left(eq + 1) + QStringLiteral("###"));
      secret = true;
      continue;
    }
    shown << shownArgument(a);
  }
  return secret ? shown.join(QLatin1Char(' ')) : parameters;
}

// Takes effect at the next wait on an ended child, including reads already under way, as the value
// is loaded anew each time.
void ActionParallelRun::setChunkWaitMilliseconds(int ms) { gChunkWaitMs.store(ms); }
int ActionParallelRun::chunkWaitMilliseconds() { return gChunkWaitMs.load(); }

bool ActionParallelRun::mayGoOn() const {
  return runState() == GlobalParameters::Running && !stopChildren.load();
}

// Scales 15 random bits to 0 to 1000 milliseconds: 0 gives 0, 16384 gives 500 and 32767 gives
// 1000. The workers call it with runMutex held.
int ActionParallelRun::drawDelay() {
  const int r = (MainUI::getRandom() >> 16) & 0x7FFF;
  return int(double(r) / 32767.0 * 1000.0);
}

bool ActionParallelRun::runsItself(const QString& graph) const {
  if (gp == nullptr || graph.isEmpty() || gp->graphFile.isEmpty()) return false;
  if (graph == gp->graphFile) return true;
  // "./g.tarvelin", a link or another spelling of the same file is the same graph.
  const QFileInfo candidate(graph);
  const QFileInfo own(gp->graphFile);
  // The canonical path resolves links but is empty for a file that does not exist; two empty
  // results must not count as equal. The cleaned absolute paths compared last need no existing
  // file.
  const QString canonical = candidate.canonicalFilePath();
  if (!canonical.isEmpty() && canonical == own.canonicalFilePath()) return true;
  return QDir::cleanPath(candidate.absoluteFilePath()) == QDir::cleanPath(own.absoluteFilePath());
}

void ActionParallelRun::flagWarning() {
  QMutexLocker lock(&runMutex);
  warningFlag = true;
}

void ActionParallelRun::flagError() {
  {
    // The lock covers only the flag; setRunError() is called after it is released.
    QMutexLocker lock(&runMutex);
    errorFlag = true;
  }
  setRunError();
}

// Called for nonzero codes once the retries are over. Cases that leave the switch by break end in
// the error below, the others return after a warning or, for an unknown policy, silently.
void ActionParallelRun::reportReturnCode(const QString& graph, int c, int retries) {
  const QString code = QString::number(c);
  switch (runFailurePolicy(abort)) {
    case RunFailurePolicy::Warn:
      // Passing both texts in one arg() call matters: chained calls would also replace a "%1"
      // occurring in the graph name.
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("Warning: Executing Tarvelin graph '%2' (return code=%1)(no retry)").arg(code, graph));
      flagWarning();
      return;
    case RunFailurePolicy::RetryWarn:
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: Executing Tarvelin graph '%3' (return code=%1)(nRetry=%2)")
                                          .arg(code, QString::number(retries), graph));
      flagWarning();
      return;
    case RunFailurePolicy::RetryWarnOnOne:
      if (c == 1) {
        MainUI::addLog(MainUI::Warning,
                       QStringLiteral("Warning: Executing Tarvelin graph '%1' (return code=1/warning)").arg(graph));
        flagWarning();
        return;
      }
      break;
    case RunFailurePolicy::RetryFail: break;
    case RunFailurePolicy::Other: return;
  }
  MainUI::addLog(MainUI::Error, QStringLiteral("Error Executing Tarvelin graph '%2' (return code=%1)").arg(code, graph));
  flagError();
}

// The result tells the worker whether to go on with the next entry.
bool ActionParallelRun::reportCannotStart(const QString& graph) {
  if (runFailurePolicy(abort) == RunFailurePolicy::Warn) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: Executing Tarvelin graph '%1' (cannot start process)").arg(graph));
    flagWarning();
    return true;
  }
  MainUI::addLog(MainUI::Error, QStringLiteral("Error Executing Tarvelin graph '%1'  (cannot start process)").arg(graph));
  flagError();
  // Every other worker kills its child and takes no further entry.
  stopChildren.store(true);
  return false;
}

// Only joins, without asking anyone to stop; callers that cannot wait for the children set
// stopChildren first. For a worker never started, wait() returns at once.
void ActionParallelRun::deleteThreads() {
  for (ParallelRunThread* t : threads) {
    t->wait();
    delete t;
  }
  threads.clear();
}
