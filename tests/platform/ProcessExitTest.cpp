/*
 * Checks how exit codes are limited to 0-255 and what exitProcess does before the process ends;
 * the hooks and the logger write short markers to stderr, so their order can be read from the
 * child's output.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/ProcessExit.h"

namespace {

TEST(ProcessExit, CodesLinuxCannotCarryBecome255) {
  struct { int given, effective; } cases[] = {{0, 0}, {1, 1}, {99, 99}, {255, 255}, {256, 255}, {-1, 255}, {100000, 255}};
  for (auto c : cases) EXPECT_EQ(ProcessExit::effectiveCode(c.given), c.effective) << c.given;
}

void flushMarker() { std::fputs("flushed;", stderr); }
void killMarker() { std::fputs("killed;", stderr); }
void logLine(const char* line) { std::fprintf(stderr, "log:%s;", line); }

TEST(ProcessExit, FlushesThenKillsChildrenThenExits) {
  // The block runs in a child process, so the hooks it installs and the exit itself leave the
  // other tests alone.
  EXPECT_EXIT(
      {
        ProcessExit::addFlushHook(flushMarker);
        ProcessExit::setKillChildrenHook(killMarker);
        ProcessExit::exitProcess(42);
      },
      testing::ExitedWithCode(42), "flushed;killed;");
}

TEST(ProcessExit, OutOfRangeCodeIsLoggedAndEnds255) {
  EXPECT_EXIT(
      {
        ProcessExit::setLogger(logLine);
        ProcessExit::exitProcess(256);
      },
      testing::ExitedWithCode(255), "log:Exit code 256 is outside 0-255");
}

}  // namespace
