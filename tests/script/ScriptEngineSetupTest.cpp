// The set-up of script engines: which globals each kind of engine receives, in which order and
// with which declared lengths; the bridge to the graph's global variables; the script class
// pattern.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScriptEngine>

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/core/ActionFactory.h"
#include "engine/core/Expansion.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"
#include "script/engine/ScriptClass.h"
#include "script/engine/ScriptEngineSetup.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;

namespace {

// Checks what a script engine holds after its set-up. kGlobals is the expected list: it is
// compared row by row with scriptGlobalTable() and then probed from scripts in the three kinds of
// engine. The tests of global variables use two steps in a fixed order, globalSetupEngine() for
// the table and then globalSetupEngine2() for the variables, because a name already taken is kept.
// The last part gives scripts two small native classes and counts their living objects in
// liveObjects, which both pattern tests share and which has to be back at zero after each.
enum class EngineKind { None, WithGp, WithActionAndGp };

// What a script sees of one global, by group: the group's engines see `seen` (and the
// declared length for functions), the others "undefined".
struct GlobalCase {
  const char* name;
  ScriptGlobalBinding binding;
  const char* seen;  // typeof in an engine of its group; null: its module fills it later
  int length;        // -1 for values
};

using B = ScriptGlobalBinding;
// The position counts as well as the content: entry i is compared with row i of the real table, so
// a new global has to be entered here at the same place. Entries with a null type still have their
// length compared with that table, though not in an engine.
const GlobalCase kGlobals[] = {
    {"newGlobalVar", B::WithGlobalParameters, "function", 1},
    {"listGlobalVars", B::WithGlobalParameters, "function", 1},
    {"_saveRestoreGP", B::WithGlobalParameters, "function", 0},
    {"currentDir", B::WithGlobalParameters, "string", -1},
    {"currentFile", B::WithGlobalParameters, "string", -1},
    {"isTransient", B::WithGlobalParameters, "function", 1},
    {"actionID", B::WithAction, "number", -1},
    {"nPinIn", B::WithAction, "number", -1},
    {"nPinOut", B::WithAction, "number", -1},
    {"isVariableNPinIn", B::WithAction, "boolean", -1},
    {"isVariableNPinOut", B::WithAction, "boolean", -1},
    {"DirSort_ByName", B::WithAction, nullptr, 0},
    {"dirList", B::WithAction, nullptr, 3},
    {"fileExist", B::WithAction, nullptr, 1},
    {"fileSize", B::WithAction, nullptr, 1},
    {"fileMove", B::WithAction, nullptr, 2},
    {"fileCopy", B::WithAction, nullptr, 2},
    {"fileDelete", B::WithAction, nullptr, 1},
    {"mkDir", B::WithAction, nullptr, 1},
    {"TarvelinFile", B::WithAction, nullptr, 0},
    {"fileLoad", B::WithAction, nullptr, 1},
    {"fileBinaryLoad", B::WithAction, nullptr, 1},
    {"fileSave", B::WithAction, nullptr, 1},
    {"userAskedAbort", B::WithAction, "function", 1},
    {"setWarningFlag", B::WithAction, "function", 0},
    {"TarvelinGraph", B::WithAction, nullptr, 1},
    {"KeepBests", B::EveryEngine, nullptr, 1},
    {"ByteArray", B::EveryEngine, nullptr, 1},
    {"tarvelinDir", B::EveryEngine, "string", -1},
    {"trim", B::EveryEngine, "function", 1},
    {"atob64", B::EveryEngine, "function", 1},
    {"b64toa", B::EveryEngine, "function", 1},
    {"print", B::EveryEngine, "function", 1},
    {"isNumber", B::EveryEngine, "function", 1},
    {"toNumber", B::EveryEngine, "function", 1},
    {"nearUniqueRandomID", B::EveryEngine, "function", 0},
    {"getEnv", B::EveryEngine, "function", 1},
    {"exit", B::EveryEngine, "function", 1},
    {"clearLog", B::EveryEngine, "function", 0},
    {"isInteractiveRun", B::EveryEngine, "function", 0},
    {"tarvelinID", B::EveryEngine, "function", 0},
    {"isLinux", B::EveryEngine, "function", 0},
    {"commandLineToArray", B::EveryEngine, "function", 1},
    {"computeS3HashCode", B::EveryEngine, "function", 1},
    {"computeS3Hmac", B::EveryEngine, "function", 3},
    {"computeAzureHmac", B::EveryEngine, "function", 2},
    {"computeHuaweiHmac", B::EveryEngine, "function", 2},
    {"computeSHA1", B::EveryEngine, "function", 1},
    {"computeBCrypt", B::EveryEngine, "function", 1},
    {"computeACrypt", B::EveryEngine, "function", 1},
    {"getRegistry", B::EveryEngine, "function", 2},
    {"setRegistry", B::EveryEngine, "function", 3},
    {"DateUTC", B::EveryEngine, nullptr, 1},
    {"DateTool", B::EveryEngine, nullptr, 1},
    {"getTimeOfDay", B::EveryEngine, nullptr, 1},
    {"getDayMonthYear", B::EveryEngine, nullptr, 1},
    {"weekNumber", B::EveryEngine, nullptr, 1},
    {"nDaysInMonth", B::EveryEngine, nullptr, 1},
    {"dateAdd", B::EveryEngine, nullptr, 4},
    {"dateDiffInDay", B::EveryEngine, nullptr, 2},
    {"dateDiffInMonth", B::EveryEngine, nullptr, 2},
    {"dateDiffInYear", B::EveryEngine, nullptr, 2},
    {"sleep", B::EveryEngine, "function", 1},
    {"urlEncode", B::EveryEngine, "function", 1},
    {"xmlEncode", B::EveryEngine, "function", 1},
    {"jsonEncode", B::EveryEngine, "function", 1},
    {"b64Encode", B::EveryEngine, "function", 1},
    {"b64Decode", B::EveryEngine, "function", 1},
    {"ETUnit_second", B::EveryEngine, nullptr, 0},
    {"ETTool", B::EveryEngine, nullptr, 1},
};

// currentDir is thus expected in two of the three kinds of engine, actionID in one and trim in all
// of them.
bool groupPresent(ScriptGlobalBinding binding, EngineKind kind) {
  switch (binding) {
    case B::WithGlobalParameters:
      return kind != EngineKind::None;
    case B::WithAction:
      return kind == EngineKind::WithActionAndGp;
    case B::EveryEngine:
      return true;
  }
  return false;
}

class ScriptSetup : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    // Set before an engine is made, because currentDir and currentFile are taken from it during
    // the set-up.
    gp.graphFile = QStringLiteral("/data/graphs/g.tarvelin");
  }
  GlobalParameters gp;
};

