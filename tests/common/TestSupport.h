#pragma once
// Helpers shared by the test programs.

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/MainUI.h"

namespace testsupport {

// A fresh folder under the test program's temporary root, removed with the program's root.
QString makeTempDir(const QString& name = QStringLiteral("t"));

// Writes bytes to path (creating folders); true on success.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Collects every log line emitted while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    MainUI::LogLevel level;
    QString text;
  };
  std::vector<Line> lines() const;
  // True when some line contains text.
  bool contains(const QString& text) const;
  QString all() const;
  void clear();

 private:
  struct Impl;
  Impl* impl_;
};

// Runs a command (argument list, no shell); its exit code, or -1 when it could not start.
int run(const QStringList& argv, QByteArray* out = nullptr, QByteArray* err = nullptr,
        const QString& workingDir = QString(), int timeoutMs = 60000);

// Dead means no such process, or a zombie that only waits for its parent to reap it.
bool processGone(int64_t pid);
// Waits until processGone(pid), polling; false when it has not happened within seconds.
bool waitGone(int64_t pid, int seconds = 20);

// Runs work on a thread of its own and answers whether it ended within seconds. When it has
// not, stop is called (it must make work end, for instance by stopping the run) and the thread
// is joined. A hang guard, never a speed check: the limit lies far above what work needs.
bool endsWithin(int seconds, const std::function<void()>& work, const std::function<void()>& stop);

// A door that one thread waits at until another opens it. The wait gives up after seconds (a
// hang guard) and then answers false.
class Gate {
 public:
  void open();
  bool waitOpen(int seconds);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The processes of process group group that are not gone (zombies do not count).
std::vector<int64_t> liveGroupMembers(int64_t group);
// Waits until group has no live member, polling; false when some remain after seconds.
bool waitGroupGone(int64_t group, int seconds = 20);

}  // namespace testsupport
