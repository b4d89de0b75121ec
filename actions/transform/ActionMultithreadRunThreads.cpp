// The set-up of the copies and the threads of a MultithreadRun action, and its data path: the
// workers that write the rows of each copy into its output queue and the step that merges them.

#include "actions/transform/ActionMultithreadRun.h"

#include <QMutexLocker>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "actions/transform/ActionRowCounter.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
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
    if (draining)
      o->drainDone.release(1);
    else
      o->endOutputQueue(copyIndex);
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
  cloneMasters.push_back(master);
  cloneReleased.push_back(0);
  c->d->initPins(c);
  c->d->masterAction = master;
  c->d->planned = true;
  c->d->partitionIndex = copy;
  return c;
}

// Long because the masters, their copies and the queues between them are set up in one order
// that no thread may see half done.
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
  foldCloneFlags();
}

void ActionMultithreadRun::foldCloneFlags() {
  // Every worker has ended: the clones' flags are no longer written. A copy's warning is a
  // warning of the action as drawn, as it would be in a serial run.
  for (size_t i = 0; i < clones.size() && i < cloneMasters.size(); ++i) {
    ActionItem* m = cloneMasters[i];
    if (clones[i]->warningFlag) m->warningFlag = true;
    if (clones[i]->errorFlag) m->errorFlag = true;
  }
}

