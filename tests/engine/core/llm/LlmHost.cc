// Test host: starts a local language-model server through OneLLMConnection::startServer,
// prints "server <pid>" and "ready", then waits to be killed.
//   llm_host [--detached] [--outlive] [--signals] <server> <gguf> <port> <apikey> <commandline>
// --signals installs the child-process handlers for SIGTERM, SIGINT and SIGHUP, as the console does.

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "engine/core/OneLLMConnection.h"
#include "platform/ChildJob.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  bool detached = false, outlive = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (!strcmp(argv[i], "--detached")) detached = true;
    else if (!strcmp(argv[i], "--outlive")) outlive = true;
    else if (!strcmp(argv[i], "--signals")) ChildJob::installSignalHandlers();
  }
  if (argc - i < 5) {
    std::fprintf(stderr, "usage: llm_host [options] server gguf port apikey commandline\n");
    return 2;
  }
  OneLLMConnection c;
  c.server = QString::fromLocal8Bit(argv[i]);
  c.gguf = QString::fromLocal8Bit(argv[i + 1]);
  c.port = atoi(argv[i + 2]);
  c.apikey = QString::fromLocal8Bit(argv[i + 3]);
  c.commandline = QString::fromLocal8Bit(argv[i + 4]);
  const int64_t pid = c.startServer(detached, outlive);
  if (pid <= 0) {
    std::fprintf(stderr, "start failed\n");
    return 3;
  }
  std::printf("server %lld\nready\n", (long long)pid);
  std::fflush(stdout);
  for (int s = 0; s < 120; ++s) sleep(1);
  return 0;
}
