#pragma once
// CsvFileWriter: one delimited output file of a writeCSV action. Rows are formatted straight
// into a UTF-16 text buffer; when it fills, and at close, the text is converted to the file's
// encoding and handed to the stream. The writer has no settings of its own: it reads its
// owner's.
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

class ActionWriteCSV;
class MyWriteFile;
class OneRow;

// The modes of a writeCSV action, made from the numbers of its attributes where they are used;
// the action keeps the numbers as read, so that any number saves back as it was.

// "split": how the output is divided; any other number writes nothing.
enum class CsvSplit { OneFile = 0, BySize = 1, ByValue = 2, Append = 3, Other };
// "eol": the line end; any other number writes none.
enum class CsvLineEnd { LF = 0, CRLF = 1, CR = 2, None };
// "encoding": above 3 UTF-16 without a mark, below 0 UTF-8 without one.
enum class CsvEncoding { Utf8WithMark = 0, Utf8 = 1, Ansi = 2, Utf16WithMark = 3, Utf16 };
// "forceQualifier": 2 and above quote every value; a negative number quotes texts as 1 does.
enum class CsvQuoting { AsNeeded = 0, Texts = 1, Everything = 2 };

inline CsvSplit csvSplit(int n) { return n >= 0 && n <= 3 ? CsvSplit(n) : CsvSplit::Other; }
inline CsvLineEnd csvLineEnd(int n) { return n >= 0 && n <= 2 ? CsvLineEnd(n) : CsvLineEnd::None; }
inline CsvEncoding csvEncoding(int n) { return n > 3 ? CsvEncoding::Utf16 : n < 0 ? CsvEncoding::Utf8 : CsvEncoding(n); }
inline CsvQuoting csvQuoting(int n) { return n == 0 ? CsvQuoting::AsNeeded : n >= 2 ? CsvQuoting::Everything : CsvQuoting::Texts; }
inline bool isUtf16(CsvEncoding e) { return e == CsvEncoding::Utf16WithMark || e == CsvEncoding::Utf16; }

class CsvFileWriter {
 public:
  explicit CsvFileWriter(ActionWriteCSV* owner) : owner_(owner) {}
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
  int64_t pendingUnits() const { return cursor_ - textStart_; }
  // The final name, used in every message, also while the file is written as name + "_TMP".
  const QString& fileName() const { return fileName_; }

 private:
  bool fail(const QString& message);
  // Makes room for n units, flushing first when needed; true on failure.
  bool room(int64_t n);
  bool put(const char16_t* units, int64_t n);
  bool putLatin1(const char* text);
  bool writeTextAsNeeded(const unsigned char* units, int n);
  bool writeQuoted(const unsigned char* units, int n);
  bool writeMissing();
  // Writes bytes to the stream; true on failure.
  bool writeBytes(const char* bytes, int64_t n);
  QString temporaryName() const;

  ActionWriteCSV* owner_;
  MyWriteFile* file_ = nullptr;  // owned; null while closed
  char16_t* textStart_ = nullptr;
  char16_t* cursor_ = nullptr;
  char16_t* textEnd_ = nullptr;
  unsigned char* bytes_ = nullptr;  // the 2 x B allocation
  int64_t bufferBytes_ = 0;         // B
  bool lineWritten_ = false;
  bool temporary_ = false;  // the open file is fileName_ + "_TMP"
  uint64_t bytesWritten_ = 0;
  QString fileName_;
};
