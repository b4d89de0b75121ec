// The set-up of the copies and the threads of a MultithreadRun action, and its data path: the
// workers that write the rows of each copy into its output queue and the step that merges them.

#include "actions/transform/ActionMultithreadRun.h"

#include <QMutexLocker>

#include <algorithm>
#include <new>

#include "actions/transform/ActionRowCounter.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/MainUI.h"

namespace {

// The index of the first linked input of a, -1 without one.
int firstLinkIndex(const ActionItem* a) {
  const QVector<InputPinLink*>& links = a->d->inputLinks;
  for (int i = 0; i < links.size(); ++i)
    if (links[i] != nullptr && links[i]->source != nullptr) return i;
  return -1;
}

ActionItem* firstSource(const ActionItem* a) {
  const int i = firstLinkIndex(a);
  return i < 0 ? nullptr : a->d->inputLinks[i]->source;
}

void allocateCounterSlots(ActionItem* a, int n) {
  if (!a->isRowCounter()) return;
  if (auto* counter = dynamic_cast<ActionRowCounter*>(a)) counter->allocateThreadCounters(n);
}

// The next row of a link, as a consumer pulls it.
const OneRow* pull(const InputPinLink* link) {
  RowProvider provider = __atomic_load_n(&link->source->rowProvider, __ATOMIC_ACQUIRE);
  return provider != nullptr ? provider(link->source, link->outputPin, link->reader) : nullptr;
}

bool running(const GlobalParameters* gp) { return StopAwareWait::isRunning(gp); }

}  // namespace

// ---- Threads ----

MultithreadWorkerThread::~MultithreadWorkerThread() {
  if (ownsLink_) delete link;
}

void MultithreadWorkerThread::run() {
  work();
  ended.store(true, std::memory_order_release);
}

void MultithreadWorkerThread::work() {
  ActionMultithreadRun* o = owner;
  const bool draining = o->nPinIn > 1;
  if (o->waitforTarget != nullptr && !acquireWhileRunning(o->waitforTarget->finished, o->gp)) {
    // Stopped before the target finished: the chain never started, but the merging side
    // and the draining step still hear of this worker's end.
    if (draining) {
      o->drainDone.release(1);
    } else {
      if (copyIndex == 0) o->firstCopyDone();
      o->endOutputQueue(copyIndex);
    }
    return;
  }
  if (!draining) {
    o->runWorker(copyIndex);
    return;
  }
  if (!o->prepareCopyChain(link->source)) {
    while (running(o->gp) && pull(link) != nullptr) {
    }
  }
  o->drainDone.release(1);
}

void MultithreadDistributorThread::run() {
  owner->runDistributor();
  ended.store(true, std::memory_order_release);
}

// ---- Set-up ----

ActionItem* ActionMultithreadRun::cloneFor(ActionItem* master, int copy) {
  ActionItem* c = master->clone(nullptr);
  if (c == nullptr) {
    fail(QStringLiteral("ERROR: MultithreadRun: the Action '%1' cannot be copied\n").arg(QLatin1String(master->getTypeName())));
    return nullptr;
  }
  clones.push_back(c);
  cloneReleased.push_back(0);
  c->d->initPins(c);
  c->d->masterAction = master;
  c->d->planned = true;
  c->d->partitionIndex = copy;
  return c;
}

