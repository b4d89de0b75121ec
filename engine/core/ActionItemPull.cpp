// The pull protocol: how a consumer's request for a row of an input pin runs the producing
// action's step function, writes and reuses pin cache files, and serves a shared cache.
//
// Every puller steps the producer through one loop (stepUntilReady) and hands the requested row
// over through one tail (serveOrEnd).

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/PinCacheReuse.h"
#include "engine/core/RowBlock.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "fileaccess/MyReadFile.h"
#include "foundation/MainUI.h"

namespace {

// Enough permits for every puller of a shared cache once the gate is open.
constexpr int kGatePermits = 1000;

inline bool callStep(ActionItem* a) {
  a->heartbeat = ActionItem::kHeartbeatBeforeStep;
  return a->stepFunction ? a->stepFunction(a) : true;
}

// Nothing more for this reader.
inline const OneRow* noRow(OutputPin* pin, int reader) {
  pin->setCurrent(reader, nullptr);
  return nullptr;
}

// The after-step work of a puller that only streams.
inline bool nothingAfterStep() { return true; }

// The consumers of a shared cache look at the provider from their own threads while one of
// them may install the next one: the pointer is read and written whole.
inline RowProvider loadProvider(const ActionItem* a) { return __atomic_load_n(&a->rowProvider, __ATOMIC_ACQUIRE); }
inline void storeProvider(ActionItem* a, RowProvider p) { __atomic_store_n(&a->rowProvider, p, __ATOMIC_RELEASE); }

inline OutputPin* pinAt(const ActionItemPrivate* p, int pin) {
  return pin >= 0 && pin < p->outputPins.size() ? p->outputPins[pin] : nullptr;
}

// Pin cache files are read only by the engine and lie in a folder others may share: a fresh,
// private file that no planted link can redirect.
bool openPinWriter(OutputPin* pin, const QString& file, GlobalParameters* gp) {
  if (file.isEmpty()) return false;
  const int threads = gp ? gp->nThreadForTubWriters : 1;
  return pin->writer.openHD(file, gp, threads, 0, QString(), CItemHDWriter::Creation::FreshPrivate);
}

}  // namespace

// ---- Producer side ----

// Read through at(): the non-const index operator of a Qt container checks for sharing on
// every call, which these per-row accessors cannot afford.
OneRow* ActionItem::getOutputRowForOutputPin(int pin) { return d->outputPins.at(pin)->outputRow; }
void ActionItem::setRowReadyForOutput(int pin) { d->outputPins.at(pin)->rowReady = true; }
bool ActionItem::isRowReadyForOutput(int pin) const { return d->outputPins.at(pin)->rowReady; }
uint64_t ActionItem::getCountRowsForOutputPin(int pin) const { return d->outputPins.at(pin)->rowCount; }
PinOutMetaData* ActionItem::getMetaDataForOutputPin(int pin) { return &d->outputPins.at(pin)->metadata; }

// ---- Consumer side ----

const OneRow* ActionItem::getNextRowFromInPin(int inPin) {
  if (inPin < 0 || inPin >= d->inputLinks.size()) return nullptr;
  const InputPinLink* link = d->inputLinks[inPin];
  if (link == nullptr || link->source == nullptr) return nullptr;
  if (inPin == 0 && d->partitionCount() > 0)
    return RowProcessingServices::readPartitionRow(link->source, d->partitionIndex);
  RowProvider provider = loadProvider(link->source);
  if (provider == nullptr) return nullptr;
  return provider(link->source, link->outputPin, link->reader);
}

const OneRow* ActionItem::getCurRowFromInPin(int inPin) const {
  if (inPin < 0 || inPin >= d->inputLinks.size()) return nullptr;
  const InputPinLink* link = d->inputLinks[inPin];
  if (link == nullptr || link->source == nullptr) return nullptr;
  if (inPin == 0 && d->partitionCount() > 0)
    return RowProcessingServices::currentPartitionRow(link->source, d->partitionIndex);
  const OutputPin* pin = pinAt(link->source->d, link->outputPin);
  if (pin == nullptr || link->reader < 0 || link->reader >= int(pin->readerStates.size())) return nullptr;
  return pin->readerStates[size_t(link->reader)].current;
}

// ---- Block pull ----

