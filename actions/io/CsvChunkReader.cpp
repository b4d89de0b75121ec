#include "actions/io/CsvChunkReader.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>
#include <functional>

#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"
#include "foundation/MainUI.h"

namespace {

std::atomic<bool> gEnabled{true};
std::atomic<int64_t> gJobUnits{0};
std::atomic<int> gWorkers{0};

// A job aims at this many units, and at no more cells than kJobCells, so that wide rows make
// short jobs; each job ends at the first line end after its aim.
constexpr int64_t kDefaultJobUnits = 262144;
constexpr int64_t kJobCells = 2097152;
constexpr int64_t kMinJobUnits = 256;
constexpr int kMaxWorkers = 8;

inline bool isLineEnd(char16_t c) { return c == CsvTextReader::kCR || c == CsvTextReader::kLF; }

class TaskThread : public QThread {
 public:
  explicit TaskThread(std::function<void()> task) : task_(std::move(task)) {}

 protected:
  void run() override { task_(); }

 private:
  std::function<void()> task_;
};

}  // namespace

// One decoded chunk of the file: what a half holds on the serial road.
struct CsvChunkReader::Decoded {
  char16_t* units;
  int64_t start;   // offset in the file's text
  int64_t length;
  int refs;        // the cutter's hold, and one per job still to copy from it
};

struct CsvChunkReader::Job {
  struct Piece {
    Decoded* from;
    int64_t offset;
    int64_t length;
  };
  int64_t index = 0;
  int64_t start = 0;
  int64_t length = 0;
  std::vector<Piece> pieces;
  std::vector<int64_t> bounds;  // ends of halves, from start
  int firstBound = 0;
  bool lastOfFile = false;
  bool failedAfter = false;
  bool keepOriginal = false;  // the text may be parsed again
  bool spentAtStart = false;  // the first row has no switch of halves left
  Header header = Header::None;
  bool fromCaller = false;    // a parse again by the caller, not one of the pooled jobs

  std::vector<char16_t> text;      // spare unit, the units, CR sentinel
  std::vector<char16_t> original;  // the units before the parse changed them
  std::vector<unsigned char*> cells;
  int rows = 0;
  bool headerRow = false;  // rows[0] is the first line
  std::vector<CsvChunkEvent> events;
  RowBuffer longCells;
  uint64_t lines = 0;
  bool stopped = false;
  int64_t unfinishedAt = -1;  // the start of a row the end of the job cut, from start
  bool unfinishedSpent = false;

  void clear() {
    pieces.clear();
    bounds.clear();
    text.clear();
    original.clear();
    cells.clear();
    rows = 0;
    headerRow = false;
    events.clear();
    longCells.reset();
    lines = 0;
    stopped = false;
    unfinishedAt = -1;
    unfinishedSpent = false;
    spentAtStart = false;
  }
};

void CsvChunkReader::setEnabled(bool on) { gEnabled.store(on); }
bool CsvChunkReader::enabled() { return gEnabled.load(); }
void CsvChunkReader::setJobUnits(int64_t units) { gJobUnits.store(units); }
void CsvChunkReader::setWorkers(int n) { gWorkers.store(n); }

bool CsvChunkReader::covers(const CsvTextReader& t) {
  const bool nulEndsOrIsReplaced = t.nulPolicy_ == CsvNulPolicy::Abort || t.nulPolicy_ == CsvNulPolicy::ReplaceNul ||
                                   !t.noCRInField;
  return enabled() && !t.noParsing && !t.amazonDamaged && nulEndsOrIsReplaced && t.nCols >= 1 &&
         t.nCols <= kMaxColumns;
}

CsvChunkReader::CsvChunkReader(CsvTextReader* text) : text_(text) {}

CsvChunkReader::~CsvChunkReader() { endFile(); }

// ---------------------------------------------------------------------------------------------
// Start and end