char ActionMultithreadRun::init() {
  if (gp != nullptr && gp->metadataOnly) return false;
  // Whatever an earlier run left is released first.
  releaseDataPath();
  varColumns.clear();
  partitionColumn = -1;
  rowsQueued.store(0);
  rowsConsumed.store(0);
  joinPosition = 0;
  metaReady = false;
  firstCopyEnded = false;
  queuedColumns = 0;
  finished.tryAcquire(finished.available());
  const int partitions = d->partitionIndex;

  if (nPinIn > 1) {
    for (int k = 0; k < d->inputLinks.size(); ++k) {
      InputPinLink* link = d->inputLinks[k];
      if (link != nullptr && link->source != nullptr)
        workers.push_back(new MultithreadWorkerThread(this, link, false, 0, k));
    }
    if (partitions >= 2) return fail(QStringLiteral("ERROR: No output rows\n"));
    drainDone.tryAcquire(drainDone.available());
    return false;
  }
  InputPinLink* l0 = d->inputLinks.isEmpty() ? nullptr : d->inputLinks[0];
  if (l0 == nullptr || l0->source == nullptr) return fail(QStringLiteral("ERROR: No input?"));
  ActionItem* s = l0->source;
  if (s->isMultiThread()) return fail(QStringLiteral("ERROR: Cannot connect 2 consecutive 'MultithreadRun' actions"));
  // A master hands its metadata to at most 1000 clones, and without a thread no end marker
  // ever comes; beyond 2047 MiB the byte budgets do not fit 32 bits.
  if (nThreads < 1 || nThreads > 1000) return fail(QStringLiteral("ERROR: MultithreadRun: nThreads must lie between 1 and 1000\n"));
  if (rowBufferSize < 1 || rowBufferSize > 2047)
    return fail(QStringLiteral("ERROR: MultithreadRun: rowBufferSize must lie between 1 and 2047\n"));

  workers.assign(size_t(nThreads), nullptr);
  if (partitions < 2 || nThreads > 1) workers[0] = new MultithreadWorkerThread(this, l0, false, 0, 0);

  if (nThreads > 1) {
    // The masters: fresh cache keys (a copy must not find a master's file) and empty
    // semaphores, before any copy exists.
    ActionItem* a = s;
    int pin = l0->outputPin;
    for (;;) {
      const QString file = a->getHDFile(pin, false);
      if (!file.isEmpty()) YrimFileInfo(gp, file).remove(true);
      (void)a->getHDFile(pin, true);
      a->d->metaReady.tryAcquire(a->d->metaReady.available());
      a->d->copiesDone.tryAcquire(a->d->copiesDone.available());
      a->d->copyCount = nThreads - 1;
      if (a->isMultiThread()) break;
      const int j = firstLinkIndex(a);
      if (j < 0) break;
      pin = a->d->inputLinks[j]->outputPin;
      a = a->d->inputLinks[j]->source;
    }
    for (int c = 1; c < nThreads; ++c) {
      ActionItem* copy = cloneFor(s, c);
      if (copy == nullptr) return true;
      allocateCounterSlots(s, nThreads);
      const int r = copy->d->outputPins[l0->outputPin]->addReader(this);
      workers[size_t(c)] = new MultithreadWorkerThread(this, new InputPinLink{copy, l0->outputPin, r}, true, c, 0);
      ActionItem* cur = s;
      ActionItem* down = copy;
      for (;;) {
        const int j = firstLinkIndex(cur);
        if (j < 0) return fail(QStringLiteral("ERROR: This segment of the graph must start with a 'multithread' action when running in parallel\n"));
        const InputPinLink* link = cur->d->inputLinks[j];
        ActionItem* u = link->source;
        cur->d->partitionIndex = 0;
        if (u->isMultiThread()) {
          // The first action of a copy reads its partition of the entry, not the entry's pin.
          cur->d->partitionMode.store(nThreads);
          down->d->partitionMode.store(nThreads);
          delete down->d->inputLinks[j];
          down->d->inputLinks[j] = new InputPinLink{u, 0, 0};
          break;
        }
        allocateCounterSlots(u, nThreads);
        ActionItem* uc = cloneFor(u, c);
        if (uc == nullptr) return true;
        const int rr = uc->d->outputPins[link->outputPin]->addReader(down);
        delete down->d->inputLinks[j];
        down->d->inputLinks[j] = new InputPinLink{uc, link->outputPin, rr};
        down = uc;
        cur = u;
      }
    }
  }

  if (makeOutputQueues()) return true;

  const int32_t usable = bufferBytes - kBufferReserve;
  // The exit action refuses more than 1000 copies too; the entry must not allocate for them.
  if (partitions > 1000) return fail(QStringLiteral("ERROR: MultithreadRun: nThreads must lie between 1 and 1000\n"));
  if (partitions >= 2) {
    distributor = new MultithreadDistributorThread(this);
    for (int i = 0; i < partitions; ++i) partitionPins.push_back(new OutputPin(this, i));
    if (nThreads == partitions)
      return fail(QStringLiteral("ERROR: Number of threads on right and on left of 'MultiThread' action is equal: Please "
                                 "remove this action because it's superfluous\n"));
    for (int q = 0; q < partitions; ++q) partQueues.emplace_back(new RowQueue);
    partEvents.reset(new EventCount[size_t(partitions) + 1]);
    distributorEvent = &partEvents[size_t(partitions)];
    if (!partitionColumnName.isEmpty()) partFullEvents.reset(new EventCount[size_t(partitions)]);
    partBudgets.reset(new Budget[size_t(partitions)]);
    partStart.assign(size_t(partitions), nullptr);
    partCursor.assign(size_t(partitions), nullptr);
    partEnd.assign(size_t(partitions), nullptr);
    partPrevCharge.assign(size_t(partitions), 0);
    partLastAt.assign(size_t(partitions), nullptr);
    partLastLength.assign(size_t(partitions), 0);
    partDone.assign(size_t(partitions), 0);
    partCurrent.assign(size_t(partitions), nullptr);
    partitionsEnded.store(0);
    for (int q = partitions - 1; q >= 0; --q) {
      unsigned char* b = new (std::nothrow) unsigned char[size_t(bufferBytes)];
      if (b == nullptr) return fail(QStringLiteral("ERROR: Memory allocation error: cannot allocate buffer\n"));
      partStart[size_t(q)] = partCursor[size_t(q)] = b;
      partEnd[size_t(q)] = b + bufferBytes;
      partBudgets[size_t(q)].bytes.store(usable);
    }
  }
  return false;
}

