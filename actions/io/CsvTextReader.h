#pragma once
// CsvTextReader: the text side of a readCSV action. It turns the bytes of one delimited file
// after another into UTF-16 (iconv, in chunks, a decode thread filling one half of a double
// buffer while the caller parses the other) and parses that text into rows of encoded texts.
//
// Text allocation, one block of 7C + 11 bytes:
//   2 bytes never written | spare region, C + 1 units | half A, C + 1 units |
//   half B, C + 1 units | guard 0x0D | raw region, C bytes | 1 byte | guard 0x0D
// Each half holds up to C decoded units followed by a CR sentinel, which stops every scanning
// loop of the parser without a bound check. A row that is not finished when its half ends is
// moved in front of the other half (into the spare region, or the tail of half A).
//
// Ownership. The reader owns the text allocation, the decoder, its row arena and the decode
// thread; it borrows the input (owned by the action) and the owner action, whose flags it
// sets. Cells that parseCsvRow stores in the output row point into the text allocation (in
// place, behind a length prefix written over characters already passed), into rowArena, or at
// the shared constant cells. They stay valid until the next parseCsvRow call after the
// consumer has taken the row: the half left behind is handed to the decode thread only at
// the next call (releaseOwed).
//
// Threads. The parser side (every public call) runs on one thread at a time. The decode
// thread touches only the raw region, the decoder and the half it fills; publishedEnd,
// lastChunkRead and its flags pass to the parser only through the two semaphores.

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <vector>

#include "actions/io/CsvFastDecode.h"
#include "engine/model/RowBuffer.h"
#include "engine/tub/TubSemaphore.h"

class ActionItem;
class ArchiveInputFile;
class GlobalParameters;
class OneRow;
class CsvTextReader;
class CsvChunkReader;

// What a NUL character in the text does: readCSV's "damagedFile".
enum class CsvNulPolicy { Abort = 0, DropLine = 1, RemoveNul = 2, ReplaceNul = 3 };
// What the missing cells of a short row hold: readCSV's "fillInEOL".
enum class CsvMissingCell { Null = 0, Empty = 1, Zero = 2 };
// The policies the numbers name; any other number acts as Abort, Null.
CsvNulPolicy csvNulPolicy(int damagedFile);
CsvMissingCell csvMissingCell(int fillInEOL);

// What the parse of a chunk of text records instead of logging it: the reader that hands out
// the chunk's rows logs it when it reaches that row, so that the messages keep their place.
struct CsvChunkEvent {
  enum class Kind : uint8_t {
    ColumnCount,     // a row of value fields instead of the column count
    Boundary,        // the parse passed the end of a half of the serial road (value: its index)
    NulAbort,        // a NUL character under damagedFile 0 or allowCRInField: the read ends
    BufferTooSmall,  // a row reached a second end of a half: the read ends
  };
  Kind kind;
  int row;        // rows of the chunk stored before it
  int value;
  uint64_t line;  // lines completed in the chunk before it (ColumnCount: including its row)
};

// One chunk of text in a buffer of its own, as parseCsvRow sees it in chunk mode: a spare unit
// in front of begin, a CR sentinel at end, and the places in between where the halves of the
// serial road end (the parse passes them as it would switch halves there, so that rows that
// are too long fail at the same place).
struct CsvChunkParse {
  char16_t* begin = nullptr;
  char16_t* end = nullptr;
  const int64_t* bounds = nullptr;  // offsets from begin, ascending
  int boundCount = 0;
  int firstBound = 0;               // the index of bounds[0] among the file's ends of halves
  bool lastOfFile = false;          // the data of the file ends at end
  bool spentAtStart = false;        // the first row has no switch of halves left
  bool failedAfter = false;         // decoding failed right after end
  std::vector<CsvChunkEvent>* events = nullptr;
  int rows = 0;                     // rows stored so far (the caller counts them)
  // Results: the parse met end inside the data (more text follows), or stopped for good.
  bool ranOut = false;
  bool stopped = false;
  bool cutRowSpent = false;  // with ranOut inside a row: that row had no switch left
  // Internal: where the first switch after the last completed line was.
  int64_t switchLine = -1;
  char16_t* switchAt = nullptr;
  // Internal: the next bound to pass, and the unit the sentinel at it replaced.
  int nextBound = 0;
  char16_t* sentinelAt = nullptr;
  char16_t saved = 0;
};

// A message of the decoder that the chunked road logs when the rows reach its place.
struct CsvDeferredLog {
  int level;  // a MainUI::LogLevel
  QString text;
  bool fatal;
  bool warning;
};

// The decode thread: fills the half the parser is not in, one chunk per permit of
// bufferWanted, announcing each chunk with a permit of bufferReady.
class CsvReaderThread : public QThread {
 public:
  explicit CsvReaderThread(CsvTextReader* owner) : owner_(owner) {}
  ~CsvReaderThread() override;

