#pragma once
// CsvFileWriter: one delimited output file of a writeCSV action. Rows are formatted straight
// into a UTF-16 text buffer by the cell rules (CsvCellWriter.h); when it fills, and at close,
// the text is converted to the file's encoding and handed to the stream. This is the serial
// road; the parallel one (CsvParallelWriter.h) writes the rows of an open file through this
// writer's stream and leaves its close to it. The writer has no settings of its own: it reads
// its owner's.
//
// Ownership. The writer owns its stream and its one allocation of 2 x B bytes (B = the owner's
// bufferSize in MiB): the first B bytes receive converted text, the last B bytes are the text
// buffer, which holds B/2 - 1 units with one spare unit behind its end. The owner outlives it.
// The rows given to writeRow are only read during the call.
//
// A regular file is written as its name + "_TMP" in the same folder and renamed over the name
// when it closes in a run that is Running or Complete; any other close removes the "_TMP"
// file, so that no partial file ever stands under the name. Append mode, "s3:" objects and
// names that are not regular files (standard output, a FIFO, a terminal) are written in place.
//
// Every failure is logged at level 1, sets the owner's error flag and the run state Error,
// and returns true; the caller only stops.

#include <QString>

#include <cstdint>
#include <vector>

#include "actions/io/CsvCellWriter.h"
#include "actions/io/CsvWriteModes.h"

class ActionWriteCSV;
class MyWriteFile;
class OneRow;

class CsvFileWriter {
 public:
  explicit CsvFileWriter(ActionWriteCSV* owner);
  ~CsvFileWriter();
  CsvFileWriter(const CsvFileWriter&) = delete;
  CsvFileWriter& operator=(const CsvFileWriter&) = delete;

  // Builds the name (split numbering or value), opens or creates the file, writes the mark and
  // the header line. reopen: the file of this split value was already written in this run and
  // is continued at its end (no mark, no header). True on failure.
  bool open(const QString& splitValue, bool reopen = false);
  // One row, a line end first when a line was already written. True on failure.
  bool writeRow(const OneRow* row);
  // One value by its type letter: 'K' key, 'F' float, any other a text. True on failure.
  bool writeCell(const OneRow* row, int column, char type);
  // Converts and writes the text buffer and empties it; false also when it was empty.
  bool flush();
  // Flushes, closes and deletes the stream, then puts a temporary file in place (or removes it
  // when the run is no longer Running or Complete): true when the flush, the stream's close or
  // the rename failed; false when nothing was open. The writer may be opened again.
  bool close();
  // close, then frees the buffer.
  bool closeAndFreeBuffer();
  // The form of a column name in the header line.
  QString quoteHeaderName(const QString& name) const;

  bool isOpen() const { return file_ != nullptr; }
  uint64_t bytesWritten() const { return bytesWritten_; }
  // Units waiting in the text buffer.
  int64_t pendingUnits() const { return cells_.cursor - textStart_; }
  // The final name, used in every message, also while the file is written as name + "_TMP".
  const QString& fileName() const { return fileName_; }

  // ---- For the parallel road, which writes the rows of an open file through its stream ----

  // The units of the text buffer: the longest value the room rule lets through.
  int64_t textCapacity() const { return textEnd_ - textStart_; }
  bool lineWritten() const { return lineWritten_; }
  void setLineWritten() { lineWritten_ = true; }
  // The open stream, which the parallel road alone uses until it is done.
  MyWriteFile* stream() const { return file_; }
  // Appends the encoded text waiting in the buffer (the header line) to bytes and empties it.
  void takeText(CsvBytes* bytes);
  void addBytesWritten(uint64_t n) { bytesWritten_ += n; }
  // The failures of the room rule, of a write and of an allocation, with their messages; each
  // returns true.
  bool failTooSmall();
  bool failWrite();
  bool failAllocation();
  // How close ends after the parallel road failed. Retry: a write failed during the rows;
  // close tries its bytes once more, as it would flush the text left in its buffer. Failed: the
  // failure was reported at the end of the rows; close counts it as its last flush's.
  enum class Outcome { Written, Retry, Failed };
  void setOutcome(Outcome outcome, CsvBytes retryBytes);

 private:
  bool fail(const QString& message);
  // The room hook of the cells: flushes when n units are not free; true on failure.
  static bool makeRoom(void* self, int64_t n);
  bool room(int64_t n) { return cells_.room(n); }
  bool put(const char16_t* units, int64_t n) { return cells_.put(units, n); }
  // Writes bytes to the stream; true on failure.
  bool writeBytes(const char* bytes, int64_t n);
  QString temporaryName() const;

  ActionWriteCSV* owner_;
  MyWriteFile* file_ = nullptr;  // owned; null while closed
  char16_t* textStart_ = nullptr;
  char16_t* textEnd_ = nullptr;
  // The cell rules over the text buffer; its cursor is the next free unit.
  CsvCellWriter cells_;
  // The fields of the row being written: their column and type letter.
  std::vector<int> fieldColumns_;
  std::vector<char> fieldTypes_;
  Outcome outcome_ = Outcome::Written;
  CsvBytes retryBytes_;
  unsigned char* bytes_ = nullptr;  // the 2 x B allocation
  int64_t bufferBytes_ = 0;         // B
  bool lineWritten_ = false;
  bool temporary_ = false;  // the open file is fileName_ + "_TMP"
  uint64_t bytesWritten_ = 0;
  QString fileName_;
};