bool ActionMultithreadRun::makeOutputQueues() {
  bufferBytes = rowBufferSize * kMiB;
  const int32_t usable = bufferBytes - kBufferReserve;
  wakeProducerMark = int32_t(0.2 * usable);
  wakeConsumerMark = int32_t(0.8 * usable);
  outQueues.clear();
  for (int q = 0; q < nThreads; ++q) outQueues.emplace_back(new RowQueue);
  joinEvents.reset(new EventCount[size_t(nThreads) + 1]);
  workerEvents = &joinEvents[1];
  outBudgets.reset(new Budget[size_t(nThreads)]);
  outBuffers.assign(size_t(nThreads), nullptr);
  queueOrder.assign(size_t(nThreads), 0);
  for (int q = nThreads - 1; q >= 0; --q) {
    outBuffers[size_t(q)] = new (std::nothrow) unsigned char[size_t(bufferBytes)];
    if (outBuffers[size_t(q)] == nullptr) return fail(QStringLiteral("ERROR: Memory allocation error: cannot allocate buffer\n"));
    outBudgets[size_t(q)].bytes.store(usable);
    queueOrder[size_t(q)] = q;
  }
  activeQueues = nThreads;
  return false;
}

bool ActionMultithreadRun::startThreads() {
  // Without the partition reading no row would reach the copies and the run would end as a
  // success with every row lost: refuse the segment instead.
  if (distributor != nullptr && !RowProcessingServices::canReadPartitions()) {
    fail(QStringLiteral("ERROR: MultithreadRun '%1': a segment of %2 copies cannot run: this version does not split "
                        "rows into partitions yet\n")
             .arg(name)
             .arg(partitionPins.size()));
    return true;
  }
  // Dealing the records of several copies on the left is not built yet: refused rather than
  // a run that loses or waits.
  if (distributor != nullptr && nThreads > 1) {
    fail(QStringLiteral("ERROR: MultithreadRun '%1': a segment of %2 copies cannot be fed by %3 copies on its left in "
                        "this version\n")
             .arg(name)
             .arg(partitionPins.size())
             .arg(nThreads));
    return true;
  }
  if (distributor != nullptr) distributor->start(QThread::InheritPriority);
  for (size_t k = workers.size(); k-- > 0;)
    if (workers[k] != nullptr) workers[k]->start(QThread::InheritPriority);
  return false;
}

void ActionMultithreadRun::stopThreads() {
  wakeAll();
  if (distributor != nullptr) (void)distributor->join();
  for (size_t k = workers.size(); k-- > 0;)
    if (workers[k] != nullptr) (void)workers[k]->join();
}

