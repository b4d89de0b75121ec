#include "engine/tub/CItemHDWriter.h"

#include <QMutexLocker>

#include <algorithm>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "engine/tub/CompressorThread.h"
#include "engine/tub/PinOutDataPreview.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/TubMetadata.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/MainUI.h"

namespace {

constexpr int kMiB = 1048576;

void logCannotFinish(const QString& file) {
  MainUI::addLog(MainUI::Error,
                 QStringLiteral("ERROR: Cannot finish file '%1': it is left incomplete.").arg(file));
}

}  // namespace

CItemHDWriter::CItemHDWriter() = default;

// Whatever is open is left incomplete; nobody is there to hear of a failure.
CItemHDWriter::~CItemHDWriter() { (void)closeHD(GlobalParameters::Error); }

int CItemHDWriter::tubBufferSize(const OneRow* row, int64_t minMiB, bool withMetadata) {
  const int64_t n = row->sz();
  const int64_t m = std::max<int64_t>(0, std::min<int64_t>(minMiB, tub::kMaxBufferSize / kMiB));
  int64_t size = std::max<int64_t>(m * kMiB, std::min<int64_t>(tub::kBytesPerColumnEstimate * n,
                                                               tub::kColumnEstimateCap));
  if (withMetadata) {
    int64_t names = 0;
    for (int i = 0; i < n; ++i) names += totalLengthField(row->colName(i).trimmed());
    size = std::max(size, tub::kColumnTypeSize * n + tub::kMetadataSlack + names);
    // Many sort entries could outgrow the slack: the header must always fit its buffer.
    size = std::max(size, tub::kHeaderSize + tub::metadataSize(row));
  }
  return int(std::max<int64_t>(1, std::min<int64_t>(size, tub::kMaxBufferSize)));
}

void CItemHDWriter::prepare(const QString& file, GlobalParameters* gp, int writerThreads,
                            char uncompressed) {
  // The file given up is left incomplete, which no reader takes for a whole one.
  if (isOpen()) (void)closeHD(GlobalParameters::Error);
  state_.fileName = file;
  state_.flushFailed.store(false);
  state_.writeFailed.store(false);
  headerPending_ = true;
  startFailed_ = false;
  rowCount_ = 0;
  state_.uncompressed = uncompressed != 0;
  state_.index = nullptr;
  state_.fileOffset.store(0);
  state_.rowsBefore = 0;
  maxRowBytes_ = 0;
  nThreads_ = writerThreads >= 1 ? writerThreads : (gp ? gp->nThreadForTubWriters : 1);
  nThreads_ = std::max(1, std::min(nThreads_, kMaxWriterThreads));
  minBufferMiB_ = gp ? gp->minBufferSizeHDCache : 1;
}

char CItemHDWriter::openHD(MyWriteFile* stream, const QString& file, GlobalParameters* gp,
                           int writerThreads, char uncompressed) {
  prepare(file, gp, writerThreads, uncompressed);
  state_.data = stream;
  return stream != nullptr;
}

char CItemHDWriter::openHD(const QString& file, GlobalParameters* gp, int writerThreads,
                           char uncompressed, const QString& indexFile, Creation creation) {
  prepare(file, gp, writerThreads, uncompressed);
  const auto create = [&](const QString& name) {
    return creation == Creation::Plain ? MyWriteFile::newMyWriteFile(gp, name, false)
                                       : MyWriteFile::newMyWriteFileFresh(gp, name, creation == Creation::FreshPrivate);
  };
  state_.data = create(file);
  if (state_.data == nullptr) return false;
  if (!indexFile.isEmpty()) {
    MyWriteFile* index = create(indexFile);
    bool ok = index != nullptr;
    if (ok) {
      // Tag, then the data file's name without its last 4 characters and a 0 unit.
      const QString name = file.left(std::max(0, file.size() - 4));
      QByteArray head(tub::kIndexTag, tub::kIndexTagSize);
      head.append(reinterpret_cast<const char*>(name.utf16()), name.size() * 2);
      head.append(2, '\0');
      ok = index->write(head) == 0;
      if (!ok) {
        (void)index->close(nullptr, 0);  // already failed
        delete index;
      }
    }
    if (!ok) {
      (void)state_.data->close(nullptr, 0);  // already failed
      delete state_.data;
      state_.data = nullptr;
      return false;
    }
    state_.index = index;
  }
  return true;
}

