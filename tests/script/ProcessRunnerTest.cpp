// The process runner: runs of job lists under the four policies with a helper child, the start
// lines and their masks, the stop paths, and the ProcessRunner script class.

#include <gtest/gtest.h>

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
#include "platform/ApplicationFolder.h"
#include "script/process/ProcessRunner.h"
#include "script/process/ProcessRunnerScript.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using scripttest::thrownMessage;

namespace {

QString helper() { return QStringLiteral(TARVELIN_BIN_DIR "/pr_helper"); }

// Fills the job list of a native runner directly and hands it to runJobs(), without a script.
// Children are mostly the helper program, whose arguments say what it does: exit with a code,
// sleep, write output or note its start in a file.
class ProcessRunnerRuns : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    gp.runningState = GlobalParameters::Running;
    action = scripttest::makeAction(QStringLiteral("<inlineTable idx='9'/>"), &gp);
    dir = testsupport::makeTempDir(QStringLiteral("runner"));
    MainUI::setGlobalPrintToStdErr(false);
    runner = std::make_unique<YrmProcessRunner>(action.get());
    runner->maximumDelay = 0;
  }
  // The window outlives the fixture, so a shortened value must not reach the next test.
  void TearDown() override { setProcessRunnerWindowMilliseconds(30000); }

  // The retry count is the number of starts after the first, so with the default of 5 a job that
  // keeps failing may start six times under a policy that retries. Tests that count starts set
  // their own number.
  void add(const QStringList& arguments, int retries = 5, uint8_t mode = 4) {
    ProcessJob job;
    job.program = helper();
    job.arguments = arguments;
    job.retryCount = retries;
    job.outputMode = mode;
    runner->jobs.push_back(job);
  }
  void addProgram(const QString& program, int retries = 5) {
    ProcessJob job;
    job.program = program;
    // One dummy argument keeps the program a plain path: a job without arguments has its program
    // text split as a command line.
    job.arguments = QStringList{QStringLiteral("x")};
    job.retryCount = retries;
    runner->jobs.push_back(job);
  }
  // The helper's "seq" command adds one line to the file per start, so newlines count starts. A
  // file that was never made counts as 0.
  int starts(const QString& file) const {
    return testsupport::readFile(dir + QLatin1Char('/') + file).count('\n');
  }
  QString path(const char* name) const { return dir + QLatin1Char('/') + QLatin1String(name); }

  // The order of these members matters: the runner is destroyed before the action it was given,
  // and the action before its parameters.
  GlobalParameters gp;
  std::unique_ptr<ActionItem> action;
  std::unique_ptr<YrmProcessRunner> runner;
  QString dir;
};

// Even at verbosity 2 an empty list logs nothing, not the empty line that otherwise opens a run at
// that level.
TEST_F(ProcessRunnerRuns, EmptyListReturnsZeroAndLogsNothing) {
  runner->verbosity = 2;
  testsupport::LogCapture log;
  EXPECT_EQ(runJobs(runner.get(), 3), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessRunnerRuns, MoreWorkersThanJobsAndTheHighestMagnitude) {
  runner->abortPolicy = PR_NeverAbort;
  add({"exit", "0"});
  add({"exit", "3"});
  add({"exit", "7"});
  // Eight workers share three jobs, and the surplus ones must simply finish. Of the codes 0, 3 and
  // 7 the run returns 7, and it leaves the list empty, so jobs have to be added again before
  // another run.
  EXPECT_EQ(runJobs(runner.get(), 8), 7);
  EXPECT_TRUE(runner->jobs.empty());
}

// One row per abort policy for a program that doesn't exist, followed by a job that would succeed.
struct MissingCase {
  int32_t policy;
  const char* message;
  int32_t result;
  int laterStarts;  // starts of the job after the missing one (one worker)
};

class MissingProgram : public ProcessRunnerRuns, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingProgram, UnderEachPolicy) {
  runner->abortPolicy = GetParam().policy;
  const QString missing = dir + QStringLiteral("/no-such-program");
  // No retries, so the missing program is tried once and the outcome depends on the policy alone.
  addProgram(missing, 0);
  add({"seq", path("later"), "0"});
  testsupport::LogCapture log;
  // With a second worker the later job could start before the abort, and its count would no longer
  // be certain.
  EXPECT_EQ(runJobs(runner.get(), 1), GetParam().result);
  EXPECT_TRUE(log.contains(QString::fromLatin1(GetParam().message).arg(missing))) << log.all().toStdString();
  EXPECT_EQ(starts(QStringLiteral("later")), GetParam().laterStarts);
}

