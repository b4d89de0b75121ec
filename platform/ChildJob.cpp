#include "platform/ChildJob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <new>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ProcessExit.h"

extern char** environ;

namespace {

// ---- Tables that a signal handler walks -----------------------------------------------------
// Fixed blocks of atomic slots, allocated on demand and never freed, so that a signal handler
// can walk them without locks or allocation. 0 marks a free slot.

constexpr int kSlotsPerBlock = 256;
constexpr int kBlocks = 256;

template <typename T>
class SlotTable {
 public:
  bool add(T value) {
    for (int b = 0; b < kBlocks; ++b) {
      std::atomic<T>* block = blocks_[b].load();
      if (!block) {
        auto* fresh = new (std::nothrow) std::atomic<T>[kSlotsPerBlock];
        if (!fresh) return false;
        for (int i = 0; i < kSlotsPerBlock; ++i) fresh[i].store(0);
        std::atomic<T>* expected = nullptr;
        if (blocks_[b].compare_exchange_strong(expected, fresh)) {
          block = fresh;
        } else {
          delete[] fresh;
          block = expected;
        }
      }
      for (int i = 0; i < kSlotsPerBlock; ++i) {
        T expected = 0;
        if (block[i].compare_exchange_strong(expected, value)) return true;
      }
    }
    return false;
  }

  // Removes every slot for which drop(value) is true.
  template <typename Predicate>
  void removeIf(Predicate drop) {
    forEach([&](std::atomic<T>& slot, T value) {
      if (drop(value)) slot.compare_exchange_strong(value, 0);
    });
  }

  void remove(T value) {
    removeIf([value](T v) { return v == value; });
  }

  template <typename Predicate>
  bool any(Predicate match) const {
    bool found = false;
    forEach([&](std::atomic<T>&, T value) {
      if (match(value)) found = true;
    });
    return found;
  }

  bool contains(T value) const {
    return any([value](T v) { return v == value; });
  }

  bool empty() const {
    return !any([](T) { return true; });
  }

  // Calls f(slot, value) for every used slot. Async-signal-safe.
  template <typename F>
  void forEach(F f) const {
    for (int b = 0; b < kBlocks; ++b) {
      std::atomic<T>* block = blocks_[b].load();
      if (!block) return;
      for (int i = 0; i < kSlotsPerBlock; ++i) {
        const T value = block[i].load();
        if (value != 0) f(block[i], value);
      }
    }
  }

  void clear() {
    forEach([](std::atomic<T>& slot, T) { slot.store(0); });
  }

 private:
  std::atomic<std::atomic<T>*> blocks_[kBlocks];
};

// The live registered children, by process id (each is the id of its own group).
SlotTable<int> gRegistry;
// The groups made for registered children while a process of theirs may still live. A group
// leaves when nothing is left in it, or when its number is given to a child that may outlive
// the console.
SlotTable<int> gGroups;
// Descendants of registered children that became this process's children when their parents
// ended (this process is their subreaper): process id in the high word, its group in the low.
SlotTable<int64_t> gOrphans;
// The process that owns the tables; a forked copy must not kill its parent's children.
std::atomic<int> gOwnerPid{0};
// Set once this process adopts the orphans of its descendants: only then are there any to find.
std::atomic<bool> gSubreaper{false};

bool registerChild(int pid) { return gRegistry.add(pid); }

void unregisterChild(int pid) { gRegistry.remove(pid); }

void clearRegistry() {
  gRegistry.clear();
  gGroups.clear();
  gOrphans.clear();
}

int64_t orphanEntry(int pid, int group) { return (int64_t(pid) << 32) | int64_t(uint32_t(group)); }
int orphanPid(int64_t entry) { return int(entry >> 32); }
int orphanGroup(int64_t entry) { return int(uint32_t(entry & 0xFFFFFFFF)); }

// Serialises what decides whether a child of this process is an orphan to record: starts,
// reaps and scans. A scan then never sees a child between its start and its registration,
// nor a registered child between leaving the registry and its reap, nor records an orphan
// that a reap is taking away.
std::mutex& scanMutex() {
  static std::mutex m;
  return m;
}

// The children of this process, every thread's. Appends to *pids.
void listChildren(std::vector<int>* pids) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
    char path[320];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) text.append(buffer, size_t(got));
    }
    close(fd);
    long value = 0;
    bool inNumber = false;
    for (char c : text + ' ') {
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        inNumber = true;
      } else if (inNumber) {
        pids->push_back(int(value));
        value = 0;
        inNumber = false;
      }
    }
  }
  closedir(tasks);
}