TEST_F(ScriptSetup, TheTableKeepsTheOrderAndTheDeclaredLengths) {
  int count = 0;
  const ScriptGlobalRow* table = scriptGlobalTable(&count);
  // An assertion and not an expectation, because the loop uses the count of the real table to
  // index kGlobals.
  ASSERT_EQ(count, int(sizeof kGlobals / sizeof kGlobals[0]));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(kGlobals[i].name);
    EXPECT_STREQ(table[i].name, kGlobals[i].name);
    EXPECT_EQ(table[i].binding, kGlobals[i].binding);
    if (kGlobals[i].length >= 0) {
      EXPECT_EQ(table[i].length, kGlobals[i].length);
    }
  }
}

TEST_F(ScriptSetup, EachKindOfEngineSeesItsGroupsWithTheirTypesAndLengths) {
  const auto action = scripttest::makeAction(QStringLiteral("<inlineTable idx='7'/>"), &gp);
  const EngineKind kinds[] = {EngineKind::None, EngineKind::WithGp, EngineKind::WithActionAndGp};
  for (EngineKind kind : kinds) {
    QScriptEngine engine;
    installScriptGlobals(kind == EngineKind::WithActionAndGp ? action.get() : nullptr,
                         kind == EngineKind::None ? nullptr : &gp, &engine);
    for (const GlobalCase& g : kGlobals) {
      if (!g.seen) continue;
      SCOPED_TRACE(std::string(g.name) + " in engine kind " + std::to_string(int(kind)));
      const bool present = groupPresent(g.binding, kind);
      // typeof of an unknown name gives 'undefined' without an exception, so absent and present
      // globals can be asked for in the same way.
      EXPECT_EQ(eval(engine, QStringLiteral("typeof %1").arg(QLatin1String(g.name))),
                present ? QLatin1String(g.seen) : QLatin1String("undefined"));
      if (present && g.length >= 0) {
        EXPECT_EQ(eval(engine, QStringLiteral("%1.length").arg(QLatin1String(g.name))), QString::number(g.length));
      }
    }
  }
}

