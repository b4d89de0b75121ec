#pragma once
// The private part of an action: its identifier and cache settings, the marks that run
// planning sets for one run, its pins and links, and the semaphores of the shared cache and
// of partition copies. Owned by the action; run planning, the pull protocol, the run loop and
// the end-of-run clean-up read and write it.

#include <QSemaphore>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>

#include "engine/core/GlobalParameters.h"

class ActionItem;
struct InputPinLink;
class OutputPin;
class PinOutDataPreview;

// How an action's output pins meet their cache files.
enum class CacheMode : unsigned char {
  // Forced caching not yet decided: the first pull finds complete files or opens the writers.
  Undecided = 0,
  // Every output row is written to its pin's cache file while it is computed.
  WritingFiles = 1,
  // The rows stream to their consumers, or the cache files are complete.
  Streaming = 3,
};

class ActionItemPrivate {
 public:
  ActionItemPrivate() = default;
  // resetPins(null); frees the previews.
  ~ActionItemPrivate();
  ActionItemPrivate(const ActionItemPrivate&) = delete;
  ActionItemPrivate& operator=(const ActionItemPrivate&) = delete;

  // Before each run: new links and pins for the action's numbers of pins (a negative number
  // counts as 0; pins and links left from an earlier run are freed first) and the run fields
  // back to their start values.
  void initPins(ActionItem* action);
  // Closes every reader and every pin's writer; a writer's file is marked complete only for
  // the states Complete and Running. True when a cache file could not be finished.
  bool closeAllCacheWriters(GlobalParameters::RunningState state);
  // At the end of a run: with an action, closes the cache writers with its run state; then
  // frees the links and pins (an open writer is closed as incomplete).
  void resetPins(ActionItem* action);

  // The first consumer of a shared cache to pull builds the files while the others wait at the
  // gate (ActionItem::openCacheGate lets them through).
  void armCacheGate();
  bool cacheGateArmed() const { return partitionMode.load() == 1; }
  // The partition count of a partition copy; 0 for any other action.
  int partitionCount() const {
    const int mode = partitionMode.load();
    return mode > 1 ? mode : 0;
  }

  // What a segment's master writes for its copies before publishMeta is read by a copy after
  // takeMeta on the master's part. The semaphore orders the two; metaPublished makes that order
  // visible to the thread sanitizer, which does not see inside Qt's semaphore.
  void publishMeta(int permits);
  // One permit of metaReady; false when gp's run left Running first.
  bool takeMeta(const GlobalParameters* gp);

  int idx = 0;
  CacheMode cacheMode = CacheMode::Streaming;
  QString module;  // null for built-in types
  bool forceHDBuffering = false;
  bool mustComputeFull = true;
  bool fillCacheOnly = false;
  float completionWeight1 = 0.5f;
  float completionWeight2 = 0.5f;
  int pinSeparator = 12;
  QVector<PinOutDataPreview*> previews;  // owned
  QVector<OutputPin*> outputPins;        // owned
  bool planned = false;
  bool hasCachedPin = false;
  // Written by the run thread, read by the status thread's completion: atomic, and relaxed
  // wherever it is only a progress figure.
  std::atomic<bool> cacheReady{false};
  bool finished = false;
  int branchLabel = 0;
  uint64_t keyHD = 0;
  // The completion cache, shared by the status thread and the run thread that serves a reused
  // cache file. Negative: completionValue is fixed by the run thread.
  std::atomic<int> completionTick{1};
  std::atomic<float> completionValue{-1};
  int plannedConsumers = 0;
  QVector<InputPinLink*> inputLinks;  // owned; null for an unconnected pin
  // -1 none; 0 a member of a parallel segment; 1 the shared cache is gated (armed); above 1 a
  // partition copy and its partition count. Read by the pullers of a shared cache before they
  // wait, hence atomic. The pull protocol reads it through cacheGateArmed and partitionCount.
  std::atomic<int> partitionMode{-1};
  int partitionIndex = -1;
  int copyCount = 0;
  QSemaphore cacheGate{0};
  QSemaphore metaReady{0};
  std::atomic<bool> metaPublished{false};
  QSemaphore copiesDone{0};
  ActionItem* masterAction = nullptr;  // not owned
};
