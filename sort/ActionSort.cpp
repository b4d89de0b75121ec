/*
 * Sorts the rows of pin 0, in memory or through sorted tapes that are then merged, or in the other
 * modes only checks their order. In sort mode the first pull reads the fields, binds them to the
 * first row, fills the buffer and sorts it; when tapes were written, the last buffer becomes a
 * tape too and a heap of tape heads is set up. Later pulls emit from the sorted pointer list or
 * from that heap. Row pulls and block pulls share rowsDone and sortedRecords, so both continue
 * from the same place. init calls close first, so each run starts without leftovers.
 */
#include "sort/ActionSort.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CompressorThread.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "sort/MergeHeap.h"
#include "sort/SortCompare.h"

namespace {

constexpr int64_t kMiB = 1048576;
// The sorters take the record count as an int, so a count above this would be cut short by the
// cast.
constexpr int64_t kMaxRowsPerBuffer = 2147483647;
constexpr int kMaxBlockBufferBytes = 6291456;
constexpr int kMaxCheckWarnings = 100;
// At most a ring of eight slots: further threads would only wait for their turn to write.
constexpr int kMaxTapeCompressorThreads = 7;
// Rows ahead whose record is fetched while the serial walk of the output reads the rows.
constexpr int64_t kPrefetchDistance = 16;
const QString kMemoryMessage =
    QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n");

QString numericErrorMessage(int64_t row) {
  return QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters on row %1")
      .arg(row);
}

QString tooManyRowsMessage(int64_t count) {
  return QStringLiteral(
             "\nERROR: Memory buffer contains more than 2147483647 rows (it contains %1 rows): Decrease memory "
             "buffer size\n")
      .arg(count);
}

// The compressor threads of the tapes when the action names none: the graph's count for Tub
// writers, and more on a machine that has the cores, so that the ring compresses the blocks of
// a tape about as fast as the step copies rows into them.
int tapeCompressorThreads(const GlobalParameters* gp) {
  // With 16 cores and a graph count of 2 this gives max(2, min(7, 8)) = 7; with 2 cores it gives
  // max(2, 1) = 2. A graph count above 7 is not reduced.
  const int graph = gp != nullptr ? gp->nThreadForTubWriters : 1;
  return std::max(graph, std::min(kMaxTapeCompressorThreads, QThread::idealThreadCount() / 2));
}

// A text cell as an owned QString (col only gives a view of the value's bytes).
QString ownedText(const OneRow& row, int column) {
  unsigned short buffer[32];
  const QString view = row.col(column, buffer);
  // Building from pointer and length makes a deep copy. The view itself may refer to the local
  // buffer or to the row, and neither outlasts the next pull.
  return QString(view.constData(), view.size());
}

}  // namespace

const AttributeTable& ActionSort::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::character("action", u'S', Read::LeadingChar)
          .field<&ActionSort::action>()
          .always()
          .means("S sorts; E checks the order and stops at the first row out of order; W checks and warns, the "
                 "output keeping the input's order; any other letter checks and warns, the output declaring the "
                 "fields' order"),
      R::integer("tapeSize", 100, Read::LeadingInt)
          .field<&ActionSort::tapeSize>()
          .means("size of the memory buffer, in MiB"),
      R::integer("maxNTape", 1000, Read::LeadingInt)
          .field<&ActionSort::maxNTape>()
          .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                         // An attribute absent from a graph of version 1.6 is read as 0, no limit,
                         // while one that is present keeps its value. The condition in save must
                         // stay in step with this rule.
                         return static_cast<long long>(c.hasGlobalParameters && !c.present && c.version < 1.7 ? 0 : 1000);
                       },
                       "1000; 0 when missing in graphs of a version below 1.7")
          .savedByHand()
          .means("the most tapes of one run (0: no limit)"),
      R::flag("useSpecificDir", false)
          .field<&ActionSort::useSpecificDir>()
          .means("the tapes go to tapeDir instead of the working directory"),
      R::flag("crc", true).field<&ActionSort::crc>().means("tape blocks carry a checksum"),
      R::flag("compressTapes", true).field<&ActionSort::compressTapes>().means("tape blocks are compressed"),
      R::text("tapeDir", QStringLiteral(""))
          .field<&ActionSort::tapeDir>()
          .means("the folder of the tapes with useSpecificDir"),
      R::integer("nThreads", -1, Read::LeadingInt)
          .field<&ActionSort::nThreads>()
          .means("compressor threads writing the tapes; negative: the graph's nThreadForTubWriters, or more "
                 "(up to 7) on a machine with the cores; 0: the action's own thread"),
      R::integer("ncpu", 1, Read::LeadingInt)
          .field<&ActionSort::ncpu>()
          .means("threads of the radix sort; up to 8 of them also pack the rows of input that comes in blocks"),
      R::flag("doDedup", false)
          .field<&ActionSort::doDedup>()
          .means("rows whose keys equal those of the row before are dropped when a buffer is written to a tape"),
      R::integer("debugLevel", 1, Read::LeadingInt)
          .field<&ActionSort::debugLevel>()
          .means("not 0: every sorted buffer is verified (and sorted again by quicksort when out of order)"),
      sortCheckNumericRow().field<&ActionSort::checkNumeric>(),
      sortAllowEmptyRow().field<&ActionSort::allowEmpty>(),
  };
  return table;
}

