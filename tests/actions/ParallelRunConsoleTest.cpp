// parallelRun in a real console whose children are a stand-in: a folder of its own holds a copy
// of the console (the host), a link to libtarvelin.so and a python "TarvelinConsole" that
// records its arguments and environment, writes what it is told to stderr and ends with the
// code it is told (both read from the JSON file it gets as its graph). The host finds the
// stand-in where it looks for the console: beside the library.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <signal.h>

#include "tests/common/TestSupport.h"

namespace {

// Each start appends its record under an exclusive file lock, because two entries may start
// together; the text is flushed and the lock released when the file closes. A first argument that
// is not a file, or is not JSON, gives an empty plan: no output and exit code 0. In "chunks" each
// pair is a text and a pause in milliseconds. With "hang" the pid is written to a temporary name
// and renamed, so child.pid never exists half written, and then the script sleeps for ever.
const char kStub[] =
    "#!/usr/bin/env python3\n"
    "import fcntl, json, os, sys, time\n"
    "here = os.path.dirname(os.path.abspath(__file__))\n"
    "args = sys.argv[1:]\n"
    "with open(os.path.join(here, 'starts.jsonl'), 'a') as f:\n"
    "    fcntl.flock(f, fcntl.LOCK_EX)\n"
    "    f.write(json.dumps({'argv': args, 'password': os.environ.get('TARVELIN_PASSWORD')}) + '\\n')\n"
    "plan = {}\n"
    "if args and os.path.isfile(args[0]):\n"
    "    try:\n"
    "        with open(args[0]) as f:\n"
    "            plan = json.load(f)\n"
    "    except ValueError:\n"
    "        plan = {}\n"
    "for text, pause in plan.get('chunks', []):\n"
    "    sys.stderr.write(text)\n"
    "    sys.stderr.flush()\n"
    "    time.sleep(pause / 1000.0)\n"
    "if plan.get('hang'):\n"
    "    tmp = os.path.join(here, 'child.pid.tmp')\n"
    "    with open(tmp, 'w') as f:\n"
    "        f.write(str(os.getpid()))\n"
    "    os.rename(tmp, os.path.join(here, 'child.pid'))\n"
    "    while True:\n"
    "        time.sleep(1)\n"
    "sys.exit(plan.get('exit', 0))\n";

// The folder with the host console, the library and the stand-in.
class StubFolder {
 public:
  // A constructor cannot use ASSERT, so the result is kept in ok and each test asserts it before
  // going on. The && chain stops at the first step that fails, which leaves ok false.
  StubFolder() {
    dir = testsupport::makeTempDir(QStringLiteral("prstub"));
    const QString bin = QStringLiteral(TARVELIN_BIN_DIR);
    ok = QFile::copy(bin + QStringLiteral("/TarvelinConsole"), dir + QStringLiteral("/host")) &&
         QFile::link(bin + QStringLiteral("/libtarvelin.so"), dir + QStringLiteral("/libtarvelin.so")) &&
         testsupport::writeFile(stub(), QByteArray(kStub)) &&
         QFile::setPermissions(stub(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A password left in the environment of the test run would be inherited by the host. A test
    // that wants the variable set has to set it after the folder is made.
    qunsetenv("TARVELIN_PASSWORD");
  }
  QString stub() const { return dir + QStringLiteral("/TarvelinConsole"); }

  // A JSON plan for the stand-in, used as a child's graph.
  void plan(const QString& name, const QByteArray& json) const { testsupport::writeFile(dir + QLatin1Char('/') + name, json); }

  // Runs the host on a graph of the parallelRun element into writeCSV (out.csv); its exit code.
  int run(const QString& parallelRun) {
    // The connectors join 1 to 2 and 2 to 3, so the element passed in must carry idx='1' or its
    // rows do not reach writeCSV. The file written as ":/out.csv" is the one rows() reads back
    // from this folder.
    const QString graph = QStringLiteral(
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<GlobalParameters/>\n"
                              "<ACTIONS>\n%1\n<writeCSV idx='2' sep=',' filename=':/out.csv'/>\n"
                              "<RunToFinishLine idx='3'/>\n</ACTIONS>\n<CONNECTORS>\n"
                              "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n"
                              "<c idxSrc='2' idxDest='3' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n")
                              .arg(parallelRun);
    // The fixed name matters: the cases where a graph runs itself name main.tarvelin as their
    // entry.
    testsupport::writeFile(dir + QStringLiteral("/main.tarvelin"), graph.toUtf8());
    QByteArray out, err;
    // The folder is the working directory, so relative graph names such as one.json find the plans
    // written by plan(). Standard output is collected but not kept; the checks use stderr.
    const int code = testsupport::run({dir + QStringLiteral("/host"), QStringLiteral("main.tarvelin")}, &out, &err, dir);
    log = QString::fromUtf8(err);
    return code;
  }

  // One record per start of the stand-in.
  std::vector<QJsonObject> starts() const {
    // Records come in the order in which the children got the lock, which need not be the order of
    // the entries. With no start there is no file and the list is empty, as the cases with 0
    // starts expect.
    std::vector<QJsonObject> records;
    for (const QByteArray& line : testsupport::readFile(dir + QStringLiteral("/starts.jsonl")).split('\n')) {
      // The text ends with a newline, so split leaves an empty last piece that is no record.
      if (!line.isEmpty()) records.push_back(QJsonDocument::fromJson(line).object());
    }
    return records;
  }

  // The rows of out.csv after its header.
  QStringList rows() const {
    // Rows are returned as whole lines, not split into fields. Lines may end in CR LF or LF, and
    // an empty file gives an empty list.
    QString text = QString::fromUtf8(testsupport::readFile(dir + QStringLiteral("/out.csv")));
    if (text.startsWith(QChar(0xFEFF))) text = text.mid(1);
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
    // removeFirst must not be called on an empty list, which is what a file that was never written
    // gives.
    if (!lines.isEmpty()) lines.removeFirst();
    return lines;
  }

  QString dir;
  QString log;  // the host's stderr
  bool ok = false;
};

QStringList argvOf(const QJsonObject& record) {
  QStringList a;
  for (const QJsonValue& v : record.value(QStringLiteral("argv")).toArray()) a << v.toString();
  return a;
}

// One run of the host: the element, the plans of its children, and what must be seen afterwards in
// the exit code, the log, the number of starts and the CSV.
struct PolicyCase {
  const char* name;
  const char* element;                  // the parallelRun element, idx 1
  std::vector<const char*> plans;       // "name=json"
  // The exit code of the host, not of the child: a child ending with 5 under the default policy
  // still gives 1 here.
  int exit;
  // Each text is looked for anywhere in the log, on its own; their order is not checked.
  std::vector<const char*> logLines;    // texts the host's stderr must hold
  // Counts retries as well as first starts: nRetry='2' with a child that fails each time gives 1 +
  // 2 = 3.
  int starts;
  // These are regular expressions, so a dot or an asterisk meant literally must be escaped, as in
  // "one\\.json".
  std::vector<const char*> rows;        // patterns of out.csv's rows; empty: not checked
};

class ParallelRunPolicies : public testing::TestWithParam<PolicyCase> {};

// The plans must be on disk before the run, and the log, the starts and the rows are meaningful
// only after it. The messages streamed with << are built only when a check fails, so f.log already
// holds the host's output there.
TEST_P(ParallelRunPolicies, RetriesReportsAndRows) {
  const PolicyCase& c = GetParam();
  StubFolder f;
  ASSERT_TRUE(f.ok);
  for (const char* p : c.plans) {
    const QString s = QString::fromUtf8(p);
    // For "one.json={...}" eq is 8: the first 8 characters are the file name and everything from
    // position 9 is the JSON, which may itself contain '='.
    const int eq = s.indexOf(QLatin1Char('='));
    f.plan(s.left(eq), s.mid(eq + 1).toUtf8());
  }
  EXPECT_EQ(f.run(QString::fromUtf8(c.element)), c.exit) << f.log.toStdString();
  for (const char* l : c.logLines) EXPECT_TRUE(f.log.contains(QString::fromUtf8(l))) << l << "\n" << f.log.toStdString();
  EXPECT_EQ(int(f.starts().size()), c.starts) << f.log.toStdString();
  if (!c.rows.empty()) {
    const QStringList rows = f.rows();
    // The count is asserted, not just expected, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(rows.size(), int(c.rows.size())) << rows.join(QLatin1Char('\n')).toStdString();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // \A and \z make the pattern cover the whole row, so an extra field or a longer number
      // fails. The group keeps an alternation in a pattern within both anchors.
      const QRegularExpression re(QStringLiteral("\\A(?:%1)\\z").arg(QString::fromUtf8(c.rows[i])));
      EXPECT_TRUE(re.match(rows[int(i)]).hasMatch()) << rows[int(i)].toStdString() << " vs " << c.rows[i];
    }
  }
}

// A number that starts with a digit, with an optional fraction or exponent, such as 0.05 or
// 1.2e-05. An empty field and the -1 of a child that could not start do not match. It is a plain
// literal so that it joins the literals beside it into one pattern.
#define TIME "[0-9][0-9.e+-]*"

// The return-code cases differ in three ways: whether code 1 counts as a failure to retry, whether
// there are retries at all, and whether the end is a warning (host exit 1) or an error (host exit
// 2). With abort 1, code 1 is started once and code 5 again; abort 3 retries code 1 too and ends
// in an error; abort 0 does not retry code 3. A cleared entry keeps its row with an empty return
// code, while an entry that no worker took shows 9997. A graph that names its own file is refused
// before any start, also when spelled "./main.tarvelin".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRunPolicies,
    testing::Values(
        PolicyCase{"abort1Code1NoRetry",
                   "<parallelRun idx='1' abort='1'><RunData><tarvelinGraph>one.json</tarvelinGraph></RunData></parallelRun>",
                   {"one.json={\"exit\": 1}"},
                   1,
                   {"Warning: Executing Tarvelin graph 'one.json' (return code=1)(nRetry=0)"},
                   1,
                   {"one\\.json,,,1," TIME ","}},
        PolicyCase{"abort1Code5Retried",
                   "<parallelRun idx='1' nRetry='1'><RunData><tarvelinGraph>five.json</tarvelinGraph></RunData></parallelRun>",
                   {"five.json={\"exit\": 5}"},
                   1,
                   {"Warning: Executing Tarvelin graph 'five.json' (return code=5)(nRetry=1)"},
                   2,
                   {"five\\.json,,,5," TIME ","}},
        PolicyCase{"abort3AlwaysOne",
                   "<parallelRun idx='1' abort='3' nRetry='2'><RunData><tarvelinGraph>one.json</tarvelinGraph></RunData>"
                   "</parallelRun>",
                   {"one.json={\"exit\": 1}"},
                   2,
                   {"Error Executing Tarvelin graph 'one.json' (return code=1)"},
                   3,
                   {}},
        PolicyCase{"abort2CodeOneIsAWarning",
                   "<parallelRun idx='1' abort='2'><RunData><tarvelinGraph>one.json</tarvelinGraph></RunData></parallelRun>",
                   {"one.json={\"exit\": 1}"},
                   1,
                   {"Warning: Executing Tarvelin graph 'one.json' (return code=1/warning)"},
                   1,
                   {}},
        PolicyCase{"abort0NoRetry",
                   "<parallelRun idx='1' abort='0'><RunData><tarvelinGraph>three.json</tarvelinGraph></RunData></parallelRun>",
                   {"three.json={\"exit\": 3}"},
                   1,
                   {"Warning: Executing Tarvelin graph 'three.json' (return code=3)(no retry)"},
                   1,
                   {"three\\.json,,,3," TIME ","}},
        PolicyCase{"clearedEntryIsNotRun",
                   "<parallelRun idx='1' maxConcurrentRun='2'><RunData><tarvelinGraph>a.json</tarvelinGraph></RunData>"
                   "<RunData run='0'><tarvelinGraph>b.json</tarvelinGraph></RunData>"
                   "<RunData><tarvelinGraph>c.json</tarvelinGraph></RunData></parallelRun>",
                   {},
                   0,
                   {},
                   2,
                   {"a\\.json,,,0," TIME ",", "b\\.json,,,,,", "c\\.json,,,0," TIME ","}},
        PolicyCase{"noWorkerStartsNothing",
                   "<parallelRun idx='1' maxConcurrentRun='0'><RunData><tarvelinGraph>a.json</tarvelinGraph></RunData>"
                   "<RunData><tarvelinGraph>b.json</tarvelinGraph><comments>c</comments></RunData></parallelRun>",
                   {},
                   0,
                   {},
                   0,
                   {"a\\.json,,,9997,,", "b\\.json,,c,9997,,"}},
        PolicyCase{"withoutEntries", "<parallelRun idx='1'/>", {}, 0, {}, 1, {",,,0," TIME ","}},
        PolicyCase{"runsItself",
                   "<parallelRun idx='1' maxConcurrentRun='1'><RunData><tarvelinGraph>main.tarvelin</tarvelinGraph>"
                   "</RunData></parallelRun>",
                   {},
                   2,
                   {"Error Executing Tarvelin graph 'main.tarvelin' (infinite loop detected)"},
                   0,
                   {}},
        PolicyCase{"runsItselfThroughAnotherPath",
                   "<parallelRun idx='1' maxConcurrentRun='1'><RunData><tarvelinGraph>./main.tarvelin</tarvelinGraph>"
                   "</RunData></parallelRun>",
                   {},
                   2,
                   {"Error Executing Tarvelin graph './main.tarvelin' (infinite loop detected)"},
                   0,
                   {}},
        PolicyCase{"hiddenValuesNotShown",
                   "<parallelRun idx='1'><RunData><tarvelinGraph>a.json</tarvelinGraph><parameters>-D*h=v</parameters>"
                   "</RunData></parallelRun>",
                   {},
                   0,
                   {"About to execute 0:'a.json' with some arguments"},
                   1,
                   {"a\\.json,-D\\*h=###,,0," TIME ","}},
        PolicyCase{"peakMemoryInPieces",
                   "<parallelRun idx='1' getPeakMem='1'><RunData><tarvelinGraph>p.json</tarvelinGraph></RunData>"
                   "</parallelRun>",
                   {"p.json={\"chunks\": [[\" - Peak Memory Consumption~ 8\", 200], [\"12 MB)\\r\", 0]]}"},
                   0,
                   {" - Peak Memory Consumption~ 812 MB)"},
                   1,
                   {"p\\.json,,,0," TIME ",812"}},
        PolicyCase{"peakMemoryAbsent",
                   "<parallelRun idx='1' getPeakMem='1'><RunData><tarvelinGraph>p.json</tarvelinGraph></RunData>"
                   "</parallelRun>",
                   {"p.json={\"chunks\": [[\"nothing\\r\", 0]]}"},
                   0,
                   {},
                   1,
                   {"p\\.json,,,0," TIME ",0"}}),
    [](const testing::TestParamInfo<PolicyCase>& i) { return std::string(i.param.name); });

// An element without entries still starts one child with an empty graph name. That name has to
// arrive as an argument of its own: if it were dropped, "-s" would move into the graph's place.
TEST(ParallelRunStarts, EmptyGraphNameIsOneArgument) {
  StubFolder f;
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.run(QStringLiteral("<parallelRun idx='1'/>")), 0) << f.log.toStdString();
  const auto starts = f.starts();
  // Asserted because starts[0] is read next.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(argvOf(starts[0]), (QStringList{QString(), QStringLiteral("-s"), QStringLiteral("-te0:")}));
}

