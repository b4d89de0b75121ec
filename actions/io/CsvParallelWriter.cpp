#include "actions/io/CsvParallelWriter.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "actions/io/ActionWriteCSV.h"
#include "actions/io/CsvFileWriter.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/RowBlock.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/MyWriteFile.h"

namespace {

std::mutex tuningMutex;
CsvWriteTuning currentTuning;
std::atomic<int> startedFiles{0};

// Packed bytes that make a batch of pulled rows, from the serial buffer B: a small share of
// it, so that the rows pulled beyond a failed write stay few next to the serial writer's.
int64_t batchBytesFor(int64_t bufferBytes) { return std::max<int64_t>(64 * 1024, bufferBytes / 32); }
// Units a formatter fills before it encodes them: small enough to stay in its cache.
constexpr int kScratchUnits = 32768;
// The most rows of a block one slice takes.
constexpr int kBlockSliceRows = 16384;

inline int valueSize(const unsigned char* v, char type) {
  return type == 'K' ? 4 : type == 'F' ? 8 : textEncodedSize(v);
}

}  // namespace

void CsvParallelWriter::setTuningForTest(const CsvWriteTuning& tuning) {
  std::lock_guard<std::mutex> lock(tuningMutex);
  currentTuning = tuning;
}

CsvWriteTuning CsvParallelWriter::tuning() {
  std::lock_guard<std::mutex> lock(tuningMutex);
  return currentTuning;
}

int CsvParallelWriter::filesStarted() { return startedFiles.load(); }

int CsvParallelWriter::threadCount() {
  const CsvWriteTuning t = tuning();
  if (t.threads > 0) return t.threads;
  // Half the cores: the producers upstream (the parser, the sort's threads) need the others.
  const int cores = int(std::thread::hardware_concurrency());
  return std::max(1, std::min(8, cores / 2));
}

// ---- Batches and slices ----

// How the rows of a batch are read: their column count and metadata, the written fields
// (column and type letter), and for pulled rows the packed columns (the distinct fields,
// ascending) with their letters.
struct CsvParallelWriter::Layout {
  const PinOutMetaData* meta = nullptr;
  int columnCount = 0;
  std::vector<int> fields;
  std::vector<char> types;
  std::vector<int> packed;
  std::vector<char> packedTypes;
};

struct CsvParallelWriter::Slice {
  int first = 0;  // rows of the batch
  int last = 0;
  CsvBytes bytes;
  Failure failure = Failure::None;
  int failedRow = 0;  // the row of the batch where it failed
  bool formatted = false;
};

struct CsvParallelWriter::Batch {
  std::shared_ptr<const Layout> layout;
  int rows = 0;
  uint64_t firstRowNumber = 0;  // the number of its first row
  // Pulled rows: their packed values, row r from rowStart[r].
  CsvBytes packed;
  std::vector<size_t> rowStart;
  // A block: its rows first .. rowCount() - 1.
  const RowBlock* block = nullptr;
  int first = 0;
  bool filter = false;
  bool firstLine = false;  // its first row is the file's first line: no line end before it
  std::vector<Slice> slices;
  int sliceCount = 0;
  int formatted = 0;

  void reset() {
    layout.reset();
    rows = 0;
    packed.clear();
    rowStart.clear();
    block = nullptr;
    first = 0;
    filter = false;
    firstLine = false;
    sliceCount = 0;
    formatted = 0;
  }
};

// One formatter thread's tools: its text scratch, the cell rules over it, the value pointers
// of the row at hand, a row for the filter and its code page conversion.
class CsvParallelWriter::SliceFormatter {
 public:
  // The scratch never holds more than the serial buffer, so that every value longer than that
  // buffer reaches the room hook.
  SliceFormatter(const Settings& settings, int scratchUnits)
      : settings_(settings), cells_(settings.rules, &SliceFormatter::makeRoom, this), filterRow_(nullptr) {
    capacity_ = int(std::min<int64_t>(scratchUnits, settings.textCapacity));
    scratch_.resize(size_t(capacity_) + 1);
    if (settings.encoding == CsvEncoding::Ansi) cd_ = iconv_open(settings.codePage.constData(), "UTF-16LE");
  }
  ~SliceFormatter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  SliceFormatter(const SliceFormatter&) = delete;
  SliceFormatter& operator=(const SliceFormatter&) = delete;

