#include "sort/SortBuffer.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "engine/tub/CompressorThread.h"
#include "engine/tub/TubFormat.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"
#include "sort/ActionSort.h"
#include "sort/SortCompare.h"
#include "sort/WorkerTeam.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMaxRowsPerBuffer = 2147483647;
// Each record of the memory buffer starts on this boundary: its pointer and keys are read
// whole, and a packed row before it may have any length.
constexpr int64_t kRecordAlignment = 8;
// The bytes of rows a tape block takes before it goes to the compressor ring (Snappy works in
// 64 KiB pieces, so larger blocks would compress no better).
constexpr int64_t kTapeBlockBytes = 128 * 1024;

unsigned char* alignedForRecord(unsigned char* p) {
  return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + uintptr_t(kRecordAlignment - 1)) &
                                          ~uintptr_t(kRecordAlignment - 1));
}

// Rows of one part of a block's work: enough to outweigh taking the part.
constexpr int kPartRows = 256;

// Runs each(r, thread) for every r in [from, to), in parts of consecutive rows spread over team.
template <class Each>
void forParts(WorkerTeam& team, int from, int to, const Each& each) {
  const int rows = to - from;
  if (rows <= 0) return;
  const int parts = std::min(4 * team.size(), (rows + kPartRows - 1) / kPartRows);
  const int per = (rows + parts - 1) / parts;
  team.run(parts, [&](int p, int t) {
    const int end = std::min(to, from + (p + 1) * per);
    for (int r = from + p * per; r < end; ++r) each(r, t);
  });
}

const QString kMemoryMessage =
    QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n");

QString numericErrorMessage(int64_t row) {
  return QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters on row %1")
      .arg(row);
}

}  // namespace

SortBuffer::~SortBuffer() = default;

bool SortBuffer::allocate(int64_t bytes) {
  release();
  size = bytes;
  base = size > 0 ? static_cast<unsigned char*>(sortMalloc(size)) : nullptr;
  return base != nullptr;
}

void SortBuffer::release() {
  if (base != nullptr) (void)sortFree(base);
  base = nullptr;
  size = 0;
  recordsEnd = nullptr;
  lowest = nullptr;
}

int64_t SortBuffer::recordCount() const { return reinterpret_cast<SortKeyRecord**>(base + size) - lowest; }

unsigned char* SortBuffer::workspace() const {
  return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(recordsEnd) | 15) + 1);
}

int64_t SortBuffer::roomForRow(int64_t recordBytes, int64_t workspacePerRow) const {
  const int64_t k = reinterpret_cast<SortKeyRecord**>(base + size) - lowest;
  // Room for the record, the row, the padding that puts the next record on an 8-byte
  // boundary, the new pointer and the radix workspace of every row.
  const int64_t reserve = 17 + kRecordAlignment - 1 + workspacePerRow * (k + 2);
  return (reinterpret_cast<unsigned char*>(lowest) - recordsEnd) - recordBytes - reserve;
}

bool SortBuffer::spillBefore(int64_t rowBytes, int64_t recordBytes, int64_t workspacePerRow, int64_t count) {
  // A row that does not fit into an empty buffer never will: refused before any spill.
  if (recordBytes + rowBytes + 17 + kRecordAlignment - 1 + 2 * workspacePerRow > size) return sort.fail(kMemoryMessage);
  if (sort.checkTapeLimit()) return true;
  if (writeTape(lowest, count, workspace(), workspacePerRow > 0)) return true;
  recordsEnd = base;
  lowest = reinterpret_cast<SortKeyRecord**>(base + size);
  bufferLargestRow = 0;
  return false;
}