bool CsvChunkReader::startFile(bool detectMark, int skipBytes, Header header, unsigned char* lastCell, int width) {
  endFile();
  char16_t* end = text_->decodeFirstChunk(detectMark, skipBytes);
  if (end == nullptr) return false;
  const int nCols = text_->nCols;
  header_ = header;
  lastCell_ = lastCell != nullptr ? lastCell : nullTextCell;
  width_ = std::max(width, nCols);
  reparseContext_.copySettings(*text_);
  if (!reparseMeta_) reparseMeta_.reset(new PinOutMetaData);
  reparseRow_.reset(new OneRow(reparseMeta_.get()));
  reparseRow_->setNumberOfColumns(nCols);

  const int64_t capacity = text_->capacity_;
  const int64_t asked = gJobUnits.load();
  jobUnits_ = asked > 0 ? asked : std::max(kMinJobUnits, std::min(kDefaultJobUnits, kJobCells / nCols));
  // A job spans at most a few halves, so that the cutter holds few decode buffers.
  jobUnits_ = std::max<int64_t>(1, std::min(jobUnits_, capacity / 2));
  const int workers = gWorkers.load();
  workerCount_ = workers > 0 ? workers : std::max(1, std::min(kMaxWorkers, QThread::idealThreadCount() - 2));
  maxJobs_ = 2 * workerCount_ + 2;

  freeBuffers_ = {text_->halfB_, text_->textRegion_};
  buffersInUse_ = 1;
  decoded_.emplace_back(new Decoded{text_->halfA_, 0, end - text_->halfA_, 1});
  held_.assign(1, decoded_.back().get());
  availEnd_ = end - text_->halfA_;
  cutStart_ = scanFrom_ = 0;
  lineEndSinceTarget_ = false;
  lastForced_ = false;
  boundPos_.clear();
  boundInfo_.clear();
  jobsMade_ = 0;
  stop_ = false;
  cutterEnded_ = false;
  cur_ = nullptr;
  rowIdx_ = 0;
  eventIdx_ = 0;
  lineBase_ = 0;
  loggedBound_ = -1;
  // The first decode after the first chunk starts with the file.
  pendingInfo_ = 0;
  pendingAfterRow_ = 0;
  loggedInfo_ = -1;
  ended_ = false;
  active_ = true;
  cutter_.reset(new TaskThread([this] { cutterRun(); }));
  cutter_->start(QThread::InheritPriority);
  for (int i = 0; i < workerCount_; ++i) {
    workers_.emplace_back(new TaskThread([this] { workerRun(); }));
    workers_.back()->start(QThread::InheritPriority);
  }
  return true;
}