// The two policies that never abort go on to the later job and return -1 although that job gave 0:
// results are ranked by magnitude, and a plain maximum would return 0. The two aborting policies
// return -9999 and start nothing more.
INSTANTIATE_TEST_SUITE_P(Policies, MissingProgram,
                         testing::Values(MissingCase{PR_NeverAbort, "Warning: cannot run process '%1'", -1, 1},
                                         MissingCase{PR_NeverAbortButRetry, "Warning: cannot run process '%1'", -1, 1},
                                         MissingCase{PR_AbortIfFail, "Warning: Error Cannot run process '%1'", -9999, 0},
                                         MissingCase{PR_AbortIfWarning, "Warning: Error Cannot run process '%1'", -9999,
                                                     0}));

// One job, its retry budget and what must come of it. When there are more starts than codes, the
// last code repeats: "1" with 3 starts gives 1 each time.
struct RetryCase {
  const char* name;
  int32_t policy;
  const char* codes;  // the helper's code per start
  int retries;
  const char* program;  // the helper linked under this name, or null
  int32_t result;
  // Counts the first start as well, so a budget of 2 that is used up gives 3.
  int starts;
  const char* message;  // %1 the program
  MainUI::LogLevel level;
};

class Retries : public ProcessRunnerRuns, public testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, CountsAndMessages) {
  const RetryCase& c = GetParam();
  runner->abortPolicy = c.policy;
  QString program = helper();
  // The same helper is linked under another file name, because the name takes part in the decision
  // to retry.
  if (c.program) {
    program = dir + QLatin1Char('/') + QLatin1String(c.program);
    ASSERT_TRUE(QFile::link(helper(), program));
  }
  ProcessJob job;
  job.program = program;
  job.arguments = QStringList{QStringLiteral("seq"), path("starts"), QString::fromLatin1(c.codes)};
  job.retryCount = c.retries;
  runner->jobs.push_back(job);
  testsupport::LogCapture log;
  // A single job on one worker, so the run's result is the job's own final code, or -9999 when the
  // policy aborts.
  EXPECT_EQ(runJobs(runner.get(), 1), c.result);
  EXPECT_EQ(starts(QStringLiteral("starts")), c.starts);
  const QString expected = QString::fromLatin1(c.message).arg(program);
  bool found = false;
  // Text and level must match on the same log line; a right text at the wrong level doesn't count.
  for (const auto& line : log.lines()) found = found || (line.text.contains(expected) && line.level == c.level);
  EXPECT_TRUE(found) << expected.toStdString() << "\n" << log.all().toStdString();
}

