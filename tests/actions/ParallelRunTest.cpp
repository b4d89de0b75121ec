// parallelRun inside the test program: its attributes and entries, its XML, the arguments and
// the shown form of a child's parameters, the peak-memory pattern, the reading of a child's
// output (cut pieces, long silences), the refused worker count, a run that starts nothing,
// and wakeAll ending a child that would never end.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

#include "actions/BuiltinActions.h"
#include "actions/transform/ActionParallelRun.h"
#include "engine/core/ActionFactory.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "platform/ApplicationFolder.h"
#include "platform/ChildJob.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/EngineFakes.h"

using fakes::parseElement;

namespace {

// Builds the action straight from XML text, without ActionFactory. gp may stay null for tests that
// look at attributes, entries or saving; the tests that run the action pass one.
std::unique_ptr<ActionParallelRun> make(const QString& xml, GlobalParameters* gp = nullptr) {
  return std::make_unique<ActionParallelRun>(parseElement(xml), gp);
}

// ---- Attributes and entries ----

struct PolicyCase {
  const char* name;
  // Put into the element as it stands, so a case can give no attribute, one or two.
  const char* attributes;
  int abort;
};

class ParallelRunPolicyAttribute : public testing::TestWithParam<PolicyCase> {};

// Reads the policy from the element alone; nothing is initialised or run.
TEST_P(ParallelRunPolicyAttribute, ReadsAbortThenContinue) {
  const PolicyCase& c = GetParam();
  auto a = make(QStringLiteral("<parallelRun %1/>").arg(QLatin1String(c.attributes)));
  EXPECT_EQ(a->abort, c.abort);
}

// An absent policy gives 1, but one that is present and empty gives 2. "continue" counts when
// there is no "abort": with abort='3' continue='0' the result is 3. Attribute names are matched
// without regard to case.
INSTANTIATE_TEST_SUITE_P(Cases, ParallelRunPolicyAttribute,
                         testing::Values(PolicyCase{"absent", "", 1}, PolicyCase{"given", "abort='3'", 3},
                                         PolicyCase{"empty", "abort=''", 2},
                                         PolicyCase{"legacy", "continue='0'", 0},
                                         PolicyCase{"legacyEmpty", "continue=''", 2},
                                         PolicyCase{"abortWins", "abort='3' continue='0'", 3},
                                         PolicyCase{"caseFolded", "ABORT='0'", 0}),
                         [](const testing::TestParamInfo<PolicyCase>& i) { return std::string(i.param.name); });

// The second entry is called "whatever" on purpose: a child element counts as an entry whatever
// its tag, so it is read like a RunData.
TEST(ParallelRunElement, DefaultsAndEntries) {
  auto a = make(QStringLiteral(
      "<parallelRun><RunData><tarvelinGraph>a.tarvelin</tarvelinGraph><parameters>-Dx=1</parameters>"
      "<comments>first</comments></RunData><whatever run='0'><tarvelinGraph>b.tarvelin</tarvelinGraph></whatever>"
      "</parallelRun>"));
  // The console cases lean on these defaults. A case without nRetry has up to five retries at
  // hand, so its single start shows that the policy, not the count, prevented more.
  EXPECT_EQ(a->nRetry, 5);
  EXPECT_EQ(a->maxConcurrentRun, 2);
  EXPECT_FALSE(a->getPeakMem);
  EXPECT_FALSE(a->displayLogSubGraphs);
  EXPECT_EQ(a->nPinIn, 0);
  EXPECT_EQ(a->shape, 3);
  ASSERT_EQ(a->runs.size(), 2u);
  EXPECT_EQ(a->runs[0].graph, QStringLiteral("a.tarvelin"));
  EXPECT_EQ(a->runs[0].parameters, QStringLiteral("-Dx=1"));
  EXPECT_EQ(a->runs[0].comments, QStringLiteral("first"));
  EXPECT_TRUE(a->runs[0].run);
  // 9997 stands in the entry until a child has run, and time and peak start as missing. An entry
  // that is never started shows these values in its row.
  EXPECT_EQ(a->runs[0].returnCode, 9997);
  EXPECT_TRUE(isMissingFloat(a->runs[0].executionTime));
  EXPECT_EQ(a->runs[0].peakMemory, kMissingKey);
  EXPECT_EQ(a->runs[1].graph, QStringLiteral("b.tarvelin"));
  EXPECT_TRUE(a->runs[1].parameters.isEmpty());
  EXPECT_FALSE(a->runs[1].run);
}

// The entry made for an empty element is switched on, so running such an element starts one child
// with an empty graph name.
TEST(ParallelRunElement, WithoutEntriesHasOneEmptyEntry) {
  auto a = make(QStringLiteral("<parallelRun/>"));
  ASSERT_EQ(a->runs.size(), 1u);
  EXPECT_TRUE(a->runs[0].graph.isEmpty());
  EXPECT_TRUE(a->runs[0].run);
  EXPECT_EQ(a->runs[0].returnCode, 9997);
}

TEST(ParallelRunElement, IsDeclaredAsBuiltin) {
  // The actions are declared before init(), and init() comes before create(); this test relies on
  // that order.
  declareBuiltinActions();
  ActionFactory::instance().init();
  GlobalParameters gp;
  // The unique_ptr takes over the object that create() returns. gp is declared first and so
  // outlives the action that was given its address.
  std::unique_ptr<ActionItem> a(ActionFactory::instance().create(parseElement(QStringLiteral("<parallelRun/>")), &gp));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->getTypeName(), "parallelRun");
}