ActionSort::ActionSort(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  nPinIn = 2;
  nPinOut = 1;
  // Kept apart from runFields, which every run rebuilds from these and extends with the fields of
  // pin 1; save writes only these, so fields that came as data never enter the graph.
  xmlFields = readSortFields(element);
  tapeWriterState.checksum = crc;
  tapeWriterState.uncompressed = !compressTapes;
}

ActionSort::~ActionSort() {
  (void)close();
  // close leaves the quicksort stack alone, and a run that stops early never reaches
  // releaseSortersAndRing, so it is freed here.
  releaseQuickSortStack(quickSortWorkspace);
  radixSorter.release();
  rowPacker.close();
}

ActionItem* ActionSort::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionSort(elementNode, globalParameters);
}

void ActionSort::save(QString& out, const QString& extraAttributes) {
  const double version = sortSaveVersion(allowEmpty);
  saveAI(out, extraAttributes, version);
  saveAttributes(out, attributeTable(), [&](QString& o, const AttributeRow& r) {
    // Saved unless 1000, and also at 1000 where the element read back would take no limit: in
    // a graph older than 1.7 whose save carries no newer version stamp.
    const double readBack = version > 2.08 && gp != nullptr ? std::max(gp->version, version) : gp ? gp->version : 0;
    // Example: in a graph of version 1.6 saved without a newer stamp, readBack is 1.6 and a limit
    // of 1000 is written out; left out, it would be read back as 0.
    if (maxNTape != 1000 || (gp != nullptr && readBack < 1.7)) r.writeValue(o, static_cast<long long>(maxNTape));
  });
  out += QStringLiteral(">\n");
  for (const SortField& f : xmlFields) writeSortFieldXml(f, out);
  out += QStringLiteral("</sort>\n");
}

char ActionSort::init() {
  // Whatever an earlier run left goes first.
  (void)close();
  writerThreads = 0;
  writerRing = nullptr;
  tapeDirectory.clear();
  extractFlags = sortExtractionFlags(checkNumeric, allowEmpty);
  // rowsDone at 0 together with a null sortedRecords is what makes runSort and nextBlock prepare
  // the rows, so both must be reset.
  rowsDone.store(0);
  totalRows.store(0);
  sortErrors = 0;
  tapeCount = 0;
  liveTapes = 0;
  memoryBuffer = nullptr;
  mergeHeap = nullptr;
  tapeHeadRecords = nullptr;
  sortedRecords = nullptr;
  sortedCount = 0;
  d->completionWeight1 = 0.5f;
  // Must follow close, which empties runFields. The fields of pin 1 are appended behind these, and
  // xmlFieldCount marks the border between the two kinds.
  runFields = xmlFields;
  xmlFieldCount = xmlFields.size();
  return false;
}

