/*
 * Checks how a text becomes a value or a path: a leading '>' marks a script expression, and a
 * leading ':/' or ':\' is resolved against the folder of the graph file. Expressions are evaluated
 * before the path rule, so a computed ':/...' is resolved too. The free functions come first, with
 * a GlobalParameters supplying variables, graph path and relative-path switch, or with null in its
 * place. The ActionItem members are then held to the same rules, followed by the setup of the
 * script engine. The installer hook outlives a single test, so the test that sets it also clears
 * it.
 */
#include <gtest/gtest.h>

#include <QScriptEngine>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/Expansion.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"

namespace {

// The marker counts only as the very first character: in " >x" the leading space makes the whole
// text plain.
TEST(Expansion, PlainTextIsReturnedUnchanged) {
  GlobalParameters gp;
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral("a+b")), QStringLiteral("a+b"));
  EXPECT_EQ(evaluateExpression(nullptr, nullptr, QStringLiteral(" >x")), QStringLiteral(" >x"));
}

// Variables reach the script as strings, so with X holding "5", X+1 joins text and gives "51", not
// 6.
TEST(Expansion, ExpressionsSeeGlobalVariablesAsText) {
  GlobalParameters gp;
  gp.addParam(QStringLiteral("X"), QStringLiteral("5"), false);
  gp.addParam(QStringLiteral("Math"), QStringLiteral("shadowed"), false);
  // A null QVariant must read as empty text, not as "undefined" or "null"; the brackets in the
  // expression below make that visible.
  gp.addParam(QStringLiteral("N"), QVariant(), false);
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">'a'+'b'")), QStringLiteral("ab"));
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">X+1")), QStringLiteral("51"));
  // A name the engine already has keeps its own meaning.
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">typeof Math")), QStringLiteral("object"));
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">'['+N+']'")), QStringLiteral("[]"));
  // Writes stay in the variable after the engine is gone, as text.
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">X=7; 'done'")), QStringLiteral("done"));
  // The script assigned the number 7, yet the variable holds the string "7"; the next line shows
  // that a later expansion sees the new value.
  EXPECT_EQ(gp.getParam(QStringLiteral("X")), QVariant(QStringLiteral("7")));
  EXPECT_EQ(gp.expandString2(QStringLiteral(">X")), QStringLiteral("7"));
  // Without a GlobalParameters there are no variables.
  EXPECT_TRUE(evaluateExpression(nullptr, nullptr, QStringLiteral(">X")).startsWith(QLatin1Char('\n')));
}

TEST(Expansion, TempDirIsTheWorkingDirectory) {
  GlobalParameters gp;
  gp.wDirLoc = 0;
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">tempDir")), gp.workingDir());
}

// A failed script is reported through the returned text itself, which begins with a newline;
// callers get no separate error flag. This covers both a text that doesn't parse and an exception
// thrown while it runs.
TEST(Expansion, ScriptErrorsBecomeTheErrorText) {
  const QString r = evaluateExpression(nullptr, nullptr, QStringLiteral(">1+;"));
  EXPECT_TRUE(r.startsWith(QLatin1Char('\n')));
  EXPECT_TRUE(r.endsWith(QLatin1Char('\n')));
  EXPECT_TRUE(r.contains(QStringLiteral("SyntaxError"))) << r.toStdString();
  const QString thrown = evaluateExpression(nullptr, nullptr, QStringLiteral(">throw new Error('boom')"));
  // Only the beginning is compared, which leaves open what follows the message.
  EXPECT_TRUE(thrown.startsWith(QStringLiteral("\nError: boom\n"))) << thrown.toStdString();
}

struct PathCase {
  const char* graph;
  bool relative;
  const char* text;
  const char* expected;
};

class FilePath : public testing::TestWithParam<PathCase> {};

// The action argument is null here: the path rule needs just the graph file and the switch from
// gp.
TEST_P(FilePath, ResolvesGraphRelativePaths) {
  GlobalParameters gp;
  gp.graphFile = QString::fromUtf8(GetParam().graph);
  gp.graphRelativePaths = GetParam().relative;
  EXPECT_EQ(expandFilePath(nullptr, &gp, QString::fromUtf8(GetParam().text)),
            QString::fromUtf8(GetParam().expected));
}

