/*
 * Turns the cells of a row block into flat arrays of numbers, hashes and key sizes on several
 * threads, while the calling thread consumes the results in row order. prepare gives each column
 * it reads a slot and each store a number; run opens a block to the workers under mutex_, and
 * workers and caller then claim slice numbers from one shared counter, next_. A flag in ready_
 * hands a finished slice over. A run ends by waiting for busy_ to reach zero, which lets the next
 * prepare or run change slots and arrays without a lock.
 */
#include "actions/transform/AggregateBlockNumbers.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "actions/transform/AggregateDefinition.h"
#include "actions/transform/AggregateRecordStore.h"
#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"

namespace {

constexpr int kDefaultSliceRows = 1024;

std::mutex gTuningMutex;
AggregateBlockTuning gTuning;
std::atomic<int64_t> gBlocksTaken{0};

// A count set in the tuning is taken as it is, without the cap of 4. Otherwise 0 or 1 reported
// cores (0 means unknown) give no worker, 2 to 7 give one, 8 give two and 16 or more give four.
int workerCount(const AggregateBlockTuning& t) {
  if (t.threads > 0) return t.threads;
  // A slice converts in a fraction of the time its rows take to add, and the reader upstream
  // needs the other cores.
  const int cores = int(std::thread::hardware_concurrency());
  if (cores < 2) return 0;
  return std::max(1, std::min(4, cores / 4));
}

}  // namespace

void AggregateBlockNumbers::setTuningForTest(const AggregateBlockTuning& tuning) {
  std::lock_guard<std::mutex> lock(gTuningMutex);
  gTuning = tuning;
}

AggregateBlockTuning AggregateBlockNumbers::tuning() {
  std::lock_guard<std::mutex> lock(gTuningMutex);
  return gTuning;
}

int64_t AggregateBlockNumbers::blocksTaken() { return gBlocksTaken.load(); }

bool AggregateBlockNumbers::prepare(const QVector<OneAggregate*>& defs, const OneRow& row) {
  active_ = false;
  slotColumns_.clear();
  slotKinds_.clear();
  variableSlots_.assign(size_t(defs.size()), {});
  weightSlots_.assign(size_t(defs.size()), -1);
  storeOf_.assign(size_t(defs.size()), -1);
  stores_.clear();
  const AggregateBlockTuning t = tuning();
  workers_ = workerCount(t);
  sliceRows_ = t.sliceRows > 0 ? t.sliceRows : kDefaultSliceRows;
  columnCount_ = row.sz();
  // Returns the slot of a column, adding one on first sight, so a column shared by variables,
  // weights or definitions is converted once: columns 5, 7, 5 get slots 0, 1, 0.
  auto slotOf = [&](int column) {
    for (size_t s = 0; s < slotColumns_.size(); ++s)
      if (slotColumns_[s] == column) return int(s);
    slotColumns_.push_back(column);
    slotKinds_.push_back(row.readingKind(column));
    return int(slotColumns_.size()) - 1;
  };
  for (int k = 0; k < defs.size(); ++k) {
    const OneAggregate* def = defs[k];
    if (def->weightColumn >= 0) weightSlots_[size_t(k)] = slotOf(def->weightColumn);
    std::vector<int>& slots = variableSlots_[size_t(k)];
    // The -1 keeps entry i lined up with variable i; it is no index into a row's readings.
    for (const OutputVar& v : def->variables) slots.push_back(v.numeric ? slotOf(v.column) : -1);
    if (def->recordStore != nullptr) {
      storeOf_[size_t(k)] = int(stores_.size());
      stores_.push_back(def->recordStore);
    }
  }
  slotCount_ = int(slotColumns_.size());
  active_ = !t.serialOnly && workers_ > 0 && (slotCount_ > 0 || !stores_.empty()) && startWorkers(workers_);
  return active_;
}

// Results are stored under the row's number in the block, not in the slice, so threads on
// different slices write separate elements and need no lock. cols is the calling thread's own
// scratch row.
void AggregateBlockNumbers::convert(const RowBlock* block, int from, int to, std::vector<const unsigned char*>* cols) {
  const size_t nSlots = size_t(slotCount_), nStores = stores_.size();
  for (int r = from; r < to; ++r) {
    block->rowAt(r, cols->data());
    const unsigned char* const* c = cols->data();
    double* values = values_.data() + size_t(r) * nSlots;
    unsigned char* oks = oks_.data() + size_t(r) * nSlots;
    for (size_t s = 0; s < nSlots; ++s) {
      bool ok = false;
      values[s] = OneRow::valueAsDouble(c[slotColumns_[s]], slotKinds_[s], &ok);
      oks[s] = ok ? 1 : 0;
    }
    uint64_t* hashes = hashes_.data() + size_t(r) * nStores;
    int32_t* lengths = keyLengths_.data() + size_t(r) * nStores;
    for (size_t j = 0; j < nStores; ++j) {
      hashes[j] = stores_[j]->hashOf(c);
      lengths[j] = AggregateRecordStore::packedKeySize(stores_[j]->keyPacker(), c);
    }
  }
}