bool SortBuffer::fill(const OneRow* in, int64_t workspacePerRow) {
  const int64_t w = workspacePerRow;
  sort.rowPacker.init(in);
  bufferLargestRow = 0;
  const bool full = sort.mustComputeFull();
  const int F = sort.runFields.size();
  const int64_t recordBytes = SortKeyRecord::sizeFor(F);
  unsigned char* const top = base + size;
  recordsEnd = base;
  lowest = reinterpret_cast<SortKeyRecord**>(top);
  unsigned char** keyCols = sort.keyRow->getAllColForWrite();

  for (int64_t i = 0; in != nullptr; ++i) {
    const int64_t k = reinterpret_cast<SortKeyRecord**>(top) - lowest;
    const int64_t room = roomForRow(recordBytes, w);
    unsigned char* packed = recordsEnd + recordBytes;
    unsigned char* packedEnd =
        room > 0 ? sort.rowPacker.writeInBufferBounded(in->getAllColForRead(), packed, packed + room) : nullptr;
    if (packedEnd == nullptr) {
      if (spillBefore(sort.rowPacker.memRowSize(in->getAllColForRead()), recordBytes, w, k)) return true;
      packed = recordsEnd + recordBytes;
      packedEnd = sort.rowPacker.writeInBuffer(in->getAllColForRead(), packed);
    }
    SortKeyRecord* record = reinterpret_cast<SortKeyRecord*>(recordsEnd);
    record->fieldCount = F;
    record->tag = int32_t(packedEnd - packed);
    record->row = packed;
    if (record->tag > bufferLargestRow) bufferLargestRow = record->tag;
    *--lowest = record;
    // The record and its row lie in the buffer, below the pointers, the record on its boundary.
    assert(recordsEnd >= base && packedEnd <= reinterpret_cast<unsigned char*>(lowest));
    assert(reinterpret_cast<uintptr_t>(record) % uintptr_t(kRecordAlignment) == 0);
    recordsEnd = alignedForRecord(packedEnd);
    sort.rowPacker.readFromBuffer(keyCols, packed);
    if (extractSortKeys(*record, sort.runFields.constData(), *sort.keyRow, sort.extractFlags))
      return sort.fail(numericErrorMessage(i));
    if (!full) break;
    in = sort.getNextRowFromInPin(0);
    sort.heartbeat = 10;
  }
  return false;
}

bool SortBuffer::fillFromBlocks(const OneRow* first, const RowBlock* block, int64_t workspacePerRow, int threads) {
  const int64_t w = workspacePerRow;
  sort.rowPacker.init(first);
  bufferLargestRow = 0;
  const int64_t recordBytes = SortKeyRecord::sizeFor(sort.runFields.size());
  unsigned char* const top = base + size;
  recordsEnd = base;
  lowest = reinterpret_cast<SortKeyRecord**>(top);
  WorkerTeam team(std::max(1, threads));
  threads = team.size();
  const int columns = block->columnCount();
  threadCols_.assign(size_t(threads) * size_t(std::max(1, columns)), nullptr);
  keyViews_.clear();
  viewCols_.clear();
  for (int t = 0; t < threads; ++t) {
    auto view = std::make_unique<OneRow>(nullptr);
    view->copyFrom(sort.keyRow);
    viewCols_.push_back(view->getAllColForWrite());
    view->setCurrentMetaData(sort.keyRow->currentMetaData());
    keyViews_.push_back(std::move(view));
  }

  int64_t rowsBefore = 0;  // the rows of the blocks before this one
  bool rowsInstead = false;
  while (block != nullptr) {
    const int n = block->rowCount();
    blockSizes_.resize(size_t(n));
    blockPlaces_.resize(size_t(n));
    // Sizes first, so that every row's place is known before any is packed.
    forParts(team, 0, n, [&](int r, int t) {
      const unsigned char** cols = threadCols_.data() + size_t(t) * size_t(columns);
      block->rowAt(r, cols);
      blockSizes_[size_t(r)] = sort.rowPacker.memRowSize(cols);
    });
    // The places, in input order, by the room rule of fill; a row that does not fit spills the
    // buffer once the rows placed before it are packed and their keys extracted.
    int from = 0;
    for (int r = 0; r < n; ++r) {
      const int64_t k = reinterpret_cast<SortKeyRecord**>(top) - lowest;
      const int64_t room = roomForRow(recordBytes, w);
      const int32_t s = blockSizes_[size_t(r)];
      // As the bounded pack of fill answers.
      if (room <= 0 || s > room) {
        const int failed = packPlaced(team, block, from, r);
        if (failed < r) return sort.fail(numericErrorMessage(rowsBefore + failed));
        if (spillBefore(s, recordBytes, w, k)) return true;
        from = r;
      }
      SortKeyRecord* record = reinterpret_cast<SortKeyRecord*>(recordsEnd);
      blockPlaces_[size_t(r)] = record;
      if (s > bufferLargestRow) bufferLargestRow = s;
      *--lowest = record;
      recordsEnd = alignedForRecord(recordsEnd + recordBytes + s);
      assert(recordsEnd <= reinterpret_cast<unsigned char*>(lowest));
    }
    const int failed = packPlaced(team, block, from, n);
    if (failed < n) return sort.fail(numericErrorMessage(rowsBefore + failed));
    rowsBefore += n;
    sort.heartbeat = 10;
    block = sort.getNextBlockFromInPin(0, &rowsInstead);
  }
  return false;
}