  // Called after the first chunk of a file has been decoded into half A.
  void restart();
  // Sets stop, wakes the thread and waits for it (no time limit: the thread only decodes).
  void stopAndWait();

  // Mutex-based, so that every hand-over is a synchronisation the thread sanitizer sees.
  TubSemaphore bufferWanted;
  TubSemaphore bufferReady;
  // A release of bufferWanted that the next parse call owes to the thread, or null.
  TubSemaphore* pendingRelease = nullptr;
  std::atomic<bool> stop{true};
  // Written by the thread before bufferReady is released, read by the parser after taking it.
  bool lastChunkRead = false;
  char16_t* publishedEnd = nullptr;
  // The input's progress after the chunk, so that the parser never calls into the input
  // while the thread reads it.
  float publishedProgress = 0.0f;
  // Times the thread was started (tests read it).
  int starts = 0;

 protected:
  void run() override;

 private:
  CsvTextReader* owner_;
  // The half the thread fills next: B first, then A, B ... in turn with the parser.
  bool nextIsB_ = true;
  // Stored last by the thread, read by the stopper after wait(): QThread's own join is not a
  // synchronisation the thread sanitizer sees.
  std::atomic<bool> finished_{true};
};

class CsvTextReader {
 public:
  static constexpr char16_t kCR = 0x000D;
  static constexpr char16_t kLF = 0x000A;
  // The header count works in a block of its own: raw area and UTF-16 area.
  static constexpr int kHeaderChunk = 25000;
  static constexpr int kHeaderBlock = 75014;
  static constexpr int kMaxWarnings = 50;

  // owner (may be null in tests) receives the error and warning flags; gp (may be null) the
  // run state Error of fatal failures.
  CsvTextReader(ActionItem* owner, GlobalParameters* gp);
  ~CsvTextReader();
  CsvTextReader(const CsvTextReader&) = delete;
  CsvTextReader& operator=(const CsvTextReader&) = delete;

  // ---- Settings (the action fills them before opening a file) ----
  char16_t separator = u',';
  char16_t blank = u'\t';      // second blank character; the first is always the space
  char16_t qualifier = u'"';   // 0: none
  char16_t replaceChar = u' ';
  bool noParsing = false;
  bool trim = true;
  bool noCRInField = true;
  bool amazonDamaged = false;
  bool acceptIncompleteRows = true;
  bool dropEmptyLine = true;
  bool firstLineContainsColumnNames = true;
  bool dropLastColumnIfEmptyName = true;
  bool iconvDiscardUnconvertible = true;
  int damagedFile = 0;  // a CsvNulPolicy; other numbers act as Abort
  int fillInEOL = 0;    // a CsvMissingCell; other numbers act as Null
  QString encodingName = QStringLiteral("Auto");

  // ---- The current file ----
  ArchiveInputFile* input = nullptr;  // borrowed
  QString currentFilePath;            // %1 of every message
  int fileIndex = 0;
  int fileCount = 1;
  int nCols = 0;

  // Applies the settings' fallbacks (the policies of damagedFile and fillInEOL, a separator or
  // qualifier that cannot be one).
  void normaliseSettings();

  // Detects the byte-order mark among the count first bytes and opens the decoder from
  // effectiveEncoding to UTF-16LE. Returns the first byte after the mark and reduces *count
  // by the mark's length (*bomLength receives it when not null); null on failure (logged,
  // error flag, run state Error).
  const char* openTextDecoder(const char* bytes, int64_t* count, int* bomLength);
  void closeDecoder();
  // Decodes the next chunk of the input into half (first: the chunk starts the file and its
  // mark is detected). Returns the end of the text, where a CR now stands; null on failure.
  char16_t* decodeNextChunk(char16_t* half, bool first);
  // Counts the columns of the first line; negative on failure (logged). The input is
  // positioned back at 0 afterwards and the decoder is closed.
  int readCsvHeader(int64_t* bytesScanned, int* bomLength, bool* empty);

  // Makes (or keeps, when large enough) the text allocation for chunks of capacity units;
  // false when it cannot be made.
  bool allocateText(int64_t capacity);
  void freeText();
  // Decodes the first chunk of the current file into half A and starts the decode thread.
  // detectMark: the mark is detected in the chunk; otherwise the input is positioned after
  // skipBytes bytes and the decoder opened from effectiveEncoding. False on failure.
  bool startFile(bool detectMark, int skipBytes);
  // The first part of startFile: the first chunk in half A, the counters of the file at 0; the
  // end of its text, null on failure. The decode thread is not started.
  char16_t* decodeFirstChunk(bool detectMark, int skipBytes);
  // Stops the decode thread of the current file and closes the decoder.
  void endFile();