// The attributes are given in another order than they are saved in, so this also fixes the written
// order. Saving the element that was read back must give the same text again.
TEST(ParallelRunSave, WritesWhatDiffersAndEveryEntry) {
  auto a = make(QStringLiteral(
      "<parallelRun idx='4' nRetry='2' maxConcurrentRun='3' getPeakMem='1' displayLogSubGraphs='1' abort='0'>"
      "<RunData run='0'><tarvelinGraph>a&lt;b.tarvelin</tarvelinGraph><parameters>-Dx=1</parameters></RunData>"
      "<RunData><tarvelinGraph>c.tarvelin</tarvelinGraph><comments>&#32;x&#32;</comments></RunData></parallelRun>"));
  QString out;
  a->save(out, QString());
  // run is written only for the entry that is off, and empty parameters or comments are left out.
  // The blanks around "x" are written as &#32;, which keeps them through the reading that follows.
  EXPECT_EQ(out, QStringLiteral(
                     "<parallelRun idx='4' maxConcurrentRun='3' abort='0' displayLogSubGraphs='1' nRetry='2' getPeakMem='1'>\n"
                     "<RunData run='0'><tarvelinGraph>a&lt;b.tarvelin</tarvelinGraph><parameters>-Dx=1</parameters>"
                     "</RunData>\n"
                     "<RunData><tarvelinGraph>c.tarvelin</tarvelinGraph><comments>&#32;x&#32;</comments></RunData>\n"
                     "</parallelRun>\n"));
  // What was written reads back the same.
  auto b = make(out);
  QString again;
  b->save(again, QString());
  EXPECT_EQ(again, out);
  // Comparing the two texts would not show blanks lost at both ends, so the value itself is
  // checked as well.
  EXPECT_EQ(b->runs[1].comments, QStringLiteral(" x "));
}

// maxConcurrentRun and abort are written even at their defaults 2 and 1, while nRetry, getPeakMem
// and displayLogSubGraphs are left out. The single empty entry is written too, with an empty
// graph.
TEST(ParallelRunSave, DefaultsWriteOnlyTheTwoAlwaysWritten) {
  auto a = make(QStringLiteral("<parallelRun idx='1'/>"));
  QString out;
  a->save(out, QString());
  EXPECT_EQ(out, QStringLiteral("<parallelRun idx='1' maxConcurrentRun='2' abort='1'>\n"
                                "<RunData><tarvelinGraph></tarvelinGraph></RunData>\n</parallelRun>\n"));
}

// ---- Arguments and shown parameters ----

struct CommandCase {
  const char* name;
  const char* parameters;
  // Passed to childCommand in this order, after the entry's number 3. The cases show their effect:
  // hidden adds "-s"; show or peak adds "-te"; show also puts the number and a colon behind it;
  // printOn puts the prefix in front of that number. With all of the first three on, the result is
  // "-s" and "-tepre 3:".
  bool hidden, printOn, show, peak;
  QStringList arguments;  // after the graph
  // Null and empty differ: "-P" at the end of the parameters gives a password that is empty but
  // present.
  const char* password;   // null: none
  // True when the parameters hold a "-D*" define, whose value must not be shown. A password alone
  // leaves it false.
  bool hidesValues;
};

