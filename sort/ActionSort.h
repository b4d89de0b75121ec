#pragma once
// sort: orders the rows of input pin 0 by its sort fields (from the XML element, then from the
// rows of input pin 1) and emits them on its one output pin. The whole input is packed into
// one memory buffer with the rows' key records; a buffer that fills up is sorted and written
// as a temporary Tub file (a tape) and the rows come back through a one-pass merge of every
// tape. The check modes (action other than S) pass every row on and only verify its order.
// The memory buffer, its records and its spill are a SortBuffer.
//
// Output. Sorted in memory, the rows are handed out row by row (the output row points at a
// copy in the read-ahead's staging blocks, or at the record itself on the serial walk, until
// the next pull) or, to a consumer that asks for blocks, as blocks of records that its own
// threads unpack (valid until its next pull). Through tapes, or in a metadata-only run, the
// block pull is declined and the merged rows come row by row.
//
// Threads. The step functions run on the pulling thread; the compressor ring writes tape
// blocks beside it; the verification runs on ncpu OpenMP threads; the read-ahead's worker
// copies rows beside the emission; computeCompletion may run on the status thread and only
// reads the two atomic counters.

#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/model/BufferWriter.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/tub/WriterState.h"
#include "sort/KeyQuickSort.h"
#include "sort/RadixSorter.h"
#include "sort/SortBuffer.h"
#include "sort/SortField.h"
#include "sort/SortKeyRecord.h"
#include "sort/SortedOrderCheck.h"
#include "sort/SortedReadAhead.h"
#include "sort/SortedRecordBlock.h"

class CItemHDReader;
class CompressorThread;
struct LeadKeyHead;
class OneRow;

// "action": what the action does; any other letter checks and warns as W, the output carrying
// the order of the fields.
enum class SortMode { Sort = 'S', StopAtDisorder = 'E', WarnKeepingOrder = 'W', WarnFieldOrder };
inline SortMode sortMode(int letter) {
  return letter == 'S' || letter == 'E' || letter == 'W' ? SortMode(letter) : SortMode::WarnFieldOrder;
}

