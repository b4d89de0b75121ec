// The run loop: initialisation, pulling the target, the end-of-run line and the close-down.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/model/OneRow.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/BigAlloc.h"
#include "foundation/Logging.h"
#include "platform/ProcessMemory.h"

namespace {

// Shared by the "Running..." line and the end-of-run line, so both times of a run read alike.
const QString kDateFormat = QStringLiteral("d/M/yy hh:mm:ss");

inline QString stoppedText() { return QStringLiteral("\nRun has been stopped unexpectedly!"); }

}  // namespace

// Pins are reset and stray links cut before the copies are deleted: an input link may point at one
// of those copies, and its source pointer would dangle once qDeleteAll has run.
ETLEngine::~ETLEngine() {
  for (ActionItem* a : actions_) {
    if (a->d->planned) {
      a->d->resetPins(a);
    } else {
      // A consumer left out of the run may still point at a copy that dies with the engine.
      for (InputPinLink* link : a->d->inputLinks)
        if (link != nullptr && ownedActions_.contains(link->source)) link->source = nullptr;
    }
    // Done for planned and unplanned actions alike, so the actions, which outlive the engine,
    // carry no partition mode over from this run.
    a->d->partitionMode.store(-1);
  }
  qDeleteAll(ownedActions_);
  ownedActions_.clear();
}

float ETLEngine::globalCompletion() {
  if (gp_ != nullptr && state() == GlobalParameters::InInit) return 1.0f;
  // The pointer is loaded once into a local because closeDown() may store null from the run's
  // thread between the test and the use.
  ActionItem* t = target_.load();
  if (t == nullptr) return -1.0f;
  const float c = t->completion();
  return c > 1.0f ? 1.0f : c;
}

// The limit itself still counts as seconds: 120000 gives " after 120.00 seconds", while 150000
// gives " after 2.50 minutes".
QString ETLEngine::elapsedText(qint64 ms) {
  if (ms > 120000) return QStringLiteral(" after %1 minutes").arg(double(ms) / 60000.0, 0, 'f', 2);
  return QStringLiteral(" after %1 seconds").arg(double(ms) / 1000.0, 0, 'f', 2);
}

void ETLEngine::logRunSummary(MainUI::LogLevel level, QDateTime start, QString message) {
  // The shift by 20 turns bytes into whole megabytes and drops the remainder; the added 1 keeps a
  // small process from showing 0. A peak of 52428800 bytes is printed as 51 MB.
  const uint64_t peakMB = (ProcessMemory::peakResidentBytes() >> 20) + 1;
  const QDateTime now = QDateTime::currentDateTime();
  message += QStringLiteral(" (finished at ") + now.toString(kDateFormat);
  message += elapsedText(start.msecsTo(now));
  message += QStringLiteral(" - Peak Memory Consumption~ %1 MB)\n").arg(peakMB);
  MainUI::addLog(level, message);
  // Lets a host's main thread show the line before the close-down; a caller on the main
  // thread itself would only wait for its own events, so it does not wait.
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) return;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread());
  // The wait is bounded: at most 101 sleeps of 10 ms, about one second, and it ends as soon as the
  // main thread has no pending events.
  for (int i = 0; dispatcher != nullptr && i < 101 && dispatcher->hasPendingEvents(); ++i)
    QThread::msleep(10);
}

void ETLEngine::run() {
  if (gp_ == nullptr || state() != GlobalParameters::InInit) return;
  // Keeping the machine awake has no counterpart here.
  const QDateTime start = QDateTime::currentDateTime();
  if (initialise(start)) {
    if (pin_ >= 0)
      pullOnePin(start);
    else
      runTargetToEnd(start);
  }
  // Reached after a failed initialisation too, since some actions may have been initialised, or
  // some threads started, before the failure.
  closeDown();
}

