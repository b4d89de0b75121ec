/*
 * Checks and manages a graph action that runs the segment to its left in several threads, or
 * drains several input branches in parallel. The attribute table drives both reading and saving.
 * Before a run, checkParallelSegment resolves waitfor and walks upstream, writing partition
 * settings into the private data of the actions it passes; its final false means the graph is
 * accepted. During a run, computeCompletion reads the row counters and wakeAll notifies the events
 * and releases the semaphores. close and wakeAll share stateMutex, so the events are not destroyed
 * while they are being notified.
 */
#include "actions/transform/ActionMultithreadRun.h"

#include <QMutexLocker>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/ScriptActionServices.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// The source of the first linked input of a (no such input: null).
ActionItem* firstUpstream(const ActionItem* a) {
  // Links without a source are skipped, so the result can come from a later pin than the first.
  for (const InputPinLink* link : a->d->inputLinks)
    if (link != nullptr && link->source != nullptr) return link->source;
  return nullptr;
}

// Accepts null, and also gives null for an action that reports isMultiThread but is of another
// class, so callers need only one test.
ActionMultithreadRun* asMultithreadRun(ActionItem* a) {
  return a != nullptr && a->isMultiThread() ? dynamic_cast<ActionMultithreadRun*>(a) : nullptr;
}

}  // namespace

// A script action is reported by its script id, which tells the user more than the type name; an
// empty id falls back to the type name.
QString parallelActionName(const ActionItem* action) {
  if (action->isScript()) {
    const QString id = ScriptActionServices::scriptId(action);
    if (!id.isEmpty()) return id;
  }
  return QLatin1String(action->getTypeName());
}

const AttributeTable& ActionMultithreadRun::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  // A function-local static is built once, at the first call, and then shared by all instances.
  // The constructor and save both use it, so a changed row affects loading and saving together.
  static const AttributeTable table = {
      R::text("name", QString())
          .readByHand()
          .field<&ActionMultithreadRun::name>()
          .always()
          .means("the name another MultithreadRun's waitfor gives; empty: Multithread_id_ and a number"),
      R::integer("nPinIn", 1, Read::WholeInt)
          .field<&ActionItem::nPinIn>()
          .means("number of input pins; above 1 the branches are drained in parallel and no row is emitted"),
      R::integer("rowBufferSize", 4, Read::WholeInt)
          .field<&ActionMultithreadRun::rowBufferSize>()
          .means("size of the buffer behind each queue, in MiB"),
      R::integer("nThreads", 1, Read::WholeInt)
          .field<&ActionMultithreadRun::nThreads>()
          .means("copies of the segment on the left of this action, each on a thread of its own"),
      R::text("waitfor", QString())
          .field<&ActionMultithreadRun::waitfor>()
          .means("the name of a MultithreadRun that must have finished before this one's threads start"),
      R::text("partitionOn", QString())
          .field<&ActionMultithreadRun::partitionOn>()
          .means("the column whose runs of equal values go to one copy; empty: rows dealt in turn"),
  };
  return table;
}

ActionMultithreadRun::ActionMultithreadRun(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  shape = 3;
  // The name row is marked readByHand, so it is fetched here, where an empty name can be replaced
  // by a numbered one.
  name = attributeText(element, u"name");
  if (name.isEmpty()) name = QStringLiteral("Multithread_id_%1").arg(ActionItem::globalActionCounter());
}

// close returns early when only metadata was computed, so releaseDataPath is called again here.
// After a full close the second call finds empty containers and null pointers.
ActionMultithreadRun::~ActionMultithreadRun() {
  close();
  releaseDataPath();
}

void ActionMultithreadRun::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 2.08);
  // The saved names are trimmed, and so are the action's own from then on.
  name = name.trimmed();
  // checkParallelSegment compares waitfor with names by exact equality, so both sides are trimmed
  // alike.
  waitfor = waitfor.trimmed();
  partitionOn = partitionOn.trimmed();
  saveAttributes(out, attributeTable());
  out += QStringLiteral("/>\n");
}

ActionItem* ActionMultithreadRun::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionMultithreadRun(elementNode, globalParameters);
}

