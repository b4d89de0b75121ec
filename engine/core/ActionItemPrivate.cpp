/*
 * Prepares, synchronises and tears down the state one run of an action works on. initPins must
 * come before any pull, since the pull code indexes the pins built there. Semaphores then order
 * threads during the run, and resetPins closes cache files before deleting the pins that own their
 * writers.
 */
#include "engine/core/ActionItemPrivate.h"

#include "engine/core/ActionItem.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/StopAwareWait.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/PinOutDataPreview.h"

ActionItemPrivate::~ActionItemPrivate() {
  resetPins(nullptr);
  qDeleteAll(previews);
  previews.clear();
}

void ActionItemPrivate::initPins(ActionItem* action) {
  // Pins and links of an earlier run that nobody reset are freed here rather than lost.
  qDeleteAll(inputLinks);
  inputLinks.clear();
  qDeleteAll(outputPins);
  outputPins.clear();
  inputLinks.resize(qMax(0, action->nPinIn));
  outputPins.resize(qMax(0, action->nPinOut));
  for (int pin = outputPins.size() - 1; pin >= 0; --pin) outputPins[pin] = new OutputPin(action, pin);

  planned = false;
  branchLabel = 0;
  hasCachedPin = false;
  cacheReady.store(false);
  fillCacheOnly = false;
  finished = false;
  action->warningFlag = false;
  action->errorFlag = false;

  completionWeight1 = float(action->passWeight1) * 0.01f;
  completionWeight2 = float(action->passWeight2) * 0.01f;
  partitionMode.store(-1);
  partitionIndex = -1;
  masterAction = nullptr;
  copyCount = 0;

  // QSemaphore has no reset, so leftover permits are drained first; otherwise each run would add
  // 1000 to the last count.
  copiesDone.tryAcquire(copiesDone.available());
  copiesDone.release(1000);

  completionTick.store(1);
  completionValue.store(-1);
  if (action->gp) action->gp->completionStamp.store(1);

  cacheMode = forceHDBuffering ? CacheMode::Undecided : CacheMode::Streaming;
  mustComputeFull = true;
}

bool ActionItemPrivate::closeAllCacheWriters(GlobalParameters::RunningState state) {
  bool failed = false;
  for (OutputPin* pin : outputPins) {
    for (CItemHDReader* r : pin->readers) r->closeHD();
    for (OutputPin::ReaderState& s : pin->readerStates) s = OutputPin::ReaderState();
    // closeHD returns true on failure; the loop goes on so that the remaining writers are still
    // closed.
    if (pin->writer.isOpen() && pin->writer.closeHD(state)) failed = true;
  }
  return failed;
}

void ActionItemPrivate::publishMeta(int permits) {
  metaPublished.store(true, std::memory_order_release);
  metaReady.release(permits);
}

bool ActionItemPrivate::takeMeta(const GlobalParameters* gp) {
  if (!acquireWhileRunning(metaReady, gp)) return false;
  (void)metaPublished.load(std::memory_order_acquire);
  return true;
}

void ActionItemPrivate::armCacheGate() {
  partitionMode.store(1);
  // An earlier openCacheGate may have left up to 1000 permits, which would let every puller
  // through at once. After the drain, the single permit admits one builder.
  cacheGate.tryAcquire(cacheGate.available());
  cacheGate.release(1);
}

void ActionItemPrivate::resetPins(ActionItem* action) {
  // Without gp the state falls back to Error, so a file still being written is not marked
  // complete.
  if (action != nullptr)
    closeAllCacheWriters(action->gp ? action->gp->runningState.load() : GlobalParameters::Error);
  masterAction = nullptr;
  partitionMode.store(-1);
  qDeleteAll(inputLinks);
  inputLinks.clear();
  qDeleteAll(outputPins);
  outputPins.clear();
}