// Code 1 is a warning, and policies 1 and 2 accept it without a retry, while policy 3 treats it as
// a failure. With "5,5,1" under policy 1 the two failures are retried and the warning ends the
// job: 3 starts, result 1. Code 244 is final for a program named Yrim but is retried for Yrimx.
// The nRetry in the message is not the number of retries made: the Yrim row shows 4 after a single
// start.
INSTANTIATE_TEST_SUITE_P(
    Policies, Retries,
    testing::Values(
        RetryCase{"warningNotRetried", PR_NeverAbortButRetry, "1", 5, nullptr, 1, 1,
                  "Warning: Process '%1' returned non-null (1) exit code (nRetry=0).", MainUI::Warning},
        RetryCase{"retriedUntilWarning", PR_NeverAbortButRetry, "5,5,1", 2, nullptr, 1, 3,
                  "Warning: Process '%1' returned non-null (1) exit code (nRetry=1).", MainUI::Warning},
        RetryCase{"neverAbortNoRetry", PR_NeverAbort, "5", 5, nullptr, 5, 1,
                  "Warning: Process '%1' returned non-null (5) exit code (no retry).", MainUI::Warning},
        RetryCase{"warningAbortsUnderPolicy3", PR_AbortIfWarning, "1", 2, nullptr, -9999, 3,
                  "Warning: Error Executing process '%1': exit code=1.", MainUI::Error},
        RetryCase{"warningUnderPolicy2", PR_AbortIfFail, "1", 2, nullptr, 1, 1,
                  "Warning: Process '%1' returned non-null (1/warning) exit code", MainUI::Warning},
        RetryCase{"yrimCodeNotRetried", PR_NeverAbortButRetry, "244", 4, "Yrim", 244, 1,
                  "Warning: Process '%1' returned non-null (244) exit code (nRetry=4).", MainUI::Warning},
        RetryCase{"otherNameRetried", PR_NeverAbortButRetry, "244", 2, "Yrimx", 244, 3,
                  "Warning: Process '%1' returned non-null (244) exit code (nRetry=2).", MainUI::Warning}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessRunnerRuns, AnAbortStopsEveryWorkersNextJob) {
  // A child's code never reaches 9999 on Linux (8 bits, or 128 + a signal): every failure that
  // aborts ends the run.
  runner->abortPolicy = PR_AbortIfFail;
  // No retries, so this job fails for good at its first start, before the single worker can reach
  // the other two.
  add({"exit", "5"}, 0);
  add({"seq", path("a"), "0"});
  add({"seq", path("b"), "0"});
  testsupport::LogCapture log;
  EXPECT_EQ(runJobs(runner.get(), 1), -9999);
  EXPECT_EQ(starts(QStringLiteral("a")) + starts(QStringLiteral("b")), 0);
  bool found = false;
  for (const auto& line : log.lines())
    found = found || (line.level == MainUI::Error && line.text.endsWith(QStringLiteral("': exit code=5.")));
  EXPECT_TRUE(found) << log.all().toStdString();
}

TEST_F(ProcessRunnerRuns, ASignalGives128PlusItsNumber) {
  runner->abortPolicy = PR_NeverAbort;
  // A child killed by signal 9 counts as an exit code of 128 + 9 = 137. Under this policy it comes
  // back unchanged and is not turned into an abort.
  add({"signal", "9"});
  EXPECT_EQ(runJobs(runner.get(), 1), 137);
}

TEST_F(ProcessRunnerRuns, AWordyChildAfterTheSilenceWindowEndsNormally) {
  // The child is silent for 1000 ms, ten times this window, between its first 10 characters and
  // the two large blocks.
  setProcessRunnerWindowMilliseconds(100);
  MainUI::setGlobalPrintToStdErr(false);
  runner->abortPolicy = PR_NeverAbort;
  // Mode 2 echoes to the log: 1 MiB after a second of silence is drained, not echoed, and does
  // not block the child.
  add({"stderr", "10", "sleep", "1000", "stderr", "1048576", "stdout", "1048576", "exit", "0"}, 0, 2);
  testsupport::LogCapture log;
  // A result of 0 shows that both pipes were read to the end. A full pipe that nobody reads would
  // block the child in its write, and it would never reach its exit.
  EXPECT_EQ(runJobs(runner.get(), 1), 0);
  EXPECT_TRUE(log.contains(QStringLiteral("xxxxxxxxxx")));
  // If the large block were echoed, it would show up as very long lines.
  for (const auto& line : log.lines()) EXPECT_LT(line.text.size(), 1000);
}

TEST_F(ProcessRunnerRuns, StartLinesMaskHiddenValuesAndPasswords) {
  // Given separate arguments, a star after -D or -d marks a value to hide, while the plain -Dx=s
  // stays readable. Both -P and -p are shown as '-P###', so not even the length of the password
  // can be seen. Retry 0 adds no retry text.
  const QString line = processStartLine(
      0, QStringLiteral("/bin/p"), QStringLiteral("/d"),
      {QStringLiteral("-D*x=s"), QStringLiteral("-d*x=s"), QStringLiteral("-Dx=s"), QStringLiteral("-Psecret"),
       QStringLiteral("-psecret")});
  EXPECT_EQ(line, QStringLiteral("About to Execute '/bin/p'\n  from directory '/d'\n  with argument(s): '-D*x=###' "
                                 "'-d*x=###' '-Dx=s' '-P###' '-P###'\n"));
  // Without arguments the program text is a command line and is split into words before masking.
  // The quoted "-Pa b" is therefore hidden as one word; masking up to the first space would leave
  // the b in the log.
  EXPECT_EQ(processStartLine(2, QStringLiteral("/bin/p -D*x=s \"-Pa b\" y"), QStringLiteral("/d"), {}),
            QStringLiteral("About to Execute '/bin/p -D*x=### -P### y' (Retry 2)\n\n  from directory '/d'\n"));
  // With nothing to hide the command line is shown as it was written, quotes included.
  EXPECT_EQ(processStartLine(0, QStringLiteral("/bin/p \"a b\""), QStringLiteral("/d"), {}),
            QStringLiteral("About to Execute '/bin/p \"a b\"'\n  from directory '/d'\n"));
}

TEST_F(ProcessRunnerRuns, AJobWithoutArgumentsIsACommandLineNeverAShell) {
  runner->abortPolicy = PR_NeverAbort;
  ProcessJob job;
  // The line is split at spaces outside quotes, so the helper receives the words "a b", ";exit"
  // and "3". A shell would end the command at the semicolon and return 3, but the run must return
  // 0.
  job.program = QStringLiteral("\"%1\" argv \"%2\" \"a b\" ;exit 3").arg(helper(), path("argv"));
  job.outputMode = 3;
  runner->jobs.push_back(job);
  EXPECT_EQ(runJobs(runner.get(), 1), 0);
  EXPECT_EQ(testsupport::readFile(path("argv")), QByteArray("a b\n;exit\n3\n"));
}

TEST_F(ProcessRunnerRuns, StoppingTheRunKillsTheChildren) {
  // Two ways to stop a run: the first pass changes the running state, the second wakes the workers
  // through the semaphore. Both must end the same way.
  for (int way = 0; way < 2; ++way) {
    runner->abortPolicy = PR_NeverAbort;
    // The first pass leaves the state at UserAbort, under which the second could not start its
    // children.
    gp.runningState = GlobalParameters::Running;
    // Each pass has its own file names, or the second would find the pid files of the first and
    // stop the run too early.
    const QString pidA = path(way ? "wa" : "ra"), pidB = path(way ? "wb" : "rb");
    add({"pid", pidA, "sleep", "30000"});
    add({"pid", pidB, "sleep", "30000"});
    // A value the run is not expected to return, so a result that was never set is noticed.
    int32_t result = -5;
    // Two workers are needed for both children to live at once. With one, the second pid file
    // would not appear while the first child sleeps.
    std::thread runThread([&] { result = runJobs(runner.get(), 2); });
    QElapsedTimer clock;
    clock.start();
    while ((!QFile::exists(pidA) || !QFile::exists(pidB)) && clock.elapsed() < 20000) QThread::msleep(10);
    ASSERT_TRUE(QFile::exists(pidA) && QFile::exists(pidB));
    if (way == 0)
      gp.runningState = GlobalParameters::UserAbort;
    else
      runner->semaphore->release(1000);  // what the Generic action's wakeAll does
    // The result belongs to the other thread until this join.
    runThread.join();
    // A stopped run returns 0, neither the abort code -9999 nor the code of a killed child.
    EXPECT_EQ(result, 0);
    for (const QString& file : {pidA, pidB})
      EXPECT_TRUE(testsupport::waitGone(testsupport::readFile(file).toLongLong(), 20)) << file.toStdString();
    // Jobs are removed from the list when a run is stopped, too.
    EXPECT_TRUE(runner->jobs.empty());
  }
}

// ---- The script class ----

class ProcessRunnerScript : public ProcessRunnerRuns {
 protected:
  void SetUp() override {
    // The base comes first, because the lines below use the action and the folder it makes.
    ProcessRunnerRuns::SetUp();
    installScriptGlobals(action.get(), &gp, &engine);
    QScriptValue constructor = engine.newFunction(ProcessRunnerFunctions::processRunner, 1);
    constructor.setData(engine.toScriptValue(static_cast<void*>(action.get())));
    engine.globalObject().setProperty(QStringLiteral("ProcessRunner"), constructor, QScriptValue::KeepExistingFlags);
    engine.globalObject().setProperty(QStringLiteral("H"), QScriptValue(&engine, helper()));
    engine.globalObject().setProperty(QStringLiteral("D"), QScriptValue(&engine, dir));
  }
  // Being in the derived class, the engine is destroyed before the action its constructor function
  // points to. Runners made by scripts are separate from the fixture's own runner.
  QScriptEngine engine;
};

TEST_F(ProcessRunnerScript, ConstantsComeWithTheFirstRunner) {
  // Must come before the first ProcessRunner() call in this engine, since that call is what
  // defines the constants.
  EXPECT_EQ(eval(engine, QStringLiteral("typeof PR_NeverAbort")), QStringLiteral("undefined"));
  EXPECT_EQ(eval(engine, QStringLiteral("var p = new ProcessRunner(2, 0); [PR_NeverAbort, PR_NeverAbortButRetry, "
                                        "PR_AbortIfFail, PR_AbortIfWarning].join()")),
            QStringLiteral("0,1,2,3"));
  // The keys are compared in order, short names included, so a method added or moved changes this
  // string.
  EXPECT_EQ(eval(engine, QStringLiteral("Object.keys(p).join()")),
            QStringLiteral("run,r,runImmediate,runDetached,ri,runImmediateExtended,rie,addJob,runTarvelin,ra,"
                           "addTarvelinJob,listJobs,nJobs,setVerbose"));
  // run reports one parameter although it also accepts a second, the abort policy.
  EXPECT_EQ(eval(engine, QStringLiteral("[p.run.length, p.runTarvelin.length, p.listJobs.length].join()")),
            QStringLiteral("1,2,0"));
  // The constructor works without "new" and without arguments.
  EXPECT_EQ(eval(engine, QStringLiteral("var q = ProcessRunner(); typeof q.addJob")), QStringLiteral("function"));
}

TEST_F(ProcessRunnerScript, JobsRetriesAndRuns) {
  testsupport::LogCapture log;
  // The rows run in order and share p, so each depends on those before it. Setting p.jobs to null
  // doesn't touch the list, as the job added next is still number 1. The runner of the first rows
  // is replaced without being run, so the starts in s1 come from its successor alone. A policy
  // given to run(1, 3) holds for that call only. run(0) still runs its jobs.
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"var p = ProcessRunner(2, 0); p.addJob(H, ['seq', D + '/s1', '5'], 'd', 3); JSON.stringify(p.listJobs())",
       "[{\"process\":\"%H\",\"defaultDir\":\"d\",\"args\":[\"seq\",\"%D/s1\",\"5\"]}]"},
      {"p.nJobs()", "1"},
      {"p.jobs = null; p.addJob('/x', 'dir', 3); JSON.stringify(p.listJobs()[1])",
       "{\"process\":\"/x\",\"defaultDir\":\"dir\",\"args\":[]}"},
      {"p = ProcessRunner(2, 0); p.addJob(H, ['seq', D + '/s1', '5'], D, 3); [p.run(), p.nJobs()].join()", "5,0"},
      {"p.addJob(H, ['seq', D + '/s2', '1'], D, 3); p.run(1, 3)", "-9999"},
      {"p.addJob(H, ['seq', D + '/s3', '1'], D, 3); p.run()", "1"},
      {"p.addJob(H, ['exit', '4']); p.addJob(H, ['exit', '6']); p.run(0)", "6"},
      {"p.ri(H, ['seq', D + '/s4', '5'], D, 7)", "5"},
      {"p.runImmediate(H + ' exit 9')", "9"},
      {"p.runImmediate(D + '/missing')", "-1"},
      {"var o = {run: p.run, nJobs: p.nJobs, addJob: p.addJob}; [typeof o.run(), typeof o.nJobs(), typeof o.addJob('x')].join()",
       "undefined,undefined,undefined"},
  };
  for (const auto& c : cases) {
    // Paths differ from run to run, so the expected texts hold %H for the helper and %D for the
    // folder.
    const QString expected = QString::fromLatin1(c.expected).replace(QLatin1String("%H"), helper()).replace(QLatin1String("%D"), dir);
    EXPECT_EQ(eval(engine, QString::fromLatin1(c.code)), expected) << c.code;
  }
  EXPECT_EQ(starts(QStringLiteral("s1")), 4);  // retried 3 times
  EXPECT_EQ(starts(QStringLiteral("s2")), 4);  // policy 3 retries a warning
  EXPECT_EQ(starts(QStringLiteral("s3")), 1);  // back to policy 1: a warning is not retried
  EXPECT_EQ(starts(QStringLiteral("s4")), 1);  // runImmediate ignores the retry count
}