// Long because it walks the segment once and checks every action on it as it goes.
bool ActionMultithreadRun::checkParallelSegment(const QVector<ActionItem*>& all) {
  // Cleared first, so that a target from an earlier check cannot survive a failure or an emptied
  // waitfor.
  waitforTarget = nullptr;
  if (!waitfor.isEmpty()) {
    ActionMultithreadRun* found = nullptr;
    for (ActionItem* a : all) {
      ActionMultithreadRun* m = asMultithreadRun(a);
      if (m != nullptr && m->name == waitfor) {
        found = m;
        break;
      }
    }
    if (found == nullptr)
      return fail(QStringLiteral("ERROR: The Multithread Action cannot wait for the other Multithread Action named '%1' "
                                 "because it's missing\n")
                      .arg(waitfor));
    // A target that is not planned only gives a warning on both actions; waitforTarget stays null
    // and this action starts without waiting.
    if (!found->d->planned) {
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("WARNING: The Multithread Action '%1' is not running. I cannot wait for it.\n").arg(found->name));
      warningFlag = true;
      found->warningFlag = true;
    } else {
      waitforTarget = found;
    }
  }
  // Threads that wait for each other through waitfor would never start: refuse the loop. Each
  // step follows the first planned MultithreadRun of that name, as the check above does.
  if (waitforTarget != nullptr) {
    ActionMultithreadRun* m = waitforTarget;
    // The step count ends loops that do not pass through this action: if this waits for B, B for C
    // and C for B, m never equals this.
    for (int steps = 0; m != nullptr && steps <= all.size(); ++steps) {
      if (m == this) {
        waitforTarget = nullptr;
        return fail(QStringLiteral("ERROR: The Multithread Action '%1' waits for itself through 'waitfor'\n").arg(name));
      }
      if (m->waitfor.isEmpty()) break;
      ActionMultithreadRun* next = nullptr;
      for (ActionItem* a : all) {
        ActionMultithreadRun* c = asMultithreadRun(a);
        if (c != nullptr && c->name == m->waitfor) {
          // An action that is not planned ends the chain. The search still stops at it, even if a
          // later action has the same name.
          next = c->d->planned ? c : nullptr;
          break;
        }
      }
      m = next;
    }
  }
  // Raises a negative index to 0 but keeps a larger one, which another MultithreadRun may have set
  // here as the entry of its own segment.
  d->partitionIndex = qMax(d->partitionIndex, 0);
  for (int k = 0; k < nPinIn && k < d->inputLinks.size(); ++k) {
    const InputPinLink* link = d->inputLinks[k];
    if (link == nullptr || link->source == nullptr) continue;
    // With several pins each branch counts as one copy, whatever nThreads says: 3 pins and
    // nThreads 4 give n = 1.
    const int n = nPinIn > 1 ? 1 : nThreads;
    ActionItem* a = link->source;
    for (;;) {
      if (a != nullptr) a->d->partitionIndex = 0;
      // Without copies nothing has to support parallel running: the walk only resets partition
      // indexes, up to a source, another multithread action or a cached pin.
      if (n < 2) {
        if (a == nullptr || a->nPinIn <= 0 || a->isMultiThread() || a->d->hasCachedPin) break;
        a = firstUpstream(a);
        continue;
      }
      if (a == nullptr || a->nPinIn <= 0)
        return fail(QStringLiteral("ERROR: This segment of the graph must start with a 'multithread' action when running in parallel\n"));
      a->d->partitionMode.store(0);
      // Tested before the entry is recognised, so the entry's own output may not be cached either.
      if (a->d->hasCachedPin) {
        return a->fail(
            QStringLiteral("ERROR: The output of Action '%1' cannot be connected to several Actions when running in parallel\n")
                .arg(QLatin1String(a->getTypeName())));
      }
      if (ActionMultithreadRun* entry = asMultithreadRun(a)) {
        // Overwrites the 0 set at the top of the loop with the number of copies the entry must
        // feed.
        entry->d->partitionIndex = n;
        if (!partitionOn.isEmpty()) {
          // The column is stored on the entry, not on this action; the entry's close clears it
          // again.
          entry->partitionColumnName = partitionOn;
          if (entry->nThreads > 1) {
            entry->errorFlag = true;
            return fail(QStringLiteral("ERROR: Cannot partitionate data because Number-of-thread(%1)>1 in the entry of the "
                                       "Multithread-Partitionned-Section\n")
                            .arg(entry->nThreads));
          }
        }
        break;
      }
      bool ok = false;
      // A true result ends the check at once, before ok is looked at; a plain refusal comes back
      // as false with ok unset.
      if (a->canRunInParallel(partitionOn, &ok)) return true;
      if (!ok) {
        return a->fail(QStringLiteral("ERROR: The Action '%1' cannot be run in parallel\n").arg(parallelActionName(a)));
      }
      a = firstUpstream(a);
    }
  }
  return false;
}

