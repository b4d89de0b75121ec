// The pull protocol: how a consumer's request for a row of an input pin runs the producing
// action's step function, writes and reuses pin cache files, and serves a shared cache.


#include <cstring>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "fileaccess/MyReadFile.h"
#include "foundation/MainUI.h"

namespace {

constexpr int kGatePermits = 1000;
// How long a waiter sleeps on the gate before it looks at the run state again.
constexpr int kGatePollMs = 50;

inline bool callStep(ActionItem* a) {
  a->heartbeat = 10;
  return a->stepFunction ? a->stepFunction(a) : true;
}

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
  if (inPin == 0 && d->partitionMode.load() > 1)
    return RowProcessingServices::readPartitionRow(link->source, d->partitionIndex);
  RowProvider provider = loadProvider(link->source);
  if (provider == nullptr) return nullptr;
  return provider(link->source, link->outputPin, link->reader);
}

const OneRow* ActionItem::getCurRowFromInPin(int inPin) const {
  if (inPin < 0 || inPin >= d->inputLinks.size()) return nullptr;
  const InputPinLink* link = d->inputLinks[inPin];
  if (link == nullptr || link->source == nullptr) return nullptr;
  if (inPin == 0 && d->partitionMode.load() > 1)
    return RowProcessingServices::currentPartitionRow(link->source, d->partitionIndex);
  const OutputPin* pin = pinAt(link->source->d, link->outputPin);
  if (pin == nullptr || link->reader < 0 || link->reader >= int(pin->readerStates.size())) return nullptr;
  return pin->readerStates[size_t(link->reader)].current;
}

// ---- Cache tests ----

char ActionItem::isPinsBufferized(int pin) {
  if (pin < 0) return false;
  const QString file = getHDFile(pin, false);
  if (!cacheFileExists(file)) return false;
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
  o->setCurrent(reader, row);
  return row;
}

const OneRow* ActionItem::streamingRowProvider(ActionItem* action, int pinIndex, int reader) {
  OutputPin* pin = pinAt(action->d, pinIndex);
  if (pin == nullptr) return nullptr;
  pin->rowReady = false;
  bool done = callStep(action);
  while (!done) {
    if (pin->rowReady) {
      if (action->runState() == GlobalParameters::Running) return action->serveRow(pin, reader);
      pin->setCurrent(reader, nullptr);
      return nullptr;
    }
    if (action->runState() != GlobalParameters::Running) {
      pin->setCurrent(reader, nullptr);
      return nullptr;
    }
    done = callStep(action);
  }
  action->d->finished = true;
  storeProvider(action, endOfRowsProvider);
  if (pin->rowReady && action->runState() == GlobalParameters::Running) return action->serveRow(pin, reader);
  pin->setCurrent(reader, nullptr);
  return nullptr;
}

// ---- The pull step ----