  void format(const Batch& batch, Slice* slice) {
    slice_ = slice;
    slice->bytes.clear();
    slice->failure = Failure::None;
    slice->failedRow = slice->first;
    try {
      formatRows(batch, slice);
      encodeScratch();
    } catch (const std::bad_alloc&) {
      slice->failure = Failure::Memory;
    }
    slice_ = nullptr;
  }

 private:
  void formatRows(const Batch& batch, Slice* slice) {
    const Layout& layout = *batch.layout;
    values_.resize(size_t(std::max(layout.columnCount, 1)));
    cells_.cursor = scratch_.data();
    cells_.end = scratch_.data() + capacity_;
    if (batch.filter) {
      filterRow_.setNumberOfColumns(layout.columnCount);
      filterRow_.setCurrentMetaData(const_cast<PinOutMetaData*>(layout.meta));
    }
    const int count = int(layout.fields.size());
    for (int r = slice->first; r < slice->last; ++r) {
      if (batch.block != nullptr) {
        batch.block->rowAt(batch.first + r, values_.data());
      } else {
        const unsigned char* p = batch.packed.data() + batch.rowStart[size_t(r)];
        for (size_t i = 0; i < layout.packed.size(); ++i) {
          values_[size_t(layout.packed[i])] = p;
          p += valueSize(p, layout.packedTypes[i]);
        }
      }
      if (batch.filter) {
        unsigned char** cols = filterRow_.getAllColForWrite();
        cols[settings_.testColumn] = const_cast<unsigned char*>(values_[size_t(settings_.testColumn)]);
        if (!ActionWriteCSV::passesFilter(&filterRow_, settings_.testColumn, *settings_.testValue)) continue;
      }
      const bool lineBefore = !(batch.firstLine && r == 0);
      if (cells_.writeRow(values_.data(), layout.fields.data(), layout.types.data(), count, lineBefore)) {
        slice->failedRow = r;
        return;
      }
    }
  }

  void encodeScratch() {
    appendEncoded(settings_.encoding, cd_, scratch_.data(), cells_.cursor, &slice_->bytes);
    cells_.cursor = scratch_.data();
  }

  // The room rule of the serial writer, with its capacity: a longer value fails there; any
  // other is given room, the scratch growing for a value longer than it.
  static bool makeRoom(void* self, int64_t n) {
    SliceFormatter* f = static_cast<SliceFormatter*>(self);
    if (n == CsvCellWriter::kNoRoom || n > f->settings_.textCapacity) {
      f->slice_->failure = Failure::TooSmall;
      return true;
    }
    f->encodeScratch();
    if (n > f->capacity_) {
      f->scratch_.resize(size_t(n) + 1);
      f->capacity_ = int(n);
    }
    f->cells_.cursor = f->scratch_.data();
    f->cells_.end = f->scratch_.data() + f->capacity_;
    return false;
  }

  const Settings& settings_;
  CsvCellWriter cells_;
  std::vector<char16_t> scratch_;  // capacity_ units and the spare one
  int capacity_ = 0;
  std::vector<const unsigned char*> values_;
  OneRow filterRow_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  Slice* slice_ = nullptr;
};

// ---- The action's side ----

CsvParallelWriter::CsvParallelWriter(CsvFileWriter* file, Settings settings)
    : file_(file), settings_(std::move(settings)), threads_(threadCount()), tuning_(tuning()) {
  for (auto& b : ring_) b.reset(new Batch);
  // B holds the serial buffer's units, two bytes each.
  batchBytes_ = batchBytesFor(2 * settings_.textCapacity);
  firstLine_ = !file->lineWritten();
}

CsvParallelWriter::~CsvParallelWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandon_ = true;
  }
  stopThreads();
}

bool CsvParallelWriter::start() {
  try {
    for (int i = 0; i < threads_; ++i) formatters_.emplace_back(&CsvParallelWriter::formatterLoop, this, i);
    writer_ = std::thread(&CsvParallelWriter::writerLoop, this);
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandon_ = true;
    }
    stopThreads();
    // The header stays in the file writer's buffer, for the serial road.
    return false;
  }
  // The writer thread reads it only once a batch is handed over, under the mutex.
  file_->takeText(&prefix_);
  started_ = true;
  ++startedFiles;
  return true;
}