bool ActionMultithreadRun::prepareCopyChain(ActionItem* first) {
  for (ActionItem* a = first; a != nullptr; a = firstSource(a)) {
    if (a->isMultiThread() || a->d->hasCachedPin) return false;
    if (!running(gp)) return true;
    __atomic_store_n(&a->rowProvider, &ActionItem::initialRowProvider, __ATOMIC_RELEASE);
    a->resetStepFunction();
    if (a->init()) {
      setRunError();
      a->errorFlag = true;
      return true;
    }
  }
  return false;
}

void ActionMultithreadRun::releaseCopyChain(int copy) {
  if (copy <= 0 || size_t(copy) >= workers.size() || workers[size_t(copy)] == nullptr) return;
  ActionItem* a = workers[size_t(copy)]->link->source;
  while (a != nullptr && !a->isMultiThread()) {
    ActionItem* up = firstSource(a);
    (void)a->close();
    a->d->resetPins(a);
    a->element = XMLNode();
    const auto it = std::find(clones.begin(), clones.end(), a);
    if (it != clones.end()) cloneReleased[size_t(it - clones.begin())] = 1;
    a = up;
  }
}

void ActionMultithreadRun::releaseClones() {
  for (size_t i = 0; i < clones.size(); ++i) {
    ActionItem* c = clones[i];
    if (!cloneReleased[i]) {
      (void)c->close();
      c->d->resetPins(c);
    }
  }
  for (ActionItem* c : clones) delete c;
  clones.clear();
  cloneReleased.clear();
}

// ---- Workers ----

void ActionMultithreadRun::endOutputQueue(int copy) {
  outQueues[size_t(copy)]->push(nullptr);
  joinEvents[0].notify();
}

void ActionMultithreadRun::firstCopyDone() {
  QMutexLocker lock(&metaMutex);
  firstCopyEnded = true;
  metaCondition.wakeAll();
}

bool ActionMultithreadRun::obtainMetadata(int copy, const OneRow* row) {
  QMutexLocker lock(&metaMutex);
  if (copy != 0 && !waitWhileRunning(metaCondition, metaMutex, gp, [this] { return metaReady || firstCopyEnded; }))
    return false;
  if (!metaReady) {
    publishOutputMetadata(row, nThreads == 1);
    metaReady = true;
    metaCondition.wakeAll();
  }
  return true;
}

void ActionMultithreadRun::refuseRow(int64_t bytes) {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: MultithreadRun: a row of %1 bytes does not fit into rowBufferSize\n").arg(bytes));
  setRunError();
  errorFlag = true;
}

void ActionMultithreadRun::runWorker(int k) {
  InputPinLink* link = workers[size_t(k)]->link;
  if (prepareCopyChain(link->source)) {
    if (k == 0) firstCopyDone();
    endOutputQueue(k);
    return;
  }
  const OneRow* row = pull(link);
  bool haveMeta = row != nullptr && obtainMetadata(k, row);
  if (k == 0) firstCopyDone();
  if (haveMeta) {
    RowQueue& queue = *outQueues[size_t(k)];
    std::atomic<int32_t>& budget = outBudgets[size_t(k)].bytes;
    EventCount& wait = workerEvents[k];
    unsigned char* const start = outBuffers[size_t(k)];
    unsigned char* const end = start + bufferBytes;
    const int32_t usable = bufferBytes - kBufferReserve;
    unsigned char* cursor = start;
    int32_t previous = 0;
    const unsigned char* previousAt = start;
    int64_t previousLength = 0;
    while (row != nullptr && running(gp)) {
      rowsQueued.fetch_add(1, std::memory_order_relaxed);
      int64_t length = QueuedRowRecord::kHeaderBytes + fixedBytes;
      for (int c : varColumns) length += row->totalLengthField(c);
      if (length >= usable) {
        refuseRow(length);
        break;
      }
      int32_t charge = int32_t(length);
      unsigned char* at = cursor;
      if (end - at < length) {
        charge += int32_t(end - at);
        at = start;
      }
      // The budget lags one record behind: the consumer still uses the record it took last.
      // Once it has taken every record, only that one must not be overwritten: a record that
      // lies beside it may go even when the budget says no, and one that overlaps it never
      // can (the consumer gives it up only for the next record), so the row is refused.
      enum class Room { Yes, NotYet, Never };
      auto room = [&] {
        if (budget.load(std::memory_order_acquire) > 0) return Room::Yes;
        if (!queue.drained()) return Room::NotYet;
        const bool beside = at >= previousAt + previousLength || at + length <= previousAt;
        return beside ? Room::Yes : Room::Never;
      };
      Room r = budget.fetch_sub(charge, std::memory_order_acq_rel) - charge >= 1 ? Room::Yes : room();
      while (r == Room::NotYet) {
        wait.prepareWait();
        if (!running(gp)) {
          wait.cancelWait();
          break;
        }
        r = room();
        if (r != Room::NotYet) {
          wait.cancelWait();
          break;
        }
        wait.commitWait(gp);
        if (!running(gp)) break;
        r = room();
      }
      if (r == Room::Never) {
        refuseRow(length);
        break;
      }
      const bool go = r == Room::Yes && running(gp);
      if (!go) break;
      cursor = QueuedRowRecord::write(at, previous, row, queuedColumns);
      previous = charge;
      previousAt = at;
      previousLength = length;
      queue.push(at);
      if (budget.load(std::memory_order_acquire) < wakeConsumerMark) joinEvents[0].notify();
      row = pull(link);
    }
  }
  endOutputQueue(k);
  releaseCopyChain(k);
}

