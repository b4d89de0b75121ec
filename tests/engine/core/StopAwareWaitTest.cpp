// The stop-aware wait: a permit or a ready condition ends it, and so does the run leaving
// Running, from any thread; without a run it never blocks for long.

#include <gtest/gtest.h>

#include <QMutexLocker>

#include <atomic>
#include <thread>

#include "engine/core/StopAwareWait.h"

namespace {

struct Case {
  const char* name;
  GlobalParameters::RunningState state;
  int available;  // permits there before the wait
  bool expected;
};

class AcquireWhileRunning : public testing::TestWithParam<Case> {};

TEST_P(AcquireWhileRunning, TakesAPermitOrGivesUpWhenNotRunning) {
  const Case& c = GetParam();
  GlobalParameters gp;
  gp.runningState.store(c.state);
  QSemaphore semaphore(c.available);
  EXPECT_EQ(acquireWhileRunning(semaphore, &gp), c.expected);
  EXPECT_EQ(semaphore.available(), c.expected ? c.available - 1 : c.available);
}

INSTANTIATE_TEST_SUITE_P(
    States, AcquireWhileRunning,
    testing::Values(Case{"PermitWhileRunning", GlobalParameters::Running, 1, true},
                    // The first attempt does not look at the run state.
                    Case{"PermitAfterTheRun", GlobalParameters::Complete, 2, true},
                    Case{"NoPermitAfterAnAbort", GlobalParameters::UserAbort, 0, false},
                    Case{"NoPermitAfterAnError", GlobalParameters::Error, 0, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StopAwareWaitTest, WithoutParametersNothingRuns) {
  QSemaphore none(0);
  EXPECT_FALSE(acquireWhileRunning(none, nullptr));
  QMutex mutex;
  QWaitCondition condition;
  QMutexLocker lock(&mutex);
  EXPECT_FALSE(waitWhileRunning(condition, mutex, nullptr, [] { return false; }));
  EXPECT_TRUE(waitWhileRunning(condition, mutex, nullptr, [] { return true; }));
}

// Another thread ends the run: the waiter comes back without its permit.
TEST(StopAwareWaitTest, AStopOnAnotherThreadEndsTheWait) {
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  QSemaphore semaphore(0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result.store(acquireWhileRunning(semaphore, &gp) ? 1 : 0); });
  gp.runningState.store(GlobalParameters::UserAbort);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(semaphore.available(), 0);
}

// A condition made true and signalled by another thread ends the wait with true; a stop with
// false.
TEST(StopAwareWaitTest, WaitOnAConditionEndsWhenReadyOrStopped) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    GlobalParameters gp;
    gp.runningState.store(GlobalParameters::Running);
    QMutex mutex;
    QWaitCondition condition;
    bool ready = false;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      QMutexLocker lock(&mutex);
      result.store(waitWhileRunning(condition, mutex, &gp, [&] { return ready; }) ? 1 : 0);
    });
    {
      QMutexLocker lock(&mutex);
      if (stop)
        gp.runningState.store(GlobalParameters::SoftwareStop);
      else
        ready = true;
      condition.wakeAll();
    }
    waiter.join();
    EXPECT_EQ(result.load(), stop ? 0 : 1);
  }
}

}  // namespace