bool ActionItem::offersBlocks(int) const { return false; }

const RowBlock* ActionItem::nextBlock(int, bool* declined) {
  *declined = true;
  return nullptr;
}

const RowBlock* ActionItem::getNextBlockFromInPin(int inPin, bool* rowsInstead) {
  *rowsInstead = false;
  if (inPin < 0 || inPin >= d->inputLinks.size()) return nullptr;
  InputPinLink* link = d->inputLinks[inPin];
  if (link == nullptr || link->source == nullptr) return nullptr;
  ActionItem* source = link->source;
  if (link->pull == InputPinLink::Pull::Undecided) {
    const bool blocks = !(inPin == 0 && d->partitionCount() > 0) && source->blockPullPossible(link->outputPin);
    link->pull = blocks ? InputPinLink::Pull::Blocks : InputPinLink::Pull::Rows;
    if (blocks) {
      bool declined = false;
      const RowBlock* block = source->pullBlock(link->outputPin, &declined);
      if (!declined) return block;
      link->pull = InputPinLink::Pull::Rows;
    }
  }
  if (link->pull == InputPinLink::Pull::Rows) {
    *rowsInstead = true;
    return nullptr;
  }
  bool declined = false;
  return source->pullBlock(link->outputPin, &declined);
}

bool ActionItem::blockPullPossible(int pinIndex) {
  OutputPin* pin = pinAt(d, pinIndex);
  if (pin == nullptr || pin->readers.size() != 1 || pin->rowCount != 0 || d->finished) return false;
  if (loadProvider(this) != initialRowProvider) return false;
  if (d->partitionMode.load() != -1 || d->hasCachedPin || d->forceHDBuffering || pin->cacheThisPin) return false;
  if (d->cacheMode != CacheMode::Streaming) return false;
  // A cache file left by an earlier run would be reused by the row pull.
  const QString file = getHDFile(pinIndex, false);
  if (!file.isEmpty() && cacheFileExists(file)) return false;
  return offersBlocks(pinIndex);
}

const RowBlock* ActionItem::pullBlock(int pinIndex, bool* declined) {
  *declined = false;
  OutputPin* pin = pinAt(d, pinIndex);
  if (pin == nullptr || d->finished || runState() != GlobalParameters::Running) return nullptr;
  heartbeat = kHeartbeatBeforeStep;
  const bool first = pin->rowCount == 0 && pin->metaForConsumers == nullptr;
  const RowBlock* block = nextBlock(pinIndex, declined);
  if (*declined) {
    // Only the first call may decline; a later one would lose the rows between.
    Q_ASSERT(first);
    *declined = first;
    if (first) return nullptr;
  }
  if (block == nullptr) {
    d->finished = true;
    storeProvider(this, endOfRowsProvider);
    return nullptr;
  }
  if (runState() != GlobalParameters::Running) return nullptr;
  Q_ASSERT(block->rowCount() > 0);
  if (pin->metaForConsumers == nullptr) pin->metaForConsumers = block->metaData();
  pin->rowCount += uint64_t(block->rowCount());
  return block;
}

// ---- Cache tests ----

char ActionItem::isPinsBufferized(int pin) {
  if (pin < 0) return false;
  const QString file = getHDFile(pin, false);
  if (!cacheFileExists(file)) return false;
  if (!isTubReaderWriter()) return PinCacheReuse::isWhole(this, file);
  MyReadFile* stream = MyReadFile::newMyReadFile(gp, file, false, false);
  if (stream == nullptr) return false;
  const bool notComplete = CItemHDReader::testMeta(stream);
  stream->close();
  delete stream;
  return !notComplete;
}

char ActionItem::areAllPinsBufferized() {
  for (int k = d->outputPins.size() - 1; k >= 0; --k) {
    const bool cached = d->forceHDBuffering || d->outputPins[k]->cacheThisPin;
    if (cached && !isPinsBufferized(k)) return false;
  }
  return true;
}

// ---- Row providers ----

const OneRow* ActionItem::initialRowProvider(ActionItem* action, int pin, int reader) {
  return action->getNextRow(pin, reader);
}

const OneRow* ActionItem::endOfRowsProvider(ActionItem* action, int pin, int reader) {
  if (OutputPin* o = pinAt(action->d, pin)) o->setCurrent(reader, nullptr);
  return nullptr;
}