// Follows one password to the places where it could appear: the child's arguments, its
// environment, the host's log and the CSV. Only the environment may hold it.
TEST(ParallelRunStarts, PasswordGoesThroughTheEnvironmentAndNeverShows) {
  StubFolder f;
  ASSERT_TRUE(f.ok);
  // Blanks and quotes in the name check that it reaches the child as one argument, unchanged. In
  // the XML below the quotes are written as &quot;.
  const QString graph = QStringLiteral("we \"ird\" name.json");
  f.plan(graph, "{}");
  EXPECT_EQ(f.run(QStringLiteral("<parallelRun idx='1'><RunData><tarvelinGraph>we &quot;ird&quot; name.json"
                                 "</tarvelinGraph><parameters>-Dx=1 -Psecret \"-Dy=a b\"</parameters></RunData>"
                                 "</parallelRun>")),
            0)
      << f.log.toStdString();
  const auto starts = f.starts();
  ASSERT_EQ(starts.size(), 1u);
  const QStringList argv = argvOf(starts[0]);
  // -Psecret is gone from the list, the quoted parameter has lost its quotes but kept its blank,
  // and the host's own options come last.
  EXPECT_EQ(argv, (QStringList{graph, QStringLiteral("-Dx=1"), QStringLiteral("-Dy=a b"), QStringLiteral("-s"),
                               QStringLiteral("-te0:")}));
  for (const QString& a : argv) EXPECT_FALSE(a.contains(QStringLiteral("secret"))) << a.toStdString();
  EXPECT_EQ(starts[0].value(QStringLiteral("password")).toString(), QStringLiteral("secret"));
  EXPECT_FALSE(f.log.contains(QStringLiteral("secret"))) << f.log.toStdString();
  // The log keeps the parameters as they were typed, quotes included, and replaces just the
  // password by ###.
  EXPECT_TRUE(f.log.contains(QStringLiteral("About to execute 0:'we \"ird\" name.json' with arguments: -Dx=1 -P### \"-Dy=a b\"")))
      << f.log.toStdString();
  const QString out = QString::fromUtf8(testsupport::readFile(f.dir + QStringLiteral("/out.csv")));
  EXPECT_FALSE(out.contains(QStringLiteral("secret"))) << out.toStdString();
  // Without this check an empty or missing CSV would pass the one above.
  EXPECT_TRUE(out.contains(QStringLiteral("-P###"))) << out.toStdString();
}

