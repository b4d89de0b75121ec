// The aggregate action's run: the first step and the two grouping algorithms.

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "actions/transform/ActionAggregate.h"
#include "actions/transform/AggregateRecordStore.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/RowBlock.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/ByteKernels.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"

namespace {

// Permits released by a segment master once its control tables are read: more than any
// segment has copies.
constexpr int kMetaPermits = 1000;

// Tells whether two packed keys agree over n bytes. Below 32 the length itself indexes the kernel
// table, so n must not be negative. One n serves both buffers, so the caller compares the two
// sizes first.
bool sameBytes(const unsigned char* a, const unsigned char* b, int n) {
  return (n >= 32 ? matchLength(a, b, n) : leadingMatchKernels[n](a, b)) == n;
}

// Groups from which the lookups of a block are fetched ahead.
constexpr int64_t kLookaheadGroups = 8192;

// Leaves slack for longer keys to come: a key of 50 bytes gives 70, and a key of 0 bytes still
// gives 10, so malloc is never asked for nothing.
int grownCapacity(int size) { return static_cast<int>(size * 1.2 + 10.0); }

}  // namespace

// Long because a definition's columns, operations and group store are bound from the first row
// in one pass.
bool ActionAggregate::prepareAggregate(OneAggregate* def, ActionAggregate* action, const OneRow* first) {
  // What an earlier preparation left is dropped and nulled before anything can fail, so an early
  // return leaves no dangling pointer. The callers turn true into failLogged and add no message of
  // their own.
  delete def->accumulator;
  def->accumulator = nullptr;
  delete def->recordStore;
  def->recordStore = nullptr;
  def->combineFlags();
  const QString notFound = QStringLiteral("ERROR: column '%1' not found.\n");
  for (OutputVar& v : def->variables) {
    v.column = -1;
    if (first == nullptr) continue;
    // Names from a control table are data, used as they stand.
    const QString name = v.fromPin ? v.name : action->expandString(v.name);
    v.column = first->getIndexOfColumn(name);
    if (v.column < 0) {
      MainUI::addLog(MainUI::Error, notFound.arg(name));
      return true;
    }
  }
  if (first == nullptr) {
    // Without a row, 0 records that a weight is configured, not where it is. No row is read
    // through this index, since both callers then write their single row and end.
    def->weightColumn = def->rowWeight.isEmpty() ? -1 : 0;
    def->accumulator = new GroupAccumulator(def->variables.size(), def->combined);
    return false;
  }
  def->weightColumn = -1;
  if (!def->rowWeight.isEmpty()) {
    def->weightColumn = first->getIndexOfColumn(def->rowWeight);
    if (def->weightColumn < 0) {
      MainUI::addLog(MainUI::Error, notFound.arg(def->rowWeight));
      return true;
    }
  }
  QVector<int> columns;
  for (AggregateGroupBy& e : def->groupBy) {
    const QString name = e.fromPin ? e.name : action->expandString(e.name);
    e.column = first->getIndexOfColumn(name);
    if (e.column < 0) {
      MainUI::addLog(MainUI::Error, notFound.arg(name));
      return true;
    }
    columns.append(e.column);
  }
  const int g = columns.size();
  // Two cases need no group table: a lone aggregate without group-by columns, and the sorted
  // algorithm, which holds one open group at a time. With several in-RAM definitions, one without
  // group-by columns gets its accumulator at the end of this method.
  if ((g == 0 && action->aggregations.size() == 1) || !action->inRAMAlgo) {
    if (action->checkSort && g > 0) {
      const QVector<SortInfos> sorts = first->getSortInfosDeep();
      // The group-by columns must be the first g sort columns, in whatever order. Grouping by B, A
      // on an input sorted on A, B, C passes, since both lie in the first two entries; sorted on
      // A, C, B it fails, because equal pairs of A and B need not be adjacent there.
      const int m = sorts.size() < g ? sorts.size() : g;
      for (const AggregateGroupBy& e : def->groupBy) {
        int found = -1;
        for (int i = m - 1; i >= 0; --i)
          if (sorts[i].column == e.column) {
            found = i;
            break;
          }
        if (found < 0) {
          MainUI::addLog(MainUI::Error,
                         QStringLiteral("ERROR: The input table is not sorted on column '%1'.\nThere are 2 solutions:\n"
                                        "1.Use the \"in-RAM\" algorithm (it's faster because it does not require any "
                                        "preliminary sort).\n2.Sort the input table on all the columns used inside the "
                                        "'group by' clause.\n")
                             .arg(e.name));
          return true;
        }
        const int t = sorts[found].type;
        if (t != SortInfos::NumericAscending && t != SortInfos::NumericDescending && t != SortInfos::TextAscending &&
            t != SortInfos::TextDescending) {
          MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: un-supported sort-type for column '%1'.\n").arg(e.name));
          return true;
        }
      }
    }
    if (def->keyPacker.initForAggr(first, columns)) return true;
    def->accumulator = new GroupAccumulator(def->variables.size(), def->combined);
    return false;
  }
  if (g > 0) {
    // The store makes, updates and frees group accumulators through the three callbacks. Behind a
    // group's key it keeps a pointer to the accumulator, which emitNextGroup copies out.
    def->recordStore = new AggregateRecordStore(first, columns, &ActionAggregate::createAccumulator,
                                                &ActionAggregate::updateAccumulator,
                                                &ActionAggregate::deleteAccumulator, 8, def,
                                                AggregateRecordStore::kDefaultChunkSize,
                                                GroupAccumulator::footprint(def->variables.size(), def->combined));
    if (def->recordStore->failure() != AggregateRecordStore::NoFailure) {
      MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: aggregate: not enough memory for the group table"));
      return true;
    }
    return false;
  }
  def->accumulator = new GroupAccumulator(def->variables.size(), def->combined);
  return false;
}