// Records every child that ChildJob did not start (not registered) and whose group is one made
// for a registered child. Called with scanMutex held.
void recordOrphans() {
  if (!gSubreaper.load() || gGroups.empty()) return;
  std::vector<int> children;
  listChildren(&children);
  for (int pid : children) {
    if (gRegistry.contains(pid)) continue;
    if (gOrphans.any([pid](int64_t e) { return orphanPid(e) == pid; })) continue;
    const int group = getpgid(pid);
    if (group <= 0 || !gGroups.contains(group)) continue;
    gOrphans.add(orphanEntry(pid, group));
  }
}

// Reaps the recorded orphans that have ended, first recording the orphans they leave; then
// forgets the groups that have nothing left in them. Called with scanMutex held.
void reapEndedOrphans() {
  std::vector<int64_t> ended;
  gOrphans.forEach([&](std::atomic<int64_t>&, int64_t e) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    const int rc = waitid(P_PID, id_t(orphanPid(e)), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 || info.si_pid != 0) ended.push_back(e);
  });
  if (!ended.empty()) recordOrphans();
  for (int64_t e : ended) {
    // Out of the table before its process id can be given to another process.
    gOrphans.remove(e);
    int status;
    while (waitpid(orphanPid(e), &status, 0) < 0 && errno == EINTR) {
    }
  }
  gGroups.removeIf([](int group) {
    if (gRegistry.contains(group)) return false;
    if (gOrphans.any([group](int64_t e) { return orphanGroup(e) == group; })) return false;
    return kill(-group, 0) != 0 && errno == ESRCH;
  });
}

// ---- The forking thread --------------------------------------------------------------------

struct ForkRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: keep the current folder
  int stdio[3] = {-1, -1, -1};  // duplicated onto 0, 1, 2; -1 inherits
  int statusFd = -1;            // write end: receives errno when the start fails
  bool outlive = false;
  // Results.
  int pid = -1;
  int forkErrno = 0;
  bool registered = false;
  bool done = false;
};

[[noreturn]] void failInChild(int statusFd, int err) {
  ssize_t ignored = write(statusFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childAfterFork(const ForkRequest& r, int parentPid) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  if (!r.outlive) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(r.statusFd, errno);
    // The parent may have died before the line above took effect.
    if (getppid() != parentPid) _exit(127);
  }
  setpgid(0, 0);
  // Sources below 3 could be overwritten by an earlier dup2: move them up first.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = r.stdio[i];
    if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) failInChild(r.statusFd, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    if (src[i] == i) {
      if (fcntl(i, F_SETFD, 0) != 0) failInChild(r.statusFd, errno);
    } else if (dup2(src[i], i) < 0) {
      failInChild(r.statusFd, errno);
    }
  }
  // Descriptors another thread opened without close-on-exec must not leak into the child.
  // (The status pipe is close-on-exec already, so it may be marked again.)
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim;
    int maxFd = 65536;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
      maxFd = int(lim.rlim_cur);
    for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (r.cwd && chdir(r.cwd) != 0) failInChild(r.statusFd, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(r.path, r.argv, r.envp);
  failInChild(r.statusFd, errno);
}

class Facility {
 public:
  static Facility& get() {
    static std::mutex creation;
    static Facility* current = nullptr;
    std::lock_guard<std::mutex> lock(creation);
    const int self = getpid();
    if (!current || current->ownerPid_ != self) {
      // A forked copy of the process has no forking thread: it gets a fresh facility.
      if (current) clearRegistry();
      current = new Facility(self);  // lives as long as the process
    }
    return *current;
  }

