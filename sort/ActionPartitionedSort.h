#pragma once
// PartitionedSort: sorts its one input a partition at a time, in memory. A partition is a run of
// consecutive rows with the same value in the partitioning column; each is copied into large
// reused blocks, sorted by the fields (the radix sorter above 1000 records when the fields allow
// it, else the key quicksort) and emitted before the next one is read. Partitions keep their
// input order.
//
// Ownership. The action owns its blocks, the record list, both sorters and the key row; the
// output row points into the blocks, so a consumer keeps a value past its next pull only by
// copying it. close frees all of it.
//
// Threads. In a parallel segment each copy runs on its own thread with its own memory, and
// binds its partition column, fields and output metadata from its own first row, waiting for no
// other copy: the master's first row may lie behind rows that a waiting copy would stop reading.
// The copies bind one at a time under the master's lock, so that a failure is logged once (the
// later copies see the run stopped).

#include <QString>
#include <QVector>

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/PinOutMetaData.h"
#include "sort/KeyQuickSort.h"
#include "sort/RadixSorter.h"
#include "sort/SortField.h"

class ActionPartitionedSort : public ActionItem {
 public:
  // Partitions of more records than this go to the radix sorter (when it takes the fields).
  static constexpr int kQuickSortLimit = 1000;
  // Room of the record list from the first row on.
  static constexpr int kFirstRecordRoom = 100000;

  // Reads the attributes of attributeTable() and the fields; checks nothing.
  ActionPartitionedSort(XMLNode element, GlobalParameters* gp);
  ~ActionPartitionedSort() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::PartitionedSort); }
  void save(QString& out, const QString& extraAttributes) override;
  // True (logged) without a field, or when a date field has no format.
  char init() override;
  // Frees the blocks, the record list, both sorters and the key row. Never an error.
  char close() override;
  void resetStepFunction() override;
  // Yes without fields, else exactly when partitioned on the partitioning column.
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // The step function: at most one row per call.
  static bool runPartitionedSort(ActionItem* action);
  // Binds the partitioning column and the fields to output (a copy of the first input row with
  // its own metadata) and sets its sort entries. True on error (logged, run state Error).
  bool resolvePartitionedSortColumns(OneRow& output);

  // Block bytes: blockSize MiB, formed in 64 bits.
  uint64_t blockBytes() const { return uint64_t(int64_t(blockSize)) * 1048576u; }
  // Blocks held now (tests).
  int blockCount() const { return int(recordBlocks.size()); }

  // ---- Attributes ----
  QVector<SortField> sortFields;
  QString partitioningVariable;
  int32_t blockSize = 10;
  bool checkNumeric = true;
  bool allowEmpty = true;
  uint8_t extractFlags = 3;

  // ---- Run state ----
  int64_t emitIndex = 0;
  int64_t rowCounter = 0;
  bool firstStep = true;
  bool emitting = false;
  int32_t partitionColumn = -1;
  std::vector<SortKeyRecord*> partitionRecords;
  std::vector<unsigned char*> recordBlocks;
  OneRow* keyRow = nullptr;
  PinOutMetaData keyRowMeta;
  RadixSorter radixSorter{0x80000};
  QuickSortWorkspace quickSortWorkspace;
  bool useRadix = false;

 private:
  // The first step: first row, first block, key row, the columns.
  bool firstRow();
  // Binds the columns from the first row; a copy of a segment (the master included) under the
  // master's lock.
  bool resolve(const OneRow* in);
  bool resolveOwn(const OneRow* in);
  // Collects, sorts and starts emitting the next partition; true at the end or on failure.
  bool nextPartition();
  void emitCurrent();
  void releaseMemory();

  std::mutex resolveMutex_;  // the master's: its copies bind one at a time
};
