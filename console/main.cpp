// TarvelinConsole: runs one graph file and returns its exit code.
#include "batch/ConsoleEntry.h"
#include "platform/ProcessExit.h"

int main(int argc, char** argv) {
  // exitProcess flushes the log sinks and ends the children the run left before leaving.
  ProcessExit::exitProcess(runConsole(argc, argv));
}