int SortBuffer::packPlaced(WorkerTeam& team, const RowBlock* block, int from, int to) {
  if (from >= to) return to;
  const int F = sort.runFields.size();
  const int64_t recordBytes = SortKeyRecord::sizeFor(F);
  const int columns = block->columnCount();
  std::atomic<int> failed{to};
  forParts(team, from, to, [&](int r, int t) {
    // Rows after a failure found so far are of no use.
    if (r > failed.load(std::memory_order_relaxed)) return;
    const unsigned char** cols = threadCols_.data() + size_t(t) * size_t(columns);
    block->rowAt(r, cols);
    SortKeyRecord* record = blockPlaces_[size_t(r)];
    unsigned char* packed = reinterpret_cast<unsigned char*>(record) + recordBytes;
    (void)sort.rowPacker.writeInBuffer(cols, packed);
    record->fieldCount = F;
    record->tag = blockSizes_[size_t(r)];
    record->row = packed;
    OneRow& view = *keyViews_[size_t(t)];
    sort.rowPacker.readFromBuffer(viewCols_[size_t(t)], packed);
    if (extractSortKeys(*record, sort.runFields.constData(), view, sort.extractFlags)) {
      int seen = failed.load(std::memory_order_relaxed);
      while (r < seen && !failed.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
      }
    }
  });
  return failed.load();
}