TEST_F(ScriptSetup, ValuePropertiesAreSnapshotsOfTheActionAndTheGraph) {
  const auto action = scripttest::makeAction(QStringLiteral("<inlineTable idx='7'/>"), &gp);
  QScriptEngine engine;
  installScriptGlobals(action.get(), &gp, &engine);
  EXPECT_EQ(eval(engine, QStringLiteral("currentDir")), QStringLiteral("/data/graphs/"));
  EXPECT_EQ(eval(engine, QStringLiteral("currentFile")), QStringLiteral("/data/graphs/g.tarvelin"));
  EXPECT_EQ(eval(engine, QStringLiteral("actionID")), QStringLiteral("7"));
  EXPECT_EQ(eval(engine, QStringLiteral("nPinIn + ',' + nPinOut")),
            QStringLiteral("%1,%2").arg(action->nPinIn).arg(action->nPinOut));
  EXPECT_EQ(eval(engine, QStringLiteral("tarvelinDir")), QCoreApplication::applicationDirPath());
  EXPECT_FALSE(eval(engine, QStringLiteral("tarvelinDir")).endsWith(QLatin1Char('/')));
  // A later change of the action is not followed.
  action->nPinIn = 9;
  EXPECT_NE(eval(engine, QStringLiteral("nPinIn")), QStringLiteral("9"));
  // An engine without an action raises the engine's ReferenceError on its globals.
  QScriptEngine bare;
  installScriptGlobals(nullptr, &gp, &bare);
  EXPECT_TRUE(eval(bare, QStringLiteral("actionID")).startsWith(QStringLiteral("EXCEPTION: ReferenceError")));
}

TEST_F(ScriptSetup, ASecondSetUpAsksNoModuleAgainWhileTempDirIsSetAfresh) {
  const QString plugins = QCoreApplication::applicationDirPath() + QStringLiteral("/script_plugins");
  ASSERT_TRUE(QFileInfo::exists(plugins + QStringLiteral("/TarvelinCPluginSetupCounter.so")));
  ActionFactory& factory = ActionFactory::instance();
  // The factory is shared by the whole process, so its plug-in directory is changed just for the
  // loading and then put back for the other tests.
  const QString oldDir = factory.pluginDir();
  factory.setPluginDir(plugins);
  ASSERT_NE(factory.loadModule(plugins + QStringLiteral("/TarvelinCPluginSetupCounter"), QStringLiteral("SetupCounter")),
            nullptr);
  factory.setPluginDir(oldDir);

  const QString dir1 = testsupport::makeTempDir(QStringLiteral("wd1"));
  const QString dir2 = testsupport::makeTempDir(QStringLiteral("wd2"));
  ASSERT_TRUE(gp.setWorkindDir(dir1));
  gp.wDirLoc = 2;
  QScriptEngine engine;
  GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
  // The module's count goes on from one engine to the next, so the number read here is a starting
  // point and not a known value.
  const QString calls = eval(engine, QStringLiteral("setupCalls"));
  EXPECT_EQ(eval(engine, QStringLiteral("tempDir")), gp.workingDir());

  ASSERT_TRUE(gp.setWorkindDir(dir2));
  // The same engine is set up a second time with another working directory: setupCalls must keep
  // its value, while tempDir has to follow.
  GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
  EXPECT_EQ(eval(engine, QStringLiteral("setupCalls")), calls);
  EXPECT_EQ(eval(engine, QStringLiteral("tempDir")), gp.workingDir());
  EXPECT_NE(gp.workingDir(), dir1);

  // A fresh engine is set up, and the module asked once more.
  QScriptEngine other;
  installScriptGlobals(nullptr, nullptr, &other);
  EXPECT_EQ(eval(other, QStringLiteral("setupCalls")), QString::number(calls.toInt() + 1));
  installScriptGlobals(nullptr, nullptr, &other);
  EXPECT_EQ(eval(other, QStringLiteral("setupCalls")), QString::number(calls.toInt() + 1));
}