bool CItemHDWriter::startFile(const OneRow* row) {
  headerPending_ = false;
  nColumns_ = row->sz();
  bufferSize_ = tubBufferSize(row, minBufferMiB_, writeMeta_);
  ringSize_ = nThreads_ + 1;
  ring_ = CompressorThread::makeBuffers(&state_, bufferSize_, ringSize_);
  if (ring_ == nullptr) {
    MainUI::addLog(MainUI::Error,
                   QStringLiteral("ERROR: Cannot allocate the write buffers of file '%1'.")
                       .arg(state_.fileName));
    startFailed_ = true;
    return false;
  }
  currentSlot_ = 0;
  ring_[0].getBuffer(&bufferStart_, &bufferEnd_);
  unsigned char* h = bufferStart_;
  std::fill(h, h + tub::kHeaderSize, 0);
  tub::putU32(h + tub::kOffMagic, tub::kMagic);
  tub::putU32(h + tub::kOffBufferSize, uint32_t(bufferSize_));
  h[tub::kOffUncompressed] = state_.uncompressed ? 1 : 0;
  maxRowBytes_ = 0;
  unsigned char* end = h + tub::kHeaderSize;
  if (writeMeta_) end = tub::writeMetadata(row, end);
  const uint32_t headerLength = uint32_t(end - h);
  tub::putU32(h + tub::kOffHeaderLength, headerLength);
  writeOrReport(&state_, state_.data, h, headerLength);
  flushWriterStream(&state_, state_.data);
  state_.fileOffset.store(headerLength);
  rowStart_ = bufferStart_;

  if (PinOutDataPreview* p = state_.preview) {
    QMutexLocker lock(&p->mutex);
    p->complete = 0;
    p->magic = tub::kMagic;
    p->uncompressed = state_.uncompressed ? 1 : 0;
    p->blocks.clear();
    p->meta.sortInfos = row->getSortInfosDeep();
    p->meta.colNames = row->getColNamesDeep();
    p->meta.dateFormats = row->getDateFormatDeep();
    p->meta.metaInfos = row->getMetaDataDeep();
    p->displayNames.resize(nColumns_);
    for (int i = 0; i < nColumns_; ++i) p->displayNames[i] = row->colName(i);
    const QVector<SortInfos>& sorts = p->meta.sortInfos;
    for (int i = 0; i < sorts.size(); ++i) {
      const int c = sorts[i].column;
      if (c >= 0 && c < nColumns_)
        p->displayNames[c] = QStringLiteral("[%1%2] ").arg(i + 1).arg(QChar(char16_t(sorts[i].type))) +
                             row->colName(c);
    }
  }
  layout_.init(row);
  return true;
}

void CItemHDWriter::switchBlocks() {
  const int next = (currentSlot_ + 1) % ringSize_;
  // Hand the full block over before waiting for the next slot, so that its compression
  // starts at once and runs beside the blocks still in flight.
  ring_[currentSlot_].write(uint64_t(rowStart_ - bufferStart_), rowCount_);
  unsigned char* start;
  const unsigned char* end;
  ring_[next].getBuffer(&start, &end);
  currentSlot_ = next;
  bufferStart_ = rowStart_ = start;
  bufferEnd_ = end;
}

bool CItemHDWriter::writeToHD(const OneRow* row) {
  if (!isOpen() || startFailed_) return false;
  if (headerPending_ && !startFile(row)) return false;
  if (row->sz() < nColumns_) {
    MainUI::addLog(MainUI::Error,
                   QStringLiteral("ERROR: A row of %1 columns cannot be written to file '%2' of %3 columns.")
                       .arg(row->sz())
                       .arg(state_.fileName)
                       .arg(nColumns_));
    return false;
  }
  const unsigned char* const* cols = row->getAllColForRead();
  // Most rows fit the current block: pack them in one pass, checking the end as we go.
  if (unsigned char* rowEnd = layout_.writeInBufferBounded(cols, rowStart_, bufferEnd_)) {
    const int size = int(rowEnd - rowStart_);
    if (size > maxRowBytes_) maxRowBytes_ = size;
    rowStart_ = rowEnd;
    ++rowCount_;
    return true;
  }
  // A block this file could not take (beyond the file-size limit): no more rows either.
  if (state_.writeFailed.load()) return false;
  const int size = layout_.memRowSize(cols);
  if (size > bufferEnd_ - rowStart_) {
    // A row never spans two blocks: it goes whole to the next one.
    if (rowStart_ != bufferStart_) switchBlocks();
    if (size > bufferSize_) {
      // The first part of the row (fixed part, then each text in turn) that outgrows a block.
      int64_t needed = layout_.fixedSize();
      for (int p = layout_.ncol() - 1; needed <= bufferSize_ && p >= layout_.nKey() + layout_.nFloat(); --p)
        needed += textEncodedSize(cols[layout_.columnOfSlot(p)]);
      MainUI::addLog(MainUI::Error,
                     QStringLiteral("\nERROR: HD cache write buffer is to small: Enlarge to at least %1 MB")
                         .arg(needed / kMiB + 1));
      return false;
    }
  }
  rowStart_ = layout_.writeInBuffer(cols, rowStart_);
  if (size > maxRowBytes_) maxRowBytes_ = size;
  ++rowCount_;
  return true;
}

