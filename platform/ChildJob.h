#pragma once
// The one way the engine starts child processes. Every child gets an argument list (never a
// shell line), runs in its own process group and, unless it is allowed to outlive the
// console, receives SIGKILL when the console dies (even by SIGKILL) and is listed in a
// registry whose groups killAll() ends. Children are forked from one thread that lives as
// long as the process, because the parent-death signal follows the thread that forked.
//
// A registered child leaves the registry before it is reaped (its number may then go to any
// process), so what it left running in its group would escape killAll. Once the process has
// called adoptOrphans, those descendants become its own children: the forking thread records
// each one that is in a group made for a registered child (also when such a child is reaped),
// reaps it by its id when it ends, and killAll ends it with its group. Still out of reach: a
// descendant that leaves its group (setsid, setpgid), the children that may outlive the console
// and their descendants, and everything once the console itself is killed with SIGKILL.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

struct ChildJobOptions {
  // The program: a path, or a name looked up in the PATH of the child's environment.
  QString program;
  // argv[1..]; each passed to the child exactly as given.
  QStringList arguments;
  // "NAME=value" entries added to the caller's environment (replacing a variable of that name).
  // The caller's TARVELIN_PASSWORD is never passed on: a child gets a password only from here.
  QStringList environment;
  // The child's current folder; empty keeps the caller's.
  QString workingDirectory;
  // Nobody waits for it: stdin, stdout and stderr on /dev/null, the facility reaps it.
  bool detached = false;
  // Neither registered nor bound to the console's life: it survives killAll and the console.
  bool outlive = false;
  // Give the caller the read end of a pipe on the child's stdout / stderr (not when detached).
  bool pipeStdout = false;
  bool pipeStderr = false;
  // A stream that is not piped is inherited; this sends the child's stderr to /dev/null
  // instead, for output that nobody reads.
  bool discardStderr = false;
  // The same for the child's stdout.
  bool discardStdout = false;
  // With pipeStdout: the child's stderr goes into the stdout pipe too, one merged channel.
  bool mergeStderr = false;
  // Give the caller the write end of a pipe on the child's stdin (not when detached);
  // otherwise stdin is /dev/null.
  bool pipeStdin = false;
};

// A started child. Owned by one caller and used from one thread at a time. Destroying the
// handle does not end the child: the facility reaps it when it ends.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }

  // Read ends of the pipes asked for, -1 otherwise. Owned by the handle.
  int stdoutFd() const { return stdoutFd_; }
  int stderrFd() const { return stderrFd_; }
  int stdinFd() const { return stdinFd_; }

  // Closes the write end of the piped stdin, if open: the child reads its end of input.
  void closeStdin();

  // Reads the piped streams until both are at their end (a stream not piped counts as ended).
  // Either pointer may be null to discard. False on a read error.
  bool readAllOutput(QByteArray* out, QByteArray* err);

  // What one wait for the piped stderr gave.
  enum class ReadStatus { Data, Timeout, End };
  // Waits up to timeoutMs (negative: no limit) for bytes on the piped stderr and appends what
  // one read gives to *chunk: Data. End once the stream is at its end, failed or is not piped
  // (its read end is then closed); Timeout when nothing came in time.
  ReadStatus readStderr(QByteArray* chunk, int timeoutMs);

  // One round of feeding and reading: waits up to timeoutMs for bytes on the piped stdout
  // while it writes the front of *input (removed as it goes) to the piped stdin, which it
  // closes once *input is empty or the child stops reading (the rest is dropped). Data when
  // bytes were appended to *chunk; Timeout when the round gave none; End once stdout is at its
  // end, failed or is not piped.
  ReadStatus exchange(QByteArray* input, QByteArray* chunk, int timeoutMs);

  // True once the child has ended; never blocks.
  bool poll();
  // Waits until the child ends or timeoutMs passes (negative: no limit). True when it ended.
  bool waitForExit(int timeoutMs = -1);
  bool hasExited() const { return exited_; }
  // After it ended: its exit code, or -1 when a signal ended it.
  int exitCode() const { return exitCode_; }
  // After it ended: the signal that ended it, 0 when it exited.
  int exitSignal() const { return exitSignal_; }

  // Sends SIGKILL to the child's process group.
  void kill();

 private:
  friend class ChildJob;
  ChildProcess() = default;
  bool reap(bool block);

  int64_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int stdinFd_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  int exitSignal_ = 0;
};

class ChildJob {
 public:
  ChildJob() = delete;

  // Starts a child that the caller may wait for (options.detached is ignored).
  // Null when it could not start; *error (when given) then says why.
  static std::unique_ptr<ChildProcess> start(const ChildJobOptions& options, QString* error = nullptr);

  // Starts a child that nobody waits for; its process id, or -1 when it could not start.
  static int64_t startDetached(const ChildJobOptions& options, QString* error = nullptr);

  // Sends SIGKILL to the process group of every registered child, then to every recorded
  // orphan and its group. Async-signal-safe: it may be called from a signal handler. Does
  // nothing in a forked copy of the process.
  static void killAll();

  // Installs handlers for SIGTERM, SIGINT and SIGHUP that kill the registered children and
  // then let the signal end the process as it would have without the handler.
  static void installSignalHandlers();

  // Makes this process the subreaper of its descendants (PR_SET_CHILD_SUBREAPER), so that
  // the orphans of registered children stay within reach. Call before the first child starts.
  // False when the system refuses.
  static bool adoptOrphans();

  // The number of registered (live, not outliving) children.
  static int registeredCount();
  // The number of recorded orphans not reaped yet.
  static int orphanCount();
};