TEST_F(ScriptSetup, GlobalVariablesAreBoundUnlessTheNameIsTaken) {
  gp.addParam(QStringLiteral("print"), QStringLiteral("p"), false);
  gp.addParam(QStringLiteral("currentDir"), QStringLiteral("c"), false);
  gp.addParam(QStringLiteral("X"), QStringLiteral("5"), false);
  // Two records share the name a. The first is bound and gives the value, because the second finds
  // the name taken; isTransient() answers from the second, which was made with true.
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("first")));
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("second"), true));
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("n"), QVariant()));
  QScriptEngine engine;
  GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
  // Has to follow globalSetupEngine(): a variable is left out if its name exists, which is how
  // print stays a function and currentDir keeps the path.
  gp.globalSetupEngine2(&engine);
  EXPECT_EQ(eval(engine, QStringLiteral("typeof print")), QStringLiteral("function"));
  EXPECT_EQ(eval(engine, QStringLiteral("currentDir")), QStringLiteral("/data/graphs/"));
  EXPECT_EQ(eval(engine, QStringLiteral("a")), QStringLiteral("first"));
  EXPECT_EQ(eval(engine, QStringLiteral("isTransient('a')")), QStringLiteral("true"));  // the last one answers
  EXPECT_EQ(eval(engine, QStringLiteral("isTransient('X') + ',' + isTransient('none') + ',' + isTransient()")),
            QStringLiteral("false,false,false"));
  // Values are texts in the script: '5' + 1 joins to 51, and even after the number 5 is assigned,
  // X reads as a string.
  EXPECT_EQ(eval(engine, QStringLiteral("X + 1")), QStringLiteral("51"));
  EXPECT_EQ(eval(engine, QStringLiteral("X = 5; typeof X")), QStringLiteral("string"));
  EXPECT_EQ(eval(engine, QStringLiteral("n === ''")), QStringLiteral("true"));
  EXPECT_EQ(gp.getParam(QStringLiteral("X")).toString(), QStringLiteral("5"));
}

TEST_F(ScriptSetup, NewGlobalVarAppendsAndBindsAtOnce) {
  gp.addParam(QStringLiteral("b"), QStringLiteral("1"), false);
  QScriptEngine engine;
  GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
  gp.globalSetupEngine2(&engine);
  EXPECT_EQ(eval(engine, QStringLiteral("newGlobalVar('a', 7); a")), QStringLiteral("7"));
  EXPECT_EQ(eval(engine, QStringLiteral("var l = listGlobalVars(); l.length + ':' + l[l.length - 1]")),
            QStringLiteral("2:a"));
  // A second record of the same name: the list holds both, the engine reads the new one.
  EXPECT_EQ(eval(engine, QStringLiteral("newGlobalVar('a'); a === ''")), QStringLiteral("true"));
  EXPECT_EQ(eval(engine, QStringLiteral("listGlobalVars().join()")), QStringLiteral("b,a,a"));
  // It replaces a global of the table too.
  EXPECT_EQ(eval(engine, QStringLiteral("newGlobalVar('trim', 'x', true, true); trim")), QStringLiteral("x"));
  // The list now holds b, a, a and trim, in order of creation. The size is asserted first because
  // the indexes 3 and 1 below depend on it.
  ASSERT_EQ(gp.globalVariables.size(), 4);
  EXPECT_TRUE(gp.globalVariables[3]->hidden);
  EXPECT_TRUE(gp.globalVariables[3]->string);
  EXPECT_FALSE(gp.globalVariables[1]->hidden);
  // Without an argument nothing happens.
  EXPECT_EQ(eval(engine, QStringLiteral("newGlobalVar(); listGlobalVars().length")), QStringLiteral("4"));
}

TEST_F(ScriptSetup, SaveRestoreCopiesTheValuesBothWays) {
  gp.addParam(QStringLiteral("v"), QStringLiteral("1"), false);
  QScriptEngine engine;
  GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
  gp.globalSetupEngine2(&engine);
  // Before any save the saved values are null: restoring gives the empty text.
  EXPECT_EQ(eval(engine, QStringLiteral("_saveRestoreGP(1); v")), QString());
  // Restoring writes the null back into the variable itself; the script sees it as an empty text.
  EXPECT_TRUE(gp.globalVariables[0]->value.isNull());
  // Without an argument, with 0 or with the text 'x' the call saves; 1, 2 and 1.5 restore. Here
  // 'a' is saved, v becomes 'b', and restoring brings 'a' back.
  EXPECT_EQ(eval(engine, QStringLiteral("v = 'a'; _saveRestoreGP(); v = 'b'; _saveRestoreGP(1); v")), QStringLiteral("a"));
  EXPECT_EQ(eval(engine, QStringLiteral("v = 'c'; _saveRestoreGP('x'); v = 'd'; _saveRestoreGP(2); v")), QStringLiteral("c"));
  EXPECT_EQ(eval(engine, QStringLiteral("v = 'e'; _saveRestoreGP(0); v = 'f'; _saveRestoreGP(1.5); v")), QStringLiteral("e"));
}