// In the first case the colon gives way to the graph's folder: "/data/g" and "/in/a.csv" make
// "/data/g/in/a.csv". Backslashes become slashes on the way. For a graph at the root the result
// has a single slash, and without the switch or the leading colon the text stays as it is. The
// last case evaluates to ":/b.csv" first and is resolved after that.
INSTANTIATE_TEST_SUITE_P(
    Rules, FilePath,
    testing::Values(PathCase{"/data/g/x.tarvelin", true, ":/in/a.csv", "/data/g/in/a.csv"},
                    PathCase{"/data/g/x.tarvelin", true, ":\\in\\a.csv", "/data/g/in/a.csv"},
                    PathCase{"/x.tarvelin", true, ":/a.csv", "/a.csv"},
                    PathCase{"/data/g/x.tarvelin", false, ":/a.csv", ":/a.csv"},
                    PathCase{"/data/g/x.tarvelin", true, "rel/a.csv", "rel/a.csv"},
                    PathCase{"/data/g/x.tarvelin", true, ">':/'+'b.csv'", "/data/g/b.csv"}));

TEST(FilePath, WithoutGlobalParametersNoPathRule) {
  EXPECT_EQ(expandFilePath(nullptr, nullptr, QStringLiteral(":/a.csv")), QStringLiteral(":/a.csv"));
}

// The split member is the value that the expression sees as SplitVal.
struct OutputCase {
  const char* graph;
  bool relative;
  const char* text;
  const char* split;
  const char* expected;
};

class OutputFile : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputFile, NamesOnePartOfASplitOutput) {
  GlobalParameters gp;
  gp.graphFile = QString::fromUtf8(GetParam().graph);
  gp.graphRelativePaths = GetParam().relative;
  EXPECT_EQ(expandOutputFilePath(nullptr, &gp, QString::fromUtf8(GetParam().text), QString::fromUtf8(GetParam().split)),
            QString::fromUtf8(GetParam().expected));
}

// SplitVal has a meaning only inside an expression: the last case has no '>' and keeps the word
// literally. An empty split value is accepted, and the path rule still applies.
INSTANTIATE_TEST_SUITE_P(
    Rules, OutputFile,
    testing::Values(OutputCase{"/data/g/x.tarvelin", true, ">SplitVal+'.csv'", "3", "3.csv"},
                    OutputCase{"/data/g/x.tarvelin", true, ">':/out/'+SplitVal+'.csv'", "7", "/data/g/out/7.csv"},
                    OutputCase{"/data/g/x.tarvelin", true, ":\\out\\a.csv", "", "/data/g/out/a.csv"},
                    // A graph at the root keeps the slash of the text after its own.
                    OutputCase{"/x.tarvelin", true, ":/a.csv", "1", "//a.csv"},
                    OutputCase{"/data/g/x.tarvelin", false, ":/a.csv", "1", ":/a.csv"},
                    OutputCase{"/data/g/x.tarvelin", true, "SplitVal.csv", "1", "SplitVal.csv"}));

// The argument wins over a variable of the same name, while other variables such as Ext stay
// visible beside it.
TEST(OutputFile, SplitValueIsNotReplacedByAVariable) {
  GlobalParameters gp;
  gp.addParam(QStringLiteral("SplitVal"), QStringLiteral("variable"), false);
  gp.addParam(QStringLiteral("Ext"), QStringLiteral(".txt"), false);
  EXPECT_EQ(expandOutputFilePath(nullptr, &gp, QStringLiteral(">SplitVal+Ext"), QStringLiteral("p")),
            QStringLiteral("p.txt"));
}

TEST(OutputFile, SplitValueIsDataNotCode) {
  GlobalParameters gp;
  // Pasted into the script source in quotes, this value would read ''+(X='changed')+'' and assign
  // X. It must come back character for character instead.
  const QString value = QStringLiteral("'+(X='changed')+'");
  gp.addParam(QStringLiteral("X"), QStringLiteral("kept"), false);
  EXPECT_EQ(expandOutputFilePath(nullptr, &gp, QStringLiteral(">SplitVal"), value), value);
  // A split value that itself starts with '>' isn't evaluated a second time.
  EXPECT_EQ(expandOutputFilePath(nullptr, &gp, QStringLiteral(">SplitVal"), QStringLiteral(">X")), QStringLiteral(">X"));
  EXPECT_EQ(gp.getParam(QStringLiteral("X")), QVariant(QStringLiteral("kept")));
}

// The leading newline has to survive even with relative paths on, since it is what marks the
// result as an error.
TEST(OutputFile, ScriptErrorIsReturnedWithoutThePathStep) {
  GlobalParameters gp;
  gp.graphFile = QStringLiteral("/data/g/x.tarvelin");
  gp.graphRelativePaths = true;
  const QString r = expandOutputFilePath(nullptr, &gp, QStringLiteral(">nope+1"), QStringLiteral("1"));
  EXPECT_TRUE(r.startsWith(QStringLiteral("\nReferenceError: Can't find variable: nope\n"))) << r.toStdString();
  EXPECT_TRUE(r.endsWith(QLatin1Char('\n')));
}