// Two entries, one with a password and one without, under a host that has a password of its own in
// its environment. The first child must get its own password and the second none.
TEST(ParallelRunStarts, OnlyAChildGivenAPasswordGetsOne) {
  StubFolder f;
  ASSERT_TRUE(f.ok);
  f.plan(QStringLiteral("a.json"), "{}");
  f.plan(QStringLiteral("b.json"), "{}");
  // The console's own password must not reach a child through its environment.
  qputenv("TARVELIN_PASSWORD", "S3CR3T");
  // The variable is set after StubFolder, whose constructor clears it, and the host inherits it
  // from this process. "-P JOBPW" is the form in which the password is a separate word.
  const int code = f.run(QStringLiteral("<parallelRun idx='1'><RunData><tarvelinGraph>a.json</tarvelinGraph>"
                                        "<parameters>-P JOBPW -Dx=1</parameters></RunData>"
                                        "<RunData><tarvelinGraph>b.json</tarvelinGraph></RunData></parallelRun>"));
  // Cleared before the first check, so that a failing assertion cannot leave the variable set for
  // later tests in this process.
  qunsetenv("TARVELIN_PASSWORD");
  EXPECT_EQ(code, 0) << f.log.toStdString();
  auto starts = f.starts();
  ASSERT_EQ(starts.size(), 2u);
  // The entries may run side by side: take them by their graph.
  if (argvOf(starts[0]).value(0) != QLatin1String("a.json")) std::swap(starts[0], starts[1]);
  EXPECT_EQ(argvOf(starts[0]), (QStringList{QStringLiteral("a.json"), QStringLiteral("-Dx=1"), QStringLiteral("-s"),
                                            QStringLiteral("-te0:")}));
  EXPECT_EQ(starts[0].value(QStringLiteral("password")).toString(), QStringLiteral("JOBPW"));
  EXPECT_EQ(argvOf(starts[1]).value(0), QStringLiteral("b.json"));
  EXPECT_TRUE(starts[1].value(QStringLiteral("password")).isNull());
  EXPECT_TRUE(f.log.contains(QStringLiteral("with arguments: -P### -Dx=1"))) << f.log.toStdString();
  const QString out = QString::fromUtf8(testsupport::readFile(f.dir + QStringLiteral("/out.csv")));
  // Both the entry's password and the host's own one must stay out of the log and the CSV.
  for (const QString& secret : {QStringLiteral("JOBPW"), QStringLiteral("S3CR3T")}) {
    EXPECT_FALSE(f.log.contains(secret)) << f.log.toStdString();
    EXPECT_FALSE(out.contains(secret)) << out.toStdString();
  }
}

