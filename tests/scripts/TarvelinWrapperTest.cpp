// scripts/tarvelin with its set-up skipped (TARVELIN_NO_SETUP=1), over the console of this
// build: under a pseudo-terminal each of the console's carriage-return line ends is shown as a
// line feed and the exit code is the console's, Ctrl-C included; piped, its stderr carries the
// console's own bytes. --help is answered without any set-up.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace {

const QString kWrapper = QStringLiteral(TARVELIN_SOURCE_DIR "/scripts/tarvelin");
const QString kConsole = QStringLiteral(TARVELIN_BIN_DIR "/TarvelinConsole");

const char kEndsWith0[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<ACTIONS>\n"
    "<inlineTable idx='1'><ColumnNames><c>a</c></ColumnNames><Rows><r><c>1</c></r></Rows></inlineTable>\n"
    "<RunToFinishLine idx='2'/>\n</ACTIONS>\n<CONNECTORS>\n"
    "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n";
// Not well-formed: its log has no times, so its bytes are the same on every run.
const char kEndsWith2[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<ACTIONS>\n"
    "<RunToFinishLine idx='1'/>\n</ACTION>\n</TARVELIN>\n";
// Says "waiting", then waits until the process is stopped.
const char kWaits[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<ACTIONS>\n"
    "<inlineTable idx='1'><ColumnNames><c>a</c></ColumnNames><Rows><r><c>1</c></r></Rows></inlineTable>\n"
    "<Generic idx='2' id='w'><Script>function init(){ print('waiting'); sleep(-1); return 1; } "
    "function run(){ return 1; }</Script></Generic>\n"
    "<RunToFinishLine idx='3'/>\n</ACTIONS>\n<CONNECTORS>\n"
    "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n"
    "<c idxSrc='2' idxDest='3' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n";

QProcessEnvironment wrapperEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TARVELIN_NO_SETUP"), QStringLiteral("1"));
  env.insert(QStringLiteral("TARVELIN_BUILD"), QStringLiteral(TARVELIN_BINARY_DIR));
  return env;
}

// The times and durations of a log differ from run to run: every digit counts the same.
QByteArray digitsMasked(QByteArray bytes) {
  for (char& c : bytes)
    if (c >= '1' && c <= '9') c = '0';
  return bytes;
}

struct ProcessRun {
  int exitCode = -1;  // 128 + the signal when one ended it
  QByteArray out;     // stdout, or everything the terminal showed
  QByteArray err;
};

// program with its stdout and stderr piped.
ProcessRun piped(const QString& program, const QStringList& args, const QString& work) {
  QProcess p;
  p.setWorkingDirectory(work);
  p.setProcessEnvironment(wrapperEnvironment());
  p.start(program, args);
  ProcessRun r;
  if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) return r;
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128 + SIGKILL;
  return r;
}

// The wrapper in a session of its own whose terminal (stdin, stdout and stderr) is a new
// pseudo-terminal, with output post-processing off so that the bytes read are those written.
// Once interruptAt appears in what the terminal shows, SIGINT goes to the terminal's foreground
// group, as Ctrl-C sends it.
ProcessRun underTerminal(const QStringList& args, const QString& work, const QByteArray& interruptAt = QByteArray()) {
  ProcessRun r;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const QByteArray slaveName = ptsname(master);

  // Everything the child needs is made before the fork.
  std::vector<QByteArray> argStore{QByteArrayLiteral("/bin/bash"), kWrapper.toLocal8Bit()};
  for (const QString& a : args) argStore.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<QByteArray> envStore;
  for (const QString& e : wrapperEnvironment().toStringList()) envStore.push_back(e.toLocal8Bit());
  std::vector<char*> envp;
  for (QByteArray& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const QByteArray dir = work.toLocal8Bit();

  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    setsid();
    const int slave = open(slaveName.constData(), O_RDWR);  // the session's controlling terminal
    if (slave < 0) _exit(126);
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
      t.c_oflag &= ~OPOST;
      tcsetattr(slave, TCSANOW, &t);
    }
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    close(master);
    if (chdir(dir.constData()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  bool interrupted = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        r.out.append(buffer, int(n));
      } else if (n == 0 || errno != EINTR) {
        break;  // EIO: every holder of the terminal has closed it
      }
    }
    if (!interrupted && !interruptAt.isEmpty() && r.out.contains(interruptAt)) {
      const pid_t group = tcgetpgrp(master);
      kill(-(group > 0 ? group : pid), SIGINT);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(-pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

struct GraphCase {
  const char* label;
  const char* graph;
  int exitCode;
};

class TarvelinWrapper : public testing::TestWithParam<GraphCase> {
 protected:
  void SetUp() override {
    work = testsupport::makeTempDir(QStringLiteral("wrapper"));
    ASSERT_TRUE(testsupport::writeFile(work + QStringLiteral("/g.tarvelin"), GetParam().graph));
    console = piped(kConsole, {QStringLiteral("g.tarvelin")}, work);
    ASSERT_EQ(console.exitCode, GetParam().exitCode) << console.err.toStdString();
    ASSERT_TRUE(console.err.contains('\r'));
    ASSERT_FALSE(console.err.contains('\n'));
  }
  QString work;
  ProcessRun console;  // the console itself, piped
};

TEST_P(TarvelinWrapper, InATerminalEachLogLineIsALine) {
  const ProcessRun shown = underTerminal({QStringLiteral("g.tarvelin")}, work);
  EXPECT_EQ(shown.exitCode, GetParam().exitCode) << shown.out.toStdString();
  QByteArray expected = console.err;
  expected.replace('\r', '\n');
  EXPECT_EQ(digitsMasked(shown.out).toStdString(), digitsMasked(expected).toStdString());
}

TEST_P(TarvelinWrapper, PipedTheBytesAreTheConsoles) {
  const ProcessRun wrapped = piped(QStringLiteral("/bin/bash"), {kWrapper, QStringLiteral("g.tarvelin")}, work);
  EXPECT_EQ(wrapped.exitCode, GetParam().exitCode);
  EXPECT_EQ(wrapped.out, console.out);
  if (GetParam().exitCode == 2)
    EXPECT_EQ(wrapped.err, console.err);  // a log without times: byte for byte
  else
    EXPECT_EQ(digitsMasked(wrapped.err), digitsMasked(console.err));
}

INSTANTIATE_TEST_SUITE_P(Graphs, TarvelinWrapper,
                         testing::Values(GraphCase{"success", kEndsWith0, 0}, GraphCase{"failure", kEndsWith2, 2}),
                         [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.label); });

TEST(TarvelinWrapperInterrupt, CtrlCEndsTheConsoleAndTheLinesShownSoFarStay) {
  const QString work = testsupport::makeTempDir(QStringLiteral("wrapper"));
  ASSERT_TRUE(testsupport::writeFile(work + QStringLiteral("/g.tarvelin"), kWaits));
  const ProcessRun shown = underTerminal({QStringLiteral("g.tarvelin")}, work, QByteArrayLiteral("waiting\n"));
  // The console ends by the signal: the shell's code for it.
  EXPECT_EQ(shown.exitCode, 128 + SIGINT) << shown.out.toStdString();
  EXPECT_TRUE(shown.out.contains("Running... (")) << shown.out.toStdString();
  EXPECT_FALSE(shown.out.contains('\r')) << shown.out.toStdString();
}

TEST(TarvelinWrapperHelp, IsAnsweredBeforeAnySetUp) {
  // A build folder that does not exist: a set-up would have to make it.
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("TARVELIN_NO_SETUP"));
  const QString nowhere = testsupport::makeTempDir(QStringLiteral("nobuild")) + QStringLiteral("/build");
  env.insert(QStringLiteral("TARVELIN_BUILD"), nowhere);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("/bin/bash"), {kWrapper, QStringLiteral("--help")});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0);
  const QString help = QString::fromUtf8(p.readAllStandardOutput());
  for (const char* option : {"-te<prefix>", "-tf[<file>]", "-ta[<file>]", "-C ", "-D<name>=<value>", "-L<login>",
                             "-P<password>", "-W<folder>", "-M<id>[,<pin>]", "-reuse[=<id>]", "-a<url>", "-Q ",
                             "TARVELIN_NO_SETUP", "tr '\\r' '\\n'"})
    EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
  EXPECT_TRUE(p.readAllStandardError().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(nowhere));
}

}  // namespace