  // Runs the request on the forking thread and returns when it is done.
  void run(ForkRequest* request) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(request);
    wake_.notify_all();
    done_.wait(lock, [request] { return request->done; });
  }

  // The facility reaps this child when it ends.
  void adopt(int pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    adopted_.push_back(pid);
    wake_.notify_all();
  }

 private:
  explicit Facility(int owner) : ownerPid_(owner) {
    gOwnerPid.store(owner);
    ProcessExit::setKillChildrenHook(&ChildJob::killAll);
    std::thread(&Facility::loop, this).detach();
  }

  // Something to look at again soon: children handed over to be reaped, or groups of ours
  // that may still hand orphans to this process.
  bool watching() const { return !adopted_.empty() || (gSubreaper.load() && !gGroups.empty()); }

  void loop() {
    // Signals for the process go to other threads; this one only forks and reaps.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        ForkRequest* r = queue_.front();
        queue_.pop_front();
        forkOne(r);
        r->done = true;
        done_.notify_all();
      }
      reapAdopted();
      watchOrphans();
      if (!watching()) {
        wake_.wait(lock, [this] { return !queue_.empty() || !adopted_.empty(); });
      } else {
        wake_.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
  }

  void forkOne(ForkRequest* r) {
    std::lock_guard<std::mutex> scan(scanMutex());
    const int parent = getpid();
    const int pid = fork();
    if (pid == 0) childAfterFork(*r, parent);
    if (pid < 0) {
      r->forkErrno = errno;
      return;
    }
    // Also set here, so that the group exists before anyone may kill it.
    setpgid(pid, pid);
    r->pid = pid;
    r->registered = r->outlive ? false : registerChild(pid);
    if (r->registered) {
      if (!gGroups.contains(pid)) gGroups.add(pid);
    } else {
      // A number that no process used as a group any more: nothing of ours is in it now.
      gGroups.remove(pid);
    }
  }

  void reapAdopted() {
    for (size_t i = 0; i < adopted_.size();) {
      const int pid = adopted_[i];
      siginfo_t info;
      memset(&info, 0, sizeof info);
      const int rc = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid == 0) {
        ++i;
        continue;
      }
      {
        std::lock_guard<std::mutex> scan(scanMutex());
        recordOrphans();
        // Leave the registry before the process id can be given to another process.
        unregisterChild(pid);
        if (rc == 0) {
          int status;
          while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        }
      }
      adopted_[i] = adopted_.back();
      adopted_.pop_back();
    }
  }

  void watchOrphans() {
    if (!gSubreaper.load()) return;
    std::lock_guard<std::mutex> scan(scanMutex());
    recordOrphans();
    reapEndedOrphans();
  }

  const int ownerPid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<ForkRequest*> queue_;
  // Started children that nobody waits for any more.
  std::vector<int> adopted_;
};

// ---- Preparing a start ---------------------------------------------------------------------