// SplitVal is bound even without a GlobalParameters, but the resulting ":/a" then has no graph
// folder to be resolved against.
TEST(OutputFile, WithoutGlobalParametersNoPathRule) {
  EXPECT_EQ(expandOutputFilePath(nullptr, nullptr, QStringLiteral(">':/'+SplitVal"), QStringLiteral("a")),
            QStringLiteral(":/a"));
}

// Data paths aren't evaluated: ">X" comes back as it is although X exists.
TEST(DataPath, OnlyTheGraphRelativeRule) {
  GlobalParameters gp;
  gp.graphFile = QStringLiteral("/data/g/x.tarvelin");
  gp.graphRelativePaths = true;
  gp.addParam(QStringLiteral("X"), QStringLiteral("5"), false);
  EXPECT_EQ(expandDataPath(&gp, QStringLiteral(">X")), QStringLiteral(">X"));
  EXPECT_EQ(expandDataPath(&gp, QStringLiteral(":/in/a.csv")), QStringLiteral("/data/g/in/a.csv"));
  EXPECT_EQ(expandDataPath(&gp, QStringLiteral(":\\in\\a.csv")), QStringLiteral("/data/g/in/a.csv"));
  EXPECT_EQ(expandDataPath(nullptr, QStringLiteral(":/in/a.csv")), QStringLiteral(":/in/a.csv"));
}

// Slashes, backslashes and a NUL character are refused. Of the values made of dots alone, just
// ".." is refused; ".", "..." and the empty value pass.
TEST(SplitValue, ValuesThatCouldLeaveTheFolderAreRefused) {
  const struct {
    QString value;
    bool safe;
  } cases[] = {{QStringLiteral("2024"), true},     {QStringLiteral("a.b"), true},
               {QStringLiteral("."), true},        {QStringLiteral("...") , true},
               {QString(), true},                  {QStringLiteral(".."), false},
               {QStringLiteral("../x"), false},    {QStringLiteral("a/b"), false},
               {QStringLiteral("a\\b"), false},    {QStringLiteral("/etc"), false},
               {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false}};
  for (const auto& c : cases) EXPECT_EQ(splitValueIsSafe(c.value), c.safe) << c.value.toStdString();
}