class ParallelRunCommandLine : public testing::TestWithParam<CommandCase> {};

// The graph name holds a blank and quotes and must still be the first argument, unquoted and
// unescaped, in each case.
TEST_P(ParallelRunCommandLine, BuildsTheArgumentList) {
  const CommandCase& c = GetParam();
  const ParallelRunCommand cmd = ActionParallelRun::childCommand(QStringLiteral("my \"g\".tarvelin"),
                                                                 QString::fromUtf8(c.parameters), 3, c.hidden, c.printOn,
                                                                 QStringLiteral("pre "), c.show, c.peak);
  EXPECT_EQ(cmd.arguments, QStringList{QStringLiteral("my \"g\".tarvelin")} + c.arguments);
  // A null QString compares equal to an empty one, so the absence of a password has to be tested
  // with isNull().
  if (c.password == nullptr)
    EXPECT_TRUE(cmd.password.isNull());
  else
    EXPECT_EQ(cmd.password, QString::fromUtf8(c.password));
  EXPECT_EQ(cmd.hidesValues, c.hidesValues);
  for (const QString& a : cmd.arguments) {
    // Every string contains the empty string, so an empty password is left out of this check.
    if (c.password != nullptr && *c.password != '\0') EXPECT_FALSE(a.contains(QString::fromUtf8(c.password)));
  }
}

// The parameters are split at blanks outside quotes, and the quotes are dropped: "\"-Dz=1 2\"
// -W/tmp" gives two arguments. A word that starts with -P or -p is taken out and becomes the
// password, the last one winning. A "-D*" define stays in the list unchanged, as the child needs
// its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRunCommandLine,
    testing::Values(
        CommandCase{"consoleDefaults", "", true, true, true, false, {"-s", "-tepre 3:"}, nullptr, false},
        CommandCase{"onlyDisplayLog", "", false, false, true, false, {"-te3:"}, nullptr, false},
        CommandCase{"onlyPeakMemory", "", true, false, false, true, {"-s", "-te"}, nullptr, false},
        CommandCase{"nothingRead", "", false, false, false, false, {}, nullptr, false},
        CommandCase{"passwordToEnvironment",
                    "-Dx=1 -Psecret \"-Dy=a b\"",
                    true,
                    true,
                    true,
                    false,
                    {"-Dx=1", "-Dy=a b", "-s", "-tepre 3:"},
                    "secret",
                    false},
        CommandCase{"lowerCasePassword", "-pabc", false, false, false, false, {}, "abc", false},
        CommandCase{"emptyPassword", "-P", false, false, false, false, {}, "", false},
        // A "-P" alone takes the next word, whatever it holds.
        CommandCase{"passwordAloneTakesTheNextWord", "-P SCRIPTPW -Dx=1", false, false, false, false, {"-Dx=1"},
                    "SCRIPTPW", false},
        CommandCase{"passwordAloneTakesADash", "-Dx=1 -p -Dy=2", false, false, false, false, {"-Dx=1"}, "-Dy=2",
                    false},
        CommandCase{"passwordAloneAtTheEnd", "-Dx=1 -P", false, false, false, false, {"-Dx=1"}, "", false},
        CommandCase{"lastPasswordWins", "-Pa -Pb", false, false, false, false, {}, "b", false},
        CommandCase{"hiddenDefineStays", "-D*h=v", false, false, false, false, {"-D*h=v"}, nullptr, true},
        CommandCase{"hiddenDefineLowerCase", "-d*h=v", false, false, false, false, {"-d*h=v"}, nullptr, true},
        CommandCase{"quotedBlanks", "\"-Dz=1 2\" -W/tmp", false, false, false, false, {"-Dz=1 2", "-W/tmp"}, nullptr,
                    false}),
    [](const testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.name); });

struct MaskCase {
  const char* name;
  const char* parameters;
  // The text meant for the log and the rows, not for the child.
  const char* shown;
};

class ParallelRunMaskedParameters : public testing::TestWithParam<MaskCase> {};

