#pragma once
// The block road of the in-memory aggregate: what the rows of a block are read for besides
// their cells, converted ahead on worker threads. For every row, each numeric input column
// of the definitions (their numeric variables and their weight column) as a value and an ok
// flag, exactly as OneRow::colAsDouble gives them, and the hash and packed size of the row's
// group-by values for every group store, exactly as its hashOf and packedKeySize give them. The action's thread adds the rows
// slice by slice, in row order, each slice once it is converted, while the workers convert the
// slices after it (a slice no worker has taken yet the action's thread converts itself rather
// than wait), so that every sum is added in the order the row road adds it.
//
// Threads. prepare, run and release are called on the action's thread, which stays the one
// that adds rows (consume runs on it). The workers are threads of their own, started by the
// first prepare that needs them and asleep between blocks; they only read the block, the
// column kinds and each store's hash inputs (its seed and key packer, fixed for the store's
// life) and write the arrays of the slices they took. A slice's readings are read only after
// its worker has published them, and run returns only once no worker touches the block.
//
// Ownership. Borrows the definitions and their stores (set by prepare, which must be called
// again after they change); owns the arrays, which hold one block's readings and are valid
// from run's consume of a slice until the next run, and the workers, joined by release and by
// the destructor.

#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class AggregateRecordStore;
class OneAggregate;
class OneRow;
class RowBlock;

// Sizes that tests force small to reach every edge; 0 takes the default.
struct AggregateBlockTuning {
  int threads = 0;          // worker threads besides the action's (default: a quarter of the cores, 1 to 4)
  int sliceRows = 0;        // rows of a slice (default 1024)
  bool serialOnly = false;  // every block on the serial road
};

class AggregateBlockNumbers {
 public:
  // The tuning of every run from now on (tests only).
  static void setTuningForTest(const AggregateBlockTuning& tuning);
  static AggregateBlockTuning tuning();
  // Blocks the parallel road has added in this process (tests read it).
  static int64_t blocksTaken();

  // The readings of one row for one definition: numberOf(i) is variable i's, weight() the
  // weight column's (only for the columns the definition reads as numbers).
  struct RowReadings {
    const double* values;
    const unsigned char* oks;
    const int* variableSlots;
    int weightSlot;
    double variable(int i, bool* ok) const {
      *ok = oks[variableSlots[i]] != 0;
      return values[variableSlots[i]];
    }
    double weight(bool* ok) const {
      *ok = oks[weightSlot] != 0;
      return values[weightSlot];
    }
  };

  AggregateBlockNumbers() = default;
  ~AggregateBlockNumbers();
  AggregateBlockNumbers(const AggregateBlockNumbers&) = delete;
  AggregateBlockNumbers& operator=(const AggregateBlockNumbers&) = delete;

  // Chooses what to convert for defs (in-memory definitions whose columns and stores are set),
  // reading the columns with the kinds of row, the row the block road adds through, and starts
  // the workers. False (the serial road) when the tuning says so, when there are no workers
  // (none can be started) or when nothing is read ahead.
  bool prepare(const QVector<OneAggregate*>& defs, const OneRow& row);
  // Joins the workers and frees the arrays; prepare starts again.
  void release();
  bool active() const { return active_; }
  // True when rows [from, to) of a block are worth the parallel road (more than a slice).
  bool takes(int from, int to) const { return active_ && to - from > sliceRows_; }

  // Converts rows [from, to) of block slice by slice and calls consume(a, b) for each slice in
  // order, once rows [a, b) are converted; consume returns false to stop (the slices after it
  // are then left). An exception thrown by consume is thrown again once the workers are done.
  void run(const RowBlock* block, int from, int to, const std::function<bool(int, int)>& consume);

  // Row r's readings for definition k (0 <= k < defs.size(), r converted by the run).
  RowReadings readings(int k, int r) const {
    const size_t at = size_t(r) * size_t(slotCount_);
    return RowReadings{values_.data() + at, oks_.data() + at, variableSlots_[size_t(k)].data(),
                       weightSlots_[size_t(k)]};
  }
  // Row r's hash and packed key size for definition k's store, as its hashOf and packedKeySize
  // give them (a definition with a store).
  uint64_t hash(int k, int r) const {
    return hashes_[size_t(r) * size_t(stores_.size()) + size_t(storeOf_[size_t(k)])];
  }
  int keyLength(int k, int r) const {
    return keyLengths_[size_t(r) * size_t(stores_.size()) + size_t(storeOf_[size_t(k)])];
  }

 private:
  void convert(const RowBlock* block, int from, int to, std::vector<const unsigned char*>* cols);
  // Claims the next slice of the run no one has taken and converts it; false when every slice
  // is taken.
  bool convertNext(std::vector<const unsigned char*>* cols);
  bool startWorkers(int count);
  void workerLoop();

  bool active_ = false;
  int workers_ = 0;
  int sliceRows_ = 1024;
  int columnCount_ = 0;
  // The columns converted, one slot each, and the kind each is read by.
  std::vector<int> slotColumns_;
  std::vector<int32_t> slotKinds_;
  int slotCount_ = 0;
  // Per definition: the slot of each variable (-1: not numeric), of the weight (-1: none), and
  // the number of its store (-1: none).
  std::vector<std::vector<int>> variableSlots_;
  std::vector<int> weightSlots_;
  std::vector<int> storeOf_;
  std::vector<const AggregateRecordStore*> stores_;
  // The readings of the block's rows, row r at r * slotCount_ (hashes and key sizes at r *
  // stores).
  std::vector<double> values_;
  std::vector<unsigned char> oks_;
  std::vector<uint64_t> hashes_;
  std::vector<int32_t> keyLengths_;
  // The current run: its block and rows, set before it is opened to the workers.
  const RowBlock* block_ = nullptr;
  int from_ = 0;
  int to_ = 0;
  int slices_ = 0;
  std::atomic<int> next_{0};       // the next slice to claim
  std::atomic<bool> stop_{false};  // consume stopped: the slices left are not needed
  // Per slice of the current run: 1 once converted.
  std::unique_ptr<std::atomic<int>[]> ready_;
  int readyCapacity_ = 0;
  std::vector<const unsigned char*> ownCols_;  // the action's thread's row

  // The workers wait for a run to be open (under mutex_); busy_ counts those inside it.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::vector<std::thread> threads_;
  uint64_t generation_ = 0;
  bool open_ = false;
  bool quit_ = false;
  int busy_ = 0;
};
