/*
 * Runs the shutdown steps in a fixed order: report a code outside the range, flush hooks, stdio
 * buffers, child processes, _exit. The exiting flag lets one thread do this while others pause.
 */
#include "platform/ProcessExit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace ProcessExit {
namespace {

std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}
std::vector<Hook>& flushHooks() {
  static std::vector<Hook> hooks;
  return hooks;
}
std::atomic<Hook> killChildren{nullptr};
std::atomic<Logger> logger{nullptr};
std::atomic<bool> exiting{false};

}  // namespace

void addFlushHook(Hook hook) {
  std::lock_guard<std::mutex> lock(hooksMutex());
  flushHooks().push_back(hook);
}

void setKillChildrenHook(Hook hook) { killChildren = hook; }

void setLogger(Logger l) { logger = l; }

int effectiveCode(int code) { return (code >= 0 && code <= 255) ? code : 255; }

void exitProcess(int code) {
  const int effective = effectiveCode(code);
  // A second thread ending the process at the same time only waits for the first.
  if (exiting.exchange(true)) {
    for (;;) pause();
  }
  if (effective != code) {
    if (Logger l = logger.load()) {
      char line[128];
      std::snprintf(line, sizeof line, "Exit code %d is outside 0-255: ending with 255", code);
      l(line);
    }
  }
  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> lock(hooksMutex());
    // The copy lets the hooks run without the lock, so a hook that calls addFlushHook does not
    // deadlock.
    hooks = flushHooks();
  }
  // A hook must not call exitProcess: exiting is already set, so its thread would pause for ever.
  for (Hook h : hooks) h();
  // _exit does not flush stdio streams, so that happens here.
  std::fflush(nullptr);
  if (Hook k = killChildren.load()) k();
  _exit(effective);
}

}  // namespace ProcessExit