const OneRow* ActionItem::cacheRowProvider(ActionItem* action, int pin, int reader) {
  OutputPin* o = pinAt(action->d, pin);
  if (o == nullptr) return nullptr;
  CItemHDReader* r = o->reader(reader);
  if (r == nullptr) return nullptr;
  const OneRow* row = r->readFromHD();
  if (row == nullptr) PinCacheReuse::readEnded(action, pin, r);
  o->setCurrent(reader, row);
  return row;
}

// ---- The step loop and its tail ----

template <class AfterStep>
ActionItem::StepEnd ActionItem::stepUntilReady(OutputPin* pin, AfterStep afterStep) {
  for (;;) {
    if (callStep(this)) return StepEnd::Ended;
    if (!afterStep()) return StepEnd::Failed;
    if (runState() != GlobalParameters::Running) return StepEnd::Stopped;
    if (pin != nullptr && pin->rowReady) return StepEnd::RowReady;
  }
}

const OneRow* ActionItem::serveOrEnd(OutputPin* pin, int reader) {
  if (pin->rowReady && runState() == GlobalParameters::Running) return serveRow(pin, reader);
  return noRow(pin, reader);
}

const OneRow* ActionItem::streamingRowProvider(ActionItem* action, int pinIndex, int reader) {
  OutputPin* pin = pinAt(action->d, pinIndex);
  if (pin == nullptr) return nullptr;
  pin->rowReady = false;
  const StepEnd end = action->stepUntilReady(pin, nothingAfterStep);
  // The loop has just seen the run Running with the row ready.
  if (end == StepEnd::RowReady) return action->serveRow(pin, reader);
  if (end == StepEnd::Ended) {
    action->d->finished = true;
    storeProvider(action, endOfRowsProvider);
  }
  return action->serveOrEnd(pin, reader);
}

// ---- The pull step ----

bool ActionItem::takeCacheGate() {
  if (!acquireWhileRunning(d->cacheGate, gp)) return false;
  // A waiter's permit comes from openCacheGate, after the builder's last write; the semaphore
  // already orders the two, and this read of the mode the builder set makes that order
  // visible to the thread sanitizer, which does not see inside Qt.
  (void)d->partitionMode.load(std::memory_order_acquire);
  return true;
}

void ActionItem::openCacheGate() {
  // Only the gate (mode 1) is opened: a partition copy's mode is its partition count and
  // must stay.
  int expected = 1;
  if (d->partitionMode.compare_exchange_strong(expected, -1)) d->cacheGate.release(kGatePermits);
}

const OneRow* ActionItem::getNextRow(int pin, int reader) {
  bool gated = false;
  if (d->cacheGateArmed()) {
    if (!takeCacheGate()) return nullptr;
    gated = true;
  }
  const OneRow* row = nullptr;
  if (runState() == GlobalParameters::Running) row = pullRow(pin, reader);
  // Whatever ended the pull (rows, failure, stop, the fill-only marker), the other pullers
  // must not wait for this one any longer.
  if (gated) openCacheGate();
  return row;
}

const OneRow* ActionItem::serveRow(OutputPin* pin, int reader) {
  // Stored only when it changes: the copies of a parallel segment read their master's row
  // for its metadata while the master serves rows.
  if (pin->outputRow->currentMetaData() != pin->metaForConsumers) pin->outputRow->setCurrentMetaData(pin->metaForConsumers);
  pin->setCurrent(reader, pin->outputRow);
  ++pin->rowCount;
  return pin->outputRow;
}

bool ActionItem::writePendingRow(OutputPin* pin, bool requested) {
  if (!pin->writer.writeToHD(pin->outputRow)) {
    failLogged();
    return false;
  }
  // The requested row is counted when it is served.
  if (!requested) ++pin->rowCount;
  return true;
}