void CsvParallelWriter::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  changed_.notify_all();
  for (std::thread& t : formatters_)
    if (t.joinable()) t.join();
  formatters_.clear();
  if (writer_.joinable()) writer_.join();
}

std::shared_ptr<const CsvParallelWriter::Layout> CsvParallelWriter::layoutFor(const PinOutMetaData* meta,
                                                                              int columnCount, bool pack) {
  auto l = std::make_shared<Layout>();
  l->meta = meta;
  l->columnCount = columnCount;
  if (settings_.fields.empty()) {
    for (int c = 0; c < columnCount; ++c) l->fields.push_back(c);
  } else {
    l->fields = settings_.fields;
  }
  for (int c : l->fields) l->types.push_back(csvTypeLetter(meta, c));
  if (pack) {
    l->packed = l->fields;
    std::sort(l->packed.begin(), l->packed.end());
    l->packed.erase(std::unique(l->packed.begin(), l->packed.end()), l->packed.end());
    for (int c : l->packed) l->packedTypes.push_back(csvTypeLetter(meta, c));
  }
  return l;
}

bool CsvParallelWriter::takes(int columnCount) {
  if (columnCount == takenColumnCount_) return true;
  if (settings_.testColumn >= columnCount) return false;
  for (int c : settings_.fields)
    if (c >= columnCount) return false;
  takenColumnCount_ = columnCount;
  return true;
}

bool CsvParallelWriter::layoutHolds(const Layout& l, const PinOutMetaData* meta, int columnCount) {
  if (columnCount != l.columnCount || meta != l.meta) return false;
  if (meta == nullptr) return true;
  // The letters are read again: a producer may change its metadata in place.
  const int known = meta->metaInfos.size();
  const MetaInfo* infos = meta->metaInfos.constData();
  for (size_t i = 0; i < l.fields.size(); ++i) {
    const int c = l.fields[i];
    if ((c < known ? char(infos[c].type) : 'U') != l.types[i]) return false;
  }
  return true;
}

bool CsvParallelWriter::addRow(const OneRow* row) {
  if (failure_.load(std::memory_order_acquire) != 0) return report(false);
  Batch* b = &batchNumbered(filling_);
  const PinOutMetaData* meta = row->currentMetaData();
  if (!layout_ || !layoutHolds(*layout_, meta, row->sz())) {
    if (b->rows > 0) {
      if (handOver()) return true;
      b = &batchNumbered(filling_);
    }
    layout_ = layoutFor(meta, row->sz(), true);
  }
  if (b->rows == 0) {
    b->layout = layout_;
    b->firstLine = firstLine_;
    b->firstRowNumber = rowsHandedOver_;
  }
  const Layout& l = *layout_;
  const unsigned char* const* cols = row->getAllColForRead();
  b->rowStart.push_back(b->packed.size());
  for (size_t i = 0; i < l.packed.size(); ++i) {
    const unsigned char* v = cols[l.packed[i]];
    b->packed.append(v, size_t(valueSize(v, l.packedTypes[i])));
  }
  ++b->rows;
  ++rowsHandedOver_;
  firstLine_ = false;
  const bool full = tuning_.batchRows > 0 ? b->rows >= tuning_.batchRows : int64_t(b->packed.size()) >= batchBytes_;
  return full ? handOver() : false;
}

template <class Ready>
bool CsvParallelWriter::waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
  // A failure counts first: what was waited for may be the failed write itself.
  for (;;) {
    if (failure_.load(std::memory_order_acquire) != 0) return false;
    if (ready()) return true;
    if (!StopAwareWait::isRunning(settings_.gp)) return false;
    actionWaits_ = true;
    changed_.wait_for(lock, std::chrono::milliseconds(StopAwareWait::kStopPollMilliseconds));
    actionWaits_ = false;
  }
}