TEST_F(ProcessRunnerScript, MissingFirstArguments) {
  eval(engine, QStringLiteral("var p = ProcessRunner();"));
  // The short name ri reports its error under the long name, like rie.
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"p.addJob()", "addJob() needs at least one argument"},
      {"p.runImmediate()", "runImmediate() needs at least one argument"},
      {"p.ri()", "runImmediate() needs at least one argument"},
      {"p.runTarvelin()", "runTarvelin() needs at least one argument"},
      {"p.addTarvelinJob()", "addTarvelinJob() needs at least one argument"},
      {"p.runDetached()", "ProcessRunner::runDetached: no executable to run?"},
      {"p.rie()", "runImmediateExtended() needs at least one argument"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownMessage(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.message)) << c.code;
  // The calls that threw have added no job to the list.
  EXPECT_EQ(eval(engine, QStringLiteral("p.nJobs()")), QStringLiteral("0"));
}

TEST_F(ProcessRunnerScript, VerbosityTwoStartsWithAnEmptyLineAndLogsChildOutput) {
  testsupport::LogCapture log;
  // The console job is only listed here, never run, so no console is needed.
  EXPECT_EQ(eval(engine, QStringLiteral("var p = ProcessRunner(0, 0); p.setVerbose(2); "
                                        "p.addTarvelinJob('g.tarvelin'); var j = p.listJobs()[0]; j.args.join('|')")),
            QStringLiteral("g.tarvelin|-te0:"));
  // A console job of verbosity 2 echoes to the log; run here on the helper instead of a console.
  runner->verbosity = 2;
  runner->abortPolicy = PR_NeverAbort;
  add({"stderr", "12", "exit", "0"}, 0, 2);
  EXPECT_EQ(runJobs(runner.get(), 1), 0);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  // The capture was opened before the script ran, so an empty first line also shows that adding
  // and listing a job logs nothing. The child's 12 characters follow it as a message of their own.
  EXPECT_EQ(lines[0].text, QString());
  EXPECT_EQ(lines[0].level, MainUI::Message);
  EXPECT_EQ(lines[1].text, QStringLiteral("xxxxxxxxxxxx"));
  EXPECT_EQ(lines[1].level, MainUI::Message);
}