bool ActionItem::takeCacheGate() {
  while (!d->cacheGate.tryAcquire(1, kGatePollMs)) {
    if (runState() != GlobalParameters::Running) return false;
  }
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
  if (d->partitionMode.load() == 1) {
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
  pin->outputRow->setCurrentMetaData(pin->metaForConsumers);
  pin->setCurrent(reader, pin->outputRow);
  ++pin->rowCount;
  return pin->outputRow;
}

bool ActionItem::writePendingRow(OutputPin* pin, bool requested) {
  if (!pin->writer.writeToHD(pin->outputRow)) {
    setRunError();
    errorFlag = true;
    return false;
  }
  // The requested row is counted when it is served.
  if (!requested) ++pin->rowCount;
  return true;
}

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
    p->completionValue.store(reader->completion(), std::memory_order_relaxed);
    state->current = row;
    return row;
  }
  // A file whose writer is open is being written by this very action: never a reuse.
  if (state != nullptr && pin->rowCount == 0 && !isTubReaderWriter() && !pin->writer.isOpen()) {
    const QString file = getHDFile(pinIndex, false);
    if (!file.isEmpty() && !reader->init(gp, file, -1, 1, false, false)) {
      const bool complete = isPinsBufferized(pinIndex);
      const OneRow* row = complete ? reader->readFromHD() : nullptr;
      if (row != nullptr) {
        state->reusing = true;
        ++pin->rowCount;
        p->completionValue.store(0, std::memory_order_relaxed);
        p->completionTick.store(-1, std::memory_order_relaxed);
        state->current = row;
        return row;
      }
      const bool tableWithoutColumns = complete && reader->columns() == 0 && reader->readStatus.load() == 0;
      reader->closeHD();
      if (tableWithoutColumns) {
        state->current = nullptr;
        return nullptr;
      }
      removeCacheFile(file);
    }
  }

  if (p->finished) {
    pin->setCurrent(readerIndex, nullptr);
    return nullptr;
  }
  pin->rowReady = false;

  if (p->cacheMode == 0) {
    if (areAllPinsBufferized()) {
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("WARNING: All cache files '%1' already computed.").arg(getHDFile(0, false)));
      p->cacheMode = 3;
    } else if (p->mustComputeFull) {
      p->cacheMode = 1;
      getHDFile(0, true);
      for (int k = p->outputPins.size() - 1; k >= 0; --k) {
        const QString file = getHDFile(k, false);
        if (!openPinWriter(p->outputPins[k], file, gp)) {
          MainUI::addLog(MainUI::Error, QStringLiteral("Cannot open cache file '%1' for write.").arg(file));
          setRunError();
          pin->setCurrent(readerIndex, nullptr);
          return nullptr;
        }
      }
    }
  }

  bool ended = false;
  while (!pin->rowReady) {
    if (runState() != GlobalParameters::Running) {
      pin->setCurrent(readerIndex, nullptr);
      return nullptr;
    }
    if (callStep(this)) {
      ended = true;
      break;
    }
    if (p->cacheMode == 1) {
      for (int k = p->outputPins.size() - 1; k >= 0; --k) {
        OutputPin* o = p->outputPins[k];
        if (!o->rowReady) continue;
        if (!writePendingRow(o, o == pin)) {
          pin->setCurrent(readerIndex, nullptr);
          return nullptr;
        }
        if (o != pin) o->rowReady = false;
      }
    }
  }

  if (ended) {
    if (p->cacheMode == 1) {
      p->cacheMode = 3;
      for (int k = p->outputPins.size() - 1; k >= 0; --k) {
        OutputPin* o = p->outputPins[k];
        if (o->rowReady && !writePendingRow(o, o == pin)) {
          pin->setCurrent(readerIndex, nullptr);
          return nullptr;
        }
        o->writer.closeHD(runState());
      }
    }
    p->finished = true;
    storeProvider(this, endOfRowsProvider);
  }

  if (pin->rowReady && runState() == GlobalParameters::Running) {
    if (pin->metaForConsumers == nullptr) {
      pin->metaForConsumers = pin->outputRow->currentMetaData();
      if (p->cacheMode == 3 && rowProvider != endOfRowsProvider) storeProvider(this, streamingRowProvider);
    }
    return serveRow(pin, readerIndex);
  }
  pin->setCurrent(readerIndex, nullptr);
  return nullptr;
}

void ActionItem::prepareCacheReaders() {
  for (int k = d->outputPins.size() - 1; k >= 0; --k) {
    OutputPin* o = d->outputPins[k];
    const QString file = getHDFile(k, false);
    for (int r = 0; r < o->readers.size(); ++r) {
      o->readers[r]->init(gp, file, -1, 1, false, false);
      o->readerStates[size_t(r)] = OutputPin::ReaderState();
    }
  }
}

const OneRow* ActionItem::pullSharedCache(OutputPin* pin, int readerIndex) {
  ActionItemPrivate* p = d;
  if (p->cacheReady.load(std::memory_order_relaxed)) {
    if (loadProvider(this) != cacheRowProvider) storeProvider(this, cacheRowProvider);
    return cacheRowProvider(this, pin->pinIndex, readerIndex);
  }
  if (areAllPinsBufferized()) {
    p->cacheReady.store(true, std::memory_order_relaxed);
    prepareCacheReaders();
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
    for (;;) {
      const bool done = callStep(this);
      if (runState() != GlobalParameters::Running) return nullptr;
      for (int k = n - 1; k >= 0; --k) {
        OutputPin* o = p->outputPins[k];
        if (!o->cacheThisPin || !o->rowReady) continue;
        if (o->metaForConsumers == nullptr) o->metaForConsumers = o->outputRow->currentMetaData();
        o->outputRow->setCurrentMetaData(o->metaForConsumers);
        if (!writePendingRow(o, false)) return nullptr;
        o->rowReady = false;
      }
      if (done) break;
    }
    p->cacheReady.store(true, std::memory_order_relaxed);
    bool closeFailed = false;
    for (OutputPin* o : p->outputPins)
      if (o->writer.isOpen() && o->writer.closeHD(runState())) closeFailed = true;
    // Every consumer reads the rows back from these files: one that could not be finished
    // would lose them all.
    if (closeFailed) {
      setRunError();
      errorFlag = true;
      return nullptr;
    }
    // The readers are prepared before the fill-only marker goes back, so that a consumer
    // that pulls later still finds every row.
    prepareCacheReaders();
    if (p->fillCacheOnly) return fillCacheMarker();
  }
  // Installed before the gate opens, so that the pullers it lets through find it in place.
  storeProvider(this, cacheRowProvider);
  openCacheGate();
  CItemHDReader* r = pin->reader(readerIndex);
  if (r == nullptr) return nullptr;
  const OneRow* row = r->readFromHD();
  pin->setCurrent(readerIndex, row);
  return row;
}