void ActionMultithreadRun::publishOutputMetadata(const OneRow* r, bool keepSortInfos) {
  auto share = [&](OutputPin* pin) {
    // The pin's own copy: the producer's metadata belongs to another thread.
    if (r->currentMetaData() != nullptr)
      pin->metadata.copyFrom(r->currentMetaData());
    else
      pin->metadata.clear();
    if (!keepSortInfos) pin->metadata.sortInfos.clear();
    OneRow* row = pin->outputRow;
    row->copyFrom(r);
    row->setCurrentMetaData(&pin->metadata);
    // The borrowed pointers belong to the producer's row, which moves on at its next pull.
    (void)row->getAllColForWrite();
  };
  if (!d->outputPins.isEmpty()) share(d->outputPins[0]);
  for (OutputPin* p : partitionPins) share(p);
  fixedBytes = 0;
  varColumns.clear();
  queuedColumns = r->sz();
  const bool typed = r->vMetaData() != nullptr;
  for (int i = 0; i < queuedColumns; ++i) {
    const MetaInfo::MetaTypeColumn t = typed ? r->getMetaType(i).type : MetaInfo::Unknown;
    if (t == MetaInfo::Float)
      fixedBytes += 8;
    else if (t == MetaInfo::Key)
      fixedBytes += 4;
    else
      varColumns.push_back(i);
  }
}

void ActionMultithreadRun::decodeRecord(OneRow* row, unsigned char* values) {
  if (row->sz() != queuedColumns) row->setNumberOfColumns(queuedColumns);
  row->initFromBuffer(values, 0, -1);
}

// ---- The step ----

void ActionMultithreadRun::resetStepFunction() { stepFunction = &ActionMultithreadRun::runMultithreadRun; }

