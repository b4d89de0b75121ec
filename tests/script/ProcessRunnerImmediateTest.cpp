// The synchronous run of the process runner (rie) with its captured output, encodings, input
// and stop path, and detached programs that outlive the console.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScriptEngine>
#include <QThread>

#include <signal.h>

#include <memory>
#include <thread>

#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"
#include "foundation/MainUI.h"
#include "platform/ChildJob.h"
#include "script/process/ProcessRunner.h"
#include "script/process/ProcessRunnerScript.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using scripttest::thrownMessage;

namespace {

QString helper() { return QStringLiteral(TARVELIN_BIN_DIR "/pr_helper"); }

// Gives each test a script engine with a ProcessRunner constructor bound to one action, and a
// ready runner in the script variable p. H is the helper program and D the temporary folder.
class ImmediateRuns : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    // The path is made canonical because it is compared with what pwd prints, which has symbolic
    // links resolved.
    dir = QDir(testsupport::makeTempDir(QStringLiteral("rie"))).canonicalPath();
    QDir(dir).mkpath(QStringLiteral("graphs/sub"));
    // Without the Running state rie starts nothing, as the end of AStoppedRunKillsASilentChild
    // shows.
    gp.runningState = GlobalParameters::Running;
    // The graph file is never written; its folder is what counts. An empty working folder means
    // graphs, and ':/sub' means graphs/sub.
    gp.graphFile = dir + QStringLiteral("/graphs/g.tarvelin");
    gp.graphRelativePaths = true;
    MainUI::setGlobalPrintToStdErr(false);
    action = scripttest::makeAction(QStringLiteral("<inlineTable idx='9'/>"), &gp);
    installScriptGlobals(action.get(), &gp, &engine);
    QScriptValue constructor = engine.newFunction(ProcessRunnerFunctions::processRunner, 1);
    // The action travels as a raw pointer in the function's data, so it must be set before a
    // script calls the constructor.
    constructor.setData(engine.toScriptValue(static_cast<void*>(action.get())));
    engine.globalObject().setProperty(QStringLiteral("ProcessRunner"), constructor, QScriptValue::KeepExistingFlags);
    engine.globalObject().setProperty(QStringLiteral("H"), QScriptValue(&engine, helper()));
    engine.globalObject().setProperty(QStringLiteral("D"), QScriptValue(&engine, dir));
    eval(engine, QStringLiteral("var p = new ProcessRunner(0, 0); p.setVerbose(0);"));
  }
  // Tests may shorten this window, and it is not part of the fixture, so the value is put back for
  // the tests that follow.
  void TearDown() override { setProcessRunnerWindowMilliseconds(30000); }

  QString js(const QString& code) { return eval(engine, code); }

  // Members are destroyed in reverse order: the engine goes first, then the action it points to,
  // then the parameters the action was made with. Keep this order.
  GlobalParameters gp;
  std::unique_ptr<ActionItem> action;
  QString dir;
  QScriptEngine engine;
};