// The other half of the hiddenValuesNotShown case: the value is masked in what is shown, but the
// child must receive "-D*h=v" unmasked.
TEST(ParallelRunStarts, HiddenDefineArrivesWhole) {
  StubFolder f;
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.run(QStringLiteral("<parallelRun idx='1'><RunData><tarvelinGraph>a.json</tarvelinGraph>"
                                 "<parameters>-D*h=v</parameters></RunData></parallelRun>")),
            0);
  const auto starts = f.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(argvOf(starts[0]), (QStringList{QStringLiteral("a.json"), QStringLiteral("-D*h=v"), QStringLiteral("-s"),
                                            QStringLiteral("-te0:")}));
  // Looks for "=v" and not for "v" alone, because the letter also occurs in the word Tarvelin in
  // the log.
  EXPECT_FALSE(f.log.contains(QStringLiteral("=v"))) << f.log.toStdString();
}

// The child's program is missing altogether, so there is no return code, and abort decides between
// an error and a warning.
struct CannotStartCase {
  const char* name;
  int abort;
  int exit;
  // Compared as written, including the two blanks before the bracket in the error text; the
  // warning has one.
  const char* line;
};

class ParallelRunCannotStart : public testing::TestWithParam<CannotStartCase> {};

TEST_P(ParallelRunCannotStart, ReportsByPolicy) {
  const CannotStartCase& c = GetParam();
  StubFolder f;
  ASSERT_TRUE(f.ok);
  // Taken away after the folder is complete and before the run, so the host looks in its usual
  // place and finds no program there.
  ASSERT_TRUE(QFile::remove(f.stub()));
  EXPECT_EQ(f.run(QStringLiteral("<parallelRun idx='1' abort='%1'><RunData><tarvelinGraph>a.json</tarvelinGraph>"
                                 "</RunData></parallelRun>")
                      .arg(c.abort)),
            c.exit)
      << f.log.toStdString();
  EXPECT_TRUE(f.log.contains(QString::fromUtf8(c.line))) << f.log.toStdString();
  // Under abort 0 the entry still gives a row: code 9998, time -1 and no peak. For the error case
  // the rows are not checked.
  if (c.abort == 0) EXPECT_EQ(f.rows(), QStringList{QStringLiteral("a.json,,,9998,-1,")});
}