bool ActionMultithreadRun::runMultithreadRun(ActionItem* action) {
  ActionMultithreadRun* self = static_cast<ActionMultithreadRun*>(action);
  GlobalParameters* gp = self->gp;
  if (gp != nullptr && gp->metadataOnly) {
    if (self->nPinIn > 1) return true;
    const OneRow* in = self->getNextRowFromInPin(0);
    if (in == nullptr) return true;
    self->getOutputRowForOutputPin(0)->copyFrom(in);
    self->setRowReadyForOutput(0);
    return false;
  }
  if (self->nPinIn > 1) {
    acquireWhileRunning(self->drainDone, gp, int(self->workers.size()));
    self->finished.release(kFinishedPermits);
    return true;
  }
  if (self->activeQueues <= 0) return true;
  const int n = self->activeQueues;
  int p = self->joinPosition;
  const unsigned char* record = nullptr;
  auto probe = [&]() {
    for (int i = 0; i < n * kProbesPerQueue; ++i) {
      if (self->outQueues[size_t(self->queueOrder[size_t(p)])]->pop(&record)) return true;
      p = (p + 1) % n;
    }
    return false;
  };
  EventCount& join = self->joinEvents[0];
  while (!probe()) {
    join.prepareWait();
    if (!running(gp)) {
      join.cancelWait();
      return true;
    }
    if (probe()) {
      join.cancelWait();
      break;
    }
    join.commitWait(gp);
    if (!running(gp)) return true;
  }
  const int q = self->queueOrder[size_t(p)];
  if (record == nullptr) {
    self->workerEvents[q].notify();
    if (n == 1) {
      self->activeQueues = 0;
      self->finished.release(kFinishedPermits);
      return true;
    }
    self->queueOrder.erase(self->queueOrder.begin() + p);
    self->activeQueues = n - 1;
    self->joinPosition = 0;
    return false;
  }
  self->rowsConsumed.fetch_add(1, std::memory_order_relaxed);
  const int32_t budget =
      self->outBudgets[size_t(q)].bytes.fetch_add(QueuedRowRecord::previousCharge(record), std::memory_order_acq_rel) +
      QueuedRowRecord::previousCharge(record);
  // A producer waiting for room also hears when the queue has run dry: its budget may stay
  // below the mark while the consumer holds a large last record.
  if (budget > self->wakeProducerMark || self->outQueues[size_t(q)]->empty()) self->workerEvents[q].notify();
  self->decodeRecord(self->getOutputRowForOutputPin(0), QueuedRowRecord::values(record));
  self->setRowReadyForOutput(0);
  self->joinPosition = (p + 1) % n;
  return false;
}

// ---- Partitions ----

void ActionMultithreadRun::endPartitions() {
  for (size_t k = 0; k < partQueues.size(); ++k) {
    partQueues[k]->push(nullptr);
    partEvents[k].notify();
  }
}

int ActionMultithreadRun::resolvePartitionColumn(const OneRow* r) {
  if (partitionColumnName.isEmpty()) return -1;
  const PinOutMetaData* m = r->currentMetaData();
  const int c = m != nullptr ? m->colNames.indexOf(partitionColumnName) : -1;
  if (c < 0 || c >= r->sz()) {
    (void)fail(QStringLiteral("ERROR: The partitioning column '%1' could not be found\n").arg(partitionColumnName));
    return -2;
  }
  return c;
}

bool ActionMultithreadRun::dealRow(int k, const OneRow* row) {
  RowQueue& queue = *partQueues[size_t(k)];
  std::atomic<int32_t>& budget = partBudgets[size_t(k)].bytes;
  unsigned char* const start = partStart[size_t(k)];
  unsigned char* const end = partEnd[size_t(k)];
  const int32_t usable = bufferBytes - kBufferReserve;
  int64_t length = QueuedRowRecord::kHeaderBytes + fixedBytes;
  for (int c : varColumns) length += row->totalLengthField(c);
  // A record that needs the whole budget of its partition would wait for ever.
  if (length >= usable) {
    refuseRow(length);
    return false;
  }
  int32_t charge = int32_t(length);
  unsigned char* at = partCursor[size_t(k)];
  if (end - at < length) {
    // A wrapped record is charged the tail it skips.
    charge += int32_t(end - at);
    at = start;
  }
  const unsigned char* previousAt = partLastAt[size_t(k)];
  const int64_t previousLength = partLastLength[size_t(k)];
  enum class Room { Yes, NotYet, Never };
  // As in the output queues: the reader keeps the record it took last until it takes the next.
  auto room = [&] {
    if (budget.load(std::memory_order_acquire) > 0) return Room::Yes;
    if (!queue.drained()) return Room::NotYet;
    const bool beside = previousAt == nullptr || at >= previousAt + previousLength || at + length <= previousAt;
    return beside ? Room::Yes : Room::Never;
  };
  Room r = budget.fetch_sub(charge, std::memory_order_acq_rel) - charge >= 1 ? Room::Yes : room();
  while (r == Room::NotYet) {
    distributorEvent->prepareWait();
    if (!running(gp)) {
      distributorEvent->cancelWait();
      return false;
    }
    r = room();
    if (r != Room::NotYet) {
      distributorEvent->cancelWait();
      break;
    }
    distributorEvent->commitWait(gp);
    if (!running(gp)) return false;
    r = room();
  }
  if (r == Room::Never) {
    refuseRow(length);
    return false;
  }
  if (!running(gp)) return false;
  partCursor[size_t(k)] = QueuedRowRecord::write(at, partPrevCharge[size_t(k)], row, queuedColumns);
  partPrevCharge[size_t(k)] = charge;
  partLastAt[size_t(k)] = at;
  partLastLength[size_t(k)] = length;
  rowsQueued.fetch_add(1, std::memory_order_relaxed);
  queue.push(at);
  partEvents[size_t(k)].notify();
  return true;
}