class ActionSort : public ActionItem {
 public:
  // Reads the attributes of attributeTable() and the sort fields (every child element).
  ActionSort(XMLNode element, GlobalParameters* gp);
  ~ActionSort() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::Sort); }
  void save(QString& out, const QString& extraAttributes) override;
  char init() override;
  // Releases memory, threads, readers and tapes; may run any number of times.
  char close() override;
  void resetStepFunction() override;
  float computeCompletion() override;
  bool completionIn2Pass() override;
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;
  // Sort mode only: the sorted records as SortedRecordBlocks of tuning.blockRows rows. The
  // first call reads and sorts the input; it declines when the rows come through tapes or in
  // a metadata-only run.
  bool offersBlocks(int pin) const override;
  const RowBlock* nextBlock(int pin, bool* declined) override;

  // The step function: true when the action has finished or failed.
  static bool runSort(ActionItem* action);

  // Appends the fields named on input pin 1 to runFields; true on error (logged).
  bool readSortDefinition();
  // Binds runFields to the columns of row and sets its SortInfos (unless action is W).
  bool resolveSortColumns(OneRow& row);
  // The next row of the output phase; true when the output is exhausted or failed.
  bool emitSortedRows();
  // Verifies a sorted buffer (debugLevel not 0) and sorts it again by quicksort while it is
  // not in order, each time with the one warning; on ncpu threads.
  void verifySorted(SortKeyRecord** pointers, int64_t count);

  // ---- Tapes ----
  // Before each spill of a full buffer: true (logged, parameters fixed) when one more tape
  // would pass maxNTape.
  bool checkTapeLimit();
  QString sortTapeFileName(int tape) const;
  // After the last tape: readers on every tape, head records and the heap; true on failure.
  bool setUpMerge();
  // Deletes the tape files 0 .. tapeCount - 1 (those already gone are ignored).
  void removeTapeFiles();

  // ---- Settings ----
  int32_t action = 'S';  // a SortMode letter, kept as read
  QVector<SortField> xmlFields;
  int32_t tapeSize = 100;
  int32_t maxNTape = 1000;
  bool useSpecificDir = false;
  bool crc = true;
  bool compressTapes = true;
  QString tapeDir;
  int32_t nThreads = -1;
  int32_t ncpu = 1;
  bool doDedup = false;
  int32_t debugLevel = 1;
  bool checkNumeric = true;
  bool allowEmpty = true;

  // ---- Run state ----
  QVector<SortField> runFields;
  int xmlFieldCount = 0;  // runFields before this count come from the graph, the rest from data
  std::atomic<int64_t> rowsDone{0};
  std::atomic<int64_t> totalRows{0};
  int32_t sortErrors = 0;
  SortKeyRecord* previousKey = nullptr;  // check modes: one block, currentKey its second half
  SortKeyRecord* currentKey = nullptr;
  RowBuffer keyTextBuffer;
  SortKeyRecord** sortedRecords = nullptr;
  int64_t sortedCount = 0;
  unsigned char* tapeHeadRecords = nullptr;
  SortBuffer buffer{*this};
  unsigned char*& memoryBuffer = buffer.base;  // the buffer's bytes, null when it has none
  SortKeyRecord** mergeHeap = nullptr;  // the heads in the order of the merge's set-up sort
  LeadKeyHead* mergeHeads = nullptr;     // the merge heap proper: the heads with their leads
  int leadUnits = 0;                     // what the leads hold (leadKeyUnits)
  RadixSorter radixSorter{0x80000};
  QuickSortWorkspace quickSortWorkspace;
  QString tapeDirectory;
  int32_t tapeCount = 0;
  int32_t liveTapes = 0;
  int32_t blockBufferSize = 0;
  uint8_t extractFlags = 3;
  QVector<CItemHDReader*> tapeReaders;
  uint64_t runId = 0;
  CompressorThread* writerRing = nullptr;
  int32_t writerThreads = 0;
  int32_t currentSlot = 0;
  WriterState tapeWriterState;
  BufferWriter rowPacker;
  OneRow* keyRow = nullptr;  // the private view through which packed rows' keys are extracted

  // ---- Output and verification internals (tests shrink them; the output stays the same) ----
  struct Tuning {
    // One of the two staging blocks of the read-ahead; 0: the serial walk over the records.
    int64_t stagingBlockBytes = 4 * 1048576;
    // Fewer sorted rows than this are emitted by the serial walk.
    int64_t readAheadFromRows = 32768;
    // Rows of one block of the block pull.
    int blockRows = 16384;
    // Records of one chunk of the parallel verification.
    int64_t verifyChunkRecords = kOrderCheckChunkRecords;
    // Input blocks, when offered, are packed on the sort's threads; false: rows one by one.
    bool blockInput = true;
  };
  Tuning tuning;
  SortedReadAhead readAhead;
  SortedRecordBlock recordBlock;
  OneRow firstBlockRow{nullptr};  // the first input block's row 0, as the first row

  // Threads that pack the rows of an input block. The first touch of the buffer's fresh pages
  // is most of the packing's time, and it is shared by as many threads as pack.
  static constexpr int kMaxPackThreads = 8;
  int packThreads() const;

 private:
  friend class SortBuffer;
  bool checkStep();
  bool sortFirstStep();
  // Reads, packs and sorts the input (or writes and merges its tapes) and verifies it: true
  // when the action has finished (no row at all) or failed.
  bool prepareSortedRows();
  // Sorts pointers[0 .. count - 1] (in input order) by radix or quicksort; true when the run
  // stopped meanwhile.
  bool sortPointers(SortKeyRecord** pointers, int64_t count, unsigned char* workspace, bool useRadix,
                    int* heartbeatWord);
  void releaseRing();
  void releaseSortersAndRing();
};
