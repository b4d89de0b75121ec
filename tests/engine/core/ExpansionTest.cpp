#include <gtest/gtest.h>

#include <QScriptEngine>

#include "engine/core/Expansion.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"

namespace {

TEST(Expansion, PlainTextIsReturnedUnchanged) {
  GlobalParameters gp;
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral("a+b")), QStringLiteral("a+b"));
  EXPECT_EQ(evaluateExpression(nullptr, nullptr, QStringLiteral(" >x")), QStringLiteral(" >x"));
}

TEST(Expansion, ExpressionsSeeGlobalVariablesAsText) {
  GlobalParameters gp;
  gp.addParam(QStringLiteral("X"), QStringLiteral("5"), false);
  gp.addParam(QStringLiteral("Math"), QStringLiteral("shadowed"), false);
  gp.addParam(QStringLiteral("N"), QVariant(), false);
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">'a'+'b'")), QStringLiteral("ab"));
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">X+1")), QStringLiteral("51"));
  // A name the engine already has keeps its own meaning.
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">typeof Math")), QStringLiteral("object"));
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">'['+N+']'")), QStringLiteral("[]"));
  // Writes stay in the variable after the engine is gone, as text.
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">X=7; 'done'")), QStringLiteral("done"));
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

TEST(Expansion, ScriptErrorsBecomeTheErrorText) {
  const QString r = evaluateExpression(nullptr, nullptr, QStringLiteral(">1+;"));
  EXPECT_TRUE(r.startsWith(QLatin1Char('\n')));
  EXPECT_TRUE(r.endsWith(QLatin1Char('\n')));
  EXPECT_TRUE(r.contains(QStringLiteral("SyntaxError"))) << r.toStdString();
  const QString thrown = evaluateExpression(nullptr, nullptr, QStringLiteral(">throw new Error('boom')"));
  EXPECT_TRUE(thrown.startsWith(QStringLiteral("\nError: boom\n"))) << thrown.toStdString();
}

struct PathCase {
  const char* graph;
  bool relative;
  const char* text;
  const char* expected;
};

class FilePath : public testing::TestWithParam<PathCase> {};

TEST_P(FilePath, ResolvesGraphRelativePaths) {
  GlobalParameters gp;
  gp.graphFile = QString::fromUtf8(GetParam().graph);
  gp.graphRelativePaths = GetParam().relative;
  EXPECT_EQ(expandFilePath(nullptr, &gp, QString::fromUtf8(GetParam().text)),
            QString::fromUtf8(GetParam().expected));
}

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

const GlobalParameters* seenGp = nullptr;
int installs = 0;

void recordingInstaller(const ActionItem*, const GlobalParameters* gp, QScriptEngine* engine) {
  ++installs;
  seenGp = gp;
  engine->globalObject().setProperty(QStringLiteral("marker"), QScriptValue(engine, QStringLiteral("m")));
}

TEST(ScriptGlobals, InstallerIsCalledOnceRegistered) {
  GlobalParameters gp;
  installs = 0;
  EXPECT_TRUE(evaluateExpression(nullptr, &gp, QStringLiteral(">marker")).startsWith(QLatin1Char('\n')));
  setInstallScriptGlobalsHook(recordingInstaller);
  EXPECT_EQ(evaluateExpression(nullptr, &gp, QStringLiteral(">marker")), QStringLiteral("m"));
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(seenGp, &gp);
  setInstallScriptGlobalsHook(nullptr);
}

TEST(ScriptGlobals, FirstOfTwoVariablesIsBound) {
  GlobalParameters gp;
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("first")));
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("second")));
  QScriptEngine engine;
  gp.globalSetupEngine2(&engine);
  EXPECT_EQ(engine.evaluate(QStringLiteral("a")).toString(), QStringLiteral("first"));
  engine.evaluate(QStringLiteral("a = 5"));
  EXPECT_EQ(gp.globalVariables[0]->value, QVariant(QStringLiteral("5")));
  EXPECT_EQ(gp.globalVariables[1]->value, QVariant(QStringLiteral("second")));
  EXPECT_TRUE(engine.evaluate(QStringLiteral("typeof a")).toString() == QStringLiteral("string"));
}

TEST(ScriptGlobals, SqlExpansionVariables) {
  GlobalParameters gp;
  EXPECT_EQ(gp.expandStringSQL("1", "db", "s", QStringLiteral("select 1")), QStringLiteral("select 1"));
  EXPECT_EQ(gp.expandStringSQL("2", "db", "s", QStringLiteral(">dbName+'.'+schemaName+version")),
            QStringLiteral("db.s2"));
}

}  // namespace
