#pragma once
// Reaches the private slots of the batch engine the way the console does, and captures what
// the process writes to a standard stream.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <unistd.h>

#include "batch/TarvelinBatchEngine.h"
#include "tests/common/TestSupport.h"

class BatchEngineTestAccess {
 public:
  static void stdErr(TarvelinBatchEngine* e, MainUI::LogLevel l, const QString& s) { e->addToLogStdErr(l, s); }
  static void stdErr2(TarvelinBatchEngine* e, MainUI::LogLevel l, const QString& s) { e->addToLogStdErr2(l, s); }
  static void file(TarvelinBatchEngine* e, MainUI::LogLevel l, const QString& s) { e->addToLogFile(l, s); }
  static void finished(TarvelinBatchEngine* e) { e->computationFinished(); }
  static void metaFinished(TarvelinBatchEngine* e) { e->computationMetaFinished(); }
  // One status turn's body, taken as the status thread takes it.
  static QByteArray turn(TarvelinBatchEngine* e) {
    e->acquireEtlLock();
    const QByteArray body = e->statusTurnBody();
    e->releaseEtlLock();
    return body;
  }
};

namespace batchtest {

// Sends one standard stream (fd 1 or 2) to a file while it lives; text() reads what came.
class StreamCapture {
 public:
  explicit StreamCapture(int fd) : fd_(fd) {
    path_ = testsupport::makeTempDir(QStringLiteral("cap")) + QStringLiteral("/out");
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = dup(fd);
    FILE* f = std::fopen(path_.toLocal8Bit().constData(), "wb");
    dup2(fileno(f), fd);
    std::fclose(f);
  }
  ~StreamCapture() { restore(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  QByteArray text() {
    restore();
    return testsupport::readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  QString path_;
};

}  // namespace batchtest
