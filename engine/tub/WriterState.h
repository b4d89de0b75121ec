#pragma once
// What a Tub writer and the compressor threads of its ring share while a file is written.
// The owner (CItemHDWriter, or the sort action for its tapes) keeps the streams and the
// preview alive while the ring runs; the ring only writes through them.

#include <QString>

#include <atomic>
#include <cstdint>

class MyWriteFile;
class PinOutDataPreview;

struct WriterState {
  WriterState() = default;
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;

  QString fileName;
  // Rows stored before the block being written; advanced by the slot that writes a block.
  uint64_t rowsBefore = 0;
  // Blocks handed to the ring (by the producer) and blocks written (by the slots, in turn):
  // every block is written in the order it was handed over.
  uint64_t blocksHandedOver = 0;
  uint64_t blocksWritten = 0;
  // Offset of the next block header in the data file.
  std::atomic<uint64_t> fileOffset{0};
  // Blocks carry a checksum (else 0 in their header).
  bool checksum = true;
  // Blocks are stored without compression.
  bool uncompressed = false;
  MyWriteFile* data = nullptr;
  MyWriteFile* index = nullptr;  // null when there is no index file
  PinOutDataPreview* preview = nullptr;
  // A flush of a stream that had bytes to push failed: those bytes may never reach storage, so
  // the file must not be finished as complete.
  std::atomic<bool> flushFailed{false};
  // A write went beyond the file-size limit of the process: the file cannot be finished, and
  // nothing more is written to it.
  std::atomic<bool> writeFailed{false};
};

// Flushes stream and notes a failure in state. Only a stream that pushes its bytes itself (a
// local file, which can seek) can fail: the others answer 1 for "nothing to push".
void flushWriterStream(WriterState* state, MyWriteFile* stream);

// Writes length bytes to stream; on failure flushes it, then either notes in state that the
// file went beyond the file-size limit (the owner's close then fails with its message) or, for
// any other failure, reports the lack of disk space, which ends the process (exit 99). Nothing
// is written once state has a failed write.
void writeOrReport(WriterState* state, MyWriteFile* stream, const void* data, uint32_t length);
