// The worker team: every part of every job runs once, on a thread index of the team, and run
// returns only when all are done; jobs that follow each other at once (the helpers still on
// their way to the previous one) and jobs after the helpers fell asleep alike.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sort/WorkerTeam.h"

namespace {

struct TeamCase {
  const char* label;
  int threads;
  int parts;
  int jobs;
  int pauseMsBetweenJobs;  // lets the helpers fall asleep
};

class WorkerTeamTest : public testing::TestWithParam<TeamCase> {};

TEST_P(WorkerTeamTest, EveryPartRunsOnceBeforeRunReturns) {
  const TeamCase& c = GetParam();
  WorkerTeam team(c.threads);
  EXPECT_GE(team.size(), 1);
  EXPECT_LE(team.size(), std::max(1, c.threads));
  std::vector<std::atomic<int>> runs(static_cast<size_t>(c.parts));
  std::atomic<bool> badThread{false};
  for (int j = 0; j < c.jobs; ++j) {
    for (auto& r : runs) r.store(0);
    team.run(c.parts, [&](int p, int t) {
      if (t < 0 || t >= team.size()) badThread = true;
      runs[static_cast<size_t>(p)].fetch_add(1);
    });
    int once = 0;
    for (auto& r : runs) once += r.load() == 1 ? 1 : 0;
    ASSERT_EQ(once, c.parts) << "job " << j;
    if (c.pauseMsBetweenJobs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMsBetweenJobs));
  }
  EXPECT_FALSE(badThread.load());
}

INSTANTIATE_TEST_SUITE_P(
    Teams, WorkerTeamTest,
    testing::Values(TeamCase{"callerAlone", 1, 10, 3, 0}, TeamCase{"noThreadAsked", 0, 5, 2, 0},
                    TeamCase{"onePart", 4, 1, 50, 0}, TeamCase{"fewerPartsThanThreads", 8, 3, 2000, 0},
                    TeamCase{"manyJobsBackToBack", 4, 16, 20000, 0},
                    TeamCase{"jobsAfterTheHelpersSlept", 4, 16, 5, 20}, TeamCase{"manyParts", 3, 5000, 20, 0}),
    [](const testing::TestParamInfo<TeamCase>& i) { return std::string(i.param.label); });

TEST(WorkerTeam, APartThatTakesLongIsWaitedFor) {
  WorkerTeam team(4);
  std::atomic<int> finished{0};
  team.run(4, [&](int p, int) {
    if (p == 3) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finished.fetch_add(1);
  });
  EXPECT_EQ(finished.load(), 4);
}

TEST(WorkerTeam, IdleTeamEndsAtOnce) {
  // Helpers asleep or spinning, never given a job: the destructor still joins them.
  for (int i = 0; i < 20; ++i) WorkerTeam team(3);
}

}  // namespace