// The same missing program ends the host with 2 under abort 1 and with 1 under abort 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRunCannotStart,
    testing::Values(CannotStartCase{"error", 1, 2, "Error Executing Tarvelin graph 'a.json'  (cannot start process)"},
                    CannotStartCase{"warning", 0, 1, "Warning: Executing Tarvelin graph 'a.json' (cannot start process)"}),
    [](const testing::TestParamInfo<CannotStartCase>& i) { return std::string(i.param.name); });

TEST(ParallelRunRealChildren, PeakMemoryOfEachChild) {
  // The graphs of the console case, run by the real console with real child consoles.
  const QString from = QStringLiteral(TARVELIN_SOURCE_DIR "/tests/e2e/cases/parallelrun_children");
  const QString dir = testsupport::makeTempDir(QStringLiteral("prreal"));
  // The graphs are copied so that peak.csv and other output land in the temporary folder and not
  // in the source tree.
  for (const char* name : {"peak.tarvelin", "child_ok.tarvelin", "child_abort.tarvelin", "empty.csv"})
    ASSERT_TRUE(QFile::copy(from + QLatin1Char('/') + QLatin1String(name), dir + QLatin1Char('/') + QLatin1String(name)));
  QByteArray err;
  EXPECT_EQ(testsupport::run({QStringLiteral(TARVELIN_BIN_DIR "/TarvelinConsole"), QStringLiteral("peak.tarvelin")},
                             nullptr, &err, dir),
            1)
      << err.toStdString();
  QString text = QString::fromUtf8(testsupport::readFile(dir + QStringLiteral("/peak.csv")));
  const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
  // A header and one row for each of the two children; the rows are then read by position.
  ASSERT_EQ(lines.size(), 3) << text.toStdString();
  const QStringList ok = lines[1].split(QLatin1Char(','));
  const QStringList aborted = lines[2].split(QLatin1Char(','));
  // Splitting at each comma works because no field of these rows holds one. The six fields are
  // asserted before they are indexed.
  ASSERT_EQ(ok.size(), 6);
  ASSERT_EQ(aborted.size(), 6);
  EXPECT_EQ(ok[0], QStringLiteral("child_ok.tarvelin"));
  EXPECT_EQ(ok[3], QStringLiteral("0"));
  EXPECT_GE(ok[4].toDouble(), 0.0);
  bool isNumber = false;
  // toUInt gives 0 for text that is no number and reports it through isNumber, so the next check
  // tells a bad field from a real 0.
  EXPECT_GT(ok[5].toUInt(&isNumber), 0u) << lines[1].toStdString();
  EXPECT_TRUE(isNumber);
  EXPECT_EQ(aborted[0], QStringLiteral("child_abort.tarvelin"));
  // The child's own return code is reported in the row even though the run of the parent goes on
  // and ends with 1.
  EXPECT_EQ(aborted[3], QStringLiteral("3"));
  // The Abort ends its console before the end-of-run line that holds the peak.
  EXPECT_EQ(aborted[5], QStringLiteral("0"));
}