void ActionSort::resetStepFunction() { stepFunction = &ActionSort::runSort; }

bool ActionSort::completionIn2Pass() { return sortMode(action) == SortMode::Sort; }

float ActionSort::computeCompletion() {
  if (sortMode(action) != SortMode::Sort) return ActionItem::computeCompletion();
  const int64_t total = totalRows.load(std::memory_order_relaxed);
  const int64_t done = rowsDone.load(std::memory_order_relaxed);
  // With 101 rows in all and 50 done this gives 50 / 100 = 0.5. Fewer than two rows give 0, which
  // also avoids dividing by zero.
  const float p = total < 2 ? 0.0f : float(double(done) / double(total - 1));
  return computeTwoPassCompletion(this, p);
}

char ActionSort::canRunInParallel(const QString& partitionColumn, bool* ok) {
  bool yes = false;
  if (sortMode(action) != SortMode::Sort) {
    if (runFields.isEmpty())
      yes = true;
    else
      yes = expandString(runFields.first().name) == partitionColumn;
  }
  if (ok) *ok = yes;
  return false;
}

// The threads work on the slots, so they are stopped before the array is deleted. The pointer is
// set to null because close comes here again after the sort phase has already released the ring.
void ActionSort::releaseRing() {
  if (writerRing == nullptr) return;
  // A ring of one slot has no thread to stop.
  if (writerThreads != 0) CompressorThread::stopWriters(writerRing, writerThreads + 1);
  delete[] writerRing;
  writerRing = nullptr;
}

void ActionSort::releaseSortersAndRing() {
  radixSorter.release();
  releaseQuickSortStack(quickSortWorkspace);
  releaseRing();
}

char ActionSort::close() {
  // The read-ahead's worker reads the buffer: it stops first.
  readAhead.stop();
  releaseRing();
  // currentKey lies in the same allocation, so this one free covers both records.
  std::free(previousKey);
  previousKey = nullptr;
  currentKey = nullptr;
  keyTextBuffer.reset();
  buffer.release();
  sortedRecords = nullptr;
  sortedCount = 0;
  std::free(mergeHeap);
  mergeHeap = nullptr;
  std::free(mergeHeads);
  mergeHeads = nullptr;
  std::free(tapeHeadRecords);
  tapeHeadRecords = nullptr;
  // The readers are closed and deleted before removeTapeFiles runs, since some platforms refuse to
  // remove a file that is still open.
  for (int i = tapeReaders.size() - 1; i >= 0; --i) {
    if (tapeReaders[i] != nullptr) {
      (void)tapeReaders[i]->closeHD();
      delete tapeReaders[i];
    }
  }
  tapeReaders.clear();
  liveTapes = 0;
  removeTapeFiles();
  radixSorter.release();
  rowPacker.close();
  delete keyRow;
  keyRow = nullptr;
  runFields.clear();
  return false;
}

// ---- Definition ----

