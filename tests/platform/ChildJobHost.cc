// Test host: starts one child through ChildJob, prints "child <pid>" (and, with --group,
// "grandchild <pid>" for a process the child started in its own group), then "ready", and
// waits to be killed.
//   --outlive  start the child with the outlive flag
//   --signals  install ChildJob's SIGTERM/SIGINT/SIGHUP handlers
//   --group    the child is a shell that starts a sleeping grandchild
//   --exit     end through ProcessExit::exitProcess(3) right after "ready"
//   --orphan   adopt orphans; the child is a shell that starts a sleeping grandchild in its
//              group and ends at once; after reaping the child, print "orphans <recorded>"
//   --reap     with --orphan: kill the grandchild, wait until it is reaped and forgotten, print
//              "reaped" (or "not reaped" after 30 seconds)

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ChildJob.h"
#include "platform/ProcessExit.h"

int main(int argc, char** argv) {
  bool outlive = false, handlers = false, group = false, exitNow = false, orphan = false, reap = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--outlive")) outlive = true;
    else if (!strcmp(argv[i], "--signals")) handlers = true;
    else if (!strcmp(argv[i], "--group")) group = true;
    else if (!strcmp(argv[i], "--exit")) exitNow = true;
    else if (!strcmp(argv[i], "--orphan")) orphan = group = true;
    else if (!strcmp(argv[i], "--reap")) reap = true;
  }
  if (handlers) ChildJob::installSignalHandlers();
  if (orphan && !ChildJob::adoptOrphans()) {
    std::fprintf(stderr, "cannot adopt orphans\n");
    return 2;
  }
  ChildJobOptions o;
  o.outlive = outlive;
  if (group) {
    o.program = QStringLiteral("sh");
    o.arguments << QStringLiteral("-c")
                << (orphan ? QStringLiteral("sleep 1000 >/dev/null 2>&1 & echo $!")
                           : QStringLiteral("sleep 1000 & echo $!; wait"));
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
  char line[64] = {0};
  if (group) {
    size_t n = 0;
    while (n + 1 < sizeof line) {
      if (read(child->stdoutFd(), line + n, 1) != 1 || line[n] == '\n') break;
      ++n;
    }
    line[n] = 0;
    std::printf("grandchild %s\n", line);
  }
  if (orphan) {
    // The child ends at once; reaping it records what it left in its group.
    if (!child->waitForExit(60000)) return 2;
    std::printf("orphans %d\n", ChildJob::orphanCount());
    if (reap) {
      const pid_t grandchild = pid_t(atoll(line));
      kill(grandchild, SIGKILL);
      bool reaped = false;
      for (int i = 0; i < 3000 && !reaped; ++i) {
        // Gone entirely, not left as a zombie, and no longer in the table.
        reaped = ChildJob::orphanCount() == 0 && kill(grandchild, 0) != 0 && errno == ESRCH;
        if (!reaped) usleep(10000);
      }
      std::printf(reaped ? "reaped\n" : "not reaped\n");
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (exitNow) ProcessExit::exitProcess(3);
  // Never outlive a test that forgot us.
  for (int i = 0; i < 120; ++i) sleep(1);
  return 0;
}
