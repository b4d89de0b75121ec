#pragma once
// Reads one Tub file (layout in TubFormat.h) row by row. init names the file; the first
// readFromHD opens it, reads the header and metadata into the reader's own row, then hands
// out one row per call whose value pointers point into the decoded block: the row and its
// values stay valid until the next call, so a consumer copies what it keeps. With more than
// one buffer a TubReaderThread reads and decodes the next blocks ahead of the consumer.
//
// Every length in the file is checked against the bytes really there before use: a damaged
// block is reported (or skipped with a warning when asked) and never read past. readStatus
// tells how a read ended: 0 nothing to report, 1 damaged blocks skipped, 2 the file ended
// early (warning), 3 the file ended early (error), 4 a damaged file or block (error),
// 5 an incomplete file refused.
//
// One consumer thread calls the reader; several readers may read one file at once. Owners
// call closeHD before destroying it.

#include <QMutex>
#include <QString>

#include <atomic>
#include <cstdint>

#include "engine/model/BufferWriter.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"

class GlobalParameters;
class MyReadFile;
class OneRow;
class TubReaderThread;

class CItemHDReader {
 public:
  // The reader's own row is built on metadata (not owned, must outlive the reader; null: the
  // reader's own). readMetadata: take the columns from the file.
  CItemHDReader(PinOutMetaData* metadata, bool readMetadata);
  // The same on row's current metadata.
  CItemHDReader(OneRow* row, bool readMetadata);
  CItemHDReader() : CItemHDReader(static_cast<PinOutMetaData*>(nullptr), false) {}
  // Releases what closeHD did not.
  ~CItemHDReader();
  CItemHDReader(const CItemHDReader&) = delete;
  CItemHDReader& operator=(const CItemHDReader&) = delete;

  // Names the file to read; the next readFromHD opens it. columns < 0 takes the metadata
  // from the file; otherwise rows have that many columns typed by the metadata given at
  // construction. nBuffers > 1 reads ahead on a thread. A reader still holding a file is
  // closed first and starts anew. True when the file does not exist.
  [[nodiscard]] char init(GlobalParameters* gp, const QString& file, int columns, int nBuffers,
            bool acceptIncomplete, bool skipCorrupted);
  // The next row, or null at the end or on failure (then readStatus says why).
  OneRow* readFromHD();
  // Stops the read-ahead thread, closes the file and frees every buffer and the own row.
  // Always false.
  char closeHD();
  // -1 when the file size is unknown, else the share of the file consumed; 1 at the end.
  float completion() const { return completion_.load(std::memory_order_relaxed); }
  // The row last handed out; null at the end, after a failure or before the first row.
  OneRow* currentRow() const { return current_; }
  // Column count: from the file once it is open.
  int columns() const { return columns_; }

  // Reads the header and metadata of file into row (whose metadata it sets). 0 read, 1 bad,
  // 2 not complete (only when complete is null: else *complete tells). Every out-parameter
  // may be null. maxBlock includes the 12-byte block header.
  static char readMeta(MyReadFile* file, OneRow* row, bool* complete, int* firstBlockLength,
                       int* magic, char* uncompressed, unsigned* firstBlockChecksum,
                       int* maxRowBytes, int* maxBlock, int* bufferSize, int* headerLength);
  // True when file is not a complete Tub file.
  static char testMeta(MyReadFile* file);

  // For a file that is used only when it is whole (a reused pin cache), before its first
  // row: opens it, walks its block headers to the end block and its end mark or trailer
  // (TubWalk.h) and closes it again. False when it is not whole: the reader's message is
  // logged (a bad header, an incomplete, truncated or damaged file; one that cannot be
  // opened stays silent) and readStatus says why. After success the first readFromHD also
  // decodes the first block whole before it hands out a row, so that metadata that do not
  // fit the rows fail there. Call after init.
  bool checkWholeFile();
  // Opens only a regular file, never through a link (files under a predictable name).
  void setRegularFilesOnly(bool on) { regularOnly_ = on; }
  // The system's error number of the open that failed last (a readFromHD that gave null
  // without a message: too many open files, no permission ...); 0 while none failed.
  int openError() const { return openError_; }

