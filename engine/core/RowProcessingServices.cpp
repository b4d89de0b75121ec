/*
 * Passes calls for partition rows, threads and counters on to functions held in one process-wide
 * table, so that callers do not depend on their implementation. Each forwarder tests its own entry
 * first; when it is not set, the caller gets null, false, 0 or an empty string, and a void call
 * does nothing.
 */
#include "engine/core/RowProcessingServices.h"

namespace {
// Built on first use, so hooks can be registered during static initialization, whatever the order
// of the source files.
RowProcessingServices::Hooks& table() {
  static RowProcessingServices::Hooks h;
  return h;
}
}  // namespace

// Replaces the whole table: entries left unset in hooks also clear those registered earlier.
void RowProcessingServices::registerHooks(const Hooks& hooks) { table() = hooks; }
const RowProcessingServices::Hooks& RowProcessingServices::hooks() { return table(); }


const OneRow* RowProcessingServices::readPartitionRow(ActionItem* m, int partition) {
  return table().readPartitionRow ? table().readPartitionRow(m, partition) : nullptr;
}
const OneRow* RowProcessingServices::currentPartitionRow(ActionItem* m, int partition) {
  return table().currentPartitionRow ? table().currentPartitionRow(m, partition) : nullptr;
}
bool RowProcessingServices::checkParallelSegment(ActionItem* m, QVector<ActionItem*>* all) {
  return table().checkParallelSegment ? table().checkParallelSegment(m, all) : false;
}
bool RowProcessingServices::startThreads(ActionItem* m) {
  return table().startThreads ? table().startThreads(m) : false;
}
void RowProcessingServices::stopThreads(ActionItem* m) {
  if (table().stopThreads) table().stopThreads(m);
}
bool RowProcessingServices::isCounterActive(ActionItem* c) {
  return table().isCounterActive ? table().isCounterActive(c) : false;
}
uint64_t RowProcessingServices::rowCount(ActionItem* c) {
  return table().rowCount ? table().rowCount(c) : 0;
}
void RowProcessingServices::printCounterReport(ActionItem* c) {
  if (table().printCounterReport) table().printCounterReport(c);
}
QString RowProcessingServices::counterLabel(const ActionItem* c) {
  return table().counterLabel ? table().counterLabel(c) : QString();
}
void RowProcessingServices::setCounterLabel(ActionItem* c, const QString& label) {
  if (table().setCounterLabel) table().setCounterLabel(c, label);
}