// Masking works on the typed text, separately from childCommand, so both must agree on what counts
// as a password: "-P secret" hides the following word here just as it is taken from the arguments
// there.
TEST_P(ParallelRunMaskedParameters, HidesSecretsOnly) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(ActionParallelRun::maskedParameters(QString::fromUtf8(c.parameters)), QString::fromUtf8(c.shown));
}

// Text without secrets keeps its double blanks and quotes. A masked word is written anew: "-P
// secret" becomes "-P###", and "\"-D*h=a b\"" loses its quotes along with the value. A hidden
// define without a value has nothing to mask.
INSTANTIATE_TEST_SUITE_P(Cases, ParallelRunMaskedParameters,
                         testing::Values(MaskCase{"plainUnchanged", "-Dx=1  \"-Dy=a b\"", "-Dx=1  \"-Dy=a b\""},
                                         MaskCase{"empty", "", ""},
                                         MaskCase{"password", "-Dx=1 -Psecret \"-Dy=a b\"", "-Dx=1 -P### \"-Dy=a b\""},
                                         MaskCase{"lowerPassword", "-psecret", "-P###"},
                                         MaskCase{"passwordAlone", "-P secret -Dx=1", "-P### -Dx=1"},
                                         MaskCase{"hiddenDefine", "-D*h=v -Dk=2", "-D*h=### -Dk=2"},
                                         MaskCase{"hiddenWithBlank", "\"-D*h=a b\"", "-D*h=###"},
                                         MaskCase{"hiddenWithoutValue", "-D*h", "-D*h"}),
                         [](const testing::TestParamInfo<MaskCase>& i) { return std::string(i.param.name); });

// ---- The peak-memory pattern ----

struct PeakCase {
  const char* name;
  const char* bytes;
  // The expected return value: true when the bytes stop inside what may still become the pattern,
  // so that the next bytes have to be joined to them before a decision.
  bool more;
  int peak;  // after the call, from -5
};

class ParallelRunPeakMemory : public testing::TestWithParam<PeakCase> {};

// The peak starts at -5, a value no pattern can give, so a call that finds nothing is seen to
// leave it untouched.
TEST_P(ParallelRunPeakMemory, ReadsTheLastPattern) {
  const PeakCase& c = GetParam();
  int peak = -5;
  const QByteArray b(c.bytes);
  EXPECT_EQ(ActionParallelRun::parsePeakMemory(b.constData(), b.size(), &peak), c.more);
  EXPECT_EQ(peak, c.peak);
}

// The pattern is a tilde, a blank, digits and " MB)". After "~ 8" the number may go on, as in 812,
// so the call asks for more instead of taking 8. After "~ 12x" nothing can complete it and the
// answer is false. A broken pattern does not undo an earlier whole one ("~ 7 MB) ~ 9x" gives 7), a
// pattern without digits gives 0, and a number too large for int stops at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRunPeakMemory,
    testing::Values(PeakCase{"wholeLine", "Success! (finished - Peak Memory Consumption~ 812 MB)\r", false, 812},
                    PeakCase{"lastOfTwo", "~ 5 MB) x ~ 812 MB)", false, 812},
                    PeakCase{"noDigits", "~  MB)", false, 0},
                    PeakCase{"noPattern", "nothing here", false, -5},
                    PeakCase{"tildeWithoutBlank", "a~5 MB)", false, -5},
                    PeakCase{"cutAfterDigits", "Consumption~ 812", true, -5},
                    PeakCase{"cutAfterDigitsAndBlank", "Consumption~ 812 ", true, -5},
                    PeakCase{"cutAfterTilde", "Consumption~", true, -5},
                    PeakCase{"cutAfterTildeBlank", "Consumption~ ", true, -5},
                    PeakCase{"cutAfterFirstDigit", "Consumption~ 8", true, -5},
                    PeakCase{"otherByteAfterDigits", "~ 12x MB", false, -5},
                    PeakCase{"earlierPatternBeforeNoise", "~ 7 MB) ~ 9x", false, 7},
                    PeakCase{"hugeNumberSaturates", "~ 99999999999999999999 MB)", false, 2147483647}),
    [](const testing::TestParamInfo<PeakCase>& i) { return std::string(i.param.name); });

// ---- Reading a child's output ----

