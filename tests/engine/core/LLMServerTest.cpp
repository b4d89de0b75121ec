#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/core/GlobalParameters.h"
#include "platform/ChildJob.h"
#include "tests/common/TestSupport.h"

namespace {

using testsupport::processGone;
using testsupport::waitGone;

const QString kStandIn = QStringLiteral(TARVELIN_BIN_DIR "/llmstub/llama-server");
const QString kHost = QStringLiteral(TARVELIN_BIN_DIR "/llm_host");

// The stand-in's record once it is complete; empty after the time limit.
QStringList waitRecord(const QString& path, int seconds = 20) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!QFile::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait is for existence only, so the file has to appear under this name with its full
  // content. Skipping empty parts drops the piece after a final newline; an empty argument would
  // still show, as "arg:".
  return QString::fromUtf8(testsupport::readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Points the stand-in at a fresh record file; the variable is inherited by every child.
QString freshRecord() {
  // waitRecord returns as soon as the file exists, so the path must not already hold the record of
  // an earlier start.
  const QString path = testsupport::makeTempDir(QStringLiteral("llm")) + QStringLiteral("/record.txt");
  setenv("TARVELIN_FAKE_LLM_RECORD", path.toLocal8Bit().constData(), 1);
  return path;
}

// One start and what the child must report. The expected arguments leave out the program name, and
// a key of "(unset)" means the child found no key in its environment.
struct LaunchCase {
  const char* name;
  const char* serverName;  // "llama-server" reads its key from the environment
  const char* gguf;
  int port;
  const char* apikey;
  const char* commandline;
  std::vector<const char*> args;
  const char* key;
};

class ServerArguments : public testing::TestWithParam<LaunchCase> {};

TEST_P(ServerArguments, ReachTheServerExactly) {
  const LaunchCase& c = GetParam();
  const QString record = freshRecord();
  GlobalParameters::OneLLMConnection llm;
  llm.server = kStandIn;
  if (QString::fromUtf8(c.serverName) != QLatin1String("llama-server")) {
    llm.server = QFileInfo(record).absolutePath() + QLatin1Char('/') + QString::fromUtf8(c.serverName);
    ASSERT_TRUE(QFile::link(kStandIn, llm.server));
  }
  llm.gguf = QString::fromUtf8(c.gguf);
  llm.port = c.port;
  llm.apikey = QString::fromUtf8(c.apikey);
  llm.commandline = QString::fromUtf8(c.commandline);
  const int64_t pid = llm.startServer(false, false);
  ASSERT_GT(pid, 0);
  QStringList expected;
  // The lists are compared whole, so the order counts: arguments first, then the working folder,
  // then the key. This start keeps the current folder of the test.
  for (const char* a : c.args) expected << QStringLiteral("arg:") + QString::fromUtf8(a);
  expected << QStringLiteral("cwd:") + QDir::currentPath();
  expected << QStringLiteral("key:") + QString::fromUtf8(c.key);
  EXPECT_EQ(waitRecord(record), expected);
  kill(pid_t(pid), SIGKILL);
  EXPECT_TRUE(waitGone(pid));
}

// In the second case the command line reads -x "a b" c\\"d. The quotes keep "a b" together, and
// the two backslashes before a quote give one backslash while the quote itself only opens a quoted
// stretch, so the last argument is c\d. An empty model path drops -m, and an empty key drops
// --api-key.
INSTANTIATE_TEST_SUITE_P(
    Launch, ServerArguments,
    testing::Values(
        LaunchCase{"KeyInEnvironment", "llama-server", "/models/m.gguf", 8088, "s3cr3t", "--jinja --ctx-size 4096",
                   {"-m", "/models/m.gguf", "--port", "8088", "--jinja", "--ctx-size", "4096"}, "s3cr3t"},
        LaunchCase{"OtherServerNeedsTheOption", "other-server", "", 9000, "s3cr3t", "-x \"a b\" c\\\\\"d",
                   {"--port", "9000", "--api-key", "s3cr3t", "-x", "a b", "c\\d"}, "(unset)"},
        LaunchCase{"Bare", "llama-server", "", 80, "", "", {"--port", "80"}, "(unset)"}),
    [](const testing::TestParamInfo<LaunchCase>& i) { return std::string(i.param.name); });

TEST(StartServer, DetachedStartRunsInTheRootFolder) {
  const QString record = freshRecord();
  GlobalParameters::OneLLMConnection llm;
  llm.server = kStandIn;
  // Without this the default options would follow the port in the record.
  llm.commandline.clear();
  const int64_t pid = llm.startServer(true, false);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitRecord(record), (QStringList{"arg:--port", "arg:80", "cwd:/", "key:(unset)"}));
  kill(pid_t(pid), SIGKILL);
  EXPECT_TRUE(waitGone(pid));
}

TEST(StartServer, RemoteConnectionStartsNothingAndFailuresGiveMinusOne) {
  const QString record = freshRecord();
  GlobalParameters::OneLLMConnection remote;
  remote.server = kStandIn;
  remote.local = false;
  // Zero stands for "nothing to start", apart from both a process id and the -1 of a failed start.
  EXPECT_EQ(remote.startServer(false, false), 0);
  EXPECT_EQ(remote.startServer(true, true), 0);
  GlobalParameters::OneLLMConnection missing;
  missing.server = QStringLiteral("/nonexistent/llama-server");
  EXPECT_EQ(missing.startServer(false, false), -1);
  EXPECT_EQ(missing.startServer(true, false), -1);
  // A process started by mistake would need a moment to write its record; checking at once could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(QFile::exists(record));
}

TEST(StartServer, DefaultsFollowTheInstallation) {
  GlobalParameters::OneLLMConnection llm;
  EXPECT_TRUE(llm.local);
  EXPECT_EQ(llm.port, 80);
  EXPECT_EQ(llm.commandline, QStringLiteral("--jinja --ctx-size 4096"));
  EXPECT_TRUE(llm.server.endsWith(QStringLiteral("/../llama/gpu/llama-server")));
  EXPECT_TRUE(llm.server.startsWith(QLatin1Char('/')));
  EXPECT_TRUE(llm.url.startsWith(QStringLiteral("http://")));
  EXPECT_EQ(llm.url.count(QLatin1Char(':')), 1);  // no port
}

// The host's "server <pid>" line; -1 when it did not come.
int64_t readServerPid(ChildProcess* host) {
  QByteArray line;
  char ch;
  int64_t pid = -1;
  // Reading single bytes takes nothing beyond the "ready" line from the pipe. End of file or a
  // read error also ends the loop, and the id found so far is returned.
  while (read(host->stdoutFd(), &ch, 1) == 1) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    // The prefix "server " has seven characters. Text that is not a number converts to 0, which
    // the caller rejects as it does -1.
    if (line.startsWith("server ")) pid = line.mid(7).toLongLong();
    if (line == "ready") break;
    line.clear();
  }
  return pid;
}

