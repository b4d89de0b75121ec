// Test host: starts one child through ChildJob, prints "child <pid>" (and, with --group,
// "grandchild <pid>" for a process the child started in its own group), then "ready", and
// waits to be killed.
//   --outlive  start the child with the outlive flag
//   --signals  install ChildJob's SIGTERM/SIGINT/SIGHUP handlers
//   --group    the child is a shell that starts a sleeping grandchild
//   --exit     end through ProcessExit::exitProcess(3) right after "ready"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/ChildJob.h"
#include "platform/ProcessExit.h"

int main(int argc, char** argv) {
  bool outlive = false, handlers = false, group = false, exitNow = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--outlive")) outlive = true;
    else if (!strcmp(argv[i], "--signals")) handlers = true;
    else if (!strcmp(argv[i], "--group")) group = true;
    else if (!strcmp(argv[i], "--exit")) exitNow = true;
  }
  if (handlers) ChildJob::installSignalHandlers();
  ChildJobOptions o;
  o.outlive = outlive;
  if (group) {
    o.program = QStringLiteral("sh");
    o.arguments << QStringLiteral("-c") << QStringLiteral("sleep 1000 & echo $!; wait");
    o.pipeStdout = true;
  } else {
    o.program = QStringLiteral("sleep");
    o.arguments << QStringLiteral("1000");
  }
  QString error;
  std::unique_ptr<ChildProcess> child = ChildJob::start(o, &error);
  if (!child) {
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    return 2;
  }
  std::printf("child %lld\n", (long long)child->pid());
  if (group) {
    char line[64] = {0};
    size_t n = 0;
    while (n + 1 < sizeof line) {
      if (read(child->stdoutFd(), line + n, 1) != 1 || line[n] == '\n') break;
      ++n;
    }
    line[n] = 0;
    std::printf("grandchild %s\n", line);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (exitNow) ProcessExit::exitProcess(3);
  // Never outlive a test that forgot us.
  for (int i = 0; i < 120; ++i) sleep(1);
  return 0;
}