void CsvChunkReader::stopThreads() {
  std::lock_guard<std::mutex> join(joinMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cutterWake_.notify_all();
  workerWake_.notify_all();
  callerWake_.notify_all();
  if (cutter_) cutter_->wait();
  cutter_.reset();
  for (auto& w : workers_) w->wait();
  workers_.clear();
  // The threads' last writes reach this thread through the mutex.
  std::lock_guard<std::mutex> lock(mutex_);
}

void CsvChunkReader::wake() { stopThreads(); }

void CsvChunkReader::endFile() {
  stopThreads();
  if (cur_ != nullptr && cur_->fromCaller) delete cur_;
  cur_ = nullptr;
  queue_.clear();
  done_.clear();
  freeJobs_.clear();
  for (auto& job : jobs_) {
    job->clear();
    freeJobs_.push_back(job.get());
  }
  held_.clear();
  decoded_.clear();
  freeBuffers_.clear();
  extraBuffers_.clear();
  buffersInUse_ = 0;
  active_ = false;
}

// ---------------------------------------------------------------------------------------------
// The cutter: decoding and cutting

// Long because the buffer wait, the decode and the three ways a chunk ends (text, an empty last
// chunk, a failure) each settle what the jobs see of the ends of halves.
void CsvChunkReader::cutterRun() {
  bool dataEnded = text_->thread_.lastChunkRead;
  bool failed = false;
  const int64_t capacity = text_->capacity_;
  std::vector<CsvDeferredLog> logs;
  for (;;) {
    if (!cutJobs(dataEnded, failed) || dataEnded) break;
    char16_t* buffer = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A buffer comes free when a job has copied its text; when the cutter itself holds every
      // buffer (a line longer than a few jobs), it takes one more.
      cutterWake_.wait(lock, [&] { return stop_ || !freeBuffers_.empty() || int(held_.size()) >= buffersInUse_; });
      if (stop_) break;
      if (freeBuffers_.empty()) {
        extraBuffers_.emplace_back(new char16_t[size_t(capacity) + 1]);
        freeBuffers_.push_back(extraBuffers_.back().get());
      }
      buffer = freeBuffers_.back();
      freeBuffers_.pop_back();
      ++buffersInUse_;
    }
    text_->deferLog_ = &logs;
    char16_t* end = text_->decodeNextChunk(buffer, false);
    // A chunk that gave no unit is not a half of its own, as on the serial road.
    while (end == buffer && !text_->thread_.lastChunkRead) end = text_->decodeNextChunk(buffer, false);
    text_->deferLog_ = nullptr;
    BoundInfo info;
    info.progress = text_->input != nullptr ? text_->input->progress() : 0.0f;
    info.logs.swap(logs);
    std::lock_guard<std::mutex> lock(mutex_);
    boundInfo_.push_back(std::move(info));
    if (end == nullptr || end == buffer) {
      // A failure ends the data where the text ends; an empty last chunk is still a half the
      // serial parser switches into.
      if (end == nullptr)
        failed = true;
      else
        boundPos_.push_back(availEnd_);
      dataEnded = true;
      freeBuffers_.push_back(buffer);
      --buffersInUse_;
      continue;
    }
    boundPos_.push_back(availEnd_);
    decoded_.emplace_back(new Decoded{buffer, availEnd_, end - buffer, 1});
    held_.push_back(decoded_.back().get());
    availEnd_ += end - buffer;
    dataEnded = text_->thread_.lastChunkRead;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  cutterEnded_ = true;
  callerWake_.notify_all();
}

int64_t CsvChunkReader::findUnit(int64_t pos, bool lineEnd) const {
  for (const Decoded* d : held_) {
    const int64_t dEnd = d->start + d->length;
    if (dEnd <= pos) continue;
    const char16_t* u = d->units;
    for (int64_t i = std::max(pos, d->start) - d->start; i < d->length; ++i)
      if (isLineEnd(u[i]) == lineEnd) return d->start + i;
  }
  return availEnd_;
}

char16_t CsvChunkReader::unitAt(int64_t pos) const {
  for (const Decoded* d : held_)
    if (pos >= d->start && pos < d->start + d->length) return d->units[pos - d->start];
  return 0;
}

bool CsvChunkReader::cutJobs(bool dataEnded, bool failed) {
  for (;;) {
    const int64_t target = cutStart_ + jobUnits_;
    int64_t pos = std::max(scanFrom_, target);
    int64_t cut = -1;
    bool forced = false;
    while (pos < availEnd_) {
      const int64_t i = findUnit(pos, true);
      if (i < availEnd_) {
        const int64_t j = findUnit(i, false);
        if (j >= availEnd_) {
          scanFrom_ = i;
          break;
        }
        // A run of line ends with the end of a half inside lets the row after it begin after
        // a switch (the rest of the line end is passed in the next half): the cut waits for
        // the next run, so that the row starts in the job that made the switch.
        int64_t runStart = i;
        while (runStart > cutStart_ && isLineEnd(unitAt(runStart - 1))) --runStart;
        const auto b = std::upper_bound(boundPos_.begin(), boundPos_.end(), runStart);
        if (b != boundPos_.end() && *b < j) {
          lineEndSinceTarget_ = true;
          pos = scanFrom_ = j;
          continue;
        }
        cut = j;
        break;
      } else {
        scanFrom_ = availEnd_;
        if (lineEndSinceTarget_) break;
        // No line end from the aim on, across two ends of halves: the row there cannot be read
        // on the serial road either (it fails at the second), so the job may end inside it.
        const auto first = std::lower_bound(boundPos_.begin(), boundPos_.end(), target);
        const auto last = std::lower_bound(boundPos_.begin(), boundPos_.end(), availEnd_);
        if (last - first >= 2) {
          cut = availEnd_;
          forced = true;
        }
        break;
      }
    }
    if (cut < 0) {
      if (!dataEnded) return true;
      makeJob(availEnd_, true, failed, false);
      return false;
    }
    if (!makeJob(cut, false, false, forced)) return false;
  }
}

bool CsvChunkReader::makeJob(int64_t end, bool last, bool failed, bool forced) {
  Job* job = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cutterWake_.wait(lock, [&] { return stop_ || !freeJobs_.empty() || int(jobs_.size()) < maxJobs_; });
    if (stop_) return false;
    if (freeJobs_.empty()) {
      jobs_.emplace_back(new Job);
      job = jobs_.back().get();
    } else {
      job = freeJobs_.back();
      freeJobs_.pop_back();
    }
    job->clear();
    job->index = jobsMade_;
    job->start = cutStart_;
    job->length = end - cutStart_;
    for (Decoded* d : held_) {
      const int64_t from = std::max(cutStart_, d->start);
      const int64_t to = std::min(end, d->start + d->length);
      if (to <= from) continue;
      job->pieces.push_back(Job::Piece{d, from - d->start, to - from});
      ++d->refs;
    }
  }
  const auto first = std::lower_bound(boundPos_.begin(), boundPos_.end(), cutStart_);
  job->firstBound = int(first - boundPos_.begin());
  for (auto b = first; b != boundPos_.end() && (*b < end || (last && *b == end)); ++b)
    job->bounds.push_back(*b - cutStart_);
  job->lastOfFile = last && !failed;
  job->failedAfter = last && failed;
  job->keepOriginal = !text_->noCRInField || forced || lastForced_;
  job->header = job->index == 0 ? header_ : Header::None;
  lastForced_ = forced;
  cutStart_ = end;
  scanFrom_ = end;
  lineEndSinceTarget_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The cutter lets go of the chunks that lie wholly before the next job.
  while (!held_.empty() && held_.front()->start + held_.front()->length <= cutStart_ &&
         (held_.size() > 1 || cutStart_ >= availEnd_)) {
    Decoded* d = held_.front();
    held_.pop_front();
    releaseDecoded(d);
  }
  ++jobsMade_;
  queue_.push_back(job);
  workerWake_.notify_one();
  return true;
}