// A python child that writes the pieces to stderr, pausing the given milliseconds after each.
std::unique_ptr<ChildProcess> writer(const QStringList& piecesAndPauses) {
  // What follows the script after "-c" reaches it as sys.argv[1:]. The list must hold pairs of
  // text and pause, since the script reads a[i + 1] for each text.
  ChildJobOptions o;
  o.program = QStringLiteral("python3");
  o.arguments << QStringLiteral("-c")
              << QStringLiteral(
                     "import sys, time\n"
                     "a = sys.argv[1:]\n"
                     "for i in range(0, len(a), 2):\n"
                     "    sys.stderr.write(a[i]); sys.stderr.flush(); time.sleep(int(a[i + 1]) / 1000.0)\n")
              << piecesAndPauses;
  // Without the pipe readChildOutput would have nothing to read.
  o.pipeStderr = true;
  return ChildJob::start(o);
}

struct ReadCase {
  const char* name;
  QStringList pieces;  // text, pause ms, text, pause ms ...
  // The test starts from -1, so the 0 expected when the line never comes shows that the reading
  // itself sets the value.
  int peak;
};

// The chunk wait is one setting for the whole class ActionParallelRun, so it is saved and put back
// around each test; otherwise the short wait would stay on for the tests that follow. TearDown
// also runs after a failed ASSERT.
class ParallelRunChildOutput : public testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override { saved_ = ActionParallelRun::chunkWaitMilliseconds(); }
  void TearDown() override { ActionParallelRun::setChunkWaitMilliseconds(saved_); }
  int saved_ = 0;
};

TEST_P(ParallelRunChildOutput, KeepsThePeakOfPiecesAndAfterSilences) {
  const ReadCase& c = GetParam();
  // A short chunk wait: a silence of the child longer than it must not end the reading.
  ActionParallelRun::setChunkWaitMilliseconds(100);
  // Started after the wait is shortened, so the short value holds from the first read.
  std::unique_ptr<ChildProcess> child = writer(c.pieces);
  ASSERT_NE(child, nullptr);
  int peak = -1;
  // Must exist before the reading starts, or the first chunks would be missed.
  testsupport::LogCapture log;
  // Has to return only at the end of the child's output. If it stopped at the first silence, the
  // peak and the logged text would both fall short.
  ActionParallelRun::readChildOutput(child.get(), false, true, &peak, nullptr);
  ASSERT_TRUE(child->waitForExit(10000));
  EXPECT_EQ(peak, c.peak);
  // The logged chunks hold the whole output.
  QString expected;
  // Steps by two to skip the pauses.
  for (int i = 0; i < c.pieces.size(); i += 2) expected += c.pieces[i];
  QString logged;
  // Where the output is cut into chunks depends on timing, so the chunks are joined and just the
  // whole is compared.
  for (const auto& l : log.lines()) logged += l.text;
  EXPECT_EQ(logged, expected);
}

// Ends right after the tilde, so that the cases can cut the line at each point of the pattern that
// follows.
const QString kHead = QStringLiteral("0:Success! (finished after 0.00 seconds - Peak Memory Consumption~");