bool ActionSort::readSortDefinition() {
  bool decided = false;
  bool twoColumns = false;
  while (const OneRow* row = getNextRowFromInPin(1)) {
    if (!decided) {
      decided = true;
      // The first row alone decides whether the pin carries sort types. With one column every
      // field sorts as ascending text; with two or more, each named row must give a type, and a
      // later row without one is an error.
      twoColumns = row->sz() >= 2;
    }
    if (row->sz() < 1) continue;
    const QString name = ownedText(*row, 0);
    if (name.isEmpty()) continue;
    SortField f;
    f.name = name;
    f.type = SortInfos::TextAscending;
    if (twoColumns) {
      const QString letter = row->sz() >= 2 ? ownedText(*row, 1) : QString();
      if (letter.isEmpty()) return fail(QStringLiteral("Error Sort: no SortType for column '%1'").arg(name));
      const QChar c = letter.at(0);
      if (c != QLatin1Char('A') && c != QLatin1Char('Z') && c != QLatin1Char('0') && c != QLatin1Char('9'))
        return fail(QStringLiteral("Error Sort: Unsupported SortType '%1' for column '%2'").arg(c).arg(name));
      // Only the first character counts: "Ab" is taken as "A".
      f.type = c.unicode();
    }
    f.effectiveType = f.type;
    runFields.append(f);
  }
  // The loop also ends when the run is stopped; testing that first avoids a second, misleading
  // message about missing columns.
  if (runState() != GlobalParameters::Running) return true;
  if (runFields.isEmpty()) return fail(QStringLiteral("Error Sort: no column on which to sort?"));
  if (sortMode(action) != SortMode::Sort) {
    const int n = runFields.size();
    const size_t bytes = size_t(SortKeyRecord::sizeFor(n));
    std::free(previousKey);
    // One zeroed allocation holds two records of equal size: the previous keys at offset 0 and the
    // current ones at offset bytes.
    previousKey = static_cast<SortKeyRecord*>(std::calloc(2, bytes));
    if (previousKey == nullptr) return fail(kMemoryMessage);
    currentKey = reinterpret_cast<SortKeyRecord*>(reinterpret_cast<unsigned char*>(previousKey) + bytes);
    for (SortKeyRecord* r : {previousKey, currentKey}) {
      r->fieldCount = n;
      r->tag = 0;
      r->row = nullptr;
    }
  } else {
    previousKey = currentKey = nullptr;
  }
  return false;
}

bool ActionSort::resolveSortColumns(OneRow& row) {
  // Names written in the graph may be expressions; names read from pin 1 are data.
  QVector<SortField> fromGraph = runFields.mid(0, xmlFieldCount);
  QVector<SortField> fromData = runFields.mid(xmlFieldCount);
  QVector<SortInfos> infos, dataInfos;
  if (bindSortFields(*this, fromGraph, row, SortFieldNames::FromGraph, &infos)) return true;
  if (bindSortFields(*this, fromData, row, SortFieldNames::FromData, &dataInfos)) return true;
  // Graph fields go back in front of data fields, since the order of runFields is the order of the
  // sort keys: with two fields in the graph and one from the pin, the pin's field only breaks
  // ties.
  runFields = fromGraph + fromData;
  if (sortMode(action) != SortMode::WarnKeepingOrder) row.setSortInfos(infos + dataInfos);
  return false;
}

// ---- Steps ----

bool ActionSort::runSort(ActionItem* a) {
  ActionSort* self = static_cast<ActionSort*>(a);
  if (sortMode(self->action) != SortMode::Sort) return self->checkStep();
  // After a metadata-only block pull has prepared the rows and declined, rowsDone is still 0 but
  // sortedRecords is set, so the preparation does not run a second time.
  if (self->rowsDone.load() == 0 && self->sortedRecords == nullptr) return self->sortFirstStep();
  return self->emitSortedRows();
}

bool ActionSort::checkStep() {
  const OneRow* in = getNextRowFromInPin(0);
  const int64_t done = rowsDone.load();
  if (done == 0) {
    // The definition is read before the first data row is looked at.
    if (readSortDefinition()) return true;
  }
  if (in == nullptr) {
    if (runState() != GlobalParameters::Running) return true;
    if (sortErrors != 0)
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: there have been %1 sort errors\n").arg(sortErrors));
    return true;
  }
  OneRow* out = getOutputRowForOutputPin(0);
  out->copyFrom(in);
  if (done == 0) {
    out->copyMeta();
    if (resolveSortColumns(*out)) return true;
  } else {
    // The row reads through the metadata set at the first row (its SortInfos).
    out->setCurrentMetaData(out->ownMetaData());
  }
  setRowReadyForOutput(0);
  if (extractSortKeys(*currentKey, runFields.constData(), *in, extractFlags)) return fail(numericErrorMessage(done));
  if (done == 0) {
    copySortKeys(*previousKey, *currentKey, keyTextBuffer);
    rowsDone.store(1);
    return false;
  }
  const int c = compareSortKeys(*currentKey, *previousKey);
  // The copy is needed because the current keys may refer to the input row, which changes at the
  // next pull; equal keys need none. It is also made after a disorder, so each row is measured
  // against its neighbour: the values 1, 5, 3, 4 give one error, at the 3, and none at the 4.
  if (c != 0) copySortKeys(*previousKey, *currentKey, keyTextBuffer);
  if (c < 0) {
    if (sortMode(action) == SortMode::StopAtDisorder) return fail(QStringLiteral("\nError: Data is not sorted on line %1\n").arg(done));
    // Only the first 100 disorders are logged one by one, but all are counted for the total
    // reported at the end of the input.
    if (sortErrors < kMaxCheckWarnings) {
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: Data is not sorted on line %1\n").arg(done));
      warningFlag = true;
    }
    ++sortErrors;
  }
  rowsDone.store(done + 1);
  return false;
}