  // Passes up to two CR or LF characters at the start of the next row (after a header).
  void skipLineEnds();
  // The owed release of the half left behind, once the consumer took the row parsed in it.
  void releaseOwed();
  // 0: a row is in row (nCols cells written); 1: no further row in this file, or a failure.
  int parseCsvRow(OneRow* row);
  // parseCsvRow for the header line: with dropLastColumnIfEmptyName, the empty name after a
  // separator that ends the line (which the header count left out) is no extra field.
  int parseHeaderRow(OneRow* row);

  // ---- Chunk mode (a parse context of the chunked road) ----
  // Takes the settings and the column count of another reader.
  void copySettings(const CsvTextReader& from);
  // From here parseCsvRow reads the chunk: no halves, no decode thread, no log; the chunk's
  // events are recorded. endChunk goes back to the halves.
  void beginChunk(CsvChunkParse* chunk);
  void endChunk();
  char16_t* rowStart() const { return rowStart_; }
  // The message of a row whose field count is not the column count, at line.
  void logColumnCount(uint64_t line, int nf);

  // Completion, read by the status thread.
  float completion() const { return completion_.load(std::memory_order_relaxed); }
  void setCompletion(float c) { completion_.store(c, std::memory_order_relaxed); }

  int64_t capacity() const { return capacity_; }
  char16_t* halfA() const { return halfA_; }
  char16_t* halfB() const { return halfB_; }
  const QString& effectiveEncoding() const { return effectiveEncoding_; }
  int threadStarts() const { return thread_.starts; }
  // The last read of the file came short (meaningful while the decode thread is stopped).
  bool lastChunkRead() const { return thread_.lastChunkRead; }
  // True when p lies in the text allocation (a cell stored in place).
  bool holdsInText(const void* p) const {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return text_ != nullptr && b >= text_ && b < text_ + 7 * capacity_ + 11;
  }

  uint64_t lineNumber = 0;
  int columnWarnings = 0;
  int damageWarnings = 0;
  RowBuffer rowArena;

 private:
  friend class CsvReaderThread;
  friend class CsvChunkReader;

  // Converts in [*in, *in + *inLeft) into out; returns the units written. Handles invalid
  // sequences by the discard setting (true in *failed when decoding must stop) and, at the end
  // of the file, flushes the decoder. header: messages of the header count.
  int64_t convert(const char** in, size_t* inLeft, char16_t* out, int64_t roomUnits, bool endOfInput,
                  int headerStage, bool* failed);
  // The fast path of the decoder's encoding (none when the switch is off).
  void chooseFastPath();
  size_t fastStep(const char* in, size_t n, char* out, size_t roomUnits, size_t* written) const;
  // The decode thread's flags are recorded here and applied by the parser side.
  void flagError();
  void flagWarning();
  void applyThreadFlags();
  void fatal();
  // A message of the decoder: logged, or kept for the chunked road when deferLog_ is set.
  void decodeLog(int level, const QString& text, bool fatalToo, bool warning);
  // The switch of halves in chunk mode; see switchTextBuffer.
  bool passChunkBound(char16_t** cursor);
  void setChunkEnd();
  void recordEvent(CsvChunkEvent::Kind kind, int value, uint64_t line);

  bool switchTextBuffer(int nCells, unsigned char** cells, char16_t** cursor, char16_t** fieldStart,
                        char16_t** writePtr);
  // Passes up to n CR or LF characters at *p; when the end of the half cuts that short, the
  // rest is owed to the start of the next half (lineEndCarry_).
  void passLineEnds(char16_t** p, int n);
  // The first unit from p on that is a, b, c or d, or textEnd_ (the sentinel) when none is:
  // the scanning loops of the parser, 8 units at a time. When a gap is open in the field (*w
  // not null), the units passed are copied down to *w, which moves on with them.
  char16_t* scanFor(char16_t* p, char16_t** w, char16_t a, char16_t b, char16_t c, char16_t d);
  // Stores the field [f, end) as cell i (trimming trailing blanks when trim is on).
  void storeField(unsigned char** cells, int i, char16_t* f, char16_t* end, bool applyTrim);
  // Handles a NUL met at *p by damagedFile; see the .cpp.
  enum NulAction { NulGoOn, NulAbort, NulDropLine, NulRemoved, NulEndOfText };
  NulAction handleNul(char16_t** p, char16_t** w, int nCells, unsigned char** cells, char16_t** f);
  // Passes the rest of a damaged line and its line end; false: no further text.
  bool dropDamagedLine(char16_t** p, int nCells, unsigned char** cells);
  // Where a field scan's inner loop stopped: on a unit its state decides on (Delimiter); on the
  // end of the half, now switched, or a NUL dealt with (Rescan: scan on); at the end of the
  // data (EndOfText); after a damaged row that was passed (RowDropped: parse from the next
  // row); or where reading must stop (Abort).
  enum class ScanStop { Delimiter, Rescan, EndOfText, RowDropped, Abort };
  ScanStop scanStop(char16_t** p, char16_t** f, char16_t** w, int nCells, unsigned char** cells);
  // Logs a row whose field count is not the column count (counted) and flags the warning.
  void reportColumnCount(int nf);