struct HostCase {
  const char* name;
  bool detached;
  bool outlive;
  int signal;
  bool serverSurvives;
};

class ServerLifetime : public testing::TestWithParam<HostCase> {};

TEST_P(ServerLifetime, EndsWithItsHostUnlessItMayOutliveIt) {
  const HostCase& c = GetParam();
  const QString record = freshRecord();
  ChildJobOptions o;
  o.program = kHost;
  if (c.detached) o.arguments << QStringLiteral("--detached");
  if (c.outlive) o.arguments << QStringLiteral("--outlive");
  o.arguments << QStringLiteral("--signals") << kStandIn << QStringLiteral("/m.gguf") << QStringLiteral("8081")
              << QStringLiteral("k") << QStringLiteral("--jinja");
  // readServerPid reads the host's output from this pipe.
  o.pipeStdout = true;
  std::unique_ptr<ChildProcess> host = ChildJob::start(o);
  ASSERT_TRUE(host);
  const int64_t server = readServerPid(host.get());
  ASSERT_GT(server, 0);
  ASSERT_FALSE(waitRecord(record).isEmpty());  // the server is up
  ASSERT_EQ(kill(pid_t(host->pid()), c.signal), 0);
  ASSERT_TRUE(host->waitForExit(20000));
  // The pause gives a server that is wrongly tied to its host time to die before it is checked. A
  // survivor must then be killed here, or the final wait would fail and the process would stay
  // behind.
  if (c.serverSurvives) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(processGone(server));
    kill(pid_t(server), SIGKILL);
  }
  EXPECT_TRUE(waitGone(server));
}

// Survival follows the outlive flag alone, whether or not the start is detached and whichever
// signal is sent. The SIGKILL rows matter because the host then gets no chance to run any cleanup
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ServerLifetime,
    testing::Values(HostCase{"AttachedKill", false, false, SIGKILL, false},
                    HostCase{"AttachedTerm", false, false, SIGTERM, false},
                    HostCase{"DetachedKill", true, false, SIGKILL, false},
                    HostCase{"DetachedTerm", true, false, SIGTERM, false},
                    HostCase{"OutliveKill", true, true, SIGKILL, true},
                    HostCase{"OutliveTerm", false, true, SIGTERM, true}),
    [](const testing::TestParamInfo<HostCase>& i) { return std::string(i.param.name); });

}  // namespace
