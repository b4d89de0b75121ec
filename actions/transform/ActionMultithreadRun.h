#pragma once
// MultithreadRun: the border of a parallel segment of a graph. The chain between an entry
// MultithreadRun upstream and an exit MultithreadRun downstream runs in nThreads copies at
// once (copy 0 is the chain as drawn, copies 1.. are clones the exit action makes in init),
// each pulled by a worker thread of its own that writes the copy's rows into an output queue;
// the exit action's step merges the queues into its one output pin. With one thread it still
// decouples: the chain on its left runs in the worker while its consumer runs in the thread
// that pulls it. With several input pins it drains every connected branch in a thread of its
// own and emits no row.
//
// Ownership. The action owns its queues with their buffers, its worker and distributor thread
// objects, its partition pins and the clones of the segment on its left; close releases them,
// once. The actions of the segment and the waitfor target are not owned.
//
// Threads. checkParallelSegment, init, startThreads, stopThreads and close run in the run's
// thread, before the threads start or after they are joined. Worker k alone produces into
// output queue k; the thread that pulls the action consumes them all. computeCompletion may
// be called by the status thread at any time (an estimate, without a lock).

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QVector>

#include <climits>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "actions/transform/MultithreadQueues.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"

class ActionMultithreadRun;
struct InputPinLink;

// Pulls the rows of one copy of the segment (or drains one input branch) in a thread of its
// own.
class MultithreadWorkerThread : public QThread {
 public:
  MultithreadWorkerThread(ActionMultithreadRun* owner, InputPinLink* link, bool ownsLink, int copyIndex, int inputPin)
      : link(link), owner(owner), copyIndex(copyIndex), inputPin(inputPin), ownsLink_(ownsLink) {}
  ~MultithreadWorkerThread() override;

  // Waits for the thread's end; the flag its last step sets makes that end visible to the
  // thread sanitizer, which does not see inside Qt's join. True once ended.
  bool join(unsigned long milliseconds = ULONG_MAX) { return wait(milliseconds) && ended.load(std::memory_order_acquire); }

  InputPinLink* link;  // owned only for the copies above 0
  ActionMultithreadRun* owner;
  int copyIndex;
  int inputPin;
  std::atomic<bool> ended{false};

 protected:
  void run() override;

 private:
  void work();
  bool ownsLink_;
};

// Feeds the partitions of the segment on the action's right.
class MultithreadDistributorThread : public QThread {
 public:
  explicit MultithreadDistributorThread(ActionMultithreadRun* owner) : owner(owner) {}
  bool join() { return wait() && ended.load(std::memory_order_acquire); }
  ActionMultithreadRun* owner;
  std::atomic<bool> ended{false};

 protected:
  void run() override;
};

class ActionMultithreadRun : public ActionItem {
 public:
  // The free bytes of one queue, on a cache line of its own.
  struct alignas(64) Budget {
    std::atomic<int32_t> bytes{0};
  };
  // What a queue buffer keeps free of its size, so that the budget marks leave room.
  static constexpr int kBufferReserve = 10240;
  static constexpr int kMiB = 1048576;
  // Permits released on "finished": more than any number of waiting threads.
  static constexpr int kFinishedPermits = 100000;
  // How many times the merging side looks at each queue before it waits.
  static constexpr int kProbesPerQueue = 2000;

