#pragma once
// RowCounter: passes the rows of its one input unchanged to its one output and counts them.
// After the run it logs a report (final state, rows, duration, speeds, where its activity lay
// in the run); the status thread reads the running count meanwhile. Inside a parallel segment
// every partition copy counts into its own slot of the master counter, which adds them up.
//
// Ownership. The output row borrows the input row's cells: they belong to the upstream action
// and stay valid until this action pulls again. The counter owns its slots.
//
// Threads. The run thread (or the thread of a partition copy) steps the counter; the status
// thread calls rowCount at any time. Each slot has one writer and is read through atomics, and
// the lock keeps the slots alive while a reader sums them.

#include <QDateTime>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"

class ActionRowCounter : public ActionItem {
 public:
  enum State : int8_t { NotExecuted = 0, WaitingForFirstRow = 1, Counting = 2, FinishedSuccessfully = 3 };
  using Clock = QDateTime (*)();

  // Reads the attributes of attributeTable(); an empty "label" becomes "CounterID_<the action
  // counter after this action's identifier>".
  ActionRowCounter(XMLNode element, GlobalParameters* gp);
  ~ActionRowCounter() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::RowCounter); }
  // Graph version 2.08; runBatch is written when set, so that a saved graph keeps the counter.
  void save(QString& out, const QString& extraAttributes) override;
  // A new count; the slots are left as they are. Never an error.
  char init() override;
  // Folds the slots into the total, once per init; a partition copy signs off to its master.
  // Never an error.
  char close() override;
  void resetStepFunction() override;
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // Gives the counter n per-thread slots, counting into slot 0; a counter that already has
  // slots keeps them (every copy of a segment asks).
  void allocateThreadCounters(int n);
  // Rows counted so far; safe from any thread.
  uint64_t rowCount();
  // False when the counter would neither count nor report in this run (it is then bypassed).
  bool isCounterActive() const;
  // Logs the report at level Message when the run kind asks for one.
  void printCounterReport();
  // The text of the report, as logged.
  QString counterReport();

  // 999, "1 K", "12.3 K", "1.9 M", "1 B".
  static QString formatRowCount(uint64_t n);
  // The decimal text with a blank before every group of three digits: "1 234 567".
  static QString groupDigits(int64_t n);
  // "60 seconds", "1 minute", "24 hours" ...
  static QString formatDuration(int64_t milliseconds);
  static const char* stateText(int state);

  // The first step and the steady step: one row each; true at the end of the input.
  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  // Both steps: passes one row on and counts it; the first also starts the count (a counter
  // still waiting for its first row) and hands over to the steady step.
  static bool passRow(ActionRowCounter* self, bool first);

  QString label;
  int fontSizeCounter = 9;
  int fontSizeLabel = 9;
  QDateTime initTime;
  QDateTime firstRowTime;
  QDateTime endTime;  // invalid until the input ends
  int8_t state = NotExecuted;
  bool displayLabel = false;
  bool compact = false;
  bool reportInteractive = false;
  bool reportBatch = false;
  bool runBatch = false;
  bool closePending = false;
  // The time source of the counter and its report; tests replace it.
  Clock clock = &QDateTime::currentDateTime;

 private:
  // One thread's count, 72 bytes so that two threads never write the same cache line.
  struct CounterSlot {
    std::atomic<uint64_t> count{0};
    char padding[64];
  };
  static_assert(sizeof(CounterSlot) == 72, "a counter slot is 72 bytes");

  // Adds one row to the count this counter writes (one writer per count).
  void countRow() {
    std::atomic<uint64_t>* c = counter_;
    c->store(c->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // The first row: a partition copy starts counting into its master's slot.
  void startCounting();
  // The end of the input (also the end of a stopped run).
  void endOfInput();
  // The count of one slot, 0 once the slots are gone.
  uint64_t slotValue(int index);

  QMutex lock_;
  std::atomic<uint64_t>* counter_;  // where this object counts
  CounterSlot* slots_ = nullptr;    // owned; null without slots
  std::atomic<uint64_t> ownCount_{0};
  int slotCount_ = 1;
  // A partition copy counting into a slot of its master: the master and the slot.
  ActionRowCounter* master_ = nullptr;
  int slotIndex_ = -1;
};