TEST_F(ScriptSetup, ActionFunctionsReadTheRunStateAndSetTheWarningFlag) {
  const auto action = scripttest::makeAction(QStringLiteral("<inlineTable idx='3'/>"), &gp);
  QScriptEngine engine;
  installScriptGlobals(action.get(), &gp, &engine);
  gp.runningState = GlobalParameters::Running;
  EXPECT_EQ(eval(engine, QStringLiteral("userAskedAbort()")), QStringLiteral("false"));
  // The run state is read at each call, in contrast to values such as actionID, which are fixed at
  // set-up: the same engine answers true after the change.
  gp.runningState = GlobalParameters::UserAbort;
  EXPECT_EQ(eval(engine, QStringLiteral("userAskedAbort()")), QStringLiteral("true"));
  EXPECT_FALSE(action->warningFlag);
  eval(engine, QStringLiteral("setWarningFlag()"));
  EXPECT_TRUE(action->warningFlag);
  EXPECT_FALSE(action->errorFlag);
  // Each bound function carries its object as a void* variant.
  const QScriptValue data = engine.globalObject().property(QStringLiteral("setWarningFlag")).data();
  EXPECT_EQ(data.toVariant().userType(), int(QMetaType::VoidStar));
  // A void* carries no type, so a bound function has to cast it back to the very type it was
  // stored from. The data is therefore compared with the addresses of the action and of gp
  // themselves.
  EXPECT_EQ(qscriptvalue_cast<void*>(data), static_cast<void*>(action.get()));
  EXPECT_EQ(qscriptvalue_cast<void*>(engine.globalObject().property(QStringLiteral("newGlobalVar")).data()),
            static_cast<void*>(&gp));
  EXPECT_FALSE(engine.globalObject().property(QStringLiteral("trim")).data().isValid());
  // The data comes from the function called, not from `this` or the arguments.
  gp.runningState = GlobalParameters::Running;
  EXPECT_EQ(eval(engine, QStringLiteral("userAskedAbort.call({}, 1)")), QStringLiteral("false"));
}

TEST_F(ScriptSetup, ExpressionsSeeTheGlobalsAndReportAScriptErrorAsTheirText) {
  gp.addParam(QStringLiteral("X"), QStringLiteral("5"), false);
  const auto action = scripttest::makeAction(QStringLiteral("<inlineTable idx='4'/>"), &gp);
  // X is the text 5 and the sum goes from left to right: '5' + 1 gives '51', then '.csv' is
  // joined. The leading > is not part of the script.
  EXPECT_EQ(evaluateExpression(action.get(), &gp, QStringLiteral(">X+1+'.csv'")), QStringLiteral("51.csv"));
  EXPECT_EQ(evaluateExpression(action.get(), &gp, QStringLiteral(">trim('  a ')+actionID")), QStringLiteral("a4"));
  // The failure comes back as the result itself, so a caller receives an ordinary string. Its
  // first lines are compared and the rest is left open.
  const QString error = evaluateExpression(action.get(), &gp, QStringLiteral(">trim()"));
  EXPECT_TRUE(error.startsWith(QStringLiteral("\nError: trim(): Missing argument\n"))) << error.toStdString();
}

// ---- The script class pattern, with two small classes ----

std::atomic<int> liveObjects{0};

// ScriptNative supplies the reference count used by the handles. metaTypeName is the name under
// which the type can be looked up in QMetaType, as the test further down does with "TestK".
struct TestK : ScriptNative<TestK> {
  static constexpr const char* metaTypeName = "TestK";
  explicit TestK(int v) : value(v) { ++liveObjects; }
  ~TestK() { --liveObjects; }
  int value;
};

struct TestL : ScriptNative<TestL> {
  static constexpr const char* metaTypeName = "TestL";
  // Only the destructor touches the counter in this class, so whoever creates a TestL has to add
  // one first, as lConstruct does.
  ~TestL() { --liveObjects; }
};

}  // namespace

// Qt needs this macro at global scope, so the unnamed namespace is closed for it and opened again.
// It has to stand before the code below that uses the handle types as meta types.
Q_DECLARE_METATYPE(ScriptClassHandle<TestK>)
Q_DECLARE_METATYPE(ScriptClassHandle<TestL>)