// Long because serving a row from a reused file, a file being written and a fresh pull share
// the reader states of the pin.
const OneRow* ActionItem::pullRow(int pinIndex, int readerIndex) {
  ActionItemPrivate* p = d;
  OutputPin* pin = pinAt(p, pinIndex);
  if (pin == nullptr) return nullptr;
  if (p->hasCachedPin) return pullSharedCache(pin, readerIndex);

  CItemHDReader* reader = pin->reader(readerIndex);
  OutputPin::ReaderState* state = reader ? &pin->readerStates[size_t(readerIndex)] : nullptr;
  if (state != nullptr && state->reusing) {
    // A reused cache file is being served.
    const OneRow* row = reader->readFromHD();
    if (row != nullptr) ++pin->rowCount;
    else PinCacheReuse::readEnded(this, pinIndex, reader);
    p->completionValue.store(reader->completion(), std::memory_order_relaxed);
    state->current = row;
    return row;
  }
  // A file whose writer is open is being written by this very action: never a reuse.
  if (state != nullptr && pin->rowCount == 0 && !isTubReaderWriter() && !pin->writer.isOpen()) {
    const OneRow* row = nullptr;
    const PinCacheReuse::Outcome reuse = PinCacheReuse::openForReuse(this, pinIndex, reader, &row);
    if (reuse == PinCacheReuse::Outcome::Serve) {
      state->reusing = true;
      ++pin->rowCount;
      p->completionValue.store(0, std::memory_order_relaxed);
      p->completionTick.store(-1, std::memory_order_relaxed);
      state->current = row;
      return row;
    }
    if (reuse == PinCacheReuse::Outcome::NoColumns) {
      state->current = nullptr;
      return nullptr;
    }
  }

  if (p->finished) return noRow(pin, readerIndex);
  pin->rowReady = false;

  if (p->cacheMode == CacheMode::Undecided) {
    if (areAllPinsBufferized()) {
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("WARNING: All cache files '%1' already computed.").arg(getHDFile(0, false)));
      p->cacheMode = CacheMode::Streaming;
    } else if (p->mustComputeFull) {
      p->cacheMode = CacheMode::WritingFiles;
      getHDFile(0, true);
      for (int k = p->outputPins.size() - 1; k >= 0; --k) {
        const QString file = getHDFile(k, false);
        if (!openPinWriter(p->outputPins[k], file, gp)) {
          MainUI::addLog(MainUI::Error, QStringLiteral("Cannot open cache file '%1' for write.").arg(file));
          setRunError();
          return noRow(pin, readerIndex);
        }
      }
    }
  }

  if (runState() != GlobalParameters::Running) return noRow(pin, readerIndex);
  StepEnd end;
  if (p->cacheMode == CacheMode::WritingFiles) {
    // Every row of every pin goes to its file as it comes; the requested one is served too.
    end = stepUntilReady(pin, [this, p, pin] {
      for (int k = p->outputPins.size() - 1; k >= 0; --k) {
        OutputPin* o = p->outputPins[k];
        if (!o->rowReady) continue;
        if (!writePendingRow(o, o == pin)) return false;
        if (o != pin) o->rowReady = false;
      }
      return true;
    });
  } else {
    end = stepUntilReady(pin, nothingAfterStep);
  }
  if (end == StepEnd::Failed) return noRow(pin, readerIndex);

  if (end == StepEnd::Ended) {
    if (p->cacheMode == CacheMode::WritingFiles) {
      p->cacheMode = CacheMode::Streaming;
      for (int k = p->outputPins.size() - 1; k >= 0; --k) {
        OutputPin* o = p->outputPins[k];
        if (o->rowReady && !writePendingRow(o, o == pin)) return noRow(pin, readerIndex);
        // A file that cannot be finished must not pass for a good one.
        if (o->writer.closeHD(runState())) {
          failLogged();
          return noRow(pin, readerIndex);
        }
      }
    }
    p->finished = true;
    storeProvider(this, endOfRowsProvider);
  }

  if (pin->metaForConsumers == nullptr && pin->rowReady && runState() == GlobalParameters::Running) {
    pin->metaForConsumers = pin->outputRow->currentMetaData();
    if (p->cacheMode == CacheMode::Streaming && rowProvider != endOfRowsProvider)
      storeProvider(this, streamingRowProvider);
  }
  return serveOrEnd(pin, readerIndex);
}

