/*
 * Turns each pull into one output row by moving between collecting and emitting. The first call
 * takes the first row, gets a block, builds the key row and binds the columns; nextPartition then
 * packs rows into the blocks until the partition value changes, sorts pointers to them and emits
 * the first. Later calls walk the same pointer list and start the next partition only when it is
 * used up. The row that ended one partition stays the pin's current row and opens the next, so
 * nothing else may pull from that pin in between.
 */
#include "sort/ActionPartitionedSort.h"

#include <cstring>

#include "engine/core/ActionItemPrivate.h"
#include "engine/model/OneRow.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// Records start on 8-byte boundaries: their headers hold pointers and 64-bit keys.
inline uint64_t alignedRecordSize(uint64_t bytes) { return (bytes + 7) & ~uint64_t(7); }

}  // namespace

// The constructor reads and save writes through this one table, so an attribute added here needs
// no code in either. The sort fields are child elements and are handled apart from it.
const AttributeTable& ActionPartitionedSort::attributeTable() {
  using R = AttributeRow;
  static const AttributeTable table = {
      R::integer("blockSize", 10, AttributeReader::LeadingInt)
          .field<&ActionPartitionedSort::blockSize>()
          .means("size of the memory block that holds one partition, in MiB"),
      sortCheckNumericRow().field<&ActionPartitionedSort::checkNumeric>(),
      sortAllowEmptyRow().field<&ActionPartitionedSort::allowEmpty>(),
      R::text("partitioningVariable", QStringLiteral(""))
          .field<&ActionPartitionedSort::partitioningVariable>()
          .always()
          .means("the column whose runs of equal values are the partitions, each sorted on its own (used as written, "
                 "never run)"),
  };
  return table;
}

ActionPartitionedSort::ActionPartitionedSort(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  sortFields = readSortFields(element);
}

ActionPartitionedSort::~ActionPartitionedSort() { releaseMemory(); }

void ActionPartitionedSort::save(QString& out, const QString& extraAttributes) {
  // saveAI leaves the start tag open: the attributes must follow it directly, and the ">" below
  // closes the tag before the first field element.
  saveAI(out, extraAttributes, sortSaveVersion(allowEmpty));
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n");
  for (const SortField& f : sortFields) writeSortFieldXml(f, out);
  out += QStringLiteral("</PartitionedSort>\n");
}

char ActionPartitionedSort::init() {
  if (ActionItem::init()) return true;
  rowCounter = 0;
  extractFlags = sortExtractionFlags(checkNumeric, allowEmpty);
  emitting = false;
  firstStep = true;
  // Stays -1 until the columns are bound; firstRow takes a negative value as a reason to end the
  // run.
  partitionColumn = -1;
  emitIndex = 0;
  if (sortFields.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error PartitionedSort: no column on which to sort?"));
    errorFlag = true;
    return true;
  }
  return dateFieldLacksFormat(*this, sortFields);
}

// Called by close and again by the destructor, so everything freed is also emptied or set to null.
// The record list goes before the blocks it points into, and the key row before the metadata it
// was built on.
void ActionPartitionedSort::releaseMemory() {
  partitionRecords.clear();
  partitionRecords.shrink_to_fit();
  for (auto it = recordBlocks.rbegin(); it != recordBlocks.rend(); ++it) bigFree(*it);
  recordBlocks.clear();
  releaseQuickSortStack(quickSortWorkspace);
  radixSorter.release();
  delete keyRow;
  keyRow = nullptr;
  keyRowMeta.clear();
}

char ActionPartitionedSort::close() {
  ActionItem::close();
  // Every case, not only while the run is still going: a finished console run would otherwise
  // keep the blocks until the process ends.
  releaseMemory();
  return false;
}

void ActionPartitionedSort::resetStepFunction() { stepFunction = &ActionPartitionedSort::runPartitionedSort; }