// Under the mutex.
void CsvChunkReader::releaseDecoded(Decoded* d) {
  if (--d->refs > 0) return;
  freeBuffers_.push_back(d->units);
  --buffersInUse_;
  for (auto it = decoded_.begin(); it != decoded_.end(); ++it)
    if (it->get() == d) {
      decoded_.erase(it);
      break;
    }
  cutterWake_.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Workers

void CsvChunkReader::workerRun() {
  CsvTextReader context(nullptr, nullptr);
  context.copySettings(*text_);
  PinOutMetaData meta;
  OneRow row(&meta);
  row.setNumberOfColumns(text_->nCols);
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workerWake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    job->text.resize(size_t(job->length) + 2);
    char16_t* u = job->text.data();
    u[0] = 0;
    size_t at = 1;
    for (const Job::Piece& piece : job->pieces) {
      std::memcpy(u + at, piece.from->units + piece.offset, size_t(piece.length) * sizeof(char16_t));
      at += size_t(piece.length);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Job::Piece& piece : job->pieces) releaseDecoded(piece.from);
    }
    job->pieces.clear();
    if (job->keepOriginal) job->original.assign(u + 1, u + 1 + job->length);
    parseJob(context, row, *job);
    std::lock_guard<std::mutex> lock(mutex_);
    done_[job->index] = job;
    callerWake_.notify_all();
  }
}

void CsvChunkReader::parseJob(CsvTextReader& context, OneRow& row, Job& job) {
  char16_t* begin = job.text.data() + 1;
  begin[job.length] = CsvTextReader::kCR;
  CsvChunkParse chunk;
  chunk.begin = begin;
  chunk.end = begin + job.length;
  chunk.bounds = job.bounds.data();
  chunk.boundCount = int(job.bounds.size());
  chunk.firstBound = job.firstBound;
  chunk.lastOfFile = job.lastOfFile;
  chunk.failedAfter = job.failedAfter;
  chunk.spentAtStart = job.spentAtStart;
  chunk.events = &job.events;
  context.beginChunk(&chunk);
  int r = 0;
  if (job.header != Header::None) {
    r = context.parseHeaderRow(&row);
    if (r == 0) {
      storeRow(context, row, job);
      chunk.rows = job.rows;
      job.headerRow = true;
      // A later file's header is dropped with up to two more line ends.
      if (job.header == Header::Dropped) context.skipLineEnds();
    }
  }
  while (r == 0) {
    r = context.parseCsvRow(&row);
    if (r != 0) break;
    storeRow(context, row, job);
    chunk.rows = job.rows;
  }
  job.lines = context.lineNumber;
  job.stopped = chunk.stopped;
  if (chunk.ranOut && context.rowStart() < chunk.end) {
    job.unfinishedAt = context.rowStart() - begin;
    job.unfinishedSpent = chunk.cutRowSpent;
    // What the cut row met belongs to its parse again: the ends of halves it passed.
    while (!job.events.empty() && job.events.back().kind == CsvChunkEvent::Kind::Boundary &&
           job.events.back().line == job.lines)
      job.events.pop_back();
  }
  context.endChunk();
}

