/*
 * A block passes through three semaphores of its slot: free_ gives the input buffer to the
 * producer, ready_ gives the filled block to the thread, and written_ passes the turn to write on
 * to the next slot. Compression comes before the wait for that turn, so it runs in parallel, while
 * the ring advances rowsBefore, fileOffset and blocksWritten of the shared WriterState within a
 * turn. The producer hands over its last block, then calls waitWriters, stopWriters and delete[]
 * in that order.
 */
#include "engine/tub/CompressorThread.h"

#include <QMutexLocker>

#include <cerrno>

#include "engine/tub/PinOutDataPreview.h"
#include "engine/tub/TubBlockCodec.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/WriterState.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"

namespace {

// Permits released by a finished slot: nobody may wait on it any more.
constexpr int kReleaseAll = 1000;

}  // namespace

CompressorThread::~CompressorThread() {
  bigFree(input_);
  bigFree(output_);
}

CompressorThread* CompressorThread::makeBuffers(WriterState* state, int bufferSize, int n) {
  if (n <= 0 || bufferSize <= 0) return nullptr;
  CompressorThread* ring = new CompressorThread[n];
  state->blocksHandedOver = state->blocksWritten = 0;
  const size_t outSize = tub::storedBlockCapacity(size_t(bufferSize));
  for (int i = n - 1; i >= 0; --i) {
    CompressorThread& s = ring[i];
    s.state_ = state;
    s.input_ = static_cast<unsigned char*>(bigMalloc(uint64_t(bufferSize)));
    s.output_ = s.input_ ? static_cast<unsigned char*>(bigMalloc(outSize)) : nullptr;
    // No thread runs yet, so a failed allocation can delete the whole ring without stopWriters.
    if (s.output_ == nullptr) {
      delete[] ring;
      return nullptr;
    }
    s.inputEnd_ = s.input_ + bufferSize;
    s.free_.release(1);
  }
  // In a ring of 3, slot 0 waits for slot 2, slot 1 for slot 0 and slot 2 for slot 1.
  for (int i = 0; i < n; ++i) ring[i].previous_ = &ring[i == 0 ? n - 1 : i - 1];
  if (n >= 2) {
    ring[n - 1].written_.release(1);  // so that slot 0 writes first
    for (int i = n - 1; i >= 0; --i) ring[i].start(QThread::InheritPriority);
  }
  return ring;
}

void CompressorThread::waitWriters(CompressorThread* ring, int n, int* largest) {
  int l = 0;
  for (int i = 0; i < n; ++i) {
    // The permit returns once the slot's block is written, so its thread no longer changes
    // largest_. A slot the producer has taken but not handed over would block here forever.
    ring[i].free_.acquire(1);
    assert(ring[i].slotState_.load() != SlotState::HandedOver);
    if (ring[i].largest_ > l) l = ring[i].largest_;
    ring[i].largest_ = 0;
    ring[i].free_.release(1);
  }
  if (largest) *largest = l;
}

void CompressorThread::stopWriters(CompressorThread* ring, int n) {
  for (int i = 0; i < n; ++i) {
    // The flag is set before the wake-up, or the thread could pass the stop_ test with no block
    // handed over. waitWriters must come first: a thread that stops with a block waiting drops it
    // and never passes the turn on.
    ring[i].stop_.store(true);
    ring[i].ready_.release(1);
  }
  for (int i = 0; i < n; ++i) ring[i].wait();
}

void CompressorThread::getBuffer(unsigned char** start, const unsigned char** end) {
  free_.acquire(1);
  assert(slotState_.load() == SlotState::Free);
  singleGetBuffer(start, end);
}

void CompressorThread::singleGetBuffer(unsigned char** start, const unsigned char** end) {
  slotState_.store(SlotState::Filling);
  *start = input_;
  *end = inputEnd_;
}