// Writes the one row of an empty input or of an aggregate without groups. Null group cells come
// first and the aggregates follow, so with 2 group-by columns the first aggregate lands in column
// 2. The caller resets outputValues beforehand.
bool ActionAggregate::writeSingleRow(OneAggregate* def, int pin) {
  OneRow* out = getOutputRowForOutputPin(pin);
  const int g = def->groupBy.size();
  unsigned char** cols = out->getAllColForWrite();
  for (int i = 0; i < g; ++i) cols[i] = nullTextCell;
  if (writeGroupRow(def->accumulator, def->counts, cols + g, def, &outputValues)) return true;
  setRowReadyForOutput(pin);
  return false;
}

bool ActionAggregate::firstStep(ActionItem* action) {
  ActionAggregate* self = static_cast<ActionAggregate*>(action);
  return self->inRAMAlgo ? firstStepInRam(self) : firstStepSorted(self);
}

// Returning true ends the action, after a normal finish as well as after a failure. Without
// group-by columns the whole input is read here; with them, the first row opens the first group
// and sortedStreamStep carries on.
bool ActionAggregate::firstStepSorted(ActionAggregate* self) {
  OneAggregate* def = self->aggregations.first();
  ActionAggregate* master = self->d->masterAction != nullptr ? dynamic_cast<ActionAggregate*>(self->d->masterAction) : nullptr;
  const OneRow* row = nullptr;
  if (self->d->masterAction != nullptr) {
    row = self->getNextRowFromInPin(0);
    // A copy without rows leaves before it waits for the lists, and without the single row that
    // always1Row would ask for.
    if (row == nullptr) return true;
    if (master == nullptr) {
      self->fail(QStringLiteral("ERROR: the master of an aggregate copy is not an aggregate action."));
      return true;
    }
    if (!master->d->takeMeta(self->gp)) return true;
    if (!StopAwareWait::isRunning(self->gp)) return true;
    const OneAggregate* m = master->aggregations.first();
    // The copies read separate lists because the master goes on to write column indexes into its
    // own groupBy and variables in prepareAggregate.
    def->groupBy = m->groupByForCopies;
    def->variables = m->variablesForCopies;
  } else {
    // The master of a parallel segment reads its control tables before its first row: its
    // copies wait for these lists, and its first row may lie behind rows they must go on
    // reading. Released on every path, an empty input and a failure included.
    const bool readFirst = self->d->copyCount > 0;
    if (!readFirst) row = self->getNextRowFromInPin(0);
    def->groupBy = def->definitionGroupBy;
    def->variables = def->definitionVariables;
    const bool failed = self->readControlTables(def);
    def->groupByForCopies = def->groupBy;
    def->variablesForCopies = def->variables;
    self->d->publishMeta(kMetaPermits);
    if (failed) return true;
    if (readFirst) row = self->getNextRowFromInPin(0);
  }
  if (row == nullptr && !self->always1Row) return true;
  if (!StopAwareWait::isRunning(self->gp)) return true;

  if (prepareAggregate(def, self, row)) return self->failLogged();
  OneRow* out = self->getOutputRowForOutputPin(0);
  if (computeOutputMeta(def, self, row, out)) {
    self->fail(QStringLiteral("ERROR: no aggregation to compute?"));
    return true;
  }
  if (row == nullptr) {
    self->outputValues.reset();
    self->writeSingleRow(def, 0);
    return true;
  }
  if (def->groupBy.isEmpty()) {
    for (; row != nullptr; row = self->getNextRowFromInPin(0)) {
      accumulateRow(def->accumulator, row, def);
      // This loop can consume a whole input without returning to the engine, so it sets the
      // heartbeat and looks for a stop itself.
      self->heartbeat = kHeartbeatBeforeStep;
      if (!StopAwareWait::isRunning(self->gp)) return true;
    }
    self->outputValues.reset();
    self->writeSingleRow(def, 0);
    return true;
  }
  self->stepFunction = &ActionAggregate::sortedStreamStep;
  const int s = AggregateRecordStore::packedKeySize(def->keyPacker, row->getAllColForRead());
  def->keyCapacity = grownCapacity(s);
  def->currentKey = static_cast<unsigned char*>(std::malloc(def->keyCapacity));
  def->otherKey = static_cast<unsigned char*>(std::malloc(def->keyCapacity));
  if (def->currentKey == nullptr || def->otherKey == nullptr) throw std::bad_alloc();
  // The first row is packed and counted now, because sortedStreamStep begins by reading the next
  // row and compares it with this key.
  AggregateRecordStore::packKey(def->keyPacker, row->getAllColForRead(), def->currentKey);
  def->currentKeySize = s;
  accumulateRow(def->accumulator, row, def);
  return false;
}