void CsvChunkReader::storeRow(CsvTextReader& context, const OneRow& row, Job& job) {
  const int nCols = context.nCols;
  const size_t at = job.cells.size();
  job.cells.resize(at + size_t(width_));
  unsigned char** cells = job.cells.data() + at;
  std::memcpy(cells, row.getAllColForRead(), size_t(nCols) * sizeof(unsigned char*));
  for (int k = nCols; k < width_; ++k) cells[k] = lastCell_;
  if (context.rowArena.bytesInUse() > 0) {
    // Cells too long to be stored in place live in the context's arena, which the next row
    // rewinds: the job keeps its own copies.
    const unsigned char* lo = reinterpret_cast<const unsigned char*>(job.text.data());
    const unsigned char* hi = lo + job.text.size() * sizeof(char16_t);
    for (int k = 0; k < nCols; ++k) {
      unsigned char* cell = cells[k];
      if ((cell >= lo && cell < hi) || cell == nullTextCell || cell == emptyTextCell || cell == zeroTextCell) continue;
      int units = 0;
      const unsigned char* p = decodeText(cell, &units);
      const int bytes = int(p - cell) + 2 * units;
      unsigned char* copy = job.longCells.alloc(bytes);
      std::memcpy(copy, cell, size_t(bytes));
      cells[k] = copy;
    }
  }
  ++job.rows;
}

// ---------------------------------------------------------------------------------------------
// The caller: rows in order

CsvChunkReader::Job* CsvChunkReader::waitJob(int64_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto it = done_.find(index);
    if (it != done_.end()) {
      Job* job = it->second;
      done_.erase(it);
      return job;
    }
    if (stop_ || (cutterEnded_ && index >= jobsMade_)) return nullptr;
    callerWake_.wait(lock);
  }
}

void CsvChunkReader::recycle(Job* job) {
  if (job->fromCaller) {
    delete job;
    return;
  }
  job->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  freeJobs_.push_back(job);
  cutterWake_.notify_one();
}

// The job before next ended inside a row that next goes on with: that row and next are parsed
// again, from the row's start, from their untouched text.
CsvChunkReader::Job* CsvChunkReader::reparse(Job* tail, Job* next) {
  Job* job = new Job;
  job->fromCaller = true;
  const int64_t from = tail->unfinishedAt;
  const int64_t tailLength = tail->length - from;
  assert(int64_t(tail->original.size()) == tail->length && int64_t(next->original.size()) == next->length);
  job->index = next->index;
  job->start = tail->start + from;
  job->length = tailLength + next->length;
  job->original.assign(tail->original.begin() + from, tail->original.end());
  job->original.insert(job->original.end(), next->original.begin(), next->original.end());
  job->firstBound = tail->firstBound;
  for (int64_t b : tail->bounds)
    if (b >= from)
      job->bounds.push_back(b - from);
    else
      ++job->firstBound;
  for (int64_t b : next->bounds) job->bounds.push_back(b + tailLength);
  job->lastOfFile = next->lastOfFile;
  job->failedAfter = next->failedAfter;
  job->keepOriginal = true;
  job->spentAtStart = tail->unfinishedSpent;
  job->text.resize(size_t(job->length) + 2);
  job->text[0] = 0;
  std::copy(job->original.begin(), job->original.end(), job->text.begin() + 1);
  recycle(next);
  parseJob(reparseContext_, *reparseRow_, *job);
  return job;
}

// The decode thread of the serial road decodes the half after next once the row that passed an
// end of half has been taken (or at the next pass inside the same parse): the messages of that
// decode come then, and the completion moves at each pass.
void CsvChunkReader::logDecoderMessages() {
  const int i = pendingInfo_;
  if (i <= loggedInfo_) {
    pendingInfo_ = -1;
    return;
  }
  std::vector<CsvDeferredLog> logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The cutter may still be inside that decode (a failing read among them): its messages stay
    // due and are logged at the next row, or when the jobs run out, once the cutter has ended.
    if (size_t(i) >= boundInfo_.size() && !cutterEnded_) return;
    if (size_t(i) < boundInfo_.size()) logs = boundInfo_[size_t(i)].logs;
  }
  pendingInfo_ = -1;
  loggedInfo_ = i;
  for (const CsvDeferredLog& log : logs) {
    MainUI::addLog(MainUI::LogLevel(log.level), log.text);
    if (log.fatal) text_->fatal();
    if (log.warning) text_->flagWarning();
  }
}