bool ActionSort::sortPointers(SortKeyRecord** pointers, int64_t count, unsigned char* workspace, bool useRadix,
                              int* heartbeatWord) {
  std::reverse(pointers, pointers + count);
  bool sorted = false;
  if (useRadix) sorted = !radixSorter.sort(ncpu, pointers, int(count), workspace, &heartbeat);
  // A sorter that cannot get its counting area leaves the records as they were.
  if (!sorted) quickSortKeys(quickSortWorkspace, pointers, 0, int(count), heartbeatWord);
  // True means that the run was stopped during the sort, and the caller must not use the order.
  return runState() != GlobalParameters::Running;
}

void ActionSort::verifySorted(SortKeyRecord** pointers, int64_t count) {
  if (debugLevel == 0) return;
  // prepareSortedRows sets totalRows to this buffer's own count before it verifies, so without
  // tapes the first row of the message is 0 and not totalRows.
  const int64_t before = tapeCount == 0 ? 0 : totalRows.load();
  // One warning and one quicksort for each check that finds the order broken, until one
  // finds it whole: the chunks of the check together answer what the serial walk would.
  while (sortOrderBroken(pointers, count, ncpu, tuning.verifyChunkRecords)) {
    MainUI::addLog(MainUI::Message,
                   QStringLiteral("Warning: must redo in-memory sort for rows %1-%2").arg(before).arg(before + count));
    warningFlag = true;
    quickSortKeys(quickSortWorkspace, pointers, 0, int(count), nullptr);
  }
}

bool ActionSort::sortFirstStep() { return prepareSortedRows() || emitSortedRows(); }