bool ActionItem::prepareCacheReaders() {
  for (int k = d->outputPins.size() - 1; k >= 0; --k) {
    OutputPin* o = d->outputPins[k];
    bool ok = true;
    const QString file = getHDFile(k, false);
    for (int r = 0; r < o->readers.size(); ++r) {
      if (PinCacheReuse::prepareReader(this, file, o->readers[r])) ok = false;
      o->readerStates[size_t(r)] = OutputPin::ReaderState();
    }
    // Every consumer of a cached pin reads its rows back from the file just made or checked.
    if (!ok && (d->forceHDBuffering || o->cacheThisPin)) {
      fail(QStringLiteral("Cannot open cache file '%1' for read.").arg(file));
      return false;
    }
  }
  return true;
}

const OneRow* ActionItem::pullSharedCache(OutputPin* pin, int readerIndex) {
  ActionItemPrivate* p = d;
  if (p->cacheReady.load(std::memory_order_relaxed)) {
    if (loadProvider(this) != cacheRowProvider) storeProvider(this, cacheRowProvider);
    return cacheRowProvider(this, pin->pinIndex, readerIndex);
  }
  if (PinCacheReuse::sharedFilesWhole(this)) {
    p->cacheReady.store(true, std::memory_order_relaxed);
    if (!prepareCacheReaders()) return nullptr;
  } else {
    const int n = p->outputPins.size();
    QVector<QString> oldNames(n);
    for (int k = 0; k < n; ++k) oldNames[k] = getHDFile(k, false);
    getHDFile(0, true);
    for (int k = n - 1; k >= 0; --k) {
      OutputPin* o = p->outputPins[k];
      if (p->forceHDBuffering) o->cacheThisPin = true;
      const QString newName = getHDFile(k, false);
      if (o->cacheThisPin) {
        if (isTubWriter()) {
          MainUI::addLog(MainUI::Error,
                         QStringLiteral("You cannot have a data preview on this pin. Try another pin on another action."));
          setRunError();
          return nullptr;
        }
        if (!openPinWriter(o, newName, gp)) {
          MainUI::addLog(MainUI::Error,
                         isTubReader() ? QStringLiteral("You cannot create a cache file or have a data preview on "
                                                        "this pin. Try another pin on another action.")
                                       : QStringLiteral("Cannot open cache file '%1' for write.").arg(newName));
          setRunError();
          return nullptr;
        }
      } else if (oldNames[k] != newName && cacheFileExists(oldNames[k])) {
        renameCacheFile(oldNames[k], newName);
      }
    }
    // Every step's rows go to the files; nothing is served before the last step.
    const auto writeCachedPins = [this, p, n] {
      for (int k = n - 1; k >= 0; --k) {
        OutputPin* o = p->outputPins[k];
        if (!o->cacheThisPin || !o->rowReady) continue;
        if (o->metaForConsumers == nullptr) o->metaForConsumers = o->outputRow->currentMetaData();
        o->outputRow->setCurrentMetaData(o->metaForConsumers);
        if (!writePendingRow(o, false)) return false;
        o->rowReady = false;
      }
      return true;
    };
    if (stepUntilReady(nullptr, writeCachedPins) != StepEnd::Ended) return nullptr;
    // The rows of the last step.
    if (runState() != GlobalParameters::Running || !writeCachedPins()) return nullptr;
    p->cacheReady.store(true, std::memory_order_relaxed);
    bool closeFailed = false;
    for (OutputPin* o : p->outputPins)
      if (o->writer.isOpen() && o->writer.closeHD(runState())) closeFailed = true;
    // Every consumer reads the rows back from these files: one that could not be finished
    // would lose them all.
    if (closeFailed) {
      failLogged();
      return nullptr;
    }
    // The readers are prepared before the fill-only marker goes back, so that a consumer
    // that pulls later still finds every row.
    if (!prepareCacheReaders()) return nullptr;
    if (p->fillCacheOnly) return fillCacheMarker();
  }
  // Installed before the gate opens, so that the pullers it lets through find it in place.
  storeProvider(this, cacheRowProvider);
  openCacheGate();
  CItemHDReader* r = pin->reader(readerIndex);
  if (r == nullptr) return nullptr;
  const OneRow* row = r->readFromHD();
  if (row == nullptr) PinCacheReuse::readEnded(this, pin->pinIndex, r);
  pin->setCurrent(readerIndex, row);
  return row;
}