// The distributor pulls the one copy on the left and deals its rows to the partitions: in
// turn, or by runs of equal keys of the partition column, each run to the next partition.
void ActionMultithreadRun::runDistributor() {
  const int partitions = int(partQueues.size());
  InputPinLink* link = d->inputLinks.isEmpty() ? nullptr : d->inputLinks[0];
  const bool started = link != nullptr && (waitforTarget == nullptr || acquireWhileRunning(waitforTarget->finished, gp));
  const OneRow* row = started && !prepareCopyChain(link->source) ? pull(link) : nullptr;
  if (row != nullptr) {
    partitionColumn = resolvePartitionColumn(row);
    if (partitionColumn == -2) row = nullptr;
  }
  if (row != nullptr) {
    bool keep = false;
    if (partitionColumn >= 0 && row->currentMetaData() != nullptr) {
      const QVector<SortInfos>& sorts = row->currentMetaData()->sortInfos;
      keep = !sorts.isEmpty() && sorts[0].column == partitionColumn;
    }
    QMutexLocker lock(&metaMutex);
    publishOutputMetadata(row, keep);
    metaReady = true;
    metaCondition.wakeAll();
  }
  int k = 0;
  QString key;
  bool first = true;
  while (row != nullptr && running(gp)) {
    if (partitionColumn >= 0) {
      // The key may point into the row's buffer, which the next pull overwrites: keep a copy.
      const QString next = row->colForHash(partitionColumn);
      if (!first && next != key) {
        k = (k + 1) % partitions;
        key = QString(next.unicode(), next.size());
      } else if (first) {
        key = QString(next.unicode(), next.size());
      }
    }
    first = false;
    if (!dealRow(k, row)) break;
    if (partitionColumn < 0) k = (k + 1) % partitions;
    row = pull(link);
  }
  endPartitions();
}

const OneRow* ActionMultithreadRun::readPartitionRow(int k) {
  if (k < 0 || size_t(k) >= partQueues.size()) return nullptr;
  if (partDone[size_t(k)]) return nullptr;
  RowQueue& queue = *partQueues[size_t(k)];
  EventCount& wait = partEvents[size_t(k)];
  const unsigned char* record = nullptr;
  bool got = queue.pop(&record);
  while (!got) {
    wait.prepareWait();
    if (!running(gp)) {
      wait.cancelWait();
      return nullptr;
    }
    got = queue.pop(&record);
    if (got) {
      wait.cancelWait();
      break;
    }
    wait.commitWait(gp);
    if (!running(gp)) return nullptr;
    got = queue.pop(&record);
  }
  if (record == nullptr) {
    // The end marker: the partition's row is gone, and the last partition's end is the end
    // of the action's flow.
    partDone[size_t(k)] = 1;
    partCurrent[size_t(k)] = nullptr;
    distributorEvent->notify();
    if (partitionsEnded.fetch_add(1, std::memory_order_acq_rel) + 1 == int(partQueues.size())) finished.release(kFinishedPermits);
    return nullptr;
  }
  rowsConsumed.fetch_add(1, std::memory_order_relaxed);
  partBudgets[size_t(k)].bytes.fetch_add(QueuedRowRecord::previousCharge(record), std::memory_order_acq_rel);
  distributorEvent->notify();
  OneRow* row = partitionPins[size_t(k)]->outputRow;
  decodeRecord(row, QueuedRowRecord::values(record));
  partCurrent[size_t(k)] = row;
  return row;
}

const OneRow* ActionMultithreadRun::currentPartitionRow(int k) const {
  if (k < 0 || size_t(k) >= partCurrent.size()) return nullptr;
  return partCurrent[size_t(k)];
}