float ActionMultithreadRun::computeCompletion() {
  if (gp != nullptr && gp->metadataOnly) return ActionItem::computeCompletion();
  if (nPinIn > 1) {
    double sum = 0;
    int linked = 0;
    for (const InputPinLink* link : d->inputLinks) {
      if (link == nullptr || link->source == nullptr) continue;
      const float c = link->source->completion();
      // A branch of unknown progress, reported as negative, counts as half done: 0.8 and -1 give
      // (0.8 + 0.5) / 2 = 0.65.
      sum += c < 0 ? 0.5 : double(c);
      ++linked;
    }
    // Without a linked input there is nothing to average.
    return linked == 0 ? -1.0f : float(sum / linked);
  }
  const InputPinLink* link = d->inputLinks.isEmpty() ? nullptr : d->inputLinks[0];
  if (link == nullptr || link->source == nullptr) return -1;
  const float c = link->source->completion();
  const uint64_t consumed = rowsConsumed.load(std::memory_order_relaxed);
  const uint64_t queued = rowsQueued.load(std::memory_order_relaxed);
  if (consumed == 0 || queued == 0) return c;
  // Scales the source's progress by the share of queued rows already consumed: 0.5 with 300 of 400
  // rows gives 0.375. The relaxed loads suffice for an estimate.
  return float(double(c) * double(consumed) / double(queued));
}

void ActionMultithreadRun::wakeAll() {
  if (gp != nullptr && gp->metadataOnly) return;
  QMutexLocker lock(&stateMutex);
  const int partitions = int(partQueues.size());
  // The arrays may not exist, hence the null tests. partEvents and joinEvents are notified one
  // past their queue counts, so they must be allocated with that extra element; partFullEvents has
  // one per partition.
  if (partEvents)
    for (int i = 0; i <= partitions; ++i) partEvents[size_t(i)].notify();
  if (partFullEvents)
    for (int i = 0; i < partitions; ++i) partFullEvents[size_t(i)].notify();
  if (joinEvents)
    for (int i = 0; i <= int(outQueues.size()); ++i) joinEvents[size_t(i)].notify();
  // One permit per worker, so this must run while workers is still filled.
  drainDone.release(int(workers.size()));
  finished.release(kFinishedPermits);
}

char ActionMultithreadRun::close() {
  if (gp != nullptr && gp->metadataOnly) return false;
  QMutexLocker lock(&stateMutex);
  varColumns.clear();
  waitforTarget = nullptr;
  // Released before the teardown, so that a thread waiting on finished is not left blocked by a
  // closed action.
  finished.release(kFinishedPermits);
  partitionColumnName.clear();
  releaseDataPath();
  return false;
}

// Can be called repeatedly. The output buffers are freed before the worker objects, so no thread
// may still be using them on entry.
void ActionMultithreadRun::releaseDataPath() {
  for (unsigned char*& b : outBuffers) {
    delete[] b;
    b = nullptr;
  }
  outBuffers.clear();
  outQueues.clear();
  outBudgets.reset();
  queueOrder.clear();
  activeQueues = 0;
  for (MultithreadWorkerThread*& w : workers) {
    delete w;
    w = nullptr;
  }
  workers.clear();
  for (unsigned char*& b : partStart) {
    delete[] b;
    b = nullptr;
  }
  partStart.clear();
  partCursor.clear();
  partEnd.clear();
  partPrevCharge.clear();
  partLastAt.clear();
  partLastLength.clear();
  partDone.clear();
  partCurrent.clear();
  partBudgets.reset();
  partQueues.clear();
  for (OutputPin*& p : partitionPins) {
    delete p;
    p = nullptr;
  }
  partitionPins.clear();
  delete distributor;
  distributor = nullptr;
  // The events go after the workers and the distributor. workerEvents and distributorEvent are
  // only set to null, since they own nothing here.
  joinEvents.reset();
  workerEvents = nullptr;
  partEvents.reset();
  distributorEvent = nullptr;
  partFullEvents.reset();
  releaseClones();
}
