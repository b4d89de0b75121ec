/*
 * Implements the blocking side of the wait/notify record, the producer side of the row queue and
 * the writing of a row record. A waiter registers and then checks its condition again, while a
 * notifier changes the condition and then looks for a registration, so at least one of them sees
 * the other. The queue recycles list nodes its consumer has passed.
 */
#include "actions/transform/MultithreadQueues.h"

#include <QMutexLocker>

#include <sched.h>

#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"

namespace {
void yieldOnce() { sched_yield(); }
}  // namespace

// ---- EventCount ----

void EventCount::prepareWait() {
  if (mustWait_) {
    mustWait_ = false;
    // The notifier that owes this permit has already taken the registration away and is about
    // to release it, so this wait is short.
    semaphore_.acquire();
    if (yieldAfterWake) yieldOnce();
  }
  {
    QMutexLocker lock(&mutex_);
    epoch_ = counter_.load(std::memory_order_relaxed);
    waiterRegistered_.store(true, std::memory_order_relaxed);
  }
  // Pairs with the fence in notify: the registration must be visible before the waiter checks its
  // condition again.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void EventCount::commitWait(const GlobalParameters* gp) {
  // Notified since prepareWait, for example epoch_ 5 and counter_ 6. cancelWait then finds no
  // registration and leaves mustWait_ set, so the permit is consumed later.
  if (epoch_ != counter_.load(std::memory_order_relaxed)) {
    cancelWait();
    return;
  }
  while (!semaphore_.tryAcquire(1, StopAwareWait::kStopPollMilliseconds)) {
    if (!StopAwareWait::isRunning(gp)) {
      // Withdrawn: a notification that races with this leaves its permit for the next
      // prepareWait to consume.
      cancelWait();
      return;
    }
  }
  if (yieldAfterWake) yieldOnce();
}

void EventCount::cancelWait() {
  mustWait_ = true;
  if (waiterRegistered_.load(std::memory_order_relaxed)) {
    QMutexLocker lock(&mutex_);
    // Checked again under the lock, since a notifier may have taken the registration meanwhile and
    // then owes a permit.
    if (waiterRegistered_.load(std::memory_order_relaxed)) {
      waiterRegistered_.store(false, std::memory_order_relaxed);
      mustWait_ = false;
    }
  }
}

void EventCount::notify() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!waiterRegistered_.load(std::memory_order_relaxed)) return;
  {
    QMutexLocker lock(&mutex_);
    if (!waiterRegistered_.load(std::memory_order_relaxed)) return;
    counter_.fetch_add(1, std::memory_order_relaxed);
    waiterRegistered_.store(false, std::memory_order_relaxed);
  }
  semaphore_.release(1);
}

// ---- RowQueue ----

RowQueue::RowQueue() {
  RowQueueNode* n = new RowQueueNode;
  head_.store(n, std::memory_order_relaxed);
  tail_ = firstFree_ = headCopy_ = n;
}

RowQueue::~RowQueue() {
  // Every node lies on the chain from the oldest free one to the tail.
  RowQueueNode* n = firstFree_;
  while (n != nullptr) {
    RowQueueNode* next = n->next.load(std::memory_order_relaxed);
    delete n;
    n = next;
  }
}

void RowQueue::push(const unsigned char* record) {
  RowQueueNode* n;
  // head_ is read again only when the known free nodes run out. The acquire pairs with the release
  // in pop, so the consumer has finished with a node before it is reused.
  if (firstFree_ == headCopy_) headCopy_ = head_.load(std::memory_order_acquire);
  if (firstFree_ == headCopy_) {
    n = new RowQueueNode;
  } else {
    n = firstFree_;
    firstFree_ = firstFree_->next.load(std::memory_order_relaxed);
  }
  // A recycled node still holds its old link, which must be cleared before the node is published.
  n->next.store(nullptr, std::memory_order_relaxed);
  n->record = record;
  // The release makes the record visible to the consumer along with the link.
  tail_->next.store(n, std::memory_order_release);
  tail_ = n;
}

// ---- QueuedRowRecord ----

unsigned char* QueuedRowRecord::write(unsigned char* at, int32_t previousCharge, const OneRow* row, int columns) {
  // Nothing checks the space at the target: values of 9 and 5 bytes need 18 with the header.
  std::memcpy(at, &previousCharge, sizeof previousCharge);
  unsigned char* p = at + kHeaderBytes;
  const unsigned char* const* cols = row->getAllColForRead();
  for (int i = 0; i < columns; ++i) {
    const int n = row->totalLengthField(i);
    std::memcpy(p, cols[i], size_t(n));
    p += n;
  }
  return p;
}
