/*
 * Reads the open-file limits and, when they differ, writes the hard value into the soft one.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

bool raiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur == lim.rlim_max) return true;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}