// Works in stages: log table, MultithreadRun actions, other actions, then threads. init(),
// runStarted() and startThreads() return true on failure. Each stage tests the run state instead
// of a local flag, so an Error stored from elsewhere, as a refused script expression does, also
// keeps the next stage from starting.
bool ETLEngine::initialise(const QDateTime& start) {
  const auto running = [&]() {
    MainUI::addLog(MainUI::Message, QStringLiteral("Running... (%1)").arg(start.toString(kDateFormat)));
    setState(GlobalParameters::Running);
  };
  // A metadata request needs neither the log table nor worker threads, so all planned actions,
  // MultithreadRun ones included, are initialised in one plain loop.
  if (gp_->metadataOnly) {
    for (ActionItem* a : actions_) {
      if (a->d->planned && a->init()) {
        setState(GlobalParameters::Error);
        break;
      }
    }
    if (state() == GlobalParameters::InInit) running();
    return state() == GlobalParameters::Running;
  }
  if (runLog_ && Logging::instance()->runStarted(target_.load(), pin_, gp_->debugRun)) {
    setState(GlobalParameters::Error);
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: Cannot connect to Log repository"));
  }
  if (state() == GlobalParameters::InInit) {
    for (ActionItem* a : actions_) {
      if (a->d->planned && a->isMultiThread() && a->init()) {
        setState(GlobalParameters::Error);
        break;
      }
    }
  }
  if (state() == GlobalParameters::InInit) {
    for (ActionItem* a : actions_) {
      ActionItemPrivate* p = a->d;
      // A MultithreadRun is initialised once, above: a second init would build its copies again.
      if (!p->planned || a->isMultiThread()) continue;
      // An action with a partition index of 0 or more is initialised here only if it has a cached
      // pin; index -1 means this test does not hold it back.
      if (p->partitionIndex >= 0 && !p->hasCachedPin) continue;
      if (a->init()) {
        setState(GlobalParameters::Error);
        break;
      }
    }
  }
  if (state() == GlobalParameters::InInit) {
    // The state becomes Running before the first thread starts; a worker that looked at it earlier
    // would still find InInit.
    running();
    for (ActionItem* a : actions_) {
      if (!a->d->planned || !a->isMultiThread()) continue;
      // Set before the threads start: a worker may end the process at once.
      segmentThreadsStarted_.store(true);
      // After a failure the flag set above stays true and threads already started keep going until
      // closeDown() stops them.
      if (RowProcessingServices::startThreads(a)) {
        setState(GlobalParameters::Error);
        logRunSummary(MainUI::Error, start, QStringLiteral("\nMultiThread initialization error!)"));
        break;
      }
    }
  }
  return state() == GlobalParameters::Running;
}

// Pulls rows of one output pin until the run's purpose is met. A preview ends after the first row,
// a metadata-only run after copying that row's metadata, and a console run reads on until a null
// row. A null row means success only while the state is still Running; otherwise an error ended
// the stream. An output without rows therefore completes normally and leaves resultMeta as it was.
void ETLEngine::pullOnePin(const QDateTime& start) {
  ActionItem* t = target_.load();
  bool first = true;
  for (;;) {
    t->heartbeat = ActionItem::kHeartbeatBeforeStep;
    const OneRow* row = t->getNextRow(pin_, 0);
    if (row == nullptr) {
      if (state() == GlobalParameters::Running) {
        setState(GlobalParameters::Complete);
        logRunSummary(MainUI::Success, start, QStringLiteral("\nSuccess!"));
      } else {
        logRunSummary(MainUI::Error, start, stoppedText());
      }
      return;
    }
    // A row can arrive although the run has failed or been stopped meanwhile; it is then discarded
    // and not taken as a result.
    if (state() != GlobalParameters::Running) {
      logRunSummary(MainUI::Error, start, stoppedText());
      return;
    }
    if (first) {
      first = false;
      if (mode_ == EtlPreviewRun) {
        setState(GlobalParameters::Complete);
        logRunSummary(MainUI::Success, start, QStringLiteral("\nInteractive Run: Success!"));
        return;
      }
      // The fill-only marker carries no metadata.
      if (row != ActionItem::fillCacheMarker()) {
        resultMeta.colNames = row->getColNamesDeep();
        resultMeta.dateFormats = row->getDateFormatDeep();
        resultMeta.sortInfos = row->getSortInfosDeep();
        resultMeta.metaInfos = row->getMetaDataDeep();
      }
      if (gp_->metadataOnly) {
        // The run stops here on purpose with rows unread; the state is SoftwareStop, not Complete
        // as after a preview.
        setState(GlobalParameters::SoftwareStop);
        logRunSummary(MainUI::Success, start, QStringLiteral("\nAutomated Run: Success!"));
        return;
      }
    }
  }
}