  // Reads the attributes of attributeTable(); an empty name becomes
  // "Multithread_id_<next free action identifier>".
  ActionMultithreadRun(XMLNode element, GlobalParameters* gp);
  ~ActionMultithreadRun() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::MultithreadRun); }
  // Graph version 2.08; the name is always written, so that a saved graph keeps it.
  void save(QString& out, const QString& extraAttributes) override;
  char init() override;
  // Releases queues, buffers, threads objects, partition pins and clones; a second call does
  // nothing. Never an error.
  char close() override;
  void resetStepFunction() override;
  void wakeAll() override;
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // Checks the segment that ends at this action and marks its actions; true on error
  // (logged, run state Error).
  bool checkParallelSegment(const QVector<ActionItem*>& all);
  // One output queue per copy on the left, with its buffer, budget and events; true on a
  // failed allocation (logged).
  bool makeOutputQueues();
  // Starts the distributor, then the workers from the last to the first. Always false.
  bool startThreads();
  // wakeAll, joins every thread, then hands the clones' warning and error flags to their
  // masters (the end of the run reads the graph's own actions only).
  void stopThreads();
  // Makes ready the chain that starts at first, in the thread that will pull it; true on error.
  bool prepareCopyChain(ActionItem* first);
  // Closes and strips the clones of copy c (nothing for copy 0).
  void releaseCopyChain(int copy);

  // The step: one merged row per call; true when the action has finished.
  static bool runMultithreadRun(ActionItem* action);
  // The work of worker copy k.
  void runWorker(int copy);
  // The feeding of the partitions; run by the distributor thread.
  void runDistributor();
  // The next row of partition k for its reader; null at its end (or once the run stopped).
  const OneRow* readPartitionRow(int k);
  // The row partition k's reader took last; null before the first and after the end.
  const OneRow* currentPartitionRow(int k) const;
  // The output metadata from the first row r (its sort information only with keepSortInfos),
  // and the layout of a queued row.
  void publishOutputMetadata(const OneRow* r, bool keepSortInfos);
  // Points the columns of row at the values of a record; nothing is copied.
  void decodeRecord(OneRow* row, unsigned char* values);

  // The attributes.
  QString partitionOn;
  QString waitfor;
  QString name;
  int rowBufferSize = 4;
  int nThreads = 1;

  std::vector<MultithreadWorkerThread*> workers;  // owned; entry 0 may be null
  std::vector<OutputPin*> partitionPins;          // owned
  std::vector<unsigned char*> outBuffers;         // owned
  std::vector<unsigned char*> partStart;          // owned
  std::vector<unsigned char*> partCursor;
  std::vector<unsigned char*> partEnd;
  std::unique_ptr<Budget[]> outBudgets;
  std::unique_ptr<Budget[]> partBudgets;
  int32_t wakeProducerMark = 0;
  int32_t wakeConsumerMark = 0;
  std::vector<int32_t> partPrevCharge;
  // Per partition: where the distributor wrote its last record, and how long it was.
  std::vector<const unsigned char*> partLastAt;
  std::vector<int64_t> partLastLength;
  // Per partition, each entry its reader's only: the end marker was read; the current row.
  std::vector<char> partDone;
  std::vector<const OneRow*> partCurrent;
  std::atomic<int> partitionsEnded{0};
  std::vector<int> queueOrder;
  int activeQueues = 0;
  std::vector<std::unique_ptr<RowQueue>> outQueues;
  std::vector<std::unique_ptr<RowQueue>> partQueues;
  // Element 0 the merging side's, element 1 + k worker k's.
  std::unique_ptr<EventCount[]> joinEvents;
  EventCount* workerEvents = nullptr;
  // Element k partition k's reader's, the last one the distributor's.
  std::unique_ptr<EventCount[]> partEvents;
  EventCount* distributorEvent = nullptr;
  std::unique_ptr<EventCount[]> partFullEvents;
  QMutex metaMutex;
  QMutex stateMutex;
  QSemaphore drainDone{0};
  QSemaphore finished{0};
  MultithreadDistributorThread* distributor = nullptr;  // owned
  int joinPosition = 0;
  // The output metadata and the queued layout are published (under metaMutex; an atomic so
  // that the thread sanitizer sees its order, Qt's mutex being invisible to it).
  std::atomic<bool> metaReady{false};
  // The column count of a queued row, set with the layout.
  int queuedColumns = 0;
  int fixedBytes = 0;
  std::vector<int> varColumns;
  // The kind of every queued column in order: 'F', 'K' or 'T' (a text).
  std::vector<char> queuedKinds;
  std::atomic<uint64_t> rowsQueued{0};
  std::atomic<uint64_t> rowsConsumed{0};
  QString partitionColumnName;
  int partitionColumn = -1;
  ActionMultithreadRun* waitforTarget = nullptr;  // not owned
  // The clones of copies 1.. of the segment on the left, in the order made.
  std::vector<ActionItem*> clones;  // owned
  // The master of each clone, in the same order (resetPins forgets it).
  std::vector<ActionItem*> cloneMasters;  // not owned
  // One per clone: its copy's worker has closed and stripped it. Each entry is written by
  // that worker only.
  std::vector<char> cloneReleased;
  // The bytes of one queue buffer.
  int32_t bufferBytes = 0;

 private:
  friend class MultithreadWorkerThread;

  // The end of the data path: every owned part released.
  void releaseDataPath();
  // Closes every clone no worker released, resets its pins and deletes it.
  void releaseClones();
  // The end marker of output queue k, and the merging side told.
  void endOutputQueue(int copy);
  // Publishes the output metadata and the queued layout from row unless a worker already has.
  // Never waits: no worker depends on another copy's rows.
  void publishMetadataOnce(const OneRow* row);
  // Sets the warning and error flags of every master that one of its clones set, so that the
  // end of the run counts them under the master's identifier.
  void foldCloneFlags();
  // The end marker of every partition, each reader told.
  void endPartitions();
  // The index of the partition column in r, -1 without one, -2 (logged) when r lacks it.
  int resolvePartitionColumn(const OneRow* r);
  // Where a record goes in a partition, and what it is charged there.
  struct Placement {
    unsigned char* at;
    int32_t charge;
  };
  // Room for a record in a queue: now, once its reader takes more, or never (the reader
  // holds the record it took last, and this one would overlap it).
  enum class Room { Yes, NotYet, Never };
  Placement placeRecord(int k, int64_t length) const;
  Room partitionRoom(int k, const Placement& p, int64_t length) const;
  // The answer once the budget says no: the budget lags one record, because a reader still
  // uses the record it took last. Until the reader has taken every record, wait; then only
  // that last record (none when null) must not be overwritten, so a record beside it may go
  // and one that overlaps it never can.
  static Room roomOnceBudgetFails(const RowQueue& queue, const unsigned char* at, int64_t length,
                                  const unsigned char* last, int64_t lastLength);
  // From partition *q on, the first with room for a record of that length, waiting while none
  // has; false (logged when no partition can ever take it) when the dealing must stop.
  bool findPartition(int* q, int64_t length, Placement* place);
  // Room in partition q itself, waiting for its reader; false when the dealing must stop.
  bool waitForPartition(int q, int64_t length, Placement* place);
  // Charges and queues a record written at place; its reader is told.
  void pushRecord(int k, const Placement& place, int64_t length);
  // The bytes of the record of row, and of the values of a queued record.
  int64_t recordLength(const OneRow* row) const;
  int64_t valuesLength(const unsigned char* values) const;
  // The distributor's two sources: the one copy on the left, or the output queues of several.
  void dealPulledRows();
  void dealQueuedRecords();
  // Logs that a row of that many bytes cannot be queued; run state Error.
  void refuseRow(int64_t bytes);
  // A new clone of master for copy c, wired like a segment action; null (logged) on failure.
  ActionItem* cloneFor(ActionItem* master, int copy);
};

// The name of an action in the messages of the check: a script action's script, else its
// type name.
QString parallelActionName(const ActionItem* action);