  // The states of the row parser. Every row begins in RowStart, which also takes the end of
  // the half at a row start; a parse that begins at a row start of a given range of text may
  // begin in OutsideField (before the next field) or in InsideQualifiedField (within a
  // qualified field that the text before the range opened).
  enum class CsvRowState {
    RowStart,               // before a row: the next half, the arena, the output cells
    WholeLine,              // without parsing: the whole line is the one field
    OutsideField,           // before a field: blanks, then the kind of field
    InsideField,            // an unqualified field, up to the separator or the line end
    InsideQualifiedField,   // between the qualifiers of a field
    AfterClosingQualifier,  // the text up to the separator, which is dropped
    RowEnd,                 // on the line end: the field count decides the row
    RowReady,               // a row is in the output row
    NoRow,                  // no further row in this file, or a failure
  };
  // What the states of one parse share.
  struct CsvRowScan {
    OneRow* row = nullptr;
    unsigned char** cells = nullptr;  // the output row's cells
    int nf = 0;                       // fields read so far
    char16_t* p = nullptr;            // the cursor
    char16_t* start = nullptr;        // where the field began, blanks in front included
    char16_t* f = nullptr;            // the field's first unit
    char16_t* w = nullptr;            // where its units are copied to once a gap opened in it, else null
    // The empty last field of the row followed a separator right before the line end.
    bool emptyAfterLastSeparator = false;
  };
  // The states, each to the state that follows.
  CsvRowState startRow(CsvRowScan& s);
  CsvRowState readWholeLine(CsvRowScan& s);
  CsvRowState startField(CsvRowScan& s);
  CsvRowState readField(CsvRowScan& s);
  CsvRowState readQualifiedField(CsvRowScan& s);
  CsvRowState passAfterQualifier(CsvRowScan& s);
  CsvRowState endRow(CsvRowScan& s);
  // The end of the half met outside a field scan: goes on at the moved cursor; true: stop.
  bool nextHalf(CsvRowScan& s, char16_t** fieldStart, char16_t** writePtr);
  // Stores the field [f, w or p) as the next cell.
  void storeCurrent(CsvRowScan& s);

  ActionItem* owner_;
  GlobalParameters* gp_;
  void* decoder_ = nullptr;  // iconv_t; null when closed
  int unitBytes_ = 1;        // bytes skipped per invalid sequence
  CsvNulPolicy nulPolicy_ = CsvNulPolicy::Abort;         // of damagedFile, by normaliseSettings
  CsvMissingCell missingCell_ = CsvMissingCell::Null;    // of fillInEOL, by normaliseSettings
  csvdecode::Kind fastKind_ = csvdecode::Kind::None;
  csvdecode::ByteTable byteTable_;
  QString effectiveEncoding_;
  // This file's first invalid sequence was reported: once by the header count, once by the
  // chunk decoding.
  bool invalidWarned_ = false;
  bool threadWarning_ = false;
  bool threadError_ = false;

  unsigned char* text_ = nullptr;  // the allocation
  int64_t capacity_ = 0;
  char16_t* textRegion_ = nullptr;
  char16_t* halfA_ = nullptr;
  char16_t* halfB_ = nullptr;
  char* rawBuffer_ = nullptr;
  uint64_t pendingRawBytes_ = 0;
  char16_t* rowStart_ = nullptr;
  char16_t* textEnd_ = nullptr;
  bool lastBuffer_ = false;
  bool switchAllowed_ = true;
  // CR or LF characters that the line end before rowStart_ may still pass at the start of the
  // next half: set only when that line end ran into the end of the half (rowStart_ == textEnd_).
  int lineEndCarry_ = 0;
  bool headerLine_ = false;  // parseHeaderRow is running
  // A fatal condition ended this file's rows (a row too long for the halves, a NUL that aborts,
  // a failed decode): later calls give no row instead of parsing the failed row again.
  bool rowsStopped_ = false;
  std::atomic<float> completion_{-1.0f};
  CsvReaderThread thread_{this};
  unsigned char* headerBlock_ = nullptr;
  CsvChunkParse* chunk_ = nullptr;                  // chunk mode, else null
  std::vector<CsvDeferredLog>* deferLog_ = nullptr;  // the decoder's messages kept, else null
};