// Reads rows until the key changes, then writes the finished group, so a call produces at most one
// row. For keys A, A, B, B, B the first step has counted the first A. The first call reads A and
// B, writes A with 2 rows and opens B; the second reads B, B and the end, writes B with 3 rows and
// returns true.
bool ActionAggregate::sortedStreamStep(ActionItem* action) {
  ActionAggregate* self = static_cast<ActionAggregate*>(action);
  OneAggregate* def = self->aggregations.first();
  while (const OneRow* row = self->getNextRowFromInPin(0)) {
    const unsigned char* const* cols = row->getAllColForRead();
    const int s = AggregateRecordStore::packedKeySize(def->keyPacker, cols);
    // Both buffers share one capacity and grow together. The current key still identifies the open
    // group, so realloc keeps its bytes; the other holds nothing needed any more and is replaced
    // without a copy.
    if (s > def->keyCapacity) {
      def->keyCapacity = grownCapacity(s);
      unsigned char* grown = static_cast<unsigned char*>(std::realloc(def->currentKey, def->keyCapacity));
      if (grown == nullptr) throw std::bad_alloc();
      def->currentKey = grown;
      std::free(def->otherKey);
      def->otherKey = static_cast<unsigned char*>(std::malloc(def->keyCapacity));
      if (def->otherKey == nullptr) throw std::bad_alloc();
    }
    AggregateRecordStore::packKey(def->keyPacker, cols, def->otherKey);
    if (s == def->currentKeySize && sameBytes(def->currentKey, def->otherKey, s)) {
      accumulateRow(def->accumulator, row, def);
      self->heartbeat = kHeartbeatBeforeStep;
      if (!StopAwareWait::isRunning(self->gp)) return true;
      continue;
    }
    // The row written points into the current key: the swap keeps it until the next step.
    const int written = self->emitSortedGroup(def);
    std::swap(def->currentKey, def->otherKey);
    def->currentKeySize = s;
    // One accumulator serves the groups in turn: it is cleared once the finished group is written,
    // then counts the row that ended that group as the first of the next.
    def->accumulator->reset();
    accumulateRow(def->accumulator, row, def);
    return written == 2;
  }
  // No later key closes the last group, so the end of the input does.
  self->emitSortedGroup(def);
  return true;
}