void CItemHDWriter::releaseRing() {
  if (ring_ == nullptr) return;
  CompressorThread::stopWriters(ring_, ringSize_);
  delete[] ring_;
  ring_ = nullptr;
  ringSize_ = 0;
}

// Long because the end block, the completion mark, the preview and the index are finished in
// one order that a reader of a half-written file relies on.
char CItemHDWriter::closeHD(GlobalParameters::RunningState state) {
  if (!isOpen()) {
    layout_.close();
    return false;
  }
  int largest = 0;
  if (ring_) {
    // The last block (an empty one just ends its slot's thread).
    ring_[currentSlot_].write(uint64_t(rowStart_ - bufferStart_), rowCount_);
    CompressorThread::waitWriters(ring_, ringSize_, &largest);
    releaseRing();
  }
  // Written by the ring's threads, which are all done by now.
  bool ok = !startFailed_ && !state_.flushFailed.load() && !state_.writeFailed.load();
  unsigned char complete =
      (state == GlobalParameters::Complete || state == GlobalParameters::Running) ? 1 : 0;
  const uint64_t endOffset = state_.fileOffset.load();
  if (PinOutDataPreview* p = state_.preview) {
    QMutexLocker lock(&p->mutex);
    p->complete = char(complete);
    p->completeAtClose = char(complete);
    p->blocks.append(PreviewBlock{0, rowCount_ + 1, endOffset});
  }
  if (state_.index) {
    unsigned char end[tub::kIndexEndSize];
    tub::putU64(end, rowCount_);
    tub::putU64(end + 8, endOffset);
    tub::putU64(end + 16, ~uint64_t(0));
    tub::putU64(end + 24, ~uint64_t(0));
    // A data file whose index could not be finished is not offered as complete.
    if (state_.index->close(end, sizeof end) != 0) ok = false;
    delete state_.index;
    state_.index = nullptr;
  }
  if (!ok) complete = 0;

  MyWriteFile* data = state_.data;
  unsigned char mark[tub::kRewrittenHeaderSize];
  tub::putU32(mark + tub::kOffMagic, tub::kMagic);
  mark[tub::kOffComplete] = complete;
  tub::putU32(mark + tub::kOffMaxRowBytes, uint32_t(maxRowBytes_));
  tub::putU32(mark + tub::kOffMaxBlock, uint32_t(largest + tub::kBlockHeaderSize));
  unsigned char endBlock[tub::kBlockHeaderSize + 4];
  tub::putU32(endBlock + tub::kBlockOffFirstRow, uint32_t(rowCount_ + 1));
  tub::putU32(endBlock + tub::kBlockOffLength, 0);
  tub::putU32(endBlock + tub::kBlockOffChecksum, 0);
  tub::putU32(endBlock + tub::kBlockHeaderSize, tub::kEndMark);
  if (startFailed_) {
    // Nothing valid was written: leave the file as it is, which no reader accepts.
    (void)data->close(nullptr, 0);
  } else if (headerPending_ && !data->canSeek) {
    // No rows on a stream that cannot seek back: the empty form, written in order.
    unsigned char empty[tub::kEmptyFileSize];
    std::copy(mark, mark + tub::kRewrittenHeaderSize, empty);
    std::copy(endBlock + tub::kRewrittenHeaderSize, endBlock + sizeof endBlock,
              empty + tub::kRewrittenHeaderSize);
    if (data->close(empty, sizeof empty) != 0) ok = false;
  } else if (data->canSeek) {
    // The header says complete only once everything before it is written.
    bool written = data->write(endBlock, sizeof endBlock) == 0;
    if (written && data->seek(0) == 0)
      written = data->write(mark, sizeof mark) == 0;
    else
      written = false;
    if (data->close(nullptr, 0) != 0 || !written) ok = false;
  } else {
    unsigned char trailer[tub::kTrailerSize];
    tub::putU32(trailer, tub::kTrailerMagic);
    trailer[tub::kTrailerOffComplete] = complete;
    tub::putU32(trailer + tub::kTrailerOffMaxRowBytes, uint32_t(maxRowBytes_));
    tub::putU32(trailer + tub::kTrailerOffMaxBlock, uint32_t(largest + tub::kBlockHeaderSize));
    tub::putU32(trailer + tub::kTrailerOffMagic2, tub::kTrailerMagic);
    if (data->write(endBlock, tub::kBlockHeaderSize) != 0) {
      ok = false;
      (void)data->close(nullptr, 0);  // already failed
    } else if (data->close(trailer, sizeof trailer) != 0) {
      ok = false;
    }
  }
  delete data;
  state_.data = nullptr;
  headerPending_ = false;
  layout_.close();
  if (!ok) logCannotFinish(state_.fileName);
  return ok ? 0 : 1;
}

void CItemHDWriter::reset() {
  rowCount_ = 0;
  state_.fileOffset.store(0);
  state_.index = nullptr;
}
