#pragma once
// Writes one Tub file (layout in TubFormat.h) from a stream of rows. openHD creates the
// file; the first writeToHD writes the header and the metadata of its row and starts the
// compressor ring (writer threads + 1 slots); rows are packed into block buffers that the
// ring compresses in parallel and writes in order; closeHD finishes the file and marks it
// complete when the run ended well.
//
// Used by one thread (the producer). A closed writer can be opened again. Rows handed to
// writeToHD are read during the call only. Not copyable: it owns its streams and threads.

#include <QString>

#include <cstdint>

#include "engine/core/GlobalParameters.h"
#include "engine/model/BufferWriter.h"
#include "engine/tub/WriterState.h"

class CompressorThread;
class MyWriteFile;
class OneRow;
class PinOutDataPreview;

// Writer threads a caller may ask for; more would only cost memory.
constexpr int kMaxWriterThreads = 64;

class CItemHDWriter {
 public:
  // How openHD creates the data file.
  enum class Creation {
    // Truncates or creates the file as it is named.
    Plain,
    // A file under a name others could predict (pin cache files): any old file or link is
    // removed and the file created anew, never through a link, readable by the owner only.
    FreshPrivate,
    // As FreshPrivate, with the usual mode (0666 less the umask): a file under a predictable
    // name that becomes the user's output ("_TMP" files and their index file).
    FreshShared,
  };

  // A closed writer: no stream, metadata written, checksums on.
  CItemHDWriter();
  // Finishes an open file as incomplete, then releases everything.
  ~CItemHDWriter();
  CItemHDWriter(const CItemHDWriter&) = delete;
  CItemHDWriter& operator=(const CItemHDWriter&) = delete;

  // Creates the data file (and the index file when indexFile is not empty). writerThreads
  // below 1 takes nThreadForTubWriters of gp; the block buffer is at least
  // minBufferSizeHDCache MiB of gp (gp may be null: 1 thread, 1 MiB). True on success; on
  // failure nothing stays open. An open writer is first closed as incomplete.
  [[nodiscard]] char openHD(const QString& file, GlobalParameters* gp, int writerThreads, char uncompressed,
              const QString& indexFile, Creation creation = Creation::Plain);
  // The same on a stream the caller opened (named file for messages only); the writer takes
  // it over and deletes it at closing. No index file.
  [[nodiscard]] char openHD(MyWriteFile* stream, const QString& file, GlobalParameters* gp, int writerThreads,
              char uncompressed);
  // Appends one row; every row of a file has the layout of the first. False (logged) when the
  // row does not fit into an empty block buffer, or when the file could not be started; also
  // (not logged: closeHD logs it) once a block went beyond the file-size limit. The file stays
  // open and is finished by closeHD.
  [[nodiscard]] bool writeToHD(const OneRow* row);
  // Finishes the file: the last block, the end block and the completion mark, which says
  // complete only for the states Complete and Running. False when the file was finished (or
  // there was nothing open); true (logged) when a write or the close failed, the file being
  // then left incomplete.
  [[nodiscard]] char closeHD(GlobalParameters::RunningState state);
  // Row count and file offset back to 0, no index stream; for a closed writer about to be
  // reused.
  void reset();

  bool isOpen() const { return state_.data != nullptr; }
  uint64_t currentOffset() const { return state_.fileOffset.load(); }
  // Rows written since openHD.
  uint64_t rowCount() const { return rowCount_; }
  // Attaches a preview updated as blocks are written; it must outlive the file.
  void setPoDP(PinOutDataPreview* preview) { state_.preview = preview; }
  // False: the header carries no metadata (readers are then given the column count).
  void setWriteMeta(bool on) { writeMeta_ = on; }
  // False: blocks carry no checksum.
  void setChecksum(bool on) { state_.checksum = on; }

  // Size of the block buffer for rows like row, with a minimum of minMiB MiB, raised to hold
  // the header and the metadata when they are written.
  static int tubBufferSize(const OneRow* row, int64_t minMiB, bool withMetadata);

 private:
  // Header, metadata and ring for the first row; false (logged) when that fails.
  bool startFile(const OneRow* row);
  // Hands the current block to its slot and takes the next slot's buffer.
  void switchBlocks();
  void releaseRing();
  // Everything openHD sets before the streams are made.
  void prepare(const QString& file, GlobalParameters* gp, int writerThreads, char uncompressed);

  uint64_t rowCount_ = 0;
  int nColumns_ = 0;
  bool writeMeta_ = true;
  bool headerPending_ = false;
  // The first row could not start the file: nothing more is written and closing leaves it
  // incomplete.
  bool startFailed_ = false;
  WriterState state_;
  int nThreads_ = 1;
  int currentSlot_ = 0;
  int maxRowBytes_ = 0;
  CompressorThread* ring_ = nullptr;
  int ringSize_ = 0;
  int64_t minBufferMiB_ = 1;
  int bufferSize_ = 0;
  unsigned char* rowStart_ = nullptr;
  unsigned char* bufferStart_ = nullptr;
  const unsigned char* bufferEnd_ = nullptr;
  BufferWriter layout_;
};