// Pauses of 150 ms are longer than the 100 ms wait, so the pieces come in separate reads: " 8" and
// then "12 MB)" must give 812, not 8 or 12. The 600 ms case covers a silence of several waits in a
// row before the line appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRunChildOutput,
    testing::Values(ReadCase{"whole", {kHead + QStringLiteral(" 812 MB)\r"), QStringLiteral("0")}, 812},
                    ReadCase{"cutAfterDigits",
                             {kHead + QStringLiteral(" 812"), QStringLiteral("150"), QStringLiteral(" MB)\r"),
                              QStringLiteral("0")},
                             812},
                    ReadCase{"cutAfterTilde",
                             {kHead, QStringLiteral("150"), QStringLiteral(" 812 MB)\r"), QStringLiteral("0")},
                             812},
                    ReadCase{"cutAfterTildeBlank",
                             {kHead + QStringLiteral(" "), QStringLiteral("150"), QStringLiteral("812 MB)\r"),
                              QStringLiteral("0")},
                             812},
                    ReadCase{"cutAfterFirstDigit",
                             {kHead + QStringLiteral(" 8"), QStringLiteral("150"), QStringLiteral("12 MB)\r"),
                              QStringLiteral("0")},
                             812},
                    ReadCase{"afterLongSilence",
                             {QStringLiteral("started\n"), QStringLiteral("600"), kHead + QStringLiteral(" 812 MB)\r"),
                              QStringLiteral("0")},
                             812},
                    ReadCase{"withoutTheLine", {QStringLiteral("no such line\n"), QStringLiteral("0")}, 0}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(ParallelRunChildOutputVolume, ReadsMoreThanAPipeHolds) {
  // 1 MiB of output, then the line: a reader that stopped early would leave the child blocked.
  ChildJobOptions o;
  // The pattern comes after the bulk, so 44 can be found only by a reader that gets through 1 <<
  // 20 = 1048576 bytes first.
  o.program = QStringLiteral("python3");
  o.arguments << QStringLiteral("-c")
              << QStringLiteral(
                     "import sys\n"
                     "sys.stderr.write('x' * (1 << 20))\n"
                     "sys.stderr.write(' - Peak Memory Consumption~ 44 MB)')\n");
  o.pipeStderr = true;
  std::unique_ptr<ChildProcess> child = ChildJob::start(o);
  ASSERT_NE(child, nullptr);
  int peak = -1;
  // The reading comes before waitForExit: a child blocked on a full pipe cannot end, so waiting
  // first would run into the time limit.
  ActionParallelRun::readChildOutput(child.get(), false, false, &peak, nullptr);
  ASSERT_TRUE(child->waitForExit(20000));
  EXPECT_EQ(child->exitCode(), 0);
  EXPECT_EQ(peak, 44);
}

// ---- Runs inside the test program ----

// A parallelRun read by a consumer.
struct ParallelRunInProcess {
  // Declared first and so destroyed last, because the action and the consumer are both built with
  // its address.
  GlobalParameters gp;
  std::unique_ptr<ActionParallelRun> action;
  std::unique_ptr<fakes::FakeMerge> consumer;

  // Prepares both actions, joins output pin 0 of the parallelRun to input pin 0 of the consumer
  // and sets the state to Running. init() is left to the test, which can change gp before it.
  explicit ParallelRunInProcess(const QString& xml) {
    action = make(xml, &gp);
    consumer = std::make_unique<fakes::FakeMerge>(parseElement(QStringLiteral("<FakeMerge in='1'/>")), &gp);
    fakes::prepare(action.get());
    fakes::prepare(consumer.get());
    fakes::link(action.get(), 0, consumer.get(), 0);
    gp.runningState.store(GlobalParameters::Running);
  }
  // Pulls through the consumer until null marks the end; the children run during these pulls.
  // init() must have succeeded before.
  std::vector<QVector<QString>> rows() {
    std::vector<QVector<QString>> out;
    while (const OneRow* r = consumer->getNextRowFromInPin(0)) out.push_back(r->getRowDeep());
    return out;
  }
};

// init() returns true for failure, which is why the other tests assert false. The refusal shows in
// three places: the log, the action's errorFlag and the shared running state.
TEST(ParallelRunInit, RefusesANegativeWorkerCount) {
  ParallelRunInProcess r(QStringLiteral("<parallelRun maxConcurrentRun='-1'/>"));
  // Created before init(), which writes the message.
  testsupport::LogCapture log;
  EXPECT_TRUE(r.action->init());
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: parallelRun: maxConcurrentRun must not be negative (-1)")));
  EXPECT_TRUE(r.action->errorFlag);
  EXPECT_EQ(r.gp.runningState.load(), GlobalParameters::Error);
}

// Zero workers is allowed, unlike a negative count, and gives a row for each entry without
// starting a child.
TEST(ParallelRunSteps, NoWorkerStartsNothingAndShowsTheInitialValues) {
  ParallelRunInProcess r(QStringLiteral("<parallelRun maxConcurrentRun='0'>"
                       "<RunData><tarvelinGraph>a.tarvelin</tarvelinGraph><parameters>-Psecret</parameters>"
                       "<comments>&gt;1+1</comments></RunData>"
                       "<RunData run='0'><tarvelinGraph>b.tarvelin</tarvelinGraph></RunData></parallelRun>"));
  ASSERT_FALSE(r.action->init());
  // Checked before the first row is pulled.
  EXPECT_EQ(r.action->computeCompletion(), 0.0f);
  const auto rows = r.rows();
  ASSERT_EQ(rows.size(), 2u);
  // Comments are data: a ">" text is not run.
  EXPECT_EQ(rows[0], (QVector<QString>{"a.tarvelin", "-P###", ">1+1", "9997", QString(), QString()}));
  // An entry that is switched off has an empty return code; 9997 is for one that was to run but
  // did not.
  EXPECT_EQ(rows[1], (QVector<QString>{"b.tarvelin", "", "", QString(), QString(), QString()}));
  // The columns and their types, in the order used by the rows above and by the CSV lines of the
  // console tests.
  const OneRow* meta = r.action->getOutputRowForOutputPin(0);
  const char* names[] = {"Executed", "Parameters", "Comments", "ReturnCode", "ExecutionTime", "PeakMemoryConsumption"};
  const char types[] = {'U', 'U', 'U', 'F', 'F', 'K'};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(meta->colName(i), QLatin1String(names[i]));
    EXPECT_EQ(char(meta->getMetaType(i).type), types[i]);
  }
  EXPECT_EQ(r.action->close(), 0);
}