char ActionPartitionedSort::canRunInParallel(const QString& partitionColumnName, bool* ok) {
  // The answer goes out through ok; the return value is false whatever the answer is. The names
  // are compared as written and with case, so "Key" does not match "key".
  if (ok) *ok = sortFields.isEmpty() || partitioningVariable == partitionColumnName;
  return false;
}

ActionItem* ActionPartitionedSort::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionPartitionedSort(elementNode, globalParameters);
}

bool ActionPartitionedSort::resolvePartitionedSortColumns(OneRow& output) {
  partitionColumn = output.getIndexOfColumn(partitioningVariable);
  if (partitionColumn < 0)
    return fail(QStringLiteral("\nError: Sort: Partitioning var '%1' nor found.").arg(partitioningVariable));
  QVector<SortInfos> fieldInfos;
  if (bindSortFields(*this, sortFields, output, SortFieldNames::FromGraph, &fieldInfos)) return true;
  // Taken before setSortInfos below replaces it. The output may declare an order only if the input
  // is already sorted first on the partition column: input sorted on column 2 with a field on
  // column 0 gives (2, 0). Otherwise the partitions follow each other in no known order and the
  // list stays empty.
  const QVector<SortInfos> incoming = output.sortInfos();
  QVector<SortInfos> out;
  if (!incoming.isEmpty() && incoming.first().column == partitionColumn) {
    out.reserve(fieldInfos.size() + 1);
    out.append(SortInfos(partitionColumn, incoming.first().type));
    out += fieldInfos;
  }
  output.setSortInfos(out);
  return false;
}

bool ActionPartitionedSort::resolveOwn(const OneRow* in) {
  OneRow* output = getOutputRowForOutputPin(0);
  output->copyFrom(in);
  output->copyMeta();
  return resolvePartitionedSortColumns(*output);
}

bool ActionPartitionedSort::resolve(const OneRow* in) {
  ActionItem* masterAction = d->masterAction;
  if (masterAction == nullptr && d->copyCount == 0) return resolveOwn(in);
  auto* master = masterAction == nullptr ? this : dynamic_cast<ActionPartitionedSort*>(masterAction);
  if (master == nullptr)
    return fail(QStringLiteral("ERROR: the master of a PartitionedSort copy is not a PartitionedSort action."));
  // The lock is the master's even when the master itself binds, so all copies queue on one mutex.
  // The run state is looked at only once the lock is held, because the copy before may have failed
  // meanwhile.
  std::lock_guard<std::mutex> lock(master->resolveMutex_);
  // A copy that failed has logged why and stopped the run.
  if (runState() != GlobalParameters::Running) return true;
  return resolveOwn(in);
}