void CompressorThread::write(uint64_t length, uint64_t rowsAtEnd) {
  assert(slotState_.load() == SlotState::Filling);
  assert(length <= uint64_t(inputEnd_ - input_));
  inputLength_ = length;
  rowsAtEnd_ = rowsAtEnd;
  // run ends on an empty block without writing it, so it takes no number; otherwise blocksWritten
  // would fall behind.
  if (length != 0) blockNumber_ = state_->blocksHandedOver++;
  slotState_.store(SlotState::HandedOver);
  ready_.release(1);
}

void CompressorThread::singleWrite(uint64_t length, uint64_t rowsAtEnd) {
  // A ring without threads writes at once; its one slot stays with the producer.
  assert(slotState_.load() == SlotState::Filling);
  assert(length <= uint64_t(inputEnd_ - input_));
  inputLength_ = length;
  rowsAtEnd_ = rowsAtEnd;
  blockNumber_ = state_->blocksHandedOver++;
  compressBlock();
  writeBlock();
}

void CompressorThread::run() {
  ready_.acquire(1);
  while (!stop_.load()) {
    assert(slotState_.load() == SlotState::HandedOver);
    if (inputLength_ == 0) break;
    compressBlock();
    previous_->written_.acquire(1);
    writeBlock();
    written_.release(1);
    // Free is stored before the permit is released, because getBuffer asserts it as soon as it has
    // the permit.
    slotState_.store(SlotState::Free);
    free_.release(1);
    ready_.acquire(1);
  }
  slotState_.store(SlotState::Free);
  free_.release(kReleaseAll);
}

void flushWriterStream(WriterState* state, MyWriteFile* stream) {
  if (stream->flush() != 0 && stream->canSeek) state->flushFailed.store(true);
}

void writeOrReport(WriterState* state, MyWriteFile* stream, const void* data, uint32_t length) {
  if (state->writeFailed.load()) return;
  // Cleared so that an older EFBIG is not taken for this write's error, and saved below before the
  // flush can change it.
  errno = 0;
  if (stream->write(data, length) == 0) return;
  const int reason = errno;
  flushWriterStream(state, stream);
  // Beyond "ulimit -f" there is room on the disk: the file fails, the process goes on.
  if (reason == EFBIG) {
    state->writeFailed.store(true);
    return;
  }
  MainUI::displayOutOfDiskSpace(state->fileName, int(length), true);
}

void CompressorThread::compressBlock() {
  storedLength_ = tub::encodeBlock(input_, size_t(inputLength_), state_->uncompressed,
                                   state_->checksum, output_);
  if (int(storedLength_) > largest_) largest_ = int(storedLength_);
}

void CompressorThread::writeBlock() {
  WriterState* s = state_;
  // The slots take turns: this block is the next one in the order they were handed over.
  assert(blockNumber_ == s->blocksWritten);
  ++s->blocksWritten;
  // Known only in this turn: after blocks of 100 and 80 rows, the third is stamped 180.
  tub::putU32(output_ + tub::kBlockOffFirstRow, static_cast<uint32_t>(s->rowsBefore));
  const uint32_t total = storedLength_ + tub::kBlockHeaderSize;
  const uint64_t offset = s->fileOffset.load();
  writeOrReport(s, s->data, output_, total);
  // The close syncs the file; starting the write-back of each block leaves it little to wait for.
  flushWriterStream(s, s->data);
  if (rowsAtEnd_ != s->rowsBefore) {
    if (s->preview) {
      QMutexLocker lock(&s->preview->mutex);
      s->preview->blocks.append(PreviewBlock{storedLength_, s->rowsBefore, offset});
    }
    if (s->index) {
      unsigned char entry[tub::kIndexEntrySize];
      tub::putU64(entry, s->rowsBefore);
      tub::putU64(entry + 8, offset);
      // The index must not silently miss a block either.
      writeOrReport(s, s->index, entry, sizeof entry);
      flushWriterStream(s, s->index);
    }
    s->rowsBefore = rowsAtEnd_;
  }
  s->fileOffset.fetch_add(total);
}