int ActionAggregate::emitSortedGroup(OneAggregate* def) {
  OneRow* out = getOutputRowForOutputPin(0);
  outputValues.reset();
  unsigned char** cols = out->getAllColForWrite();
  def->keyPacker.readFromBuffer(cols, def->currentKey);
  if (writeGroupRow(def->accumulator, def->counts, cols + def->groupBy.size(), def, &outputValues)) return 2;
  setRowReadyForOutput(0);
  return 1;
}

// Adds one row to the definitions, the last first, and stops at the first store that refuses it;
// the definitions before that one have then not seen the row. currentRow is set first because
// insert is given only the cells.
bool ActionAggregate::addRowToAll(const OneRow* row) {
  currentRow = row;
  for (int k = aggregations.size() - 1; k >= 0; --k) {
    OneAggregate* def = aggregations[k];
    if (def->recordStore == nullptr) {
      accumulateRow(def->accumulator, row, def);
      continue;
    }
    if (def->recordStore->insert(row->getAllColForRead())) continue;
    return failStore(def);
  }
  return false;
}

bool ActionAggregate::failStore(OneAggregate* def) {
  if (def->recordStore->failure() == AggregateRecordStore::KeyTooLong)
    return fail(QStringLiteral("ERROR: aggregate: group-by values too long (%1 bytes)").arg(def->recordStore->failedKeyLength()));
  return fail(QStringLiteral("ERROR: aggregate: not enough memory for the group table"));
}

bool ActionAggregate::addBlockToAll(const RowBlock* block, int from) {
  // The failure reported is the one that adding row by row would meet first (the earliest
  // row, and of a row the definition added first). The parallel road adds slice after slice
  // and stops after the slice of a failure: no later row can fail first.
  const int to = block->rowCount();
  OneAggregate* failed = nullptr;
  if (blockNumbers_.takes(from, to)) {
    blockNumbers_.run(block, from, to,
                      [&](int a, int b) { return addRangeToAll(block, a, b, &blockNumbers_, &failed) == b; });
  } else {
    addRangeToAll(block, from, to, nullptr, &failed);
  }
  return failed != nullptr && failStore(failed);
}

// Returns the first row not added by all definitions, or the end of the range. Take rows 0 to 99
// and two definitions: if the last one fails at row 40, the first runs over rows 0 to 39 only, and
// should it fail at 12, it becomes the one reported. If neither earlier row fails, the last one
// stays reported, as in addRowToAll.
int ActionAggregate::addRangeToAll(const RowBlock* block, int from, int to, const AggregateBlockNumbers* ahead,
                                   OneAggregate** failed) {
  // Definition by definition over the rows, the last first; each definition stops before the
  // row of a failure found so far.
  int limit = to;
  for (int k = aggregations.size() - 1; k >= 0; --k) {
    OneAggregate* def = aggregations[k];
    const int stop = addBlockRows(def, k, block, from, limit, ahead);
    if (stop < limit) {
      limit = stop;
      *failed = def;
    }
  }
  return limit;
}