TEST_F(ImmediateRuns, CodesOutputAndFolders) {
  // The fourth argument of rie selects the output. Without it only errorLevel comes back, 1 adds
  // the text, 5 adds the bytes as well, and 7 leaves the text empty. A program that can't be
  // started, or a folder in its place, gives 9998 and no other key. A child ended by SIGTERM gives
  // 128 + 15 = 143. The order of the keys is checked too.
  const struct {
    const char* code;
    const char* expected;  // %D the temporary folder
  } cases[] = {
      {"var o = p.rie('/bin/sh', ['-c', 'printf abc; exit 4'], '', 1); [o.errorLevel, o.output].join('|')", "4|abc"},
      {"p.rie('/bin/pwd', [], '', 1).output", "%D/graphs\n"},
      {"p.rie('/bin/pwd', [], ':/sub', 1).output", "%D/graphs/sub\n"},
      {"p.runImmediateExtended('/bin/pwd', D, 1).output", "%D\n"},
      {"p.rie('/bin/sh -c \"exit 2\"').errorLevel", "2"},
      {"var k = []; for (var n in p.rie('/nonexistent/x')) k.push(n + '=' + p.rie('/nonexistent/x')[n]); k.join()",
       "errorLevel=9998"},
      {"p.rie(D + '/graphs').errorLevel", "9998"},
      {"p.rie('/bin/sh', ['-c', 'echo a; echo b >&2; echo c'], '', 1).output", "a\nb\nc\n"},
      {"Object.keys(p.rie('/bin/true')).join()", "errorLevel,output,execTime"},
      {"Object.keys(p.rie('/bin/true', [], '', 5)).join()", "errorLevel,binaryOutput,output,execTime"},
      {"var o = p.rie('/bin/sh', ['-c', 'printf xy; exit 6'], '', 7); [o.errorLevel, '[' + o.output + ']', "
       "typeof o.execTime, o.execTime >= 0].join()",
       "6,[],number,true"},
      {"p.rie('/bin/sh', ['-c', 'kill -TERM $$']).errorLevel", "143"},
      {"p.rie('/bin/cat', [], '', 1, 'h\\u00e9').output", "h\u00e9"},
      {"p.rie('/bin/cat', [], '', 1, ByteArray('xyz')).output", "xyz"},
      // A child that never reads its input: the rest is dropped, no SIGPIPE ends the engine.
      {"p.rie('/bin/sh', ['-c', 'exec 0<&-; echo done'], '', 1, new Array(300000).join('x')).output", "done\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(js(QString::fromUtf8(c.code)), QString::fromUtf8(c.expected).replace(QLatin1String("%D"), dir)) << c.code;
}

TEST_F(ImmediateRuns, Encodings) {
  // Encodings 0, 1 and 3 end the text at the first zero byte, while 4 keeps it and what follows.
  // For 7 and -1 the child still prints, but the text is empty.
  const struct {
    int encoding;
    const char* printf;  // the child's bytes, as printf escapes
    const char* expected;
  } cases[] = {
      {0, "\\303\\251a\\000b", "\u00e9a"},
      {1, "\\303\\251a\\000b", "\u00e9a"},
      {2, "A\\000\\351\\000B", "A\u00e9"},  // an odd last byte is no code unit
      {3, "\\351\\000x", "\u00e9"},
      {4, "\\202\\000x", "\u00e9\u0000x"},
      {5, "\\303\\251", "\u00e9"},
      {7, "abc", ""},
      {-1, "abc", ""},
  };
  // Children speak UTF-8 whatever the 8-bit code page of files is (1252 by default).
  for (const auto& c : cases) {
    // The escapes are passed as a variable and not pasted into the code, or the script parser
    // would read the backslashes before printf could.
    engine.globalObject().setProperty(QStringLiteral("F"), QScriptValue(&engine, QString::fromLatin1(c.printf)));
    const QString code = QStringLiteral("p.rie('/usr/bin/printf', [F], '', %1).output").arg(c.encoding);
    // strlen stops at the zero character expected for encoding 4: it counts the 2 bytes of the
    // accented letter, and 2 more take in the zero and the x. The other rows hold no zero.
    EXPECT_EQ(js(code), QString::fromUtf8(c.expected, int(strlen(c.expected)) + (c.encoding == 4 ? 2 : 0)))
        << c.encoding;
  }
}

// With 5 the text is cut at 65536 characters while binaryOutput keeps all 100000 bytes. The hash
// is compared with a SHA-256 made here, so the content is checked and not just the size.
TEST_F(ImmediateRuns, BinaryOutputHoldsEveryByte) {
  const QByteArray bytes(100000, 'x');
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(js(QStringLiteral("var o = p.rie(H, ['stdout', '100000'], '', 5); var b = o.binaryOutput; "
                              "[o.errorLevel, o.output.length, b.size, b.S3HashCode(), Object.keys(b).join('/')].join()")),
            QStringLiteral("0,65536,100000,%1,size/S3HashCode/appendFile").arg(sha));
}

TEST_F(ImmediateRuns, LargeInputComesBackWhole) {
  // 4 MiB through a child that answers while it reads: neither pipe may block the other.
  EXPECT_EQ(js(QStringLiteral("var s = 'abcdefgh'; while (s.length < 4194304) s += s; "
                              "var o = p.rie(H, ['cat'], '', 1, s); [o.errorLevel, o.output.length, o.output == s].join()")),
            QStringLiteral("0,4194304,true"));
}

TEST_F(ImmediateRuns, OutputAfterALongSilenceIsKept) {
  // The child is silent for 400 ms, eight times the window, and its "b" must still arrive. Job
  // lists behave otherwise: there, echoing to the log ends with the window.
  setProcessRunnerWindowMilliseconds(50);
  EXPECT_EQ(js(QStringLiteral("p.rie('/bin/sh', ['-c', 'printf a; sleep 0.4; printf b'], '', 1).output")),
            QStringLiteral("ab"));
}

TEST_F(ImmediateRuns, TheStartLineAtAnyVerbosityButZero) {
  for (int verbosity : {0, 1, 2}) {
    // A new capture for each verbosity, so that a start line from an earlier round can't satisfy
    // the check.
    testsupport::LogCapture log;
    js(QStringLiteral("p.setVerbose(%1); p.rie('/bin/true', ['-D*pw=secret'], D)").arg(verbosity));
    const QString line = QStringLiteral("About to Execute '/bin/true'\n  from directory '%1'\n  with argument(s):").arg(dir);
    EXPECT_EQ(log.contains(line), verbosity != 0) << verbosity << log.all().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("secret"))) << log.all().toStdString();
  }
  // The verbosity is still 2 from the last round. Even so, a program that can't be started is
  // reported through errorLevel alone, with no warning in the log.
  testsupport::LogCapture log;
  js(QStringLiteral("p.rie('/nonexistent/x')"));
  EXPECT_FALSE(log.contains(QStringLiteral("Warning"))) << log.all().toStdString();
}