bool ActionSort::prepareSortedRows() {
  if (readSortDefinition()) return true;
  // Blocks when the input offers them, so that its rows are packed on the sort's threads; a
  // metadata-only run takes its one row as a row.
  bool rowsInstead = true;
  const RowBlock* block = nullptr;
  if (tuning.blockInput && mustComputeFull()) block = getNextBlockFromInPin(0, &rowsInstead);
  const OneRow* in = nullptr;
  if (rowsInstead) {
    in = getNextRowFromInPin(0);
  } else if (block != nullptr) {
    // A row view is laid over row 0 of the block, so that the binding and set-up below work alike
    // for both kinds of input. The block itself is handed to fillFromBlocks later, first row
    // included.
    firstBlockRow.setNumberOfColumns(block->columnCount());
    firstBlockRow.setCurrentMetaData(block->metaData());
    block->rowAt(0, const_cast<const unsigned char**>(firstBlockRow.getAllColForWrite()));
    in = &firstBlockRow;
  }
  if (in == nullptr) return true;
  OneRow* out = getOutputRowForOutputPin(0);
  out->copyFrom(in);
  out->copyMeta();
  // The own array now, while the input's array is still valid: the output is set later.
  (void)out->getAllColForWrite();
  if (resolveSortColumns(*out)) return true;

  runId = MainUI::getNearUniqueRandomID();
  // The product is formed in 64 bits: a tapeSize of 4096 is 4294967296 bytes, too much for 32. A
  // failure is only noted here and reported below, together with that of the ring.
  const bool allocated = buffer.allocate(int64_t(tapeSize) * kMiB);
  const int64_t w = radixSorter.setup(ncpu, runFields);
  const bool useRadix = w > 0;

  delete keyRow;
  keyRow = new OneRow(nullptr);
  keyRow->copyFrom(in);
  (void)keyRow->getAllColForWrite();
  keyRow->setCurrentMetaData(out->currentMetaData());

  const int64_t minBlock = int64_t(gp != nullptr ? std::max(0, gp->minBufferSizeHDCache) : 1) * kMiB;
  // With 20 columns and a minimum of 1 MiB this is max(200, 1048576) = 1048576; with a minimum of
  // 0 it is 200. The next line keeps the size at 1 or more.
  blockBufferSize = int(std::max<int64_t>(std::min<int64_t>(10 * int64_t(in->sz()), kMaxBlockBufferBytes),
                                          std::min<int64_t>(minBlock, INT32_MAX)));
  blockBufferSize = std::max(blockBufferSize, 1);
  writerThreads = nThreads >= 0 ? nThreads : tapeCompressorThreads(gp);
  writerThreads = std::max(0, writerThreads);
  // Seven threads get a ring of eight slots; with 0 threads there is a single slot and no thread
  // is stopped later.
  writerRing = CompressorThread::makeBuffers(&tapeWriterState, blockBufferSize, writerThreads + 1);
  currentSlot = 0;
  if (!allocated || writerRing == nullptr) return fail(kMemoryMessage);

  if (block != nullptr ? buffer.fillFromBlocks(in, block, w, packThreads()) : buffer.fill(in, w)) return true;
  if (runState() != GlobalParameters::Running) return true;

  const int64_t count = buffer.recordCount();
  SortKeyRecord** const lowest = buffer.records();
  unsigned char* workspace = buffer.workspace();
  // Without a tape the buffer holds the whole input and is sorted where it lies. Otherwise it
  // holds only the remainder, which must become a tape as well because the merge reads nothing but
  // tapes.
  if (tapeCount == 0) {
    totalRows.store(count);
    // Must come before sortPointers, which narrows the count to an int.
    if (count > kMaxRowsPerBuffer) return fail(tooManyRowsMessage(count));
    if (sortPointers(lowest, count, workspace, useRadix, nullptr)) return true;
    sortedRecords = lowest;
    sortedCount = count;
    verifySorted(lowest, count);
  } else {
    // The last buffer goes to a tape too, without the limit check.
    if (buffer.writeTape(lowest, count, workspace, useRadix)) return true;
    if (setUpMerge()) return true;
  }
  if (runState() != GlobalParameters::Running) return true;
  releaseSortersAndRing();
  return false;
}

int ActionSort::packThreads() const {
  // QDateTime parses the date keys: they stay on the pulling thread.
  for (const SortField& f : runFields)
    if (f.effectiveType == SortInfos::DateAscending || f.effectiveType == SortInfos::DateDescending) return 1;
  // The inner max turns an ncpu of 0 or less into one thread.
  return std::min(std::max(1, ncpu), kMaxPackThreads);
}

bool ActionSort::offersBlocks(int pin) const { return pin == 0 && sortMode(action) == SortMode::Sort; }

// A null result has two meanings. With declined set, the consumer must go on with row pulls; with
// declined untouched, the rows are finished or the run failed. The function only ever sets the
// flag, so the caller has to clear it beforehand.
const RowBlock* ActionSort::nextBlock(int pin, bool* declined) {
  if (pin != 0 || sortMode(action) != SortMode::Sort) {
    *declined = true;
    return nullptr;
  }
  if (rowsDone.load() == 0 && sortedRecords == nullptr) {
    if (prepareSortedRows()) return nullptr;
    // The merge reads its rows from the tapes one at a time, and a metadata-only run wants
    // its first row as the row pull gives it: both go on through runSort.
    if (tapeCount != 0 || !mustComputeFull()) {
      *declined = true;
      return nullptr;
    }
  }
  assert(tapeCount == 0);
  const int64_t done = rowsDone.load();
  if (sortedRecords == nullptr || done >= sortedCount) {
    (void)close();
    return nullptr;
  }
  // Ten sorted rows with a blockRows of 4 go out as 4, 4 and 2. The lower bound of 1 makes sure
  // each call moves on.
  const int rows = int(std::min<int64_t>(std::max(1, tuning.blockRows), sortedCount - done));
  // The block refers to the sorted records and is itself reused, so its rows hold only until the
  // next pull, which refills it or, at the end, frees the buffer through close.
  recordBlock.set(sortedRecords + done, rows, &rowPacker, getOutputRowForOutputPin(0)->currentMetaData());
  rowsDone.store(done + rows);
  heartbeat = 10;
  return &recordBlock;
}

