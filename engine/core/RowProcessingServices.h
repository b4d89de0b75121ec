#pragma once
// What the core calls in the row-processing and control actions (MultithreadRun,
// RowCounter), which live in a layer above it. Those actions register their functions once,
// at start-up; until then every call answers its neutral value (no row, no error, nothing
// to do), so the core runs without them.

#include <QString>
#include <QVector>

#include <cstdint>

class ActionItem;
class OneRow;

class RowProcessingServices {
 public:
  struct Hooks {
    // The next row of one partition of a MultithreadRun action's input; waits while the
    // partition queue is empty; null at the partition's end or when the run leaves Running.
    // The row is owned by the MultithreadRun action, valid until the next call for the same
    // partition.
    const OneRow* (*readPartitionRow)(ActionItem* multithreadRun, int partition) = nullptr;
    // The row last returned for that partition (null before the first and after the end).
    const OneRow* (*currentPartitionRow)(ActionItem* multithreadRun, int partition) = nullptr;
    // Checks the parallel segment that starts at the action; true on error (logged).
    bool (*checkParallelSegment)(ActionItem* multithreadRun, QVector<ActionItem*>* all) = nullptr;
    // Starts the distributor and worker threads; true would be an error.
    bool (*startThreads)(ActionItem* multithreadRun) = nullptr;
    // Wakes every waiter, then waits for the threads to end.
    void (*stopThreads)(ActionItem* multithreadRun) = nullptr;
    // True when the counter reports in this run.
    bool (*isCounterActive)(ActionItem* rowCounter) = nullptr;
    // Rows counted so far; safe from the status thread.
    uint64_t (*rowCount)(ActionItem* rowCounter) = nullptr;
    // Logs the counter's final report.
    void (*printCounterReport)(ActionItem* rowCounter) = nullptr;
    // The counter's label, and a new one for a copy.
    QString (*counterLabel)(const ActionItem* rowCounter) = nullptr;
    void (*setCounterLabel)(ActionItem* rowCounter, const QString& label) = nullptr;
  };

  // Replaces the registered functions (a null entry stays neutral). Called before any run.
  static void registerHooks(const Hooks& hooks);
  static const Hooks& hooks();

  static const OneRow* readPartitionRow(ActionItem* multithreadRun, int partition);
  static const OneRow* currentPartitionRow(ActionItem* multithreadRun, int partition);
  static bool checkParallelSegment(ActionItem* multithreadRun, QVector<ActionItem*>* all);
  static bool startThreads(ActionItem* multithreadRun);
  static void stopThreads(ActionItem* multithreadRun);
  static bool isCounterActive(ActionItem* rowCounter);
  static uint64_t rowCount(ActionItem* rowCounter);
  static void printCounterReport(ActionItem* rowCounter);
  static QString counterLabel(const ActionItem* rowCounter);
  static void setCounterLabel(ActionItem* rowCounter, const QString& label);
};
