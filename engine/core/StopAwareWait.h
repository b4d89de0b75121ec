#pragma once
// acquireWhileRunning / waitWhileRunning: the one stop-aware wait of the engine. Every wait of a
// run (the shared-cache gate, metadata ready, copies done, partition queues, the master's
// release) ends when the run state leaves Running, so that Abort, a user stop or an error on any
// thread never leaves a thread blocked. Call these instead of writing another polling loop.
//
// Both wait in slices of kStopPollMilliseconds and look at the run state between slices; a
// missing GlobalParameters counts as not running (as ActionItem::runState does).

#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>

#include "engine/core/GlobalParameters.h"

namespace StopAwareWait {
// How long one slice of a wait lasts before the run state is looked at again.
constexpr int kStopPollMilliseconds = 50;

inline bool isRunning(const GlobalParameters* gp) {
  return gp != nullptr && gp->runningState.load() == GlobalParameters::Running;
}
}  // namespace StopAwareWait

// Sleeps milliseconds in slices, looking at the run state between them (the waits of a retry
// loop). True when the whole time passed with the run still Running.
inline bool sleepWhileRunning(const GlobalParameters* gp, int milliseconds) {
  for (int left = milliseconds; left > 0; left -= StopAwareWait::kStopPollMilliseconds) {
    if (!StopAwareWait::isRunning(gp)) return false;
    QThread::msleep(unsigned(std::min(left, StopAwareWait::kStopPollMilliseconds)));
  }
  return StopAwareWait::isRunning(gp);
}

// Takes permits of semaphore. The first attempt does not look at the run state; after each
// slice without the permits, a run state other than Running ends the wait. True when the permits
// were taken, false (none taken) when the run stopped first.
inline bool acquireWhileRunning(QSemaphore& semaphore, const GlobalParameters* gp, int permits = 1) {
  while (!semaphore.tryAcquire(permits, StopAwareWait::kStopPollMilliseconds)) {
    if (!StopAwareWait::isRunning(gp)) return false;
  }
  return true;
}

// Takes permits of semaphore within milliseconds (negative: no limit), in slices, looking at the
// run state between them. True when the permits were taken; false (none taken) when the time
// passed or the run stopped first. 0 tries once, at once.
inline bool tryAcquireWhileRunning(QSemaphore& semaphore, const GlobalParameters* gp, int permits, int milliseconds) {
  if (semaphore.tryAcquire(permits)) return true;
  for (int left = milliseconds; milliseconds < 0 || left > 0; left -= StopAwareWait::kStopPollMilliseconds) {
    if (!StopAwareWait::isRunning(gp)) return false;
    const int slice = milliseconds < 0 ? StopAwareWait::kStopPollMilliseconds
                                       : std::min(left, StopAwareWait::kStopPollMilliseconds);
    if (semaphore.tryAcquire(permits, slice)) return true;
  }
  return false;
}

// Waits on condition until ready() answers true; the caller holds lockedMutex, which is held
// again whenever ready() is called and when this returns. True once ready, false when the run
// stopped first.
template <class Ready>
bool waitWhileRunning(QWaitCondition& condition, QMutex& lockedMutex, const GlobalParameters* gp, Ready ready) {
  while (!ready()) {
    if (!StopAwareWait::isRunning(gp)) return false;
    condition.wait(&lockedMutex, StopAwareWait::kStopPollMilliseconds);
  }
  return true;
}