// Adds a range of rows to one definition and returns the row that was refused, or the end of the
// range. The index k selects this definition's readings, hashes and key lengths in ahead.
int ActionAggregate::addBlockRows(OneAggregate* def, int k, const RowBlock* block, int from, int to,
                                  const AggregateBlockNumbers* ahead) {
  const unsigned char** cols = const_cast<const unsigned char**>(blockRow_.getAllColForWrite());
  currentRow = &blockRow_;
  AggregateRecordStore* store = def->recordStore;
  if (store == nullptr) {
    for (int r = from; r < to; ++r) {
      block->rowAt(r, cols);
      if (ahead != nullptr)
        accumulateAhead(def->accumulator, &blockRow_, def, ahead->readings(k, r));
      else
        accumulateRow(def->accumulator, &blockRow_, def);
    }
    return to;
  }
  // The store's callbacks read the numbers of the row added here; none are left behind.
  struct AheadRow {
    ActionAggregate* self;
    const AggregateBlockNumbers* ahead;
    int k;
    void at(int r) {
      if (ahead == nullptr) return;
      self->aheadRow_ = ahead->readings(k, r);
      self->aheadReadings_ = &self->aheadRow_;
    }
    // Runs on the early return of a refused insert as well, so a later insert does not pick up old
    // readings.
    ~AheadRow() { self->aheadReadings_ = nullptr; }
  } aheadRow{this, ahead, k};
  // A few groups stay in the cache: looking ahead would only cost.
  if (store->recordCount() < kLookaheadGroups) {
    for (int r = from; r < to; ++r) {
      block->rowAt(r, cols);
      aheadRow.at(r);
      const bool added = ahead != nullptr ? store->insert(cols, ahead->hash(k, r), ahead->keyLength(k, r))
                                          : store->insert(cols);
      if (!added) return r;
    }
    return to;
  }
  // Rows are looked up in order; kSlotAhead rows ahead a row's hash is taken and its index slot
  // fetched, kRecordAhead rows ahead the record and the side block the slot names: each step
  // finds in the cache what the one before asked for.
  constexpr int kSlotAhead = 16, kRecordAhead = 8;
  // Hashes are kept by row number modulo 32. At row 100 the hashes of rows 100 to 116 are in use,
  // 17 in all; row 100 sits at place 4 and row 116 at place 20, so none overwrites another.
  constexpr int kRing = 32;
  static_assert(kRing > kSlotAhead, "a hash lives from its lookahead to its insert");
  uint64_t hashes[kRing];
  const unsigned char** lookahead = lookaheadCols_.data();
  auto hashAt = [&](int r) {
    if (ahead != nullptr) return ahead->hash(k, r);
    block->rowAt(r, lookahead);
    return store->hashOf(lookahead);
  };
  // The first rows have no earlier iteration to hash them. For rows 1 to 999 this covers rows 1 to
  // 16, and the main loop starts by hashing row 17; a range of ten rows is hashed entirely here.
  const int primed = from + kSlotAhead < to ? from + kSlotAhead : to;
  for (int r = from; r < primed; ++r) {
    hashes[r % kRing] = hashAt(r);
    store->prefetchSlot(hashes[r % kRing]);
  }
  for (int r = from; r < to; ++r) {
    if (r + kSlotAhead < to) {
      const int a = r + kSlotAhead;
      hashes[a % kRing] = hashAt(a);
      store->prefetchSlot(hashes[a % kRing]);
    }
    if (r + kRecordAhead < to) store->prefetchRecord(hashes[(r + kRecordAhead) % kRing]);
    block->rowAt(r, cols);
    aheadRow.at(r);
    const bool added = ahead != nullptr ? store->insert(cols, hashes[r % kRing], ahead->keyLength(k, r))
                                        : store->insert(cols, hashes[r % kRing]);
    if (!added) return r;
  }
  return to;
}

