#pragma once
// The data path between the threads of a MultithreadRun action: the wait/notify record
// EventCount, the single-producer single-consumer RowQueue of row records, and the layout of
// one queued row record.
//
// Threads. An EventCount has at most one waiting thread at a time and any number of
// notifiers. A RowQueue has exactly one producer thread (push) and one consumer thread (pop).

#include <QMutex>
#include <QSemaphore>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/core/StopAwareWait.h"

class GlobalParameters;
class OneRow;

// A waiter calls prepareWait, checks its condition again, then either cancelWait (it holds) or
// commitWait (block). A notifier first makes the condition true, then calls notify. No wake-up
// is lost: a notification between prepareWait and commitWait makes commitWait return at once.
class EventCount {
 public:
  EventCount() = default;
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  void prepareWait();
  // Blocks until notified, in slices: the wait also ends once the run state of gp leaves
  // Running (or gp is null), even when nobody notifies. The waiter re-checks its condition
  // either way.
  void commitWait(const GlobalParameters* gp);
  void cancelWait();
  void notify();

  // The whole waiter's protocol: returns true once ready() holds, checking it again after
  // every registration so that no notification is lost; false as soon as the run state of gp
  // leaves Running. ready() is called at least once, before any wait.
  template <class Ready>
  bool awaitWhileRunning(const GlobalParameters* gp, Ready ready) {
    while (!ready()) {
      prepareWait();
      if (!StopAwareWait::isRunning(gp)) {
        cancelWait();
        return false;
      }
      if (ready()) {
        cancelWait();
        return true;
      }
      commitWait(gp);
      if (!StopAwareWait::isRunning(gp)) return false;
    }
    return true;
  }

  // After every wait on the semaphore the thread yields the rest of its time slice once.
  bool yieldAfterWake = true;

 private:
  int epoch_ = 0;
  // A permit has been or will be released for a registration the waiter withdrew; it is
  // consumed before the next wait.
  bool mustWait_ = false;
  QMutex mutex_;
  QSemaphore semaphore_{0};
  std::atomic<bool> waiterRegistered_{false};
  std::atomic<int> counter_{0};  // notifications that found a waiter
};

struct RowQueueNode {
  std::atomic<RowQueueNode*> next{nullptr};
  // Null: the end marker of the queue.
  const unsigned char* record = nullptr;
};

// A linked list of record pointers; nodes the consumer has passed are used again by the
// producer and freed with the queue.
class RowQueue {
 public:
  RowQueue();
  ~RowQueue();
  RowQueue(const RowQueue&) = delete;
  RowQueue& operator=(const RowQueue&) = delete;

  // Producer only. A null record is the end marker.
  void push(const unsigned char* record);
  // Producer only: the consumer has taken every record pushed so far.
  bool drained() const { return head_.load(std::memory_order_acquire) == tail_; }
  // Consumer only: nothing to take at the moment.
  bool empty() const { return head_.load(std::memory_order_relaxed)->next.load(std::memory_order_acquire) == nullptr; }
  // Consumer only: false when the queue is empty; otherwise *record is the next record (null
  // for the end marker).
  bool pop(const unsigned char** record) {
    RowQueueNode* n = head_.load(std::memory_order_relaxed)->next.load(std::memory_order_acquire);
    if (n == nullptr) return false;
    *record = n->record;
    head_.store(n, std::memory_order_release);
    return true;
  }

 private:
  // The consumer's field and the producer's fields lie on different cache lines.
  alignas(64) std::atomic<RowQueueNode*> head_;
  alignas(64) RowQueueNode* tail_;
  RowQueueNode* firstFree_;  // the oldest node the consumer has passed
  RowQueueNode* headCopy_;   // the producer's last reading of head_
};

// One queued row, written back to back into its queue's ring buffer: the charge of the record
// written before it into the same queue (i32, 0 for the first), then the encoded values of
// every column in column order. It holds no column count and no types: the reader decodes it
// with the metadata published for the queue.
namespace QueuedRowRecord {
constexpr int kHeaderBytes = 4;

inline int32_t previousCharge(const unsigned char* record) {
  int32_t v;
  std::memcpy(&v, record, sizeof v);
  return v;
}
inline unsigned char* values(const unsigned char* record) {
  return const_cast<unsigned char*>(record) + kHeaderBytes;
}
// Writes the record of the first columns values of row at `at`; returns the address after it.
unsigned char* write(unsigned char* at, int32_t previousCharge, const OneRow* row, int columns);
}  // namespace QueuedRowRecord
