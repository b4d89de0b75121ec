// The trace-file sink of the out-of-memory line: it runs when the heap has nothing left, so it
// formats into the stack and writes only to a local trace file (which goes straight to the
// system); it never waits for the sink mutex.

#include <ctime>
#include <cstdio>
#include <cstring>

#include "batch/BatchLogSinks.h"
#include "batch/TarvelinBatchEngine.h"
#include "fileaccess/MyWriteFile.h"

void writeOutOfMemoryLineToTrace(const char* line, size_t length) {
  TarvelinBatchEngine* engine = MainUI::batchEngine();
  if (engine == nullptr || !batchLogSinkMutex().tryLock()) return;
  MyWriteFile* file = engine->traceFile;
  if (file != nullptr && file->canSeek) {
    // The prefix of every trace line: "YYYY-MM-DD|hh:mm:ss|".
    char text[256];
    const time_t now = time(nullptr);
    struct tm local;
    int n = 0;
    if (localtime_r(&now, &local) != nullptr)
      n = std::snprintf(text, sizeof text, "%4d-%02d-%02d|%02d:%02d:%02d|", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (n < 0) n = 0;
    const size_t room = sizeof text - size_t(n);
    const size_t take = length < room ? length : room;
    std::memcpy(text + n, line, take);
    file->write(text, uint32_t(size_t(n) + take));
  }
  batchLogSinkMutex().unlock();
}
