/*
 * Gives tests temporary folders and files, a recorder of log lines, a runner for child processes
 * and waits that end at a deadline. Folders hang below tempRoot(), which works only while main
 * holds its root object, so makeTempDir cannot be used while tests are being registered. Process
 * checks read /proc, and waitGone and waitGroupGone poll them every 10 ms. LogCapture and Gate
 * guard their state with a mutex because other threads reach it.
 */
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/Logging.h"

namespace testsupport {

extern QString tempRoot();

// One counter serves all names: two calls with "t" give t_1 and t_2, and a later "x" gives x_3. It
// is a plain int, so call this from one thread at a time.
QString makeTempDir(const QString& name) {
  static int counter = 0;
  const QString path = QStringLiteral("%1/%2_%3").arg(tempRoot(), name).arg(++counter);
  QDir().mkpath(path);
  return path;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(bytes) == bytes.size();
}

// A file that cannot be opened and an empty file both give an empty array.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

struct LogCapture::Impl {
  mutable QMutex mutex;
  std::vector<Line> lines;
  QMetaObject::Connection c1, c2;
};

LogCapture::LogCapture() : impl_(new Impl) {
  // DirectConnection runs this in the thread that logs, hence the lock. The context object is the
  // logger, not this capture, so the connections do not end with the capture by themselves.
  auto add = [this](MainUI::LogLevel l, const QString& s) {
    QMutexLocker lock(&impl_->mutex);
    impl_->lines.push_back({l, s});
  };
  impl_->c1 = QObject::connect(Logging::instance(), &Logging::newLogPosted, Logging::instance(), add, Qt::DirectConnection);
  impl_->c2 = QObject::connect(Logging::instance(), &Logging::newLogPosted2, Logging::instance(), add, Qt::DirectConnection);
}

LogCapture::~LogCapture() {
  // Cut before impl_ is deleted, because add reaches it through this.
  QObject::disconnect(impl_->c1);
  QObject::disconnect(impl_->c2);
  delete impl_;
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  QMutexLocker lock(&impl_->mutex);
  return impl_->lines;
}

bool LogCapture::contains(const QString& text) const {
  QMutexLocker lock(&impl_->mutex);
  for (const Line& l : impl_->lines)
    if (l.text.contains(text)) return true;
  return false;
}

QString LogCapture::all() const {
  QMutexLocker lock(&impl_->mutex);
  QString s;
  for (const Line& l : impl_->lines) s += QString::number(int(l.level)) + QLatin1Char('|') + l.text + QLatin1Char('\n');
  return s;
}

void LogCapture::clear() {
  QMutexLocker lock(&impl_->mutex);
  impl_->lines.clear();
}

int run(const QStringList& argv, QByteArray* out, QByteArray* err, const QString& workingDir, int timeoutMs) {
  if (argv.isEmpty()) return -1;
  QProcess p;
  if (!workingDir.isEmpty()) p.setWorkingDirectory(workingDir);
  p.start(argv.first(), argv.mid(1));
  if (!p.waitForStarted(timeoutMs)) return -1;
  // A child that reads its standard input sees the end at once instead of waiting for more.
  p.closeWriteChannel();
  // The limit counts once for the start and again for the finish. After a timeout the child is
  // killed and waited for, and out and err stay untouched.
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  if (out) *out = p.readAllStandardOutput();
  if (err) *err = p.readAllStandardError();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool processGone(int64_t pid) {
  // Signal 0 only probes. An error other than ESRCH, such as EPERM, means that the process exists.
  if (kill(pid_t(pid), 0) != 0) return errno == ESRCH;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray s = stat.readAll();
  // The name in parentheses may itself hold blanks or ')', so the last ')' counts. In "42 (a b) Z
  // 1" it is at 7 and the state at 9.
  const int close = s.lastIndexOf(')');
  if (close < 0 || close + 2 >= s.size()) return true;
  const char state = s[close + 2];
  return state == 'Z' || state == 'X';
}

bool waitGone(int64_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool endsWithin(int seconds, const std::function<void()>& work, const std::function<void()>& stop) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  const bool ended = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  if (!ended) stop();
  // The join has no limit of its own, so it relies on stop to bring work to its end.
  t.join();
  return ended;
}

void Gate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

bool Gate::waitOpen(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag stays set once opened, so a wait that begins after open() returns at once.
  return opened_.wait_for(lock, std::chrono::seconds(seconds), [this] { return open_; });
}

std::vector<int64_t> liveGroupMembers(int64_t group) {
  std::vector<int64_t> members;
  QDir proc(QStringLiteral("/proc"));
  for (const QString& name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool isPid = false;
    const int64_t pid = name.toLongLong(&isPid);
    if (!isPid) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray s = stat.readAll();
    const int close = s.lastIndexOf(')');
    if (close < 0) continue;
    // After the name: state, parent, group.
    const QList<QByteArray> fields = s.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields[2].toLongLong() != group) continue;
    if (fields[0] == "Z" || fields[0] == "X") continue;
    members.push_back(pid);
  }
  return members;
}

bool waitGroupGone(int64_t group, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!liveGroupMembers(group).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