bool CsvChunkReader::logEvents(int limit) {
  const std::vector<CsvChunkEvent>& events = cur_->events;
  const auto due = [&](int row) {
    if (pendingInfo_ >= 0 && row > pendingAfterRow_) logDecoderMessages();
  };
  while (eventIdx_ < events.size() && events[eventIdx_].row < limit) {
    const CsvChunkEvent& e = events[eventIdx_++];
    due(e.row);
    switch (e.kind) {
      case CsvChunkEvent::Kind::ColumnCount:
        text_->logColumnCount(lineBase_ + e.line, e.value);
        break;
      case CsvChunkEvent::Kind::Boundary: {
        if (e.value <= loggedBound_) break;
        loggedBound_ = e.value;
        if (pendingInfo_ >= 0) logDecoderMessages();
        float progress = 0.0f;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (size_t(e.value) < boundInfo_.size()) progress = boundInfo_[size_t(e.value)].progress;
        }
        if (text_->fileCount > 0)
          text_->setCompletion((std::max(0.0f, progress) + float(text_->fileIndex)) / float(text_->fileCount));
        pendingInfo_ = e.value + 1;
        pendingAfterRow_ = e.row;
        break;
      }
      case CsvChunkEvent::Kind::NulAbort:
        MainUI::addLog(MainUI::Warning, QStringLiteral("\nWARNING: corrupted CSV file at line %1 in file '%2': aborting....")
                                            .arg(lineBase_ + e.line)
                                            .arg(text_->currentFilePath));
        text_->fatal();
        return false;
      case CsvChunkEvent::Kind::BufferTooSmall:
        MainUI::addLog(MainUI::Error, QStringLiteral("Text Buffer size too small. Reduce row size or Enlarge buffer.\n"));
        text_->fatal();
        return false;
    }
  }
  // The rows up to limit are handed out now.
  due(limit == INT_MAX ? INT_MAX : limit - 1);
  return true;
}

bool CsvChunkReader::take(int maxRows, int* first, int* count) {
  if (ended_) return false;
  for (;;) {
    if (cur_ == nullptr) {
      cur_ = waitJob(0);
      if (cur_ == nullptr) {
        if (pendingInfo_ >= 0) logDecoderMessages();
        ended_ = true;
        return false;
      }
      rowIdx_ = cur_->headerRow ? 1 : 0;
      eventIdx_ = 0;
      lineBase_ = 0;
    }
    if (rowIdx_ < cur_->rows) {
      const int limit = int(std::min<int64_t>(cur_->rows, int64_t(rowIdx_) + maxRows));
      if (!logEvents(limit)) {
        ended_ = true;
        return false;
      }
      *first = rowIdx_;
      *count = limit - rowIdx_;
      rowIdx_ = limit;
      return true;
    }
    if (!logEvents(INT_MAX) || cur_->stopped || cur_->lastOfFile) {
      ended_ = true;
      return false;
    }
    Job* next = waitJob(cur_->index + 1);
    if (next == nullptr) {
      // No job comes any more: the cutter has ended, and the messages of its last decode are there.
      if (pendingInfo_ >= 0) logDecoderMessages();
      ended_ = true;
      return false;
    }
    if (cur_->unfinishedAt >= 0) next = reparse(cur_, next);
    lineBase_ += cur_->lines;
    recycle(cur_);
    cur_ = next;
    rowIdx_ = 0;
    eventIdx_ = 0;
    pendingAfterRow_ = -1;
  }
}

bool CsvChunkReader::headerRow(OneRow* row) {
  cur_ = waitJob(0);
  if (cur_ == nullptr) {
    if (pendingInfo_ >= 0) logDecoderMessages();
    ended_ = true;
    return false;
  }
  rowIdx_ = 0;
  eventIdx_ = 0;
  lineBase_ = 0;
  if (!cur_->headerRow) {
    logEvents(INT_MAX);
    ended_ = true;
    return false;
  }
  if (!logEvents(1)) {
    ended_ = true;
    return false;
  }
  unsigned char** out = row->getAllColForWrite();
  std::memcpy(out, cur_->cells.data(), size_t(text_->nCols) * sizeof(unsigned char*));
  rowIdx_ = 1;
  return true;
}

bool CsvChunkReader::nextRow(OneRow* row) {
  int first = 0, count = 0;
  if (!take(1, &first, &count)) return false;
  std::memcpy(row->getAllColForWrite(), cur_->cells.data() + size_t(first) * size_t(width_),
              size_t(width_) * sizeof(unsigned char*));
  return true;
}

const RowBlock* CsvChunkReader::nextBlock(PinOutMetaData* meta) {
  int first = 0, count = 0;
  if (!take(INT_MAX, &first, &count)) return nullptr;
  block_.set(cur_->cells.data() + size_t(first) * size_t(width_), count, width_, meta);
  return &block_;
}
