// The log sinks of the batch engine: stderr (two forms) and the trace file.

#include <QDate>
#include <QDateTime>
#include <QMutexLocker>
#include <QTime>

#include <cstdio>

#include "batch/BatchLogSinks.h"
#include "batch/TarvelinBatchEngine.h"
#include "fileaccess/MyWriteFile.h"

namespace {
// Set while this thread writes to the trace file: a line logged by the write itself goes to
// stderr only, not back into the file it interrupted.
thread_local bool writingTraceFile = false;
}  // namespace

QRecursiveMutex& batchLogSinkMutex() {
  // One for every sink: stderr and the trace file are shared by all threads that log, and the
  // end of the run closes the trace file while late lines may still arrive.
  static QRecursiveMutex m;
  return m;
}

QString TarvelinBatchEngine::traceLinePrefix(const QDateTime& localTime) {
  const QDate d = localTime.date();
  const QTime t = localTime.time();
  const QChar zero(QLatin1Char('0'));
  return QStringLiteral("%1-%2-%3|%4:%5:%6|")
      .arg(d.year(), 4)
      .arg(d.month(), 2, 10, zero)
      .arg(d.day(), 2, 10, zero)
      .arg(t.hour(), 2, 10, zero)
      .arg(t.minute(), 2, 10, zero)
      .arg(t.second(), 2, 10, zero);
}

void TarvelinBatchEngine::writeStdErr(const QByteArray& bytes) {
  // One write per line keeps a line whole even when stderr is shared with child processes.
  if (!bytes.isEmpty()) std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

void TarvelinBatchEngine::addToLogStdErr(MainUI::LogLevel, QString s) {
  const QByteArray line = (MainUI::globalStringPrefixStdErr() + s.trimmed() + QLatin1Char('\r')).toUtf8();
  QMutexLocker lock(&batchLogSinkMutex());
  writeStdErr(line);
}

void TarvelinBatchEngine::addToLogStdErr2(MainUI::LogLevel, QString s) {
  const QByteArray line = (MainUI::globalStringPrefixStdErr() + s).toUtf8();
  QMutexLocker lock(&batchLogSinkMutex());
  writeStdErr(line);
}

void TarvelinBatchEngine::addToLogFile(MainUI::LogLevel, QString s) {
  const QByteArray line =
      (traceLinePrefix(QDateTime::currentDateTime()) + s.trimmed() + QLatin1Char('\n')).toUtf8();
  QMutexLocker lock(&batchLogSinkMutex());
  // A local trace file writes straight to the system, so the line is out of the process
  // before the next one; flushLogSinks pushes it to storage when the process ends.
  if (traceFile == nullptr || writingTraceFile) return;
  writingTraceFile = true;
  // A line the trace file refuses cannot be logged either (it would come back here); stderr
  // has it.
  (void)traceFile->write(line);
  writingTraceFile = false;
}

void TarvelinBatchEngine::flushLogSinks() {
  // Bounded: a thread that stopped inside a sink must not keep the process from ending.
  // Without the lock the trace file may be closing under another thread: leave it alone (its
  // lines already went to the system as they were written).
  const bool locked = batchLogSinkMutex().tryLock(2000);
  // The process is ending: there is nobody left to tell of a failed push.
  if (locked && traceFile != nullptr) (void)traceFile->flush();
  std::fflush(stderr);
  std::fflush(stdout);
  if (locked) batchLogSinkMutex().unlock();
}

void closeBatchTraceFile(TarvelinBatchEngine* engine) {
  MyWriteFile* file = nullptr;
  {
    QMutexLocker lock(&batchLogSinkMutex());
    file = engine->traceFile;
    engine->traceFile = nullptr;
  }
  if (file != nullptr) {
    // The run's last line is logged already: a trace file that cannot be finished has no
    // sink left to report to.
    (void)file->close(nullptr, 0);
    delete file;
  }
}
