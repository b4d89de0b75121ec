/*
 * Starts real processes through ChildJob and checks what they received, how they ended and what is
 * left of them afterwards. The simpler tests build options with shell() and let runToEnd() collect
 * output and exit state, while the registry tests hold the ChildProcess themselves so they can act
 * while it runs. The host tests add a level: they launch a separate program that starts its own
 * child, read the pids it prints, end it in a chosen way and then look for the survivors. The
 * registry is shared by the whole process, so a test that expects an exact registeredCount()
 * relies on earlier tests having ended their registered children.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/ChildJob.h"
#include "tests/common/TestSupport.h"

namespace {

using testsupport::processGone;
using testsupport::waitGone;

// The second "sh" fills $0 of the script, so the entries of extra arrive as $1, $2 and so on, and
// "$@" expands to exactly them. Without it the first extra argument would be swallowed as $0. Both
// streams are piped; a test that wants another setup changes the returned options before starting.
ChildJobOptions shell(const QString& script, const QStringList& extra = {}) {
  ChildJobOptions o;
  o.program = QStringLiteral("sh");
  o.arguments << QStringLiteral("-c") << script << QStringLiteral("sh") << extra;
  o.pipeStdout = true;
  o.pipeStderr = true;
  return o;
}

// The -2 defaults differ from the -1 that exitCode() gives for a signalled child, so a run that
// never started cannot pass for a real result.
struct Ran {
  bool started = false;
  QByteArray out, err;
  int code = -2, signal = -2;
};

// Output is drained before the wait: a child blocked on a full pipe would never exit, and the wait
// would never return. A failed start returns with started false, which callers check before
// trusting the other fields.
Ran runToEnd(const ChildJobOptions& o) {
  Ran r;
  std::unique_ptr<ChildProcess> c = ChildJob::start(o);
  if (!c) return r;
  r.started = true;
  EXPECT_TRUE(c->readAllOutput(&r.out, &r.err));
  EXPECT_TRUE(c->waitForExit());
  r.code = c->exitCode();
  r.signal = c->exitSignal();
  return r;
}

// printf repeats its format for each argument, so every argument is closed by its own "|". The
// empty string therefore shows up as "||" after the star, proving that it was passed on and not
// dropped.
TEST(ChildJobStart, ArgumentsReachTheChildLiterally) {
  const QStringList args = {QStringLiteral("a b"), QStringLiteral("\"q\" 'x'"), QStringLiteral("$HOME"),
                            QStringLiteral("*"), QString(), QStringLiteral("back\\slash;|&")};
  const Ran r = runToEnd(shell(QStringLiteral("printf '%s|' \"$@\""), args));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, QByteArray("a b|\"q\" 'x'|$HOME|*||back\\slash;|&|"));
  EXPECT_EQ(r.code, 0);
}

// ${NAME+set} expands to "set" even for an empty variable, so "[] []" proves that the variable was
// removed, not merely blanked. A value named in the options' environment must still get through.
TEST(ChildJobStart, ThePasswordOfTheCallerStaysBehind) {
  qputenv("TARVELIN_PASSWORD", "S3CR3T");
  const Ran inherited = runToEnd(shell(QStringLiteral("echo \"[$TARVELIN_PASSWORD] [${TARVELIN_PASSWORD+set}]\"")));
  ChildJobOptions given = shell(QStringLiteral("echo \"[$TARVELIN_PASSWORD]\""));
  given.environment << QStringLiteral("TARVELIN_PASSWORD=JOBPW");
  const Ran own = runToEnd(given);
  // Unset before the assertions, since a failing ASSERT returns at once and would leave the
  // variable to later tests.
  qunsetenv("TARVELIN_PASSWORD");
  ASSERT_TRUE(inherited.started && own.started);
  EXPECT_EQ(inherited.out, QByteArray("[] []\n"));
  EXPECT_EQ(own.out, QByteArray("[JOBPW]\n"));
}

TEST(ChildJobStart, EnvironmentAdditionsAndWorkingFolder) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("cwd"));
  ChildJobOptions o = shell(QStringLiteral("echo \"$TARVELIN_CJ_A\"; echo \"$HOME\"; echo \"$TZ\"; pwd -P"));
  // The value holds a second "=", so the name must end at the first one only. The entry without
  // "=" must not make the start fail.
  o.environment << QStringLiteral("TARVELIN_CJ_A=one two=three") << QStringLiteral("HOME=/nowhere")
                << QStringLiteral("not an assignment");
  o.workingDirectory = dir;
  const Ran r = runToEnd(o);
  ASSERT_TRUE(r.started);
  // Variables not named keep the caller's values (the test main sets TZ=UTC).
  EXPECT_EQ(QString::fromLocal8Bit(r.out),
            QStringLiteral("one two=three\n/nowhere\nUTC\n%1\n").arg(QDir(dir).canonicalPath()));
}

// A normal end gives the code and signal 0; death by signal gives code -1 and the signal number.
// "exit 255" is the highest code a process can report and must stay distinct from -1.
TEST(ChildJobStart, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code, signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 7", 7, 0}, {"exit 255", 255, 0}, {"kill -KILL $$", -1, SIGKILL},
               {"kill -TERM $$", -1, SIGTERM}};
  for (const Case& c : cases) {
    const Ran r = runToEnd(shell(QString::fromLatin1(c.script)));
    ASSERT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
  }
}

TEST(ChildJobStart, BothPipesDrainWithoutDeadlock) {
  // More than a pipe holds on each stream, stdout first: reading one stream at a time would hang.
  const Ran r = runToEnd(shell(QStringLiteral("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo end")));
  ASSERT_TRUE(r.started);
  // 300000 zero bytes plus the four of "end\n".
  EXPECT_EQ(r.out.size(), 300004);
  EXPECT_TRUE(r.out.endsWith("end\n"));
  EXPECT_EQ(r.err.size(), 200000);
}

// A program that cannot be executed or a folder that cannot be entered has to surface as a failed
// start, not as a child that starts and then exits with an error code. The missing-folder case
// uses a valid program, so only the change of directory can fail there.
TEST(ChildJobStart, FailuresAreReportedAndLeaveNothingRegistered) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("f"));
  const QString notExecutable = dir + QStringLiteral("/plain.txt");
  ASSERT_TRUE(testsupport::writeFile(notExecutable, "echo hi\n"));
  struct Case {
    QString program, workingDirectory;
  } cases[] = {{QStringLiteral("/nonexistent/program"), QString()},
               {QStringLiteral("tarvelin-no-such-program"), QString()},
               {notExecutable, QString()},
               {dir, QString()},
               {QStringLiteral("sh"), dir + QStringLiteral("/missing-folder")},
               {QString(), QString()}};
  for (const Case& c : cases) {
    ChildJobOptions o;
    o.program = c.program;
    o.arguments << QStringLiteral("-c") << QStringLiteral("exit 0");
    o.workingDirectory = c.workingDirectory;
    QString error;
    EXPECT_EQ(ChildJob::start(o, &error), nullptr) << c.program.toStdString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot start"))) << error.toStdString();
    EXPECT_EQ(ChildJob::startDetached(o), -1);
  }
  EXPECT_EQ(ChildJob::registeredCount(), 0);
}

TEST(ChildJobStart, DescriptorsOfTheParentDoNotLeak) {
  // A descriptor opened without close-on-exec, as another library might do.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 never copies close-on-exec, so 57 would be inherited unless ChildJob closes it. The fixed
  // number lets the script name the descriptor.
  ASSERT_EQ(dup2(fd, 57), 57);
  const Ran r = runToEnd(shell(QStringLiteral("if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi")));
  close(57);
  close(fd);
  EXPECT_EQ(r.out, QByteArray("clean\n"));
}

TEST(ChildJobRegistry, OwnGroupRegisteredAndKilledByKillAll) {
  ChildJobOptions sleeper;
  sleeper.program = QStringLiteral("sleep");
  sleeper.arguments << QStringLiteral("300");
  std::unique_ptr<ChildProcess> a = ChildJob::start(sleeper);
  ChildJobOptions survivor = sleeper;
  survivor.outlive = true;
  std::unique_ptr<ChildProcess> b = ChildJob::start(survivor);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(getpgid(pid_t(a->pid())), pid_t(a->pid()));
  EXPECT_EQ(getpgid(pid_t(b->pid())), pid_t(b->pid()));
  EXPECT_EQ(ChildJob::registeredCount(), 1);

  // Timing out here shows that the child was alive before killAll(), so the SIGKILL seen below
  // comes from that call.
  EXPECT_FALSE(a->waitForExit(20));
  ChildJob::killAll();
  ASSERT_TRUE(a->waitForExit());
  EXPECT_EQ(a->exitSignal(), SIGKILL);
  EXPECT_EQ(ChildJob::registeredCount(), 0);
  EXPECT_FALSE(b->poll());  // the outliving child is not the registry's to kill
  b->kill();
  ASSERT_TRUE(b->waitForExit());
  EXPECT_EQ(b->exitSignal(), SIGKILL);
}

TEST(ChildJobRegistry, KillAllReachesTheWholeGroup) {
  std::unique_ptr<ChildProcess> c = ChildJob::start(shell(QStringLiteral("sleep 300 & echo $!; wait")));
  ASSERT_TRUE(c);
  char line[32] = {0};
  // A single read, not readAllOutput(): the grandchild inherits the pipe and holds it open, so the
  // end of the stream would not come until its sleep is over.
  ASSERT_GT(read(c->stdoutFd(), line, sizeof line - 1), 0);
  const int64_t grandchild = atoll(line);
  ASSERT_GT(grandchild, 0);
  ChildJob::killAll();
  ASSERT_TRUE(c->waitForExit());
  EXPECT_TRUE(waitGone(grandchild));
}

TEST(ChildJobRegistry, ChildOfAShortLivedThreadLivesOn) {
  // The parent-death signal follows the forking thread: a worker that ends must not take
  // its children with it.
  std::unique_ptr<ChildProcess> c;
  std::thread worker([&c] {
    ChildJobOptions o;
    o.program = QStringLiteral("sleep");
    o.arguments << QStringLiteral("300");
    c = ChildJob::start(o);
  });
  worker.join();
  ASSERT_TRUE(c);
  // The worker has already ended at join(), so a death signal tied to that thread would end the
  // child within this wait.
  EXPECT_FALSE(c->waitForExit(200));
  c->kill();
  ASSERT_TRUE(c->waitForExit());
  EXPECT_EQ(c->exitSignal(), SIGKILL);
}

// startDetached() hands back only a pid, so the test has no object to wait on and must watch the
// process from outside through /proc and kill().
TEST(ChildJobRegistry, DetachedChildIsRegisteredSilencedAndReaped) {
  ChildJobOptions o;
  o.program = QStringLiteral("sleep");
  o.arguments << QStringLiteral("300");
  o.pipeStdout = true;  // ignored for a detached start
  const int64_t pid = ChildJob::startDetached(o);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ChildJob::registeredCount(), 1);
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)), QStringLiteral("/dev/null"));
  }
  ChildJob::killAll();
  // The facility reaps it: the process disappears entirely, not left as a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 only tests for existence, and it still succeeds on a zombie; the loop therefore ends
  // early only once the process has been reaped.
  while (kill(pid_t(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kill(pid_t(pid), 0), 0);
  EXPECT_EQ(ChildJob::registeredCount(), 0);
}

// ---- A host process that dies in various ways ----------------------------------------------

struct HostCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  int signal;  // 0: the host ends itself through ProcessExit
  bool outlive, group, handlers;
  // Expected outcomes, not options for the host. grandchildDies is looked at only when group is
  // set.
  bool childDies, grandchildDies;
  // The host adopts orphans; its child ends at once, leaving the grandchild in its group.
  bool orphan = false;
  // The grandchild is killed first and the host reports that it reaped it.
  bool reap = false;
};

class ChildJobHost : public testing::TestWithParam<HostCase> {};

// The host runs as a separate program because the test needs a ChildJob parent that dies while the
// test process lives on to observe the result.
TEST_P(ChildJobHost, ChildFollowsTheHost) {
  const HostCase& hc = GetParam();
  ChildJobOptions o;
  o.program = QStringLiteral(TARVELIN_BIN_DIR "/childjob_host");
  if (hc.outlive) o.arguments << QStringLiteral("--outlive");
  if (hc.group) o.arguments << QStringLiteral("--group");
  if (hc.handlers) o.arguments << QStringLiteral("--signals");
  if (hc.signal == 0) o.arguments << QStringLiteral("--exit");
  if (hc.orphan) o.arguments << QStringLiteral("--orphan");
  if (hc.reap) o.arguments << QStringLiteral("--reap");
  o.pipeStdout = true;
  std::unique_ptr<ChildProcess> host = ChildJob::start(o);
  ASSERT_TRUE(host);

  QByteArray text;
  char buffer[256];
  // A read may return any part of the output, so pieces are gathered until the final line is
  // there. A read of 0 means that the host ended without getting that far.
  while (!text.contains("ready\n")) {
    pollfd p = {host->stdoutFd(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0) << "host did not report";
    const ssize_t n = read(host->stdoutFd(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << text.constData();
    text.append(buffer, int(n));
  }
  int64_t child = 0, grandchild = 0;
  for (const QByteArray& line : text.split('\n')) {
    // The two prefixes cannot be confused, since startsWith() looks only at the beginning:
    // "grandchild 42" does not start with "child ". mid(6) and mid(11) skip the prefix and its
    // space.
    if (line.startsWith("child ")) child = line.mid(6).toLongLong();
    if (line.startsWith("grandchild ")) grandchild = line.mid(11).toLongLong();
  }
  ASSERT_GT(child, 0) << text.constData();
  ASSERT_EQ(grandchild > 0, hc.group) << text.constData();
  // Recorded when its parent was reaped, not whenever a watcher looks.
  if (hc.orphan) EXPECT_TRUE(text.contains("orphans 1\n")) << text.constData();
  // The leading newline matters: "not reaped" also ends in "reaped\n", but has a space in front of
  // it.
  if (hc.reap) EXPECT_TRUE(text.contains("\nreaped\n")) << text.constData();

  // Sent only after "ready", when the handlers are installed and the child and grandchild exist.
  if (hc.signal != 0) ASSERT_EQ(kill(pid_t(host->pid()), hc.signal), 0);
  ASSERT_TRUE(host->waitForExit(60000));
  if (hc.signal != 0) {
    // Holds with handlers installed too: after cleaning up, the host must still die of the signal
    // itself rather than exit with a code.
    EXPECT_EQ(host->exitSignal(), hc.signal);
  } else {
    EXPECT_EQ(host->exitCode(), 3);
  }

  if (hc.childDies) {
    // Death is awaited because it may lag behind the host's end; survival, in the other branch, is
    // checked once.
    EXPECT_TRUE(waitGone(child));
  } else {
    // The host has been reaped, so any parent-death signal has already been sent.
    EXPECT_FALSE(processGone(child));
  }
  if (hc.group) {
    if (hc.grandchildDies) {
      EXPECT_TRUE(waitGone(grandchild));
    } else {
      EXPECT_FALSE(processGone(grandchild));
    }
  }
  // Leave nothing behind, whatever happened above.
  kill(-pid_t(child), SIGKILL);
  kill(pid_t(child), SIGKILL);
  if (grandchild > 0) kill(pid_t(grandchild), SIGKILL);
  EXPECT_TRUE(waitGone(child));
}

// Columns follow HostCase, with orphan and reap false when omitted. In "KilledGroupLeaderDies" the
// host gets SIGKILL with group set and no handlers: the child must die, the grandchild must live.
// The orphan rows expect childDies even under SIGKILL, because that child ended by itself before
// the host reported.
const HostCase kHostCases[] = {
    {"KilledChildDies", SIGKILL, false, false, false, true, false},
    // Without a handler only the parent-death signal reaches the child, not its own children.
    {"KilledGroupLeaderDies", SIGKILL, false, true, false, true, false},
    {"TermWithHandlersKillsGroup", SIGTERM, false, true, true, true, true},
    {"IntWithHandlersKillsGroup", SIGINT, false, true, true, true, true},
    {"HupWithHandlersKillsGroup", SIGHUP, false, true, true, true, true},
    {"TermWithoutHandlersChildDies", SIGTERM, false, false, false, true, false},
    {"ProcessExitKillsGroup", 0, false, true, false, true, true},
    {"OutliveSurvivesKill", SIGKILL, true, false, false, false, false},
    {"OutliveSurvivesTermWithHandlers", SIGTERM, true, false, true, false, false},
    {"OutliveSurvivesProcessExit", 0, true, false, false, false, false},
    // What a child leaves in its group after it ended stays within the host's reach.
    {"OrphanKilledOnTerm", SIGTERM, false, true, true, true, true, true},
    {"OrphanKilledByProcessExit", 0, false, true, false, true, true, true},
    {"OrphanReapedWhenItEnds", SIGTERM, false, true, true, true, true, true, true},
    // A killed host cannot end anything: the orphan outlives it.
    {"OrphanOutlivesAKilledHost", SIGKILL, false, true, false, true, false, true},
};

// Names each case after its row, as in Cases/ChildJobHost.ChildFollowsTheHost/KilledChildDies,
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, ChildJobHost, testing::ValuesIn(kHostCases),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(ChildJobStderr, DiscardedStderrGoesToDevNull) {
  ChildJobOptions o = shell(QStringLiteral("readlink /proc/$$/fd/2"));
  // shell() turns the stderr pipe on, so it is switched off here for the discard to be tested
  // alone.
  o.pipeStderr = false;
  o.discardStderr = true;
  const Ran r = runToEnd(o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, QByteArray("/dev/null\n"));
}

TEST(ChildJobStderr, ReadsChunksWithATimeoutThenTheEnd) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("chunks"));
  ChildJobOptions o = shell(QStringLiteral("while [ ! -e go ]; do sleep 0.01; done; printf abc >&2"));
  o.pipeStdout = false;
  // The script looks for "go" by relative path, so the child must run in the folder where the test
  // creates that file.
  o.workingDirectory = dir;
  std::unique_ptr<ChildProcess> c = ChildJob::start(o);
  ASSERT_NE(c, nullptr);
  QByteArray chunk;
  // The child writes nothing before the file exists.
  EXPECT_EQ(c->readStderr(&chunk, 20), ChildProcess::ReadStatus::Timeout);
  EXPECT_TRUE(chunk.isEmpty());
  ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/go"), QByteArray()));
  EXPECT_EQ(c->readStderr(&chunk, -1), ChildProcess::ReadStatus::Data);
  EXPECT_EQ(chunk, QByteArray("abc"));
  // A timeout of -1 waits without limit; the end arrives when the shell exits and its side of the
  // pipe closes. From then on stderrFd() reports -1.
  EXPECT_EQ(c->readStderr(&chunk, -1), ChildProcess::ReadStatus::End);
  EXPECT_EQ(c->stderrFd(), -1);
  EXPECT_TRUE(c->waitForExit(10000));
}

TEST(ChildJobStderr, NotPipedIsAtItsEnd) {
  ChildJobOptions o = shell(QStringLiteral("exit 0"));
  o.pipeStderr = false;
  o.discardStderr = true;
  std::unique_ptr<ChildProcess> c = ChildJob::start(o);
  ASSERT_NE(c, nullptr);
  QByteArray chunk;
  // With no pipe there is nothing to wait for, so even an unlimited timeout must return End at
  // once instead of blocking.
  EXPECT_EQ(c->readStderr(&chunk, -1), ChildProcess::ReadStatus::End);
  EXPECT_TRUE(c->waitForExit(10000));
}

}  // namespace