bool ActionPartitionedSort::firstRow() {
  firstStep = false;
  const OneRow* in = getNextRowFromInPin(0);
  if (in == nullptr) return true;
  partitionRecords.reserve(kFirstRecordRoom);
  // init does not free blocks, so one may still be here from before and is used again.
  if (recordBlocks.empty()) {
    void* block = bigMalloc(blockBytes());
    if (block == nullptr)
      return fail(QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n"));
    recordBlocks.push_back(static_cast<unsigned char*>(block));
  }
  delete keyRow;
  keyRowMeta.clear();
  keyRow = new OneRow(&keyRowMeta);
  keyRow->copyFrom(in);
  keyRow->copyMeta();
  keyRow->setNumberOfColumns(in->sz());
  keyRow->getAllColForWrite();

  if (resolve(in)) return true;
  // Comes after the binding, so that the sorter judges the fields in their bound form. A result of
  // 0 or less means quicksort for every partition.
  useRadix = radixSorter.setup(1, sortFields) > 0;
  return partitionColumn < 0 || runState() != GlobalParameters::Running;
}

void ActionPartitionedSort::emitCurrent() {
  heartbeat = 10;
  OneRow* output = getOutputRowForOutputPin(0);
  output->initFromBuffer(const_cast<unsigned char*>(static_cast<const unsigned char*>(partitionRecords[emitIndex]->row)),
                         0, -1);
  setRowReadyForOutput(0);
  ++emitIndex;
}

bool ActionPartitionedSort::nextPartition() {
  // The row is already pulled: by firstRow for the first partition, by the loop below for the
  // later ones. Null here is the normal end of the input.
  const OneRow* r = getCurRowFromInPin(0);
  if (r == nullptr) return true;
  const int n = r->sz();
  const int fieldCount = sortFields.size();
  const uint64_t header = uint64_t(SortKeyRecord::sizeFor(fieldCount));
  const uint64_t capacity = blockBytes();
  partitionRecords.clear();
  size_t blockIndex = 0;
  uint64_t used = 0;
  const SortField* fields = sortFields.constData();

  while (r != nullptr) {
    const uint64_t len = uint64_t(r->totalLengthRow());
    const uint64_t need = alignedRecordSize(len + header);
    if (len + header > capacity)
      return fail(QStringLiteral(
          "\nError: InlineSort: memory buffer to small to contain one row: increase buffer size\n"));
    // The padding is left out of the test, yet used cannot pass the block's end: the capacity is a
    // whole number of MiB and so a multiple of 8. A record of 61 bytes takes 64.
    if (used + len + header > capacity) {
      ++blockIndex;
      used = 0;
      // A new block is allocated only when this partition needs more than any before it; the
      // others are filled again from the start.
      if (blockIndex == recordBlocks.size()) {
        void* block = bigMalloc(capacity);
        if (block == nullptr)
          return fail(QStringLiteral("\nError: InlineSort: Memory allocation: not enough memory: use another "
                                     "sorting algorithm or decrease buffer size\n"));
        recordBlocks.push_back(static_cast<unsigned char*>(block));
      }
    }
    unsigned char* at = recordBlocks[blockIndex] + used;
    auto* record = reinterpret_cast<SortKeyRecord*>(at);
    record->fieldCount = fieldCount;
    record->tag = 0;
    unsigned char* values = at + header;
    record->row = values;
    r->storeInBuffer(values);
    // The keys are taken from the packed copy and not from r, whose values may go at the next
    // pull.
    keyRow->initFromBuffer(values, 0, n);
    used += need;
    partitionRecords.push_back(record);
    if (extractSortKeys(*record, fields, *keyRow, extractFlags))
      return fail(
          QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters on row %1")
              .arg(rowCounter));
    ++rowCounter;
    r = getNextRowFromInPin(0);
    heartbeat = 10;
    if (r == nullptr) break;
    // The key row points at the last record's copy, which outlives the pull.
    if (r->colForHash(partitionColumn) != keyRow->colForHash(partitionColumn)) break;
  }
  // A null row can also mean that the run was stopped; a partition cut short that way must not be
  // emitted.
  if (runState() != GlobalParameters::Running) return true;

  const int count = int(partitionRecords.size());
  bool sorted = false;
  // 1000 records still go to quicksort, 1001 to the radix sorter. sortSerial returns true when it
  // fails, hence the negation, and quicksort then takes over.
  if (useRadix && count > kQuickSortLimit) sorted = !radixSorter.sortSerial(partitionRecords.data(), count, nullptr);
  if (!sorted) quickSortKeys(quickSortWorkspace, partitionRecords.data(), 0, count, nullptr);
  emitIndex = 0;
  emitCurrent();
  emitting = true;
  return false;
}

bool ActionPartitionedSort::runPartitionedSort(ActionItem* action) {
  auto* self = static_cast<ActionPartitionedSort*>(action);
  if (self->emitting) {
    if (self->emitIndex < int64_t(self->partitionRecords.size())) {
      self->emitCurrent();
      return false;
    }
    // Falls through to nextPartition in the same call, so the end of a partition does not cost a
    // pull without a row.
    self->emitting = false;
  } else if (self->firstStep) {
    if (self->firstRow()) return true;
  }
  return self->nextPartition();
}