void CsvParallelWriter::queueSlices(Batch& b, int rows) {
  int sliceRows = tuning_.sliceRows;
  if (sliceRows <= 0) {
    sliceRows = (rows + threads_ - 1) / threads_;
    if (b.block != nullptr) sliceRows = std::min(sliceRows, kBlockSliceRows);
  }
  sliceRows = std::max(sliceRows, 1);
  b.sliceCount = (rows + sliceRows - 1) / sliceRows;
  if (int(b.slices.size()) < b.sliceCount) b.slices.resize(size_t(b.sliceCount));
  b.formatted = 0;
  for (int i = 0; i < b.sliceCount; ++i) {
    Slice& s = b.slices[size_t(i)];
    s.first = i * sliceRows;
    s.last = std::min(rows, s.first + sliceRows);
    s.formatted = false;
    s.failure = Failure::None;
    queue_.emplace_back(&b, i);
  }
  ++handedOver_;
  // One formatter is woken; each one that takes a slice and leaves more wakes the next.
  if (idleFormatters_ > 0) work_.notify_one();
}

void CsvParallelWriter::sliceFormatted(Batch& batch, Slice& slice) {
  slice.formatted = true;
  ++batch.formatted;
  const bool writersSlice = writerWaits_ && written_ < handedOver_ && &batchNumbered(written_) == &batch &&
                            &batch.slices[size_t(writingSlice_)] == &slice;
  if (writersSlice || actionWaits_) changed_.notify_all();
}

bool CsvParallelWriter::handOver() {
  Batch& b = batchNumbered(filling_);
  if (b.rows == 0) return false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The batch two before this one is written whole.
    const uint64_t k = filling_;
    if (!waitFor(lock, [&] { return written_ + 1 >= k; })) {
      lock.unlock();
      return failure_.load(std::memory_order_acquire) != 0 ? report(false) : true;
    }
    queueSlices(b, b.rows);
    ++filling_;
  }
  // The batch three before is written: its place takes the next one.
  batchNumbered(filling_).reset();
  return false;
}

bool CsvParallelWriter::readyForNextBlock() {
  if (handedOver_ == 0) return failed();
  std::unique_lock<std::mutex> lock(mutex_);
  const Batch& last = batchNumbered(handedOver_ - 1);
  const uint64_t next = handedOver_;
  if (!waitFor(lock, [&] { return last.formatted == last.sliceCount && written_ + 1 >= next; })) {
    lock.unlock();
    return failure_.load(std::memory_order_acquire) != 0 ? report(false) : true;
  }
  return false;
}

bool CsvParallelWriter::addBlock(const RowBlock* block, int first) {
  if (failure_.load(std::memory_order_acquire) != 0) return report(false);
  if (!layout_ || !layoutHolds(*layout_, block->metaData(), block->columnCount()))
    layout_ = layoutFor(block->metaData(), block->columnCount(), false);
  Batch& b = batchNumbered(filling_);
  b.reset();
  b.layout = layout_;
  b.block = block;
  b.first = first;
  b.rows = block->rowCount() - first;
  b.filter = settings_.testColumn >= 0;
  b.firstLine = firstLine_;
  b.firstRowNumber = rowsHandedOver_;
  firstLine_ = false;
  if (b.rows <= 0) return false;
  rowsHandedOver_ += uint64_t(b.rows);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queueSlices(b, b.rows);
    ++filling_;
  }
  return false;
}

bool CsvParallelWriter::failed() {
  if (failure_.load(std::memory_order_acquire) == 0) return false;
  return report(false);
}

bool CsvParallelWriter::failedBy(uint64_t row) {
  if (failure_.load(std::memory_order_acquire) == 0 || row < failedRow_) return false;
  return report(false);
}

bool CsvParallelWriter::report(bool atEnd) {
  if (reported_) return true;
  reported_ = true;
  reportedAtEnd_ = atEnd;
  switch (Failure(failure_.load(std::memory_order_acquire))) {
    case Failure::TooSmall:
      return file_->failTooSmall();
    case Failure::Write:
      return file_->failWrite();
    case Failure::Memory:
      return file_->failAllocation();
    case Failure::None:
      break;
  }
  return true;
}

