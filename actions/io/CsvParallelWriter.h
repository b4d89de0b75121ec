#pragma once
// CsvParallelWriter: the parallel road of one writeCSV file. The action's thread hands it the
// rows to write, either copied into batches (rows pulled one by one: their values are packed
// one after the other, as BufferWriter packs a row) or as whole blocks of its input (the
// block pull, whose values stay valid until the next pull). Formatter threads turn each batch,
// slice by slice, into the file's bytes by the cell rules of CsvCellWriter, the same rules the
// serial writer follows, and one writer thread writes the slices in their order through the
// file writer's stream. Every slice begins with a line end (the parallel road takes only the
// line ends LF, CR LF and CR), so a row's bytes never depend on where a slice or a buffer ends.
//
// Flow control. A batch is handed over only when the batch two before it is written whole; a
// block is pulled only when the rows of the block before it are formatted (its values are then
// no longer read) and the block two before it is written. A failed write is thus seen by the
// action's thread before the rows of more than two further batches have been pulled; the
// thread also looks for a failure at every row.
//
// Failures. The formatter and writer threads log nothing and touch no flag: a value too long
// for the serial buffer (the room rule of the serial writer, with its capacity), a failed write
// or a failed allocation stops the writing, and the action's thread reports it at its next look
// with the file writer's own message (its error flag, the run state Error). The bytes before a
// value too long for the buffer are written first, as the serial writer flushes them before it
// fails.
//
// Ownership. Borrows the file writer (open; its stream is used only by the writer thread until
// finish or the destructor returns), the owner's cell rules and filter settings, and each block
// until the rows of the block are formatted. The threads are joined by finish and by the
// destructor.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/io/CsvCellWriter.h"

class CsvFileWriter;
class GlobalParameters;
class OneRow;
class PinOutMetaData;
class RowBlock;

// Sizes that tests force small to reach every edge; 0 takes the default.
struct CsvWriteTuning {
  int threads = 0;           // formatter threads (default: half the cores, 1 to 8)
  int batchRows = 0;         // rows of a batch of pulled rows (default: by its bytes)
  int sliceRows = 0;         // rows of a slice (default: a batch or block over the threads)
  int scratchUnits = 0;      // units a formatter fills before it encodes them
  int64_t bufferBytes = 0;   // B of every file writer, in bytes, in place of bufferSize MiB
  bool serialOnly = false;   // every file on the serial road
};

class CsvParallelWriter {
 public:
  // The tuning of every writer made from now on (tests only).
  static void setTuningForTest(const CsvWriteTuning& tuning);
  static CsvWriteTuning tuning();
  // The formatter threads a writer starts under the current tuning.
  static int threadCount();
  // Files the parallel road has taken in this process (tests read it).
  static int filesStarted();

  // What the rows are written by. fields / the filter column refer to the columns of the rows;
  // testValue is borrowed.
  struct Settings {
    const CsvCellRules* rules = nullptr;
    CsvEncoding encoding = CsvEncoding::Utf8;
    QByteArray codePage;       // the iconv name of the ANSI code page
    std::vector<int> fields;   // the columns written, in order (empty: every column)
    int testColumn = -1;       // the filter of block rows (-1: none)
    const QString* testValue = nullptr;
    int64_t textCapacity = 0;  // the serial buffer's units: a longer value fails
    int64_t flushBytes = 0;    // the stream is flushed after this many bytes, as by the serial writer
    const GlobalParameters* gp = nullptr;
  };

  CsvParallelWriter(CsvFileWriter* file, Settings settings);
  ~CsvParallelWriter();
  CsvParallelWriter(const CsvParallelWriter&) = delete;
  CsvParallelWriter& operator=(const CsvParallelWriter&) = delete;

  // Takes the text waiting in the file writer (its header line) as the first bytes and starts
  // the threads. False when they cannot be started: the file then stays on the serial road.
  bool start();