  std::atomic<int> readStatus{0};

 private:
  friend class TubReaderThread;

  enum class Stage { NotOpened, Open, Ended };
  enum class BlockResult { Read, DataEnded, Stopped };

  void reset(PinOutMetaData* metadata, bool readMetadata);
  // Opens the file, reads its metadata and first block; false when there is no row to give.
  bool open();
  bool openStream();
  // Header without metadata (the caller gave the column count).
  bool readHeaderOnly();
  // Header and metadata from the file.
  bool readHeaderAndMetadata();
  bool allocateBuffers();
  void freeBuffers();
  // Reads the next good block into slot, skipping damaged ones when asked. stop (may be null)
  // ends the search early.
  BlockResult readNextBlock(int slot, const std::atomic<bool>* stop);
  // Row images only: true when the decoded block [p, end) is a whole number of valid rows;
  // normalises their blank keys. Packed rows are checked one by one as they are decoded.
  bool checkRowImages(unsigned char* p, const unsigned char* end) const;
  // The next decoded block for the consumer; false when there is none.
  bool nextBlock();
  // Decodes the row at pos_ into the own row; false when it would run past the block.
  bool decodeRow();
  // The rest of the current block cannot be decoded: reported; true when reading goes on
  // with the next block.
  bool damagedRestOfBlock();
  // Logs one skipped stretch of rows, or the last of the reported ones.
  void reportSkipped(uint64_t firstRow, uint64_t nextRow);
  // readStatus becomes status unless it already tells something graver.
  void raiseStatus(int status);
  void endOfData();
  void stopThread();
  void logCorrupted();
  void logIncomplete();
  void logTruncated();
  // The first block, just read, is a whole number of rows; else logged as damaged.
  bool firstBlockDecodesWhole();
  // The block starting at firstRow cannot be read and reading stops: logged, status 4.
  void logCorruptedBlock(uint64_t firstRow);

  PinOutMetaData* metadata_;
  PinOutMetaData privateMeta_;  // used when no metadata is given
  OneRow* current_ = nullptr;
  OneRow* own_ = nullptr;
  RowBuffer arena_;
  Stage stage_ = Stage::NotOpened;
  unsigned char* pos_ = nullptr;
  unsigned char* end_ = nullptr;
  int columns_ = 0;
  int maxRowBytes_ = 0;
  int maxBlock_ = 0;
  int bufferSize_ = 0;
  uint32_t nextLength_ = 0;
  uint32_t nextChecksum_ = 0;
  int corruptions_ = 0;
  uint64_t firstRow_ = 0;
  bool uncompressed_ = false;
  QString fileName_;
  bool readMetadata_ = false;
  bool acceptIncomplete_ = false;
  bool skipCorrupted_ = false;
  int openError_ = 0;
  bool regularOnly_ = false;
  bool checkFirstBlock_ = false;  // set by checkWholeFile until the first block is read
  int nBuffers_ = 1;
  MyReadFile* stream_ = nullptr;
  GlobalParameters* gp_ = nullptr;
  double fileSize_ = 0;
  uint64_t bytesConsumed_ = 0;
  std::atomic<float> completion_{0};
  TubReaderThread* thread_ = nullptr;
  uint32_t magic_ = 0;
  BufferWriter layout_;
  // Per column of a row-image file: 'F', 'K' or 'U' (text).
  QVector<char> kinds_;
  // Buffer tables, nBuffers_ entries each.
  unsigned char** decoded_ = nullptr;
  unsigned char** decodedEnd_ = nullptr;
  unsigned char** raw_ = nullptr;
  uint64_t* rawBytes_ = nullptr;  // file bytes the slot's block (and blocks skipped before it) took
  uint64_t* blockFirstRow_ = nullptr;  // first row of the slot's block
  uint64_t* nextFirstRow_ = nullptr;   // first row of the block after it
  int slot_ = 0;                        // the slot the consumer reads
  QMutex reportMutex_;                  // guards corruptions_: both threads may report
  size_t decodedCapacity_ = 0;
  size_t rawCapacity_ = 0;
};