bool AggregateBlockNumbers::convertNext(std::vector<const unsigned char*>* cols) {
  // Keeps the caller polling in run from pushing next_ up without end. The check after fetch_add
  // is still needed, because several threads can pass this one together.
  if (next_.load(std::memory_order_relaxed) >= slices_) return false;
  const int i = next_.fetch_add(1);
  if (i >= slices_) return false;
  const int a = from_ + i * sliceRows_;
  convert(block_, a, std::min(to_, a + sliceRows_), cols);
  ready_[size_t(i)].store(1, std::memory_order_release);
  return true;
}

void AggregateBlockNumbers::run(const RowBlock* block, int from, int to,
                                const std::function<bool(int, int)>& consume) {
  const int rows = block->rowCount();
  const size_t nSlots = size_t(slotCount_);
  if (values_.size() < size_t(rows) * nSlots) {
    values_.resize(size_t(rows) * nSlots);
    oks_.resize(size_t(rows) * nSlots);
  }
  if (hashes_.size() < size_t(rows) * stores_.size()) {
    hashes_.resize(size_t(rows) * stores_.size());
    keyLengths_.resize(size_t(rows) * stores_.size());
  }
  // Rounds up: 2500 rows in slices of 1024 make 3, the last one from 2048 to 2500. An empty range
  // makes none, and consume is not called.
  const int slices = (to - from + sliceRows_ - 1) / sliceRows_;
  if (readyCapacity_ < slices) {
    ready_.reset(new std::atomic<int>[size_t(slices)]);
    readyCapacity_ = slices;
  }
  ownCols_.resize(size_t(columnCount_));
  for (int i = 0; i < slices; ++i) ready_[size_t(i)].store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    block_ = block;
    from_ = from;
    to_ = to;
    slices_ = slices;
    next_.store(0, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
    open_ = true;
    // A worker that finds no slice left while the run is still open sleeps until this number
    // changes, rather than entering the same run again.
    ++generation_;
  }
  wake_.notify_all();
  ++gBlocksTaken;
  // Closes the run and waits until no worker is inside it, also when consume throws.
  struct Close {
    AggregateBlockNumbers* self;
    ~Close() {
      // Set before waiting for the lock, so that workers leave after the slice in hand instead of
      // converting the rest.
      self->stop_.store(true, std::memory_order_relaxed);
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->open_ = false;
      self->left_.wait(lock, [this] { return self->busy_ == 0; });
    }
  } close{this};
  for (int i = 0; i < slices; ++i) {
    // A slice not yet converted: convert the next one untaken, or let its worker finish it.
    while (ready_[size_t(i)].load(std::memory_order_acquire) == 0)
      if (!convertNext(&ownCols_)) std::this_thread::yield();
    const int a = from + i * sliceRows_;
    if (!consume(a, std::min(to, a + sliceRows_))) break;
  }
}

bool AggregateBlockNumbers::startWorkers(int count) {
  if (int(threads_.size()) == count) return true;
  release();
  quit_ = false;
  try {
    for (int i = 0; i < count; ++i) threads_.emplace_back(&AggregateBlockNumbers::workerLoop, this);
  } catch (const std::system_error&) {
    // Joins the threads that did start: a partial crew is not kept.
    release();
    return false;
  }
  return true;
}

void AggregateBlockNumbers::workerLoop() {
  std::vector<const unsigned char*> cols;
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || (open_ && generation_ != seen); });
    if (quit_) return;
    seen = generation_;
    ++busy_;
    lock.unlock();
    // Sized before the first claim: nothing a worker does afterwards allocates.
    bool room = true;
    try {
      cols.resize(size_t(columnCount_));
    } catch (const std::bad_alloc&) {
      // The worker sits this run out but still takes itself off busy_ below; the caller converts
      // the slices no one else claims.
      room = false;
    }
    while (room && !stop_.load(std::memory_order_relaxed) && convertNext(&cols)) {
    }
    lock.lock();
    if (--busy_ == 0) left_.notify_all();
  }
}

void AggregateBlockNumbers::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, or a worker between testing its condition and falling asleep could miss
    // the wake-up and the join would hang.
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Swapping with an empty vector gives the memory back; clear would keep the capacity.
  std::vector<double>().swap(values_);
  std::vector<unsigned char>().swap(oks_);
  std::vector<uint64_t>().swap(hashes_);
  std::vector<int32_t>().swap(keyLengths_);
}

AggregateBlockNumbers::~AggregateBlockNumbers() { release(); }