TEST(ParallelRunSteps, MetadataRunStartsNoChild) {
  ParallelRunInProcess r(QStringLiteral("<parallelRun><RunData><tarvelinGraph>nothing.tarvelin</tarvelinGraph></RunData>"
                                        "</parallelRun>"));
  // Set before init(), so the whole step sees it. Unlike the test above, the entry is on and the
  // default of two workers applies; this flag alone must prevent the start.
  r.gp.metadataOnly = true;
  ASSERT_FALSE(r.action->init());
  const auto rows = r.rows();
  ASSERT_EQ(rows.size(), 1u);
  // A child would have ended with the console's code for a missing graph.
  EXPECT_EQ(rows[0][3], QStringLiteral("9997"));
  EXPECT_EQ(r.action->close(), 0);
}

TEST(ParallelRunSteps, ConsoleBesideTheLibrary) {
  EXPECT_EQ(ApplicationFolder::consoleProgram(), QStringLiteral(TARVELIN_BIN_DIR "/TarvelinConsole"));
}

// wakeAll is called from this thread while another one is blocked pulling rows. The child must be
// killed, the pull must return without a row, and the child must be gone from the registered ones.
TEST(ParallelRunWakeAll, KillsTheChildAndTheStepEndsWithoutRows) {
  // The child console blocks for ever opening a named pipe as its graph.
  const QString dir = testsupport::makeTempDir(QStringLiteral("wake"));
  const QString fifo = dir + QStringLiteral("/blocked.tarvelin");
  // Opening a named pipe for reading blocks until someone opens it for writing, and nobody does
  // here. The child therefore cannot end by itself before wakeAll.
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ParallelRunInProcess r(QStringLiteral("<parallelRun maxConcurrentRun='1'><RunData><tarvelinGraph>%1</tarvelinGraph></RunData>"
                       "</parallelRun>")
            .arg(fifo));
  ASSERT_FALSE(r.action->init());
  // Taken as the base for the later comparisons, so that they do not assume a count of 0.
  const int before = ChildJob::registeredCount();
  std::atomic<bool> done{false};
  // -1 means the pull has not returned, which keeps it apart from the expected 0 rows. Both values
  // are atomic because the other thread writes them.
  std::atomic<int> rows{-1};
  // The pull does not return while the child is blocked, so it needs a thread of its own. The
  // thread uses the locals by reference and must end before they go out of scope.
  std::unique_ptr<QThread> puller(QThread::create([&] {
    rows = int(r.rows().size());
    done = true;
  }));
  puller->start();
  // Bounded wait for the child to be running.
  for (int i = 0; i < 2000 && ChildJob::registeredCount() == before; ++i) QThread::msleep(5);
  // Calling wakeAll before a child is registered would not test the killing of a running one.
  ASSERT_GT(ChildJob::registeredCount(), before);
  r.action->wakeAll();
  // Joining the thread makes the values below final and keeps close() from running beside a pull.
  // The limit of 20 s turns a wakeAll without effect into a failure instead of a hang.
  ASSERT_TRUE(puller->wait(20000));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(rows.load(), 0);
  // Back to the base: the killed child is no longer registered even before close().
  EXPECT_EQ(ChildJob::registeredCount(), before);
  r.action->close();
}

}  // namespace