bool ActionSort::emitSortedRows() {
  OneRow* out = getOutputRowForOutputPin(0);
  if (tapeCount == 0) {
    const int64_t done = rowsDone.load();
    if (sortedRecords == nullptr || done >= sortedCount) {
      (void)close();
      return true;
    }
    unsigned char** cols = out->getAllColForWrite();
    // Tried only before the first row and only for outputs large enough. A start that fails is no
    // error: running() stays false and the serial walk serves the rows.
    if (done == 0 && tuning.stagingBlockBytes > 0 && sortedCount >= tuning.readAheadFromRows)
      (void)readAhead.start(sortedRecords, sortedCount, tuning.stagingBlockBytes);
    if (readAhead.running()) {
      readAhead.next(rowPacker, cols);
    } else {
      // The serial walk, the reference of the read-ahead (and the road where it could not
      // start): the records lie in input order, so the ones a few rows ahead are fetched
      // before they are needed; the packed row follows its record.
      const SortKeyRecord* r = sortedRecords[done];
      if (done + kPrefetchDistance < sortedCount) {
        const char* ahead = reinterpret_cast<const char*>(sortedRecords[done + kPrefetchDistance]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
      rowPacker.readFromBuffer(cols, static_cast<unsigned char*>(const_cast<void*>(r->row)));
    }
    setRowReadyForOutput(0);
    rowsDone.store(done + 1);
    return false;
  }
  if (mergeHeads == nullptr || liveTapes == 0) return true;
  // The heads are already in place for the first row. Afterwards the winning tape is advanced only
  // now, at the pull after its row went out, because the output took that row from the reader's
  // current row.
  if (rowsDone.load() != 0) {
    LeadKeyHead head = mergeHeads[0];
    // The tag is the tape's index, which links a heap entry to its reader and its file.
    const int t = head.record->tag;
    CItemHDReader* reader = tapeReaders[t];
    if (const OneRow* row = reader->readFromHD()) {
      if (extractSortKeys(*head.record, runFields.constData(), *row, extractFlags))
        return fail(numericErrorMessage(rowsDone.load()));
      // The lead is a copy of part of the keys held in the heap entry; it must be renewed along
      // with the record, or the sift would compare the old row.
      if (leadUnits != 0) head.lead = leadKeyOf(*head.record);
      siftDownLeadKeyHeap(head, mergeHeads, liveTapes, leadUnits);
    } else {
      // No row can mean the end of the tape or a failed read, and only the status tells them
      // apart; without this test a broken tape would silently lose its remaining rows.
      if (reader->readStatus.load() != 0) return failLogged();
      (void)reader->closeHD();
      // Each tape is removed as soon as it is used up, which gives back disk space while the merge
      // goes on.
      QFile::remove(sortTapeFileName(t));
      --liveTapes;
      if (liveTapes == 0) {
        mergeHeads[0] = LeadKeyHead{0, nullptr};
        return true;
      }
      // The last entry fills the hole at the root and sinks to its place. With three live tapes,
      // liveTapes is now 2, so entry 2 moves to the root of a heap made of entries 0 and 1.
      const LeadKeyHead item = mergeHeads[liveTapes];
      mergeHeads[liveTapes] = LeadKeyHead{0, nullptr};
      siftDownLeadKeyHeap(item, mergeHeads, liveTapes, leadUnits);
    }
  }
  out->copyFrom(tapeReaders[mergeHeads[0].record->tag]->currentRow());
  setRowReadyForOutput(0);
  rowsDone.fetch_add(1);
  return false;
}