  // A pulled row to write (it has columns and passed the filter); its values are copied. True
  // on failure, reported.
  bool addRow(const OneRow* row);
  // Before the next block is pulled: waits until the rows of the last block are formatted and
  // the block before it is written. True on failure (reported) or when the run stopped.
  bool readyForNextBlock();
  // Rows first .. of block to write (the filter applies); block stays valid until the next
  // readyForNextBlock returns. True on failure, reported.
  bool addBlock(const RowBlock* block, int first);
  // A failure of the threads, reported now if it was not yet: true once the writing failed.
  bool failed();
  // The same for the step that passes on row number row (rows are numbered as they are handed
  // over, from 0): a failure met in a later row of a block waits for that row, as the serial
  // road passes on every row before the one whose write fails.
  bool failedBy(uint64_t row);
  // Rows handed over so far: the number the next row handed over gets.
  uint64_t rowsHandedOver() const { return rowsHandedOver_; }
  // False when rows of columnCount columns lack a written field or the filter's column: the
  // serial road then takes them (after finish).
  bool takes(int columnCount);

  // Hands over what is left, waits until everything is written, joins the threads and tells the
  // file writer how its close must end. True on failure (reported). After a failure or when the
  // run stopped, nothing more is written.
  bool finish();

 private:
  struct Layout;
  struct Slice;
  struct Batch;
  enum class Failure : int { None = 0, TooSmall, Write, Memory };
  class SliceFormatter;

  void formatterLoop(int index);
  void writerLoop();
  // Hands the batch being filled to the formatters, once the batch two before is written.
  bool handOver();
  // Waits (the mutex held) until ready(); false when the run stopped or a failure came first.
  template <class Ready>
  bool waitFor(std::unique_lock<std::mutex>& lock, Ready ready);
  // Logs the failure once; true.
  bool report(bool atEnd);
  void stopThreads();
  Batch& batchNumbered(uint64_t n) { return *ring_[n % 3]; }
  // The layout of rows of columnCount columns read through meta; pack: with the packed columns.
  std::shared_ptr<const Layout> layoutFor(const PinOutMetaData* meta, int columnCount, bool pack);
  static bool layoutHolds(const Layout& layout, const PinOutMetaData* meta, int columnCount);
  // Cuts the batch's rows into slices and queues them (the mutex held); wakes formatters.
  void queueSlices(Batch& batch, int rows);
  // After a slice is formatted (the mutex held): wakes whoever waited for it.
  void sliceFormatted(Batch& batch, Slice& slice);

  CsvFileWriter* file_;
  Settings settings_;
  int threads_;
  CsvWriteTuning tuning_;

  std::mutex mutex_;
  std::condition_variable work_;     // formatters: slices queued, or stop
  std::condition_variable changed_;  // writer and action thread: a slice formatted or written
  std::vector<std::thread> formatters_;
  std::thread writer_;
  bool started_ = false;
  bool stop_ = false;     // threads end (the formatters once the queue is empty)
  bool abandon_ = false;  // nothing more is written
  std::atomic<int> failure_{0};  // a Failure, set by the threads
  bool reported_ = false;
  bool reportedAtEnd_ = false;  // by finish, not during the rows
  bool prefixWritten_ = false;  // by the writer thread, read after the join
  CsvBytes failedWrite_;  // the bytes of the write that failed
  // The number of the row where the writing failed (the first row of a slice that could not be
  // written), set before failure_.
  uint64_t failedRow_ = 0;
  uint64_t rowsHandedOver_ = 0;

  // Batches in flight: at most three, numbered from 0, batch n at ring_[n % 3].
  std::unique_ptr<Batch> ring_[3];
  uint64_t filling_ = 0;     // the batch being filled (row input) or next handed over
  uint64_t handedOver_ = 0;  // batches handed over
  uint64_t written_ = 0;     // batches written whole (or passed over after a failure)
  int writingSlice_ = 0;     // the writer's next slice of batch written_
  std::vector<std::pair<Batch*, int>> queue_;  // slices waiting for a formatter
  size_t queueHead_ = 0;
  // Who sleeps on changed_, so that a formatter wakes them only when it has what they wait for.
  bool writerWaits_ = false;
  bool actionWaits_ = false;
  int idleFormatters_ = 0;
  CsvBytes prefix_;    // the header line's bytes, written first
  uint64_t bytes_ = 0;  // bytes handed to the stream

  std::shared_ptr<const Layout> layout_;  // of the rows being packed
  int64_t batchBytes_;                    // packed bytes that fill a batch
  bool firstLine_;                        // the next row is the first line of the file
  int takenColumnCount_ = -1;             // the column count takes() last accepted
};
