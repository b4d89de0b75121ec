/*
 * Holds one function pointer in an atomic, so registering and asking may happen on different
 * threads.
 */
#include "fileaccess/RunStateProbe.h"

#include <atomic>

namespace RunStateProbe {
namespace {
std::atomic<Probe> registered{nullptr};
}

void setRunningProbe(Probe probe) { registered = probe; }

bool isRunning(GlobalParameters* gp) {
  if (!gp) return true;
  const Probe p = registered.load();
  return p ? p(gp) : true;
}

}  // namespace RunStateProbe