bool CsvParallelWriter::finish() {
  if (!started_) return false;
  // The rows packed since the last batch was handed over (a block is handed over when pulled).
  const Batch& rest = batchNumbered(filling_);
  if (failure_.load(std::memory_order_acquire) == 0 && rest.rows > 0 && rest.block == nullptr) handOver();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = waitFor(lock, [&] { return written_ == handedOver_; });
    // A failure or a stop: the rest is not written.
    if (!done) abandon_ = true;
  }
  stopThreads();
  started_ = false;
  // No batch was handed over (every row hands one over; this only guards the header).
  if (!prefixWritten_ && !abandon_ && failure_.load(std::memory_order_acquire) == 0 && !prefix_.empty()) {
    prefixWritten_ = true;
    bytes_ += prefix_.size();
    if (file_->stream()->write(prefix_.data(), uint32_t(prefix_.size())) != 0) {
      failedWrite_.clear();
      failedWrite_.append(prefix_.data(), prefix_.size());
      failure_.store(int(Failure::Write), std::memory_order_release);
    }
  }
  file_->addBytesWritten(bytes_);
  if (handedOver_ > 0) file_->setLineWritten();
  const Failure f = Failure(failure_.load(std::memory_order_acquire));
  if (f == Failure::None) return false;
  report(true);
  if (reportedAtEnd_)
    file_->setOutcome(CsvFileWriter::Outcome::Failed, {});
  else if (f == Failure::Write)
    file_->setOutcome(CsvFileWriter::Outcome::Retry, std::move(failedWrite_));
  return true;
}

// ---- The threads ----

void CsvParallelWriter::formatterLoop(int) {
  const int scratch = tuning_.scratchUnits > 0 ? tuning_.scratchUnits : kScratchUnits;
  SliceFormatter formatter(settings_, scratch);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idleFormatters_;
    work_.wait(lock, [&] { return stop_ || queueHead_ < queue_.size(); });
    --idleFormatters_;
    if (queueHead_ == queue_.size()) return;  // stopped, nothing left
    Batch* batch = queue_[queueHead_].first;
    Slice* slice = &batch->slices[size_t(queue_[queueHead_].second)];
    if (++queueHead_ == queue_.size()) {
      queue_.clear();
      queueHead_ = 0;
    } else if (idleFormatters_ > 0) {
      work_.notify_one();
    }
    const bool skip = abandon_;
    lock.unlock();
    if (skip)
      slice->bytes.clear();
    else
      formatter.format(*batch, slice);
    lock.lock();
    sliceFormatted(*batch, *slice);
  }
}

void CsvParallelWriter::writerLoop() {
  MyWriteFile* stream = file_->stream();
  int64_t sinceFlush = 0;
  uint64_t rowOfWrite = 0;  // the first row of the slice being written
  // Writes bytes whole; false (the failure recorded) when the stream refuses them.
  const auto write = [&](const CsvBytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const uint32_t part = uint32_t(std::min<size_t>(bytes.size() - done, size_t(1) << 30));
      bytes_ += part;
      if (stream->write(bytes.data() + done, part) != 0) {
        failedWrite_.clear();
        failedWrite_.append(bytes.data(), bytes.size());
        failedRow_ = rowOfWrite;
        failure_.store(int(Failure::Write), std::memory_order_release);
        return false;
      }
      done += part;
    }
    sinceFlush += int64_t(bytes.size());
    if (sinceFlush >= settings_.flushBytes) {
      (void)stream->flush();
      sinceFlush = 0;
    }
    return true;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto ready = [&] {
      if (abandon_) return true;
      if (written_ == handedOver_) return stop_;
      return batchNumbered(written_).slices[size_t(writingSlice_)].formatted;
    };
    writerWaits_ = true;
    changed_.wait(lock, ready);
    writerWaits_ = false;
    if (abandon_ || written_ == handedOver_) return;
    Batch& b = batchNumbered(written_);
    Slice& s = b.slices[size_t(writingSlice_)];
    const bool failedBefore = failure_.load(std::memory_order_relaxed) != 0;
    rowOfWrite = b.firstRowNumber + uint64_t(s.first);
    lock.unlock();
    if (!failedBefore) {
      bool ok = true;
      if (!prefixWritten_) {
        prefixWritten_ = true;
        ok = write(prefix_);
      }
      if (ok) ok = write(s.bytes);
      // The bytes before a value too long for the buffer are written, then the writing stops.
      if (ok && s.failure != Failure::None) {
        failedRow_ = b.firstRowNumber + uint64_t(s.failedRow);
        failure_.store(int(s.failure), std::memory_order_release);
      }
    }
    lock.lock();
    if (++writingSlice_ == b.sliceCount) {
      writingSlice_ = 0;
      ++written_;
      if (actionWaits_) changed_.notify_all();
    } else if (failure_.load(std::memory_order_relaxed) != 0 && actionWaits_) {
      changed_.notify_all();
    }
  }
}