// Long because a tape is one sequence: checks, sort and deduplication, the file, its blocks
// through the ring, the end block and the rewritten header, each failure closing the file.
bool SortBuffer::writeTape(SortKeyRecord** pointers, int64_t count, unsigned char* workspace, bool useRadix) {
  if (count > kMaxRowsPerBuffer) {
    return sort.fail(QStringLiteral("\nERROR: Memory buffer contains more than 2147483647 rows (it contains %1 rows): "
                                    "Decrease memory buffer size\n")
                         .arg(count));
  }
  // An empty block would end a compressor thread: a tape always holds rows.
  if (count <= 0)
    return sort.fail(QStringLiteral("\nERROR: cannot write temporary file %1\n").arg(sort.sortTapeFileName(sort.tapeCount)));
  // A row never spans two blocks (bufferLargestRow: the largest packed row of this buffer).
  if (bufferLargestRow > sort.blockBufferSize)
    return sort.fail(QStringLiteral("\nERROR: sort tape write buffer is to small: Enlarge to at least %1 MB")
                    .arg(int64_t(bufferLargestRow) / kMiB + 1));
  if (sort.sortPointers(pointers, count, workspace, useRadix, &sort.heartbeat)) return true;

  if (sort.doDedup || sort.debugLevel != 0) {
    int64_t i = 1;
    int64_t w = 1;
    while (i < count) {
      const int c = compareSortKeys(*pointers[i], *pointers[i - 1]);
      if (c < 0) {
        const int64_t before = sort.totalRows.load();
        MainUI::addLog(MainUI::Message, QStringLiteral("Warning: must redo in-memory sort for rows %1-%2")
                                            .arg(before)
                                            .arg(before + count));
        sort.warningFlag = true;
        if (sort.doDedup) {
          std::copy(pointers + i, pointers + count, pointers + w);
          count -= i - w;
        }
        quickSortKeys(sort.quickSortWorkspace, pointers, 0, int(count), &sort.heartbeat);
        i = 1;
        w = 1;
        continue;
      }
      if (sort.doDedup) {
        pointers[w] = pointers[i];
        if (c != 0) ++w;
      }
      ++i;
    }
    if (sort.doDedup) count = std::min(count, w);
  }

  if (sort.tapeDirectory.isEmpty()) {
    QString folder = sort.useSpecificDir ? sort.expandFile(sort.tapeDir)
                                         : (sort.gp != nullptr ? sort.gp->workingDir() : QDir::currentPath());
    if (folder.endsWith(QLatin1Char('/')) && folder.size() > 1) folder.chop(1);
    sort.tapeDirectory = folder;
    if (!QFileInfo(folder).isDir()) (void)QDir().mkpath(folder);
  }
  const QString name = sort.sortTapeFileName(sort.tapeCount);
  sort.tapeWriterState.fileName = name;
  // Tape names are predictable and the folder may be shared: a fresh file, never a link.
  MyWriteFile* file = MyWriteFile::newMyWriteFileFresh(sort.gp, name, true);
  if (file == nullptr) return sort.fail(QStringLiteral("\nERROR: cannot open temporary file %1 for write\n").arg(name));
  // The merge reads the tape back and the run deletes it: it never needs to reach the disk.
  file->markScratch();
  // The tape counts from now on, so that close removes it whatever happens next.
  ++sort.tapeCount;
  const auto writeFailed = [&]() {
    (void)file->close(nullptr, 0);
    delete file;
    sort.tapeWriterState.data = nullptr;
    return sort.fail(QStringLiteral("\nERROR: cannot write temporary file %1\n").arg(name));
  };

  sort.tapeWriterState.data = file;
  sort.tapeWriterState.fileOffset.store(tub::kHeaderSize);
  sort.tapeWriterState.rowsBefore = 0;
  sort.tapeWriterState.preview = nullptr;
  sort.tapeWriterState.index = nullptr;
  sort.tapeWriterState.flushFailed.store(false);
  sort.tapeWriterState.writeFailed.store(false);
  unsigned char header[tub::kHeaderSize] = {};
  tub::putU32(header + tub::kOffMagic, tub::kMagic);
  header[tub::kOffComplete] = 1;
  tub::putU32(header + tub::kOffBufferSize, uint32_t(sort.blockBufferSize));
  header[tub::kOffUncompressed] = sort.compressTapes ? 0 : 1;
  tub::putU32(header + tub::kOffHeaderLength, tub::kHeaderSize);
  if (file->write(header, sizeof header) != 0) return writeFailed();

  const int ringSlots = sort.writerThreads + 1;
  unsigned char* start = nullptr;
  const unsigned char* end = nullptr;
  if (sort.writerThreads == 0)
    sort.writerRing[0].singleGetBuffer(&start, &end);
  else
    sort.writerRing[sort.currentSlot].getBuffer(&start, &end);
  unsigned char* fill = start;
  // A block takes rows up to kTapeBlockBytes (a larger row goes alone), not the whole block
  // buffer: the ring then compresses a tape in many pieces at once, the wait for the last
  // piece of a tape is short, and the merge reads every tape through small buffers.
  const int64_t blockFill = std::min<int64_t>(kTapeBlockBytes, sort.blockBufferSize);
  int largestRow = 0;
  const auto handOver = [&](uint64_t rowsAtEnd) {
    sort.heartbeat = 10;
    if (sort.writerThreads == 0) {
      sort.writerRing[0].singleWrite(uint64_t(fill - start), rowsAtEnd);
      fill = start;
      return;
    }
    sort.writerRing[sort.currentSlot].write(uint64_t(fill - start), rowsAtEnd);
    sort.currentSlot = (sort.currentSlot + 1) % ringSlots;
  };
  for (int64_t r = 0; r < count; ++r) {
    const SortKeyRecord* rec = pointers[r];
    const int s = rec->tag;
    if (fill != start && (fill - start) + s > blockFill) {
      handOver(uint64_t(r));
      if (sort.writerThreads != 0) {
        sort.writerRing[sort.currentSlot].getBuffer(&start, &end);
        fill = start;
      }
    }
    assert(s <= end - fill);
    std::memcpy(fill, rec->row, size_t(s));
    fill += s;
    if (s > largestRow) largestRow = s;
  }
  // The last block holds at least the last row.
  handOver(uint64_t(count));
  int largest = 0;
  CompressorThread::waitWriters(sort.writerRing, ringSlots, &largest);

  unsigned char endBlock[tub::kBlockHeaderSize + 4];
  tub::putU32(endBlock + tub::kBlockOffFirstRow, uint32_t(count));
  tub::putU32(endBlock + tub::kBlockOffLength, 0);
  tub::putU32(endBlock + tub::kBlockOffChecksum, 0);
  tub::putU32(endBlock + tub::kBlockHeaderSize, tub::kEndMark);
  if (sort.tapeWriterState.flushFailed.load() || sort.tapeWriterState.writeFailed.load() ||
      file->write(endBlock, sizeof endBlock) != 0)
    return writeFailed();
  unsigned char mark[tub::kRewrittenHeaderSize];
  tub::putU32(mark + tub::kOffMagic, tub::kMagic);
  mark[tub::kOffComplete] = 1;
  tub::putU32(mark + tub::kOffMaxRowBytes, uint32_t(largestRow));
  // The reader takes this field as the block header and the largest stored length together.
  tub::putU32(mark + tub::kOffMaxBlock, uint32_t(largest + tub::kBlockHeaderSize));
  if (file->seek(0) != 0 || file->write(mark, sizeof mark) != 0) return writeFailed();
  const bool closed = file->close(nullptr, 0) == 0;
  delete file;
  sort.tapeWriterState.data = nullptr;
  if (!closed) return sort.fail(QStringLiteral("\nERROR: cannot write temporary file %1\n").arg(name));
  sort.totalRows.fetch_add(count);
  return false;
}