TEST_F(ImmediateRuns, AStoppedRunKillsASilentChild) {
  const QString pidFile = dir + QStringLiteral("/pid");
  engine.globalObject().setProperty(QStringLiteral("PF"), QScriptValue(&engine, pidFile));
  // js() blocks this thread until the child ends, so the stop has to come from another one. It
  // waits for the pid file, which shows that the child is running. After 20 seconds it stops the
  // run anyway, so that the test can't hang.
  std::thread stopper([&] {
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(pidFile) && clock.elapsed() < 20000) QThread::msleep(10);
    gp.runningState = GlobalParameters::UserAbort;
  });
  EXPECT_EQ(js(QStringLiteral("var o = p.rie(H, ['pid', PF, 'sleep', '30000']); Object.keys(o).join() + '=' + o.errorLevel")),
            QStringLiteral("errorLevel=9999"));
  // The join comes before the first ASSERT, which may leave the function: destroying a thread that
  // is still joinable ends the whole program.
  stopper.join();
  ASSERT_TRUE(QFile::exists(pidFile));
  EXPECT_TRUE(testsupport::waitGone(testsupport::readFile(pidFile).toLongLong(), 20));
  // Already stopped: nothing starts.
  EXPECT_EQ(js(QStringLiteral("var o = p.rie(H, ['pid', PF + '2']); Object.keys(o).join() + '=' + o.errorLevel")),
            QStringLiteral("errorLevel=0"));
  // An errorLevel of 0 looks like success, so the absent pid file is what proves that no child was
  // started.
  EXPECT_FALSE(QFile::exists(pidFile + QStringLiteral("2")));
}

TEST_F(ImmediateRuns, DetachedProgramsOutliveTheConsole) {
  // The script passes the bare name pid.txt, so finding the file here also shows that the child
  // was started in folder D.
  const QString pidFile = dir + QStringLiteral("/pid.txt");
  const int registered = ChildJob::registeredCount();
  EXPECT_EQ(js(QStringLiteral("p.runDetached(H, ['pid', 'pid.txt', 'sleep', '5000'], D)")), QStringLiteral("true"));
  // A detached child is not entered among the registered children, which is why killAll() below
  // passes it by.
  EXPECT_EQ(ChildJob::registeredCount(), registered);
  QElapsedTimer clock;
  clock.start();
  while (!QFile::exists(pidFile) && clock.elapsed() < 20000) QThread::msleep(10);
  ASSERT_TRUE(QFile::exists(pidFile));
  const qint64 pid = testsupport::readFile(pidFile).toLongLong();
  ChildJob::killAll();
  // Signal 0 sends nothing and only tests whether the process exists. The child sleeps for 5000 ms
  // to be alive here, and is then killed so that it doesn't outlast the test.
  EXPECT_EQ(::kill(pid_t(pid), 0), 0);  // still alive after the console's kill
  ::kill(pid_t(pid), SIGKILL);
  EXPECT_TRUE(testsupport::waitGone(pid, 20));

  // The result tells whether the program started, not how it ended. A working folder that doesn't
  // exist makes the start fail even though the program is there.
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"p.runDetached('/nonexistent')", "false"},
      {"p.runDetached(H + ' exit 0')", "true"},
      {"p.runDetached(H, 'exit')", "true"},
      {"p.runDetached(H, [], '/nonexistent/folder')", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(QString::fromLatin1(c.code)), QString::fromLatin1(c.expected)) << c.code;
}

TEST_F(ImmediateRuns, MissingFirstArguments) {
  // The short name rie reports its error under the long name.
  EXPECT_EQ(thrownMessage(engine, QStringLiteral("p.rie()")), QStringLiteral("runImmediateExtended() needs at least one argument"));
  EXPECT_EQ(thrownMessage(engine, QStringLiteral("p.runImmediateExtended()")),
            QStringLiteral("runImmediateExtended() needs at least one argument"));
  EXPECT_EQ(thrownMessage(engine, QStringLiteral("p.runDetached()")),
            QStringLiteral("ProcessRunner::runDetached: no executable to run?"));
  // Called on an object that is not a runner, the method returns undefined and throws nothing.
  EXPECT_EQ(js(QStringLiteral("var o = {rie: p.rie}; typeof o.rie('/bin/true')")), QStringLiteral("undefined"));
}

}  // namespace