TEST_F(ProcessRunnerScript, ConsoleJobsSplitTheirOptionsAndKeepThePasswordOutOfArgv) {
  // Both flags are shared by the whole process and are put back before the last check. With them
  // set, the job lists below contain "-s"; the test above, with both off, has only the "-te"
  // option.
  MainUI::setGlobalHidden(true);
  MainUI::setGlobalPrintToStdErr(true);
  testsupport::LogCapture log;
  // What listJobs() returns is readable by any script, so the password must be missing there too,
  // not just from the log. Each quoted option stays one argument, and the quote in the file name
  // is escaped by JSON alone.
  EXPECT_EQ(eval(engine, QStringLiteral("var p = ProcessRunner(0, 0); "
                                        "p.addTarvelinJob('a b\".tarvelin', '-Dx=1 -Psecret \"-Dy=a b\"'); "
                                        "p.addTarvelinJob('c.tarvelin', ['-Dz=2'], 'dir', 4); "
                                        "JSON.stringify(p.listJobs())")),
            QStringLiteral("[{\"process\":\"%1\",\"defaultDir\":\"\",\"args\":[\"a b\\\".tarvelin\",\"-Dx=1\",\"-Dy=a "
                           "b\",\"-s\",\"-te0:\"]},{\"process\":\"%1\",\"defaultDir\":\"dir\",\"args\":[\"c.tarvelin\","
                           "\"-Dz=2\",\"-s\",\"-te1:\"]}]")
                .arg(ApplicationFolder::consoleProgram()));
  MainUI::setGlobalHidden(false);
  MainUI::setGlobalPrintToStdErr(false);
  EXPECT_FALSE(log.all().contains(QStringLiteral("secret")));
}

