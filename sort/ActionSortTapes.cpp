// The external side of the sort action: the tape limit and its automatic fix, the writing of a
// full buffer as a tape, the merge of every tape and their deletion.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CompressorThread.h"
#include "engine/tub/TubFormat.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"
#include "sort/ActionSort.h"
#include "sort/MergeHeap.h"
#include "sort/SortCompare.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMaxRowsPerBuffer = 2147483647;

}  // namespace

QString ActionSort::sortTapeFileName(int tape) const {
  return tapeDirectory + QStringLiteral("/SortTape_%1-%2_t_%3.tub_tarvelin").arg(runId).arg(getIdx()).arg(tape);
}

void ActionSort::removeTapeFiles() {
  if (tapeDirectory.isEmpty()) return;
  for (int t = 0; t < tapeCount; ++t) QFile::remove(sortTapeFileName(t));
}

bool ActionSort::checkTapeLimit() {
  if (maxNTape == 0 || tapeCount + 1 < maxNTape) return false;
  // The action mends its own parameters so that running the graph again can succeed.
  const int old = tapeSize;
  if (old <= 100)
    tapeSize = 1000;
  else if (old <= 1000)
    tapeSize = 2000;
  else if (old <= 2000)
    tapeSize = 4000;
  else if (old <= 4000)
    tapeSize = 6000;
  else
    maxNTape = 0;
  const QString fix =
      tapeSize != old
          ? QStringLiteral("Tarvelin just automatically fixed the error (i.e. the \"Memory Buffer Size\" parameter "
                           "inside the \"Advanced Parameters\" panel of the Sort Action is now %1 instead of %2): You "
                           "can directly re-run the Graph. ")
                .arg(tapeSize)
                .arg(old)
          : QStringLiteral("Tarvelin just automatically fixed the error (i.e. there are now no limits on the number of "
                           "Tapes Files): You can directly re-run the Graph. ");
  return fail(QStringLiteral("ERROR in Sort: ") + fix +
              QStringLiteral("More Details about the Cause of the Error: The Maximum number of temporary Tape Files "
                             "was reached (number of Tape Files=%1): More details on how to solve this Error in "
                             "Section 4.8.5.2.3. of the TarvelinQuikGuide.pdf (Press F1 to read this PDF).")
                  .arg(tapeCount + 1));
}