namespace {

QScriptValue kGet(QScriptContext* context, QScriptEngine* engine) {
  // Looks for the native object behind `this`. When none of class TestK is found the pointer is
  // null, and the script gets null instead of an exception.
  TestK* k = ScriptObjectCast<TestK>(context);
  return k ? QScriptValue(engine, k->value) : engine->nullValue();
}

// Runs for each new K and creates a separate get function for it, so two objects do not share one.
// initial is a copy of the value at that moment.
void kMembers(QScriptEngine* engine, QScriptValue& object, TestK* k) {
  setScriptMethod(engine, object, "get", kGet, 0);
  object.setProperty(QStringLiteral("initial"), QScriptValue(engine, k->value), QScriptValue::KeepExistingFlags);
}

QScriptValue kConstruct(QScriptContext* context, QScriptEngine* engine) {
  // The check stands before new, so a refused call leaves no object behind. throwError() does not
  // leave the C++ function, which still has to return a value.
  if (context->argumentCount() < 1) {
    context->throwError(QStringLiteral("'K' error: parameter missing"));
    return engine->undefinedValue();
  }
  return newScriptObject<TestK>(context, engine, new TestK(context->argument(0).toInt32()), kMembers);
}

QScriptValue lConstruct(QScriptContext* context, QScriptEngine* engine) {
  ++liveObjects;
  // No member function is passed: an L serves here as a native object of another class that can be
  // tried as `this`.
  return newScriptObject<TestL>(context, engine, new TestL, nullptr);
}

TEST(ScriptClassPattern, WithAndWithoutNewTheObjectsAgreeAndAForeignThisFindsNothing) {
  {
    // The inner block ends the engine before the last check. Script objects are freed by the
    // garbage collector at a time of its own, so a count of zero can be expected only once the
    // engine is gone.
    QScriptEngine engine;
    engine.globalObject().setProperty(QStringLiteral("K"), engine.newFunction(kConstruct, 1));
    engine.globalObject().setProperty(QStringLiteral("L"), engine.newFunction(lConstruct, 0));
    EXPECT_EQ(scripttest::thrownMessage(engine, QStringLiteral("K()")), QStringLiteral("'K' error: parameter missing"));
    EXPECT_EQ(liveObjects.load(), 0);
    EXPECT_EQ(eval(engine, QStringLiteral("var a = K(5), b = new K(5); Object.keys(a).join() + '|' + Object.keys(b).join()")),
              QStringLiteral("get,initial|get,initial"));
    EXPECT_EQ(eval(engine, QStringLiteral("a.get() + b.get() + a.initial")), QStringLiteral("15"));
    EXPECT_EQ(eval(engine, QStringLiteral("a.get.length")), QStringLiteral("0"));
    EXPECT_EQ(eval(engine, QStringLiteral("a.get === b.get")), QStringLiteral("false"));  // per object, no prototype
    EXPECT_EQ(eval(engine, QStringLiteral("b.get.call(a)")), QStringLiteral("5"));
    // The foreign values are a plain object, a number and an object of the other class. join()
    // turns null into nothing, hence two bare slashes; it would do the same with undefined, so the
    // next check compares with null directly.
    EXPECT_EQ(eval(engine, QStringLiteral("[a.get.call({}), a.get.call(5), a.get.call(L())].join('/')")),
              QStringLiteral("//"));
    EXPECT_EQ(eval(engine, QStringLiteral("a.get.call(L()) === null")), QStringLiteral("true"));
    // a and b are still held by the engine. The temporary L objects may or may not have been
    // collected, so just a lower bound can be given.
    EXPECT_GE(liveObjects.load(), 2);
    EXPECT_NE(ScriptClassMeta<TestK>::typeId.load(), 0);
    EXPECT_EQ(QMetaType::type("TestK"), ScriptClassMeta<TestK>::typeId.load());
  }
  // The engine's end releases the last handles.
  EXPECT_EQ(liveObjects.load(), 0);
}

TEST(ScriptClassPattern, HandlesCountAtomicallyAndTheLastReleaseDestroys) {
  auto* k = new TestK(1);
  {
    ScriptClassHandle<TestK> a(k);
    EXPECT_EQ(k->refCount.load(), 1);
    ScriptClassHandle<TestK> b = a;
    EXPECT_EQ(k->refCount.load(), 2);
    ScriptClassHandle<TestK> c;
    c = b;
    // Self-assignment must not change the count or drop the object on the way; a, b and c each
    // count once, so the total stays 3.
    c = c;
    EXPECT_EQ(k->refCount.load(), 3);
    ScriptClassHandle<TestK> empty;
    EXPECT_EQ(empty.get(), nullptr);
  }
  // Leaving the block releases a, b and c, and the last of them destroys the object, so k dangles
  // from here on. The empty handle has nothing to release.
  EXPECT_EQ(liveObjects.load(), 0);
}

}  // namespace
