#pragma once
// CsvChunkReader: the chunked road of readCSV. A cutter thread decodes the file chunk after
// chunk exactly as the decode thread of the serial road does (the same chunks, so the ends of
// the halves fall at the same places), and cuts the text into jobs at line ends: after a whole
// run of CR and LF units, before the next other unit. Worker threads copy each job into a
// buffer of its own (a spare unit in front, a CR sentinel behind) and parse it with the serial
// parser in chunk mode, which records its messages instead of logging them. The caller's
// thread hands the rows out in file order, row by row or as blocks, and logs each message
// when it reaches the row it belongs to, with the line numbers and caps of the serial road.
//
// A job is parsed as if a row started at its first unit. Without allowCRInField that is always
// true; with it, a cut may fall inside a qualified field: the job before then ends inside its
// last row, and the caller parses that row and the next job again from the row's start (from
// untouched copies of their text) before any of the next job's rows is served.
//
// The serial road stays the reference; covers() says which settings this road reads.
//
// Ownership. Borrows the text reader (its decoder, input, raw region and the three regions of
// its text allocation, used as decode buffers) while a file is read. The cells of the rows it
// hands out point into a job's buffer, its long-cell arena or the constant cells; they stay
// valid until the next call that hands out rows.
//
// Threads. startFile, headerRow, nextRow, nextBlock and endFile run on the caller's thread, one
// at a time; wake may come from any thread. One mutex guards the queues between the cutter,
// the workers and the caller.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "actions/io/CsvTextReader.h"
#include "engine/core/RowBlock.h"

class OneRow;
class PinOutMetaData;
class QThread;

class CsvChunkReader {
 public:
  // What the first line of a file is: data, the column names, or a header that is dropped.
  enum class Header { None, Names, Dropped };

  explicit CsvChunkReader(CsvTextReader* text);
  ~CsvChunkReader();
  CsvChunkReader(const CsvChunkReader&) = delete;
  CsvChunkReader& operator=(const CsvChunkReader&) = delete;

  // True when this road reads a file with the reader's settings: parsing on, amazonDamaged
  // off, NUL characters abort (damagedFile 0, or allowCRInField) or are replaced
  // (damagedFile 3), at most kMaxColumns columns, and the road switched on.
  static bool covers(const CsvTextReader& text);
  static constexpr int kMaxColumns = 4096;

  // Switches for the tests: the road itself, the units a job aims at (0: the default; 1 cuts
  // at every line end) and the worker threads (0: by the machine).
  static void setEnabled(bool on);
  static bool enabled();
  static void setJobUnits(int64_t units);
  static void setWorkers(int n);

  // Decodes the first chunk of the current file (as CsvTextReader::startFile) and starts the
  // threads. width: the cells of a row; those after nCols hold lastCell (the file name).
  bool startFile(bool detectMark, int skipBytes, Header header, unsigned char* lastCell, int width);
  // With Header::Names: the column names in row; false when the file has no first row.
  bool headerRow(OneRow* row);
  // The next data row in row; false at the end of the file or after a failure (logged).
  bool nextRow(OneRow* row);
  // The next rows as a block; null as nextRow's false.
  const RowBlock* nextBlock(PinOutMetaData* meta);
  // Stops the threads and drops the jobs; the text reader's decoder stays open.
  void endFile();
  // Stops the threads from any thread; a caller waiting for rows finds the end of the file.
  void wake();
  bool active() const { return active_; }

 private:
  struct Decoded;
  struct Job;
  // What passing the end of half i brings: the decoder's messages of the next half, and the
  // input's progress after it.
  struct BoundInfo {
    float progress = 0.0f;
    std::vector<CsvDeferredLog> logs;
  };

  void cutterRun();
  void workerRun();
  // Cuts every job the decoded text allows; at the end of the data the last one.
  bool cutJobs(bool dataEnded, bool failed);
  bool makeJob(int64_t end, bool last, bool failed, bool forced);
  void releaseDecoded(Decoded* d);
  // The first position from pos on whose unit is (lineEnd) or is not a line end; availEnd_
  // when there is none.
  int64_t findUnit(int64_t pos, bool lineEnd) const;
  char16_t unitAt(int64_t pos) const;
  void parseJob(CsvTextReader& ctx, OneRow& row, Job& job);
  void storeRow(CsvTextReader& ctx, const OneRow& row, Job& job);
  Job* waitJob(int64_t index);
  Job* reparse(Job* tail, Job* next);
  void recycle(Job* job);
  // Hands out up to maxRows rows of the current job: *first and *count. False at the end.
  bool take(int maxRows, int* first, int* count);
  // Logs the events of the current job that come before row limit (all of them when limit is
  // past the last row); false when one of them ended the read.
  bool logEvents(int limit);
  void logDecoderMessages();
  void stopThreads();

  CsvTextReader* text_;
  CsvTextReader reparseContext_{nullptr, nullptr};
  std::unique_ptr<PinOutMetaData> reparseMeta_;
  std::unique_ptr<OneRow> reparseRow_;
  bool active_ = false;
  Header header_ = Header::None;
  unsigned char* lastCell_ = nullptr;
  int width_ = 0;
  int64_t jobUnits_ = 0;
  int workerCount_ = 1;
  int maxJobs_ = 4;

  std::mutex mutex_;
  std::condition_variable cutterWake_;   // a decode buffer or a job object came free, or stop
  std::condition_variable workerWake_;   // a job to parse, or stop
  std::condition_variable callerWake_;   // a job parsed, or the cutter ended, or stop
  bool stop_ = false;
  bool cutterEnded_ = false;
  // Qt threads, so that nothing the parse or the input calls adopts a foreign thread.
  std::unique_ptr<QThread> cutter_;
  std::vector<std::unique_ptr<QThread>> workers_;
  std::mutex joinMutex_;

  // The cutter's side (its thread, or startFile before it starts).
  std::vector<char16_t*> freeBuffers_;
  std::vector<std::unique_ptr<char16_t[]>> extraBuffers_;
  int buffersInUse_ = 0;
  std::vector<std::unique_ptr<Decoded>> decoded_;  // every decoded chunk still used
  std::deque<Decoded*> held_;  // decoded chunks from the one holding cutStart_ on
  int64_t availEnd_ = 0;       // end of the decoded text
  int64_t cutStart_ = 0;       // start of the next job
  int64_t scanFrom_ = 0;       // no line end between the target and here
  bool lastForced_ = false;
  bool lineEndSinceTarget_ = false;  // the search for the next cut passed a line end
  std::vector<int64_t> boundPos_;  // the ends of halves, global unit offsets
  std::vector<BoundInfo> boundInfo_;  // one per end of half, and one for a failed decode
  int64_t jobsMade_ = 0;

  std::vector<std::unique_ptr<Job>> jobs_;  // every job object of this reader
  std::vector<Job*> freeJobs_;
  std::deque<Job*> queue_;      // made, waiting for a worker
  std::map<int64_t, Job*> done_;  // parsed, waiting for the caller

  // The caller's side.
  Job* cur_ = nullptr;
  int rowIdx_ = 0;
  size_t eventIdx_ = 0;
  uint64_t lineBase_ = 0;
  int loggedBound_ = -1;
  // The decoder's messages of boundInfo_[pendingInfo_] come after row pendingAfterRow_ of the
  // current job (-1: before its first row); loggedInfo_ was the last logged.
  int pendingInfo_ = -1;
  int pendingAfterRow_ = -1;
  int loggedInfo_ = -1;
  bool ended_ = false;
  CellRowBlock block_;
};