// Takes the input into the stores and accumulators before the first result row is written; when
// mustComputeFull is false, the first row alone is counted. False hands over to inRamStep, true
// ends the action without it.
bool ActionAggregate::firstStepInRam(ActionAggregate* self) {
  self->stepFunction = &ActionAggregate::inRamStep;
  for (OneAggregate* def : self->aggregations) {
    def->groupBy = def->definitionGroupBy;
    def->variables = def->definitionVariables;
  }
  if (self->readControlTables(self->aggregations.first())) return true;
  // Blocks when the input offers them: the group lookups of a block are fetched ahead.
  bool rowsInstead = false;
  const RowBlock* block = self->getNextBlockFromInPin(0, &rowsInstead);
  const OneRow* row = nullptr;
  if (rowsInstead) {
    row = self->getNextRowFromInPin(0);
  } else if (block != nullptr) {
    // Row 0 of the first block stands in for a first row: given the block's column count and
    // metadata, blockRow_ can be searched by column name. It is added by itself below.
    self->blockRow_.setNumberOfColumns(block->columnCount());
    self->blockRow_.setCurrentMetaData(block->metaData());
    self->lookaheadCols_.resize(size_t(block->columnCount()));
    block->rowAt(0, const_cast<const unsigned char**>(self->blockRow_.getAllColForWrite()));
    row = &self->blockRow_;
  }
  if (row == nullptr && !self->always1Row) return true;
  self->currentRow = row;
  for (int k = self->aggregations.size() - 1; k >= 0; --k) {
    OneAggregate* def = self->aggregations[k];
    if (prepareAggregate(def, self, row)) return self->failLogged();
    if (computeOutputMeta(def, self, row, self->getOutputRowForOutputPin(k))) {
      self->fail(QStringLiteral("ERROR: no aggregation to compute on aggregate %1?").arg(k + 1));
      return true;
    }
  }
  if (row == nullptr) {
    self->outputValues.reset();
    for (int k = self->aggregations.size() - 1; k >= 0; --k)
      if (self->writeSingleRow(self->aggregations[k], k)) return true;
    return true;
  }
  if (self->addRowToAll(row)) return true;
  if (self->mustComputeFull()) {
    if (rowsInstead) {
      while ((row = self->getNextRowFromInPin(0)) != nullptr) {
        if (self->addRowToAll(row)) return true;
        self->heartbeat = kHeartbeatBeforeStep;
        if (!StopAwareWait::isRunning(self->gp)) return true;
      }
    } else {
      // The block road reads the rows' numbers and hashes ahead on worker threads, when it can.
      self->blockNumbers_.prepare(self->aggregations, self->blockRow_);
      // The first block starts at 1 because its row 0 is already counted, later blocks at 0. A
      // first block of one row is therefore skipped.
      for (int from = 1; block != nullptr; block = self->getNextBlockFromInPin(0, &rowsInstead), from = 0) {
        if (from < block->rowCount() && self->addBlockToAll(block, from)) return true;
        self->heartbeat = kHeartbeatBeforeStep;
        if (!StopAwareWait::isRunning(self->gp)) return true;
      }
    }
  }
  self->beginEmission();
  return false;
}

// Writes at most one row per call, taking the pins in order. A call that finds a store exhausted
// moves to the next pin and writes nothing, so false without a row is normal; true comes after the
// last pin or on a failure.
bool ActionAggregate::inRamStep(ActionItem* action) {
  ActionAggregate* self = static_cast<ActionAggregate*>(action);
  if (self->emissionPin >= self->nPinOut) return true;
  OneAggregate* def = self->aggregations[self->emissionPin];
  if (self->emitNextGroup(def, self->getOutputRowForOutputPin(self->emissionPin))) return true;
  return self->emissionPin >= self->nPinOut;
}

bool ActionAggregate::emitNextGroup(OneAggregate* def, OneRow* out) {
  outputValues.reset();
  unsigned char** cols = out->getAllColForWrite();
  if (def->recordStore != nullptr) {
    int length;
    unsigned char* key = def->recordStore->next(&length);
    if (key == nullptr) {
      def->releaseBuffers();
      ++emissionPin;
      return false;
    }
    def->recordStore->keyPacker().readFromBuffer(cols, key);
    GroupAccumulator* acc;
    // The pointer lies right behind a key of varying length, so it may be unaligned and is copied
    // out as bytes.
    std::memcpy(&acc, key + length, sizeof acc);
    if (writeGroupRow(acc, def->counts, cols + def->groupBy.size(), def, &outputValues)) return true;
    setRowReadyForOutput(emissionPin);
    return false;
  }
  // Here a definition without a store has no group-by columns, so one row finishes its pin.
  if (writeGroupRow(def->accumulator, def->counts, cols + def->groupBy.size(), def, &outputValues)) return true;
  setRowReadyForOutput(emissionPin);
  ++emissionPin;
  return false;
}

// Has to run after the last insert and before the first inRamStep, whose next() calls continue
// from this start.
void ActionAggregate::beginEmission() {
  for (OneAggregate* def : aggregations)
    if (def->recordStore != nullptr) def->recordStore->beginIteration();
}