// Long because a tape is one sequence: checks, sort and deduplication, the file, its blocks
// through the ring, the end block and the rewritten header, each failure closing the file.
bool ActionSort::writeSortTape(SortKeyRecord** pointers, int64_t count, unsigned char* workspace, bool useRadix) {
  if (count > kMaxRowsPerBuffer) {
    return fail(QStringLiteral("\nERROR: Memory buffer contains more than 2147483647 rows (it contains %1 rows): "
                               "Decrease memory buffer size\n")
                    .arg(count));
  }
  // An empty block would end a compressor thread: a tape always holds rows.
  if (count <= 0) return fail(QStringLiteral("\nERROR: cannot write temporary file %1\n").arg(sortTapeFileName(tapeCount)));
  // A row never spans two blocks (bufferLargestRow: the largest packed row of this buffer).
  if (bufferLargestRow > blockBufferSize)
    return fail(QStringLiteral("\nERROR: sort tape write buffer is to small: Enlarge to at least %1 MB")
                    .arg(int64_t(bufferLargestRow) / kMiB + 1));
  if (sortPointers(pointers, count, workspace, useRadix, &heartbeat)) return true;

  if (doDedup || debugLevel != 0) {
    int64_t i = 1;
    int64_t w = 1;
    while (i < count) {
      const int c = compareSortKeys(*pointers[i], *pointers[i - 1]);
      if (c < 0) {
        const int64_t before = totalRows.load();
        MainUI::addLog(MainUI::Message, QStringLiteral("Warning: must redo in-memory sort for rows %1-%2")
                                            .arg(before)
                                            .arg(before + count));
        warningFlag = true;
        if (doDedup) {
          std::copy(pointers + i, pointers + count, pointers + w);
          count -= i - w;
        }
        quickSortKeys(quickSortWorkspace, pointers, 0, int(count), &heartbeat);
        i = 1;
        w = 1;
        continue;
      }
      if (doDedup) {
        pointers[w] = pointers[i];
        if (c != 0) ++w;
      }
      ++i;
    }
    if (doDedup) count = std::min(count, w);
  }

  if (tapeDirectory.isEmpty()) {
    QString folder = useSpecificDir ? expandFile(tapeDir) : (gp != nullptr ? gp->workingDir() : QDir::currentPath());
    if (folder.endsWith(QLatin1Char('/')) && folder.size() > 1) folder.chop(1);
    tapeDirectory = folder;
    if (!QFileInfo(folder).isDir()) (void)QDir().mkpath(folder);
  }
  const QString name = sortTapeFileName(tapeCount);
  tapeWriterState.fileName = name;
  // Tape names are predictable and the folder may be shared: a fresh file, never a link.
  MyWriteFile* file = MyWriteFile::newMyWriteFileFresh(gp, name, true);
  if (file == nullptr) return fail(QStringLiteral("\nERROR: cannot open temporary file %1 for write\n").arg(name));
  // The tape counts from now on, so that close removes it whatever happens next.
  ++tapeCount;
  const auto writeFailed = [&]() {
    (void)file->close(nullptr, 0);
    delete file;
    tapeWriterState.data = nullptr;
    return fail(QStringLiteral("\nERROR: cannot write temporary file %1\n").arg(name));
  };

  tapeWriterState.data = file;
  tapeWriterState.fileOffset.store(tub::kHeaderSize);
  tapeWriterState.rowsBefore = 0;
  tapeWriterState.preview = nullptr;
  tapeWriterState.index = nullptr;
  tapeWriterState.flushFailed.store(false);
  tapeWriterState.writeFailed.store(false);
  unsigned char header[tub::kHeaderSize] = {};
  tub::putU32(header + tub::kOffMagic, tub::kMagic);
  header[tub::kOffComplete] = 1;
  tub::putU32(header + tub::kOffBufferSize, uint32_t(blockBufferSize));
  header[tub::kOffUncompressed] = compressTapes ? 0 : 1;
  tub::putU32(header + tub::kOffHeaderLength, tub::kHeaderSize);
  if (file->write(header, sizeof header) != 0) return writeFailed();

  const int ringSlots = writerThreads + 1;
  unsigned char* start = nullptr;
  const unsigned char* end = nullptr;
  if (writerThreads == 0)
    writerRing[0].singleGetBuffer(&start, &end);
  else
    writerRing[currentSlot].getBuffer(&start, &end);
  unsigned char* fill = start;
  int largestRow = 0;
  const auto handOver = [&](uint64_t rowsAtEnd) {
    heartbeat = 10;
    if (writerThreads == 0) {
      writerRing[0].singleWrite(uint64_t(fill - start), rowsAtEnd);
      fill = start;
      return;
    }
    writerRing[currentSlot].write(uint64_t(fill - start), rowsAtEnd);
    currentSlot = (currentSlot + 1) % ringSlots;
  };
  for (int64_t r = 0; r < count; ++r) {
    const SortKeyRecord* rec = pointers[r];
    const int s = rec->tag;
    if (s > end - fill) {
      handOver(uint64_t(r));
      if (writerThreads != 0) {
        writerRing[currentSlot].getBuffer(&start, &end);
        fill = start;
      }
    }
    std::memcpy(fill, rec->row, size_t(s));
    fill += s;
    if (s > largestRow) largestRow = s;
  }
  // The last block holds at least the last row.
  handOver(uint64_t(count));
  int largest = 0;
  CompressorThread::waitWriters(writerRing, ringSlots, &largest);

  unsigned char endBlock[tub::kBlockHeaderSize + 4];
  tub::putU32(endBlock + tub::kBlockOffFirstRow, uint32_t(count));
  tub::putU32(endBlock + tub::kBlockOffLength, 0);
  tub::putU32(endBlock + tub::kBlockOffChecksum, 0);
  tub::putU32(endBlock + tub::kBlockHeaderSize, tub::kEndMark);
  if (tapeWriterState.flushFailed.load() || tapeWriterState.writeFailed.load() ||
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
  tapeWriterState.data = nullptr;
  if (!closed) return fail(QStringLiteral("\nERROR: cannot write temporary file %1\n").arg(name));
  totalRows.fetch_add(count);
  return false;
}

bool ActionSort::setUpMerge() {
  (void)sortFree(memoryBuffer);
  memoryBuffer = nullptr;
  memoryBufferSize = 0;
  const int F = runFields.size();
  const size_t recordBytes = size_t(SortKeyRecord::sizeFor(F));
  mergeHeap = static_cast<SortKeyRecord**>(std::calloc(size_t(tapeCount), sizeof(SortKeyRecord*)));
  tapeHeadRecords = static_cast<unsigned char*>(std::calloc(size_t(tapeCount), recordBytes));
  if (mergeHeap == nullptr || tapeHeadRecords == nullptr)
    return fail(QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n"));
  // The merge starts after at least two spills: one before the limit check of each further
  // buffer, and the last buffer's.
  assert(tapeCount >= 2);
  liveTapes = tapeCount;
  tapeReaders.fill(nullptr, tapeCount);
  PinOutMetaData* meta = getMetaDataForOutputPin(0);
  const int columns = rowPacker.ncol();
  rowPacker.close();
  for (int t = 0; t < tapeCount; ++t) {
    CItemHDReader* reader = new CItemHDReader(meta, false);
    tapeReaders[t] = reader;
    // A tape lies under a predictable name: only the regular file written by this run is read.
    reader->setRegularFilesOnly(true);
    const bool missing = reader->init(gp, sortTapeFileName(t), columns, 1, false, false) != 0;
    const OneRow* row = missing ? nullptr : reader->readFromHD();
    if (row == nullptr) {
      if (missing)
        MainUI::addLog(MainUI::Error, QStringLiteral("\nERROR: cannot read temporary file %1\n").arg(sortTapeFileName(t)));
      else if (reader->openError() != 0)
        MainUI::addLog(MainUI::Error, QStringLiteral("\nERROR: cannot read temporary file %1: %2\n")
                                          .arg(sortTapeFileName(t), QString::fromLocal8Bit(std::strerror(reader->openError()))));
      return failLogged();
    }
    SortKeyRecord* head = reinterpret_cast<SortKeyRecord*>(tapeHeadRecords + size_t(t) * recordBytes);
    head->fieldCount = F;
    head->tag = t;
    head->row = nullptr;
    for (int f = 0; f < F; ++f) head->keySlots()[f].type = uint32_t(runFields[f].effectiveType);
    if (extractSortKeys(*head, runFields.constData(), *row, extractFlags))
      return fail(QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters "
                                 "on row %1")
                      .arg(t));
    mergeHeap[t] = head;
  }
  sortedRecords = mergeHeap;
  sortedCount = tapeCount;
  bool sorted = false;
  if (radixSorter.rowWorkspaceSize > 0 && !radixSorter.kinds.isEmpty())
    sorted = !radixSorter.sortSerial(mergeHeap, tapeCount, &heartbeat);
  if (!sorted) quickSortKeys(quickSortWorkspace, mergeHeap, 0, tapeCount, nullptr);
  return false;
}