// The parameter is the signal sent to the host.
class ParallelRunKilledConsole : public testing::TestWithParam<int> {};

// Starts the host with a child that never ends, waits until the child has reported its pid,
// signals the host alone and checks that the child goes too.
TEST_P(ParallelRunKilledConsole, TakesItsChildrenAlong) {
  StubFolder f;
  ASSERT_TRUE(f.ok);
  f.plan(QStringLiteral("hang.json"), "{\"hang\": true}");
  // The host is started without waiting for it, so that it can be killed while its child runs.
  const QString graph = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<GlobalParameters/>\n<ACTIONS>\n"
      "<parallelRun idx='1'><RunData><tarvelinGraph>hang.json</tarvelinGraph></RunData></parallelRun>\n"
      "<RunToFinishLine idx='3'/>\n</ACTIONS>\n<CONNECTORS>\n<c idxSrc='1' idxDest='3' idxPinOut='0' idxPinIn='0'/>\n"
      "</CONNECTORS>\n</TARVELIN>\n");
  testsupport::writeFile(f.dir + QStringLiteral("/main.tarvelin"), graph.toUtf8());
  // The destructor of QProcess kills a process that still runs, so the host does not stay behind
  // when an ASSERT leaves the test early.
  QProcess host;
  host.setWorkingDirectory(f.dir);
  host.start(f.dir + QStringLiteral("/host"), {QStringLiteral("main.tarvelin")});
  // processId() is valid only once the process has started.
  ASSERT_TRUE(host.waitForStarted(10000));
  const QString pidFile = f.dir + QStringLiteral("/child.pid");
  for (int i = 0; i < 2000 && !QFileInfo::exists(pidFile); ++i) QThread::msleep(10);
  ASSERT_TRUE(QFileInfo::exists(pidFile)) << host.readAllStandardError().toStdString();
  const qint64 child = testsupport::readFile(pidFile).trimmed().toLongLong();
  // toLongLong gives 0 for text that is no number, and kill() with 0 or a negative pid would
  // signal whole groups of processes, this test perhaps among them.
  ASSERT_GT(child, 0);
  ::kill(pid_t(host.processId()), GetParam());
  ASSERT_TRUE(host.waitForFinished(20000));
  // An EXPECT, so that a failure still reaches the clean-up below.
  EXPECT_TRUE(testsupport::waitGone(child, 10)) << "child " << child << " outlived the console";
  // A child that outlived the host would sleep for ever. It is signalled only while it still
  // exists, as a freed pid may be given to another process.
  if (!testsupport::processGone(child)) ::kill(pid_t(child), SIGKILL);
}

// SIGTERM can be handled by the host, but SIGKILL cannot: there the child must go without any code
// of the host running after the signal.
INSTANTIATE_TEST_SUITE_P(Signals, ParallelRunKilledConsole, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& i) {
                           // The names of parameterized tests may hold only letters, digits and
                           // underscores, so the signals are named here.
                           return std::string(i.param == SIGTERM ? "TERM" : "KILL");
                         });

}  // namespace