// Owns the byte strings and pointer arrays that the child uses after fork.
struct CStringList {
  std::vector<QByteArray> strings;
  std::vector<char*> pointers;
  void add(const QByteArray& s) { strings.push_back(s); }
  char* const* finish() {
    pointers.clear();
    for (QByteArray& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

const QByteArray kPasswordVariable("TARVELIN_PASSWORD");

QByteArray nameOf(const QByteArray& entry) {
  const int eq = entry.indexOf('=');
  return eq < 0 ? entry : entry.left(eq);
}

// The caller's environment with the additions in place.
void buildEnvironment(const QStringList& additions, CStringList* env, QByteArray* path) {
  std::vector<QByteArray> added;
  for (const QString& a : additions) {
    const QByteArray entry = QFile::encodeName(a);
    if (entry.indexOf('=') <= 0) continue;  // not NAME=value
    added.push_back(entry);
  }
  for (char** e = environ; e && *e; ++e) {
    const QByteArray entry(*e);
    const QByteArray name = nameOf(entry);
    // A password reaches only the children given one of their own.
    if (name == kPasswordVariable) continue;
    bool replaced = false;
    for (const QByteArray& a : added) {
      if (nameOf(a) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env->add(entry);
  }
  for (const QByteArray& a : added) env->add(a);
  *path = QByteArray();
  for (const QByteArray& e : env->strings) {
    if (e.startsWith("PATH=")) *path = e.mid(5);
  }
}

// The file to execute: a name without "/" is looked up in the child's PATH.
QByteArray resolveProgram(const QString& program, const QByteArray& pathVariable) {
  if (program.isEmpty()) return QByteArray();
  if (program.contains(QLatin1Char('/'))) return QFile::encodeName(QFileInfo(program).absoluteFilePath());
  const QByteArray searched = pathVariable.isNull() ? QByteArray("/usr/local/bin:/usr/bin:/bin") : pathVariable;
  for (const QByteArray& dir : searched.split(':')) {
    const QByteArray candidate = (dir.isEmpty() ? QByteArray(".") : dir) + '/' + QFile::encodeName(program);
    struct stat st;
    if (stat(candidate.constData(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.constData(), X_OK) == 0)
      return candidate;
  }
  return QByteArray();
}

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void setError(QString* error, const QString& text) {
  if (error) *error = text;
}

void waitReaped(int pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void onTerminationSignal(int sig) {
  const int saved = errno;
  ChildJob::killAll();
  // The handler was reset on entry: once it returns, the signal ends the process as usual.
  raise(sig);
  errno = saved;
}

}  // namespace

// ---- ChildProcess --------------------------------------------------------------------------

ChildProcess::~ChildProcess() {
  closeFd(&stdoutFd_);
  closeFd(&stderrFd_);
  closeFd(&stdinFd_);
  if (!exited_ && pid_ > 0) Facility::get().adopt(int(pid_));
}

bool ChildProcess::readAllOutput(QByteArray* out, QByteArray* err) {
  char buffer[65536];
  bool ok = true;
  while (stdoutFd_ >= 0 || stderrFd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    int* owners[2];
    QByteArray* sinks[2];
    if (stdoutFd_ >= 0) {
      fds[n] = {stdoutFd_, POLLIN, 0};
      owners[n] = &stdoutFd_;
      sinks[n++] = out;
    }
    if (stderrFd_ >= 0) {
      fds[n] = {stderrFd_, POLLIN, 0};
      owners[n] = &stderrFd_;
      sinks[n++] = err;
    }
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        if (sinks[i]) sinks[i]->append(buffer, int(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0) ok = false;
        closeFd(owners[i]);
      }
    }
  }
  return ok;
}

ChildProcess::ReadStatus ChildProcess::readStderr(QByteArray* chunk, int timeoutMs) {
  char buffer[65536];
  while (stderrFd_ >= 0) {
    pollfd p = {stderrFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadStatus::Timeout;
    if (ready > 0) {
      const ssize_t got = read(stderrFd_, buffer, sizeof buffer);
      if (got > 0) {
        chunk->append(buffer, int(got));
        return ReadStatus::Data;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    closeFd(&stderrFd_);
  }
  return ReadStatus::End;
}

void ChildProcess::closeStdin() { closeFd(&stdinFd_); }

namespace {

// Writes to a pipe whose reader may be gone: EPIPE instead of a SIGPIPE that would end the
// process. The signal is blocked on this thread for the write and a SIGPIPE it raised is
// taken back from the thread's pending set.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int e = errno;
  if (written < 0 && e == EPIPE && !wasPending) {
    const timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return written;
}

}  // namespace

ChildProcess::ReadStatus ChildProcess::exchange(QByteArray* input, QByteArray* chunk, int timeoutMs) {
  char buffer[65536];
  for (;;) {
    if (stdinFd_ >= 0 && input->isEmpty()) closeFd(&stdinFd_);
    if (stdoutFd_ < 0) return ReadStatus::End;
    pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stdinFd_, POLLOUT, 0}};
    const int ready = ::poll(fds, stdinFd_ >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      closeFd(&stdoutFd_);
      return ReadStatus::End;
    }
    if (ready == 0) return ReadStatus::Timeout;
    if (stdinFd_ >= 0 && fds[1].revents != 0) {
      // The pipe is non-blocking: a write takes what fits.
      ssize_t written = -1;
      bool gone = (fds[1].revents & POLLOUT) == 0;  // POLLERR: the reader is gone
      if (!gone) {
        written = writeWithoutSigpipe(stdinFd_, input->constData(), size_t(input->size()));
        gone = written < 0 && errno != EAGAIN;
      }
      if (written > 0) {
        input->remove(0, int(written));
      } else if (gone) {
        // The child closed its input: what it did not read is dropped.
        input->clear();
        closeFd(&stdinFd_);
      }
    }
    // Only input moved: the caller looks at its run before the next round.
    if (fds[0].revents == 0) return ReadStatus::Timeout;
    const ssize_t got = read(stdoutFd_, buffer, sizeof buffer);
    if (got > 0) {
      chunk->append(buffer, int(got));
      return ReadStatus::Data;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    closeFd(&stdoutFd_);
    return ReadStatus::End;
  }
}

bool ChildProcess::reap(bool block) {
  if (exited_) return true;
  const int pid = int(pid_);
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PID, pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;  // still running
  exited_ = true;
  int status = 0;
  int w = -1;
  {
    // What it left behind in its group is this process's now: recorded before its group
    // leaves the registry with it.
    std::lock_guard<std::mutex> scan(scanMutex());
    recordOrphans();
    unregisterChild(pid);
    if (rc < 0) return true;  // not ours to wait for any more: nothing known about its end
    do {
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
  }
  if (w == pid && WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
    exitSignal_ = 0;
  } else if (w == pid && WIFSIGNALED(status)) {
    exitCode_ = -1;
    exitSignal_ = WTERMSIG(status);
  }
  return true;
}

bool ChildProcess::poll() { return reap(false); }

bool ChildProcess::waitForExit(int timeoutMs) {
  if (timeoutMs < 0) return reap(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int stepMs = 1;
  for (;;) {
    if (reap(false)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(stepMs, left + 1)));
    stepMs = std::min(stepMs * 2, 25);
  }
}

void ChildProcess::kill() {
  // Once reaped, the process id may already belong to someone else.
  if (exited_ || pid_ <= 0) return;
  if (::kill(-pid_t(pid_), SIGKILL) != 0) ::kill(pid_t(pid_), SIGKILL);
}

// ---- ChildJob ------------------------------------------------------------------------------

// Long because fork, the child's set-up and exec, and the parent's reading of the status pipe
// are one sequence that must not allocate in the child.
std::unique_ptr<ChildProcess> ChildJob::start(const ChildJobOptions& given, QString* error) {
  ChildJobOptions options = given;
  CStringList env;
  QByteArray pathVariable;
  buildEnvironment(options.environment, &env, &pathVariable);
  const QByteArray path = resolveProgram(options.program, pathVariable);
  if (path.isEmpty()) {
    setError(error, QStringLiteral("Cannot start \"%1\": program not found").arg(options.program));
    return nullptr;
  }
  CStringList argv;
  argv.add(QFile::encodeName(options.program));
  for (const QString& a : options.arguments) argv.add(QFile::encodeName(a));
  const QByteArray cwd = options.workingDirectory.isEmpty() ? QByteArray() : QFile::encodeName(options.workingDirectory);

  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  int statusPipe[2] = {-1, -1};
  auto closeAll = [&] {
    closeFd(&devNull);
    for (int* p : {outPipe, errPipe, inPipe, statusPipe}) {
      closeFd(&p[0]);
      closeFd(&p[1]);
    }
  };
  const bool pipeOut = options.pipeStdout && !options.detached;
  const bool mergeErr = pipeOut && options.mergeStderr;
  const bool pipeErr = options.pipeStderr && !options.detached && !mergeErr;
  const bool pipeIn = options.pipeStdin && !options.detached;
  if (devNull < 0 || pipe2(statusPipe, O_CLOEXEC) != 0 || (pipeOut && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (pipeErr && pipe2(errPipe, O_CLOEXEC) != 0) || (pipeIn && pipe2(inPipe, O_CLOEXEC) != 0) ||
      (pipeIn && fcntl(inPipe[1], F_SETFL, O_NONBLOCK) != 0)) {
    const int e = errno;
    closeAll();
    setError(error, QStringLiteral("Cannot start \"%1\": %2").arg(options.program, QString::fromLocal8Bit(strerror(e))));
    return nullptr;
  }

  ForkRequest request;
  request.path = path.constData();
  request.argv = argv.finish();
  request.envp = env.finish();
  request.cwd = cwd.isEmpty() ? nullptr : cwd.constData();
  request.stdio[0] = pipeIn ? inPipe[0] : devNull;
  request.stdio[1] = pipeOut ? outPipe[1] : (options.detached || options.discardStdout ? devNull : -1);
  request.stdio[2] = mergeErr ? outPipe[1]
                              : pipeErr ? errPipe[1] : (options.detached || options.discardStderr ? devNull : -1);
  request.statusFd = statusPipe[1];
  request.outlive = options.outlive;
  Facility::get().run(&request);

  closeFd(&devNull);
  closeFd(&outPipe[1]);
  closeFd(&errPipe[1]);
  closeFd(&inPipe[0]);
  closeFd(&statusPipe[1]);
  if (request.pid < 0) {
    closeAll();
    setError(error, QStringLiteral("Cannot start \"%1\": %2")
                        .arg(options.program, QString::fromLocal8Bit(strerror(request.forkErrno))));
    return nullptr;
  }
  // End of file on the status pipe means exec succeeded; otherwise it carries errno.
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(statusPipe[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  const bool startFailed = got > 0 || (!options.outlive && !request.registered);
  if (startFailed) {
    if (got <= 0) {
      // The registry is full: a child nobody could end with the console is not allowed to run.
      ::kill(-request.pid, SIGKILL);
      ::kill(request.pid, SIGKILL);
      childErrno = EAGAIN;
    }
    {
      std::lock_guard<std::mutex> scan(scanMutex());
      unregisterChild(request.pid);
      waitReaped(request.pid);
    }
    closeAll();
    setError(error, QStringLiteral("Cannot start \"%1\": %2")
                        .arg(options.program, QString::fromLocal8Bit(strerror(childErrno))));
    return nullptr;
  }
  closeFd(&statusPipe[0]);

  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = request.pid;
  child->stdoutFd_ = outPipe[0];
  child->stderrFd_ = errPipe[0];
  child->stdinFd_ = inPipe[1];
  return child;
}

int64_t ChildJob::startDetached(const ChildJobOptions& given, QString* error) {
  ChildJobOptions options = given;
  options.detached = true;
  std::unique_ptr<ChildProcess> child = start(options, error);
  if (!child) return -1;
  // Dropping the handle hands the child to the facility, which reaps it.
  return child->pid();
}

void ChildJob::killAll() {
  const int owner = gOwnerPid.load();
  if (owner == 0 || owner != getpid()) return;
  gRegistry.forEach([](std::atomic<int>&, int pid) {
    if (pid > 0 && ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  });
  gOrphans.forEach([](std::atomic<int64_t>&, int64_t e) {
    // Not reaped yet, so its process id is still its own; while it is in the group it holds
    // the group's number too, and the group takes its descendants with it.
    const int pid = orphanPid(e);
    const int group = orphanGroup(e);
    if (group > 0 && getpgid(pid) == group) ::kill(-group, SIGKILL);
    ::kill(pid, SIGKILL);
  });
}

void ChildJob::installSignalHandlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool ChildJob::adoptOrphans() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  gSubreaper.store(true);
  return true;
}

int ChildJob::registeredCount() {
  int n = 0;
  gRegistry.forEach([&n](std::atomic<int>&, int pid) {
    if (pid > 0) ++n;
  });
  return n;
}

int ChildJob::orphanCount() {
  int n = 0;
  gOrphans.forEach([&n](std::atomic<int64_t>&, int64_t) { ++n; });
  return n;
}