// Drives the target's step function until it reports the end. When the target's cache mode is
// undecided and this is no metadata run, each output pin also gets a cache file: the files are
// opened first, filled row by row in the loop, and closed with the final run state.
void ETLEngine::runTargetToEnd(const QDateTime& start) {
  ActionItem* t = target_.load();
  ActionItemPrivate* p = t->d;
  const int n = p->outputPins.size();
  if (p->cacheMode == CacheMode::Undecided && !gp_->metadataOnly) {
    for (int k = 0; k < n; ++k) {
      // The old files are removed before the new key is made, because their names are found
      // through the old key.
      const QString old = t->getHDFile(k, false);
      if (!old.isEmpty()) YrimFileInfo(gp_, old).remove(false);  // a missing file is no error
    }
    p->cacheMode = CacheMode::WritingFiles;
    t->getHDFile(0, true);  // a fresh cache key: the files of an earlier run are not reused
    bool failed = false;
    for (int k = n - 1; k >= 0; --k) {
      const QString file = t->getHDFile(k, false);
      // A failed open does not end the loop, so each pin that cannot be opened gets its own log
      // line before the run stops.
      if (file.isEmpty() || !p->outputPins[k]->writer.openHD(file, gp_, -1, 0, QString(),
                                                             CItemHDWriter::Creation::FreshPrivate)) {
        MainUI::addLog(MainUI::Error, QStringLiteral("Cannot open cache file '%1' for write.").arg(file));
        setState(GlobalParameters::Error);
        failed = true;
      }
    }
    if (failed) {
      logRunSummary(MainUI::Success, start, QStringLiteral("\nStopped"));
      return;
    }
  }
  // Counts the pin's ready row, written to its cache file first when cached; false when that
  // write failed, which puts the run in error.
  auto passReadyRow = [&](OutputPin* o, bool cached) {
    if (cached && !o->writer.writeToHD(o->outputRow)) {
      setState(GlobalParameters::Error);
      t->errorFlag = true;
      return false;
    }
    ++o->rowCount;
    o->rowReady = false;
    return true;
  };
  for (;;) {
    t->heartbeat = ActionItem::kHeartbeatBeforeStep;
    // A target without a step function counts as finished at once and the run succeeds without a
    // step.
    const bool done = t->stepFunction == nullptr || t->stepFunction(t);
    if (done) break;
    if (state() != GlobalParameters::Running) {
      logRunSummary(MainUI::Error, start, stoppedText());
      return;
    }
    // Each ready row must be taken before the next step; passing it clears rowReady and adds one
    // to the pin's count.
    for (int k = n - 1; k >= 0; --k) {
      OutputPin* o = p->outputPins[k];
      if (o->rowReady && !passReadyRow(o, p->cacheMode == CacheMode::WritingFiles)) break;
    }
  }
  if (state() == GlobalParameters::Running) {
    setState(GlobalParameters::Complete);
    logRunSummary(MainUI::Success, start, QStringLiteral("\nSuccess!"));
  } else {
    logRunSummary(MainUI::Error, start, stoppedText());
  }
  if (p->cacheMode != CacheMode::WritingFiles) return;
  p->cacheMode = CacheMode::Streaming;
  for (int k = n - 1; k >= 0; --k) {
    OutputPin* o = p->outputPins[k];
    // The step that reports the end may still leave a row ready. The loop above was left before
    // looking at it, so it is written here before the file is closed.
    if (o->rowReady && !passReadyRow(o, true)) break;
    // A file that cannot be finished must not pass for a good one.
    if (o->writer.closeHD(state())) {
      setState(GlobalParameters::Error);
      t->errorFlag = true;
    }
  }
}

// The order matters. Threads are stopped first, so that no worker is inside a pin while its action
// is closed; sort memory is released after all actions are closed; the outcome is logged once
// nothing here can change it any more.
void ETLEngine::closeDown() {
  const bool metadataOnly = gp_->metadataOnly;
  if (!metadataOnly) {
    for (ActionItem* a : actions_)
      if (a->d->planned && a->isMultiThread()) RowProcessingServices::stopThreads(a);
    segmentThreadsStarted_.store(false);
  }
  for (ActionItem* a : actions_)
    if (a->d->planned) a->close();
  // The planner's copies are closed without asking whether they were planned.
  for (ActionItem* a : ownedActions_) a->close();
  if (!metadataOnly)
    for (ActionItem* a : actions_)
      if (a->isRowCounter()) RowProcessingServices::printCounterReport(a);
  releaseSortMemory();
  gp_->debugRun = savedDebug_;
  if (!metadataOnly) Logging::instance()->runStopped(int(state()));
  // Comes last, so progress can be read during the close-down; from here on globalCompletion()
  // answers -1.
  target_.store(nullptr);
}