bool ActionMultithreadRun::prepareCopyChain(ActionItem* first) {
  for (ActionItem* a = first; a != nullptr; a = firstSource(a)) {
    if (a->isMultiThread() || a->d->hasCachedPin) return false;
    if (!running(gp)) return true;
    __atomic_store_n(&a->rowProvider, &ActionItem::initialRowProvider, __ATOMIC_RELEASE);
    a->resetStepFunction();
    if (a->init()) return a->failLogged();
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
  cloneMasters.clear();
  cloneReleased.clear();
}

// ---- Workers ----

void ActionMultithreadRun::endOutputQueue(int copy) {
  outQueues[size_t(copy)]->push(nullptr);
  joinEvents[0].notify();
}

void ActionMultithreadRun::publishMetadataOnce(const OneRow* row) {
  QMutexLocker lock(&metaMutex);
  if (metaReady) return;
  publishOutputMetadata(row, nThreads == 1);
  metaReady = true;
}

void ActionMultithreadRun::refuseRow(int64_t bytes) {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: MultithreadRun: a row of %1 bytes does not fit into rowBufferSize\n").arg(bytes));
  failLogged();
}

void ActionMultithreadRun::runWorker(int k) {
  InputPinLink* link = workers[size_t(k)]->link;
  if (prepareCopyChain(link->source)) {
    endOutputQueue(k);
    return;
  }
  const OneRow* row = pull(link);
  if (row != nullptr) {
    // Whichever copy has a row first publishes: a copy that waited for copy 0 would stop
    // reading its partition, and copy 0's next row may lie behind that partition's rows.
    publishMetadataOnce(row);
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
      const int64_t length = recordLength(row);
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
      // The charge is taken from the budget at once: room as soon as it is positive again.
      auto room = [&] {
        if (budget.load(std::memory_order_acquire) > 0) return Room::Yes;
        return roomOnceBudgetFails(queue, at, length, previousAt, previousLength);
      };
      const int32_t left = budget.fetch_sub(charge, std::memory_order_acq_rel) - charge;
      // Only what was charged comes back: the budget never rises above the usable bytes. It may
      // fall below zero, as the charge is taken before the room is known.
      assert(charge > 0 && left < usable);
      Room r = left >= 1 ? Room::Yes : room();
      // The records queued so far may have stayed below the consumer's mark, so it may be
      // asleep: it must hear of them before this worker waits for the room it makes.
      if (r == Room::NotYet) {
        joinEvents[0].notify();
        if (!wait.awaitWhileRunning(gp, [&] { return (r = room()) != Room::NotYet; })) break;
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
  queuedKinds.clear();
  queuedColumns = r->sz();
  const bool typed = r->vMetaData() != nullptr;
  for (int i = 0; i < queuedColumns; ++i) {
    const MetaInfo::MetaTypeColumn t = typed ? r->getMetaType(i).type : MetaInfo::Unknown;
    if (t == MetaInfo::Float) {
      fixedBytes += 8;
      queuedKinds.push_back('F');
    } else if (t == MetaInfo::Key) {
      fixedBytes += 4;
      queuedKinds.push_back('K');
    } else {
      varColumns.push_back(i);
      queuedKinds.push_back('T');
    }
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
  if (!self->joinEvents[0].awaitWhileRunning(gp, probe)) return true;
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
  const int32_t refund = QueuedRowRecord::previousCharge(record);
  const int32_t budget = self->outBudgets[size_t(q)].bytes.fetch_add(refund, std::memory_order_acq_rel) + refund;
  assert(refund >= 0 && budget <= self->bufferBytes - kBufferReserve);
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
  for (size_t k = partQueues.size(); k-- > 0;) {
    partQueues[k]->push(nullptr);
    partEvents[k].notify();
  }
}

int ActionMultithreadRun::resolvePartitionColumn(const OneRow* r) {
  if (!partFullEvents) return -1;
  const PinOutMetaData* m = r->currentMetaData();
  const int c = m != nullptr ? m->colNames.indexOf(partitionColumnName) : -1;
  if (c < 0 || c >= r->sz()) {
    (void)fail(QStringLiteral("ERROR: The partitioning column '%1' could not be found\n").arg(partitionColumnName));
    return -2;
  }
  return c;
}

ActionMultithreadRun::Placement ActionMultithreadRun::placeRecord(int k, int64_t length) const {
  Placement p{partCursor[size_t(k)], int32_t(length)};
  const int64_t tail = partEnd[size_t(k)] - p.at;
  if (tail < length) {
    // A wrapped record is charged the tail it skips.
    p.charge += int32_t(tail);
    p.at = partStart[size_t(k)];
  }
  return p;
}

ActionMultithreadRun::Room ActionMultithreadRun::partitionRoom(int k, const Placement& p, int64_t length) const {
  if (p.charge < partBudgets[size_t(k)].bytes.load(std::memory_order_acquire)) return Room::Yes;
  return roomOnceBudgetFails(*partQueues[size_t(k)], p.at, length, partLastAt[size_t(k)], partLastLength[size_t(k)]);
}

ActionMultithreadRun::Room ActionMultithreadRun::roomOnceBudgetFails(const RowQueue& queue, const unsigned char* at,
                                                                     int64_t length, const unsigned char* last,
                                                                     int64_t lastLength) {
  if (!queue.drained()) return Room::NotYet;
  const bool beside = last == nullptr || at >= last + lastLength || at + length <= last;
  return beside ? Room::Yes : Room::Never;
}

bool ActionMultithreadRun::findPartition(int* q, int64_t length, Placement* place) {
  const int partitions = int(partQueues.size());
  // Up to kProbesPerQueue looks at every partition from *q on: Yes, NotYet, or Never when
  // none can ever take the record.
  auto search = [&]() {
    bool hope = false;
    for (int i = 0; i < partitions * kProbesPerQueue; ++i) {
      *place = placeRecord(*q, length);
      const Room r = partitionRoom(*q, *place, length);
      if (r == Room::Yes) return Room::Yes;
      hope = hope || r == Room::NotYet;
      // Once every partition has been seen, more probes only help while some may drain.
      if (!hope && i + 1 == partitions) return Room::Never;
      *q = (*q + 1) % partitions;
    }
    return Room::NotYet;
  };
  Room r = Room::NotYet;
  if (!distributorEvent->awaitWhileRunning(gp, [&] { return (r = search()) != Room::NotYet; })) return false;
  if (r == Room::Never) {
    refuseRow(length);
    return false;
  }
  return running(gp);
}

bool ActionMultithreadRun::waitForPartition(int q, int64_t length, Placement* place) {
  *place = placeRecord(q, length);
  Room r = Room::NotYet;
  const auto decided = [&] { return (r = partitionRoom(q, *place, length)) != Room::NotYet; };
  if (!partFullEvents[size_t(q)].awaitWhileRunning(gp, decided)) return false;
  if (r == Room::Never) {
    refuseRow(length);
    return false;
  }
  return running(gp);
}

void ActionMultithreadRun::pushRecord(int k, const Placement& p, int64_t length) {
  const int32_t left = partBudgets[size_t(k)].bytes.fetch_sub(p.charge, std::memory_order_acq_rel) - p.charge;
  // No lower bound: a reader may have taken its last record before it refunds the one before.
  assert(p.charge > 0 && left < bufferBytes - kBufferReserve);
  (void)left;
  partPrevCharge[size_t(k)] = p.charge;
  partCursor[size_t(k)] = p.at + length;
  partLastAt[size_t(k)] = p.at;
  partLastLength[size_t(k)] = length;
  partQueues[size_t(k)]->push(p.at);
  // Every record is told at once: a reader that waits costs the distributor nothing more
  // than the check.
  partEvents[size_t(k)].notify();
}

int64_t ActionMultithreadRun::recordLength(const OneRow* row) const {
  int64_t length = QueuedRowRecord::kHeaderBytes + fixedBytes;
  for (int c : varColumns) length += row->totalLengthField(c);
  return length;
}

int64_t ActionMultithreadRun::valuesLength(const unsigned char* values) const {
  const unsigned char* p = values;
  for (char kind : queuedKinds) {
    if (kind == 'F')
      p += 8;
    else if (kind == 'K')
      p += 4;
    else
      p += textEncodedSize(p);
  }
  return p - values;
}

void ActionMultithreadRun::runDistributor() {
  if (nThreads > 1)
    dealQueuedRecords();
  else
    dealPulledRows();
  endPartitions();
}

// One copy on the left: the distributor pulls it and deals its rows in turn, or by runs of
// equal keys of the partition column, each run to the next partition.
void ActionMultithreadRun::dealPulledRows() {
  const int partitions = int(partQueues.size());
  const int l = firstLinkIndex(this);
  if (l < 0) return;
  InputPinLink* link = d->inputLinks[l];
  if (waitforTarget != nullptr && !acquireWhileRunning(waitforTarget->finished, gp)) return;
  if (prepareCopyChain(link->source)) return;
  const OneRow* row = running(gp) ? pull(link) : nullptr;
  if (row == nullptr || !running(gp)) return;
  partitionColumn = resolvePartitionColumn(row);
  if (partitionColumn == -2) return;
  {
    // The partitions keep the input's order only when it is sorted first on their column.
    bool keep = false;
    if (partitionColumn >= 0 && row->currentMetaData() != nullptr) {
      const QVector<SortInfos>& sorts = row->currentMetaData()->sortInfos;
      keep = !sorts.isEmpty() && sorts[0].column == partitionColumn;
    }
    QMutexLocker lock(&metaMutex);
    publishOutputMetadata(row, keep);
    metaReady = true;
  }
  int q = 0;
  QString key;
  bool first = true;
  while (row != nullptr && running(gp)) {
    rowsQueued.fetch_add(1, std::memory_order_relaxed);
    const int64_t length = recordLength(row);
    // A record that needs the whole budget of its partition would wait for ever.
    if (length >= bufferBytes - kBufferReserve) {
      refuseRow(length);
      return;
    }
    Placement place;
    bool go;
    if (partitionColumn < 0) {
      go = findPartition(&q, length, &place);
    } else {
      const QString next = row->colForHash(partitionColumn);
      if (first || next != key) {
        // The key may point into the row's buffer, which the next pull overwrites.
        key = QString(next.unicode(), next.size());
        if (!first) q = (q + 1) % partitions;
        go = findPartition(&q, length, &place);
      } else {
        go = waitForPartition(q, length, &place);
      }
    }
    if (!go) return;
    (void)QueuedRowRecord::write(place.at, partPrevCharge[size_t(q)], row, queuedColumns);
    pushRecord(q, place, length);
    first = false;
    if (partitionColumn < 0) q = (q + 1) % partitions;
    row = pull(link);
  }
}

// Several copies on the left: their records go from the output queues to the partitions in
// turn, copied as they are. The workers have counted these rows already.
void ActionMultithreadRun::dealQueuedRecords() {
  const int partitions = int(partQueues.size());
  int n = activeQueues;
  int p = 0;
  int q = 0;
  const unsigned char* record = nullptr;
  auto probe = [&]() {
    for (int i = 0; i < n * kProbesPerQueue; ++i) {
      if (outQueues[size_t(queueOrder[size_t(p)])]->pop(&record)) return true;
      p = (p + 1) % n;
    }
    return false;
  };
  while (n > 0) {
    if (!joinEvents[0].awaitWhileRunning(gp, probe)) return;
    const int j = queueOrder[size_t(p)];
    if (record == nullptr) {
      workerEvents[j].notify();
      queueOrder.erase(queueOrder.begin() + p);
      activeQueues = --n;
      p = 0;
      continue;
    }
    // A record is only queued once its worker has published the layout (under metaMutex,
    // before the push), so the layout read here is the published one.
    const int32_t refund = QueuedRowRecord::previousCharge(record);
    const int32_t budget = outBudgets[size_t(j)].bytes.fetch_add(refund, std::memory_order_acq_rel) + refund;
    assert(refund >= 0 && budget <= bufferBytes - kBufferReserve);
    if (budget > wakeProducerMark || outQueues[size_t(j)]->empty()) workerEvents[j].notify();
    p = (p + 1) % n;
    const int64_t length = QueuedRowRecord::kHeaderBytes + valuesLength(QueuedRowRecord::values(record));
    if (length >= bufferBytes - kBufferReserve) {
      refuseRow(length);
      return;
    }
    Placement place;
    if (!findPartition(&q, length, &place)) return;
    const int32_t previous = partPrevCharge[size_t(q)];
    std::memcpy(place.at, &previous, sizeof previous);
    std::memcpy(place.at + QueuedRowRecord::kHeaderBytes, QueuedRowRecord::values(record),
                size_t(length - QueuedRowRecord::kHeaderBytes));
    pushRecord(q, place, length);
    q = (q + 1) % partitions;
  }
}

const OneRow* ActionMultithreadRun::readPartitionRow(int k) {
  if (k < 0 || size_t(k) >= partQueues.size()) return nullptr;
  if (partDone[size_t(k)]) return nullptr;
  RowQueue& queue = *partQueues[size_t(k)];
  const unsigned char* record = nullptr;
  if (!partEvents[size_t(k)].awaitWhileRunning(gp, [&] { return queue.pop(&record); })) return nullptr;
  if (record == nullptr) {
    // The end marker. The action's flow ends with its last partition: the partitions are
    // counted, not the rows, since an action fed by its own copies counts the rows they
    // queued as well.
    partDone[size_t(k)] = 1;
    partCurrent[size_t(k)] = nullptr;
    if (partitionsEnded.fetch_add(1, std::memory_order_acq_rel) + 1 == int(partQueues.size())) finished.release(kFinishedPermits);
    return nullptr;
  }
  rowsConsumed.fetch_add(1, std::memory_order_relaxed);
  const int32_t refund = QueuedRowRecord::previousCharge(record);
  const int32_t budget = partBudgets[size_t(k)].bytes.fetch_add(refund, std::memory_order_acq_rel) + refund;
  assert(refund >= 0 && budget <= bufferBytes - kBufferReserve);
  // A distributor waiting for room also hears when the partition has run dry: its budget may
  // stay below the mark while this reader holds a large last record.
  if (budget > wakeProducerMark || queue.empty()) {
    distributorEvent->notify();
    if (partFullEvents) partFullEvents[size_t(k)].notify();
  }
  OneRow* row = partitionPins[size_t(k)]->outputRow;
  decodeRecord(row, QueuedRowRecord::values(record));
  partCurrent[size_t(k)] = row;
  return row;
}

const OneRow* ActionMultithreadRun::currentPartitionRow(int k) const {
  if (k < 0 || size_t(k) >= partCurrent.size()) return nullptr;
  return partCurrent[size_t(k)];
}