// The threads share one GlobalParameters and only read its variable. For thread 2 and step 7 the
// script is Base+'2-7' and must give "b2-7".
TEST(Expansion, ExpressionsRunOnSeveralThreadsAtOnce) {
  GlobalParameters gp;
  gp.addParam(QStringLiteral("Base"), QStringLiteral("b"), false);
  std::vector<std::thread> threads;
  // Mismatches are counted atomically in the threads and checked once, after the join.
  std::atomic<int> wrong{0};
  // t is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const QString expected = QStringLiteral("b%1-%2").arg(t).arg(i);
        if (evaluateExpression(nullptr, &gp, QStringLiteral(">Base+'%1-%2'").arg(t).arg(i)) != expected) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An action with nothing of its own: only the expansion members are used.
class PlainAction : public ActionItem {
 public:
  // The empty node gives the base class no attributes to read; gp may be null, as a later test
  // passes it.
  explicit PlainAction(GlobalParameters* gp) : ActionItem(XMLNode::emptyNode(), gp) {}
  const char* getTypeName() const override { return "plain"; }
  void save(QString&, const QString&) override {}
  void resetStepFunction() override {}
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
};

// The members differ in their steps: expandString evaluates without the path rule, expandFile does
// both, expandOutputFile adds SplitVal, and expandDataFile applies just the path rule. Dir holds
// ":/out/", so Dir+'b.csv' becomes ":/out/b.csv" and then "/data/g/out/b.csv".
TEST(ActionExpansion, MembersUseTheActionsGlobalParameters) {
  GlobalParameters gp;
  gp.graphFile = QStringLiteral("/data/g/x.tarvelin");
  gp.graphRelativePaths = true;
  gp.addParam(QStringLiteral("Dir"), QStringLiteral(":/out/"), false);
  PlainAction action(&gp);
  EXPECT_EQ(action.expandString(QStringLiteral(">'a'+'b'")), QStringLiteral("ab"));
  EXPECT_EQ(action.expandString(QStringLiteral(":/a.csv")), QStringLiteral(":/a.csv"));
  EXPECT_EQ(action.expandFile(QStringLiteral(":/in/a.csv")), QStringLiteral("/data/g/in/a.csv"));
  EXPECT_EQ(action.expandFile(QStringLiteral(">Dir+'b.csv'")), QStringLiteral("/data/g/out/b.csv"));
  EXPECT_EQ(action.expandOutputFile(QStringLiteral(">SplitVal+'.csv'"), QStringLiteral("3")), QStringLiteral("3.csv"));
  EXPECT_EQ(action.expandOutputFile(QStringLiteral(">Dir+SplitVal+'.csv'"), QStringLiteral("3")),
            QStringLiteral("/data/g/out/3.csv"));
  EXPECT_EQ(action.expandDataFile(QStringLiteral(">Dir")), QStringLiteral(">Dir"));
  EXPECT_EQ(action.expandDataFile(QStringLiteral(":/d.csv")), QStringLiteral("/data/g/d.csv"));
  const QString error = action.expandString(QStringLiteral(">1+;"));
  EXPECT_TRUE(error.startsWith(QLatin1Char('\n')) && error.endsWith(QLatin1Char('\n')) &&
              error.contains(QStringLiteral("SyntaxError")))
      << error.toStdString();

  // At the root the two members give different results for the same text, "/a.csv" and "//a.csv";
  // code shared between them must keep that difference.
  GlobalParameters root;
  root.graphFile = QStringLiteral("/x.tarvelin");
  root.graphRelativePaths = true;
  PlainAction atRoot(&root);
  EXPECT_EQ(atRoot.expandFile(QStringLiteral(":/a.csv")), QStringLiteral("/a.csv"));
  EXPECT_EQ(atRoot.expandOutputFile(QStringLiteral(":/a.csv"), QString()), QStringLiteral("//a.csv"));
}

// Plain arithmetic needs no GlobalParameters, but tempDir isn't defined without one and gives the
// error text.
TEST(ActionExpansion, WithoutGlobalParametersExpressionsStillRun) {
  PlainAction action(nullptr);
  EXPECT_EQ(action.expandString(QStringLiteral(">1+2")), QStringLiteral("3"));
  EXPECT_TRUE(action.expandString(QStringLiteral(">tempDir")).startsWith(QLatin1Char('\n')));
  EXPECT_EQ(action.expandFile(QStringLiteral(":/a.csv")), QStringLiteral(":/a.csv"));
  EXPECT_EQ(action.expandOutputFile(QStringLiteral(">SplitVal"), QStringLiteral("s")), QStringLiteral("s"));
  EXPECT_EQ(action.expandDataFile(QStringLiteral(":/a.csv")), QStringLiteral(":/a.csv"));
}

// Written by the installer below, a free function that has no other place to leave its results.
// The pointer is only compared, not followed.
const GlobalParameters* seenGp = nullptr;
int installs = 0;

// A property of the engine's global object is visible to the expression as a plain name.
void recordingInstaller(const ActionItem*, const GlobalParameters* gp, QScriptEngine* engine) {
  ++installs;
  seenGp = gp;
  engine->globalObject().setProperty(QStringLiteral("marker"), QScriptValue(engine, QStringLiteral("m")));
}

TEST(ScriptGlobals, InstallerIsCalledOnceRegistered) {
  GlobalParameters gp;
  installs = 0;
  // Before registration the name is unknown and nothing is counted, so the count of 1 further down
  // belongs to the single evaluation after it.
  EXPECT_TRUE(evaluateExpression(nullptr, &gp, QStringLiteral(">marker")).startsWith(QLatin1Char('\n')));
  setInstallScriptGlobalsHook(recordingInstaller);
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">marker")), QStringLiteral("m"));
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(seenGp, &gp);
  // Without this the hook would stay registered for the tests that run later in the same process.
  setInstallScriptGlobalsHook(nullptr);
}

TEST(ScriptGlobals, FirstOfTwoVariablesIsBound) {
  GlobalParameters gp;
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("first")));
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("second")));
  // Declared after gp, the engine is destroyed first, while the variables bound to it still exist.
  QScriptEngine engine;
  gp.globalSetupEngine2(&engine);
  EXPECT_EQ(engine.evaluate(QStringLiteral("a")).toString(), QStringLiteral("first"));
  engine.evaluate(QStringLiteral("a = 5"));
  // The assignment reaches the first variable directly, as text, and leaves its namesake alone.
  EXPECT_EQ(gp.globalVariables[0]->value, QVariant(QStringLiteral("5")));
  EXPECT_EQ(gp.globalVariables[1]->value, QVariant(QStringLiteral("second")));
  // Still a string after a number was assigned, because reading the name gives the variable's
  // stored text.
  EXPECT_TRUE(engine.evaluate(QStringLiteral("typeof a")).toString() == QStringLiteral("string"));
}

// The first three arguments appear in the script as version, dbName and schemaName: 'db', '.', 's'
// and '2' join to "db.s2". Without '>' the statement passes through unchanged.
TEST(ScriptGlobals, SqlExpansionVariables) {
  GlobalParameters gp;
  EXPECT_EQ(gp.expandStringSQL("1", "db", "s", QStringLiteral("select 1")), QStringLiteral("select 1"));
  EXPECT_EQ(gp.expandStringSQL("2", "db", "s", QStringLiteral(">dbName+'.'+schemaName+version")),
            QStringLiteral("db.s2"));
}

}  // namespace
