/*
 * Sets SIG_IGN as the action for SIGXFSZ through one sigaction call.
 */
#include "platform/FileSizeLimit.h"

#include <signal.h>

void ignoreFileSizeSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGXFSZ, &sa, nullptr);
}