TEST_F(ProcessRunnerScript, RunTarvelinRunsTheConsoleOnce) {
  // The real console on small graphs; its number follows the jobs added before.
  const QString ok = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<ACTIONS>\n"
      "<inlineTable idx='1'><ColumnNames><c>a</c></ColumnNames><Rows><r><c>1</c></r></Rows></inlineTable>\n"
      "<RunToFinishLine idx='2'/>\n</ACTIONS>\n<CONNECTORS>\n"
      "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n");
  ASSERT_TRUE(testsupport::writeFile(path("child.tarvelin"), ok.toUtf8()));
  MainUI::setGlobalPrintToStdErr(true);
  // The jobs for x and y are queued to use up the first two numbers and are never run, so their
  // files needn't exist.
  EXPECT_EQ(eval(engine, QStringLiteral("var p = ProcessRunner(3, 0); p.addTarvelinJob('x'); p.addTarvelinJob('y'); "
                                        "p.runTarvelin(D + '/child.tarvelin')")),
            QStringLiteral("0"));
  // A direct run leaves the queue as it was: two jobs, the second still with number 1. The hidden
  // flag is off here, and the "-te" option follows the file name directly, with no "-s" between
  // them.
  EXPECT_EQ(eval(engine, QStringLiteral("[p.nJobs(), p.listJobs()[1].args[1]].join()")), QStringLiteral("2,-te1:"));
  // Only a code other than 0 is required for a graph that doesn't exist; its exact value is left
  // open.
  EXPECT_EQ(eval(engine, QStringLiteral("p.ra(D + '/missing.tarvelin') != 0")), QStringLiteral("true"));
  MainUI::setGlobalPrintToStdErr(false);
}

}  // namespace
