/*
 * Checks how the action registry turns an XML element into an action: by built-in type name, by a
 * plug-in module loaded on first use, or through the script hooks. The fixture declares four fake
 * built-ins, registers fake script hooks, initialises the factory and makes a temporary plug-in
 * folder. Most module tests copy a built test plug-in into that folder under a new name, point the
 * factory at it, create elements and look at the action and the captured log. The factory, the
 * hooks and the loaded modules are shared by the whole process, so module names must not be reused
 * between tests and hooks are cleared afterwards. The last test does the same for the hook that
 * recognises sort actions.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScriptEngine>

#include <memory>

#include "engine/core/ActionFactory.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptActionServices.h"
#include "engine/core/SortServices.h"
#include "foundation/MainUI.h"
#include "foundation/XMLNode.h"
#include "tests/common/TestSupport.h"

using testsupport::LogCapture;
using testsupport::makeTempDir;

namespace {

// utf16() hands out the string's own zero-terminated buffer of 16-bit units, so the cast changes
// only the pointer type; the buffer lives as long as xml does.
XMLNode element(const QString& xml) { return XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16())); }

// A missing attribute gives a null string, so callers that test isEmpty() treat missing and empty
// alike.
QString attribute(const ActionItem* a, const char16_t* name) {
  XMLCSTR v = a->element.getAttribute(name);
  return v ? QString::fromUtf16(v) : QString();
}

// A stand-in for a built-in action of a layer above the core.
class FakeBuiltin : public ActionItem {
 public:
  FakeBuiltin(XMLNode e, GlobalParameters* gp, const char* type, int kind = 99)
      : ActionItem(e, gp), type_(type), kind_(kind) {
    // Only prototypes are built with neither graph parameters nor an element, so actions made for
    // a graph do not count. The counter runs on through every test, and so only differences of it
    // mean anything.
    if (gp == nullptr && e.isEmpty()) ++prototypesBuilt;
  }
  const char* getTypeName() const override { return type_; }
  QStringList getAlternativeNames() const override {
    // The second name has the form module.type, the same key under which actions of a module are
    // registered, so an element that names the module defaultactions can find this built-in.
    if (qstrcmp(type_, "Abort") == 0) return {QStringLiteral("AbortIfEmpty"), QStringLiteral("defaultactions.abort")};
    return {};
  }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 2.08);
    out += QStringLiteral("/>\n");
  }
  void resetStepFunction() override {}
  // Passes the fake's own type name on and records the kind it was called with, so that a test can
  // see what the factory handed over. The caller owns the result.
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int kind) override {
    auto* a = new FakeBuiltin(e, gp, type_, kind);
    a->createdWithKind = kind;
    return a;
  }
  int getScriptKind() const override { return kind_; }

  static int prototypesBuilt;
  int createdWithKind = -1;

 private:
  // Held as a bare pointer and not copied, so it must outlive the action; the callers here pass
  // string literals or the static arrays below.
  const char* type_;
  int kind_;
};
int FakeBuiltin::prototypesBuilt = 0;

// Each type name gives a plain function of its own, which is what declareBuiltin takes: the name
// is part of the function and needs no captured state.
template <const char* Type>
ActionItem* makeFake(XMLNode e, GlobalParameters* gp) {
  return new FakeBuiltin(e, gp, Type);
}
// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kReadCSV[] = "readCSV";
constexpr char kSort[] = "sort";
constexpr char kAbort[] = "Abort";
constexpr char kMergeSortInput[] = "mergeSortInput";

// Script actions: the fake Generic and the module's R actions keep their text in "script".
ActionItem* fakeGeneric(XMLNode e, int kind, GlobalParameters* gp) { return new FakeBuiltin(e, gp, "Generic", kind); }
// Stands for the check that decides whether a new script action is kept; an element without script
// text, or with an empty one, is dropped.
bool fakeHasScriptText(const ActionItem* a) { return !attribute(a, u"script").isEmpty(); }
// Puts both arguments into the answer, so a test sees that they arrived unchanged: "lib" and 2
// give "code of lib/2".
QString fakeScriptCode(const char* name, int n, ActionScript*) {
  return QStringLiteral("code of %1/%2").arg(QString::fromLatin1(name)).arg(n);
}

// The test plug-ins are expected beside the test program: "Foo" gives TarvelinCPluginFoo.so in the
// application folder.
QString builtPlugin(const char* module) {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/TarvelinCPlugin%1.so").arg(QLatin1String(module));
}

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // The four are declared in an order other than the one the registry must list them in, so the
    // fixed order cannot come from the calls. Every test declares them again, and a repeated
    // declaration must still answer true.
    ASSERT_TRUE(ActionFactory::declareBuiltin(kMergeSortInput, &makeFake<kMergeSortInput>));
    ASSERT_TRUE(ActionFactory::declareBuiltin(kAbort, &makeFake<kAbort>));
    ASSERT_TRUE(ActionFactory::declareBuiltin(kSort, &makeFake<kSort>));
    ASSERT_TRUE(ActionFactory::declareBuiltin(kReadCSV, &makeFake<kReadCSV>));
    ScriptActionServices::Hooks hooks;
    hooks.createGeneric = &fakeGeneric;
    hooks.hasScriptText = &fakeHasScriptText;
    hooks.scriptCode = &fakeScriptCode;
    ScriptActionServices::registerHooks(hooks);
    // Comes after the declarations because init() builds the prototypes from them; a type not
    // declared by then is left out.
    factory().init();
    // init() leaves the factory looking in the application folder, so a test that wants this
    // folder calls setPluginDir() itself.
    plugins = makeTempDir(QStringLiteral("plugins"));
  }
  // Empty hooks take the fakes out again, so that later tests in the process do not meet them.
  void TearDown() override { ScriptActionServices::registerHooks(ScriptActionServices::Hooks()); }

  static ActionFactory& factory() { return ActionFactory::instance(); }

  // A copy of a built test plug-in under another module name in the private plug-in folder;
  // every test uses names of its own, since a module stays loaded for the whole process.
  void addPlugin(const char* built, const QString& fileName, const QString& folder = QString()) {
    const QString dir = folder.isEmpty() ? plugins : folder;
    QDir().mkpath(dir);
    // QFile::copy does not replace an existing file, so the same name used twice in one folder
    // fails here.
    ASSERT_TRUE(QFile::copy(builtPlugin(built), dir + QLatin1Char('/') + fileName)) << fileName.toStdString();
  }
  // Takes ownership of what the factory creates; a refused element gives an empty pointer. The
  // fixture's gp goes along so that tests can check it reached the action.
  std::unique_ptr<ActionItem> make(const QString& xml) { return std::unique_ptr<ActionItem>(factory().create(element(xml), &gp)); }

  GlobalParameters gp;
  QString plugins;
};

TEST_F(Registry, HoldsTheDeclaredBuiltinsInTheirFixedOrder) {
  // RunToFinishLine is listed although SetUp does not declare it. It is not one of the fakes,
  // which is why five names stand against the four prototypes counted below.
  EXPECT_EQ(factory().builtinTypeNames(),
            QStringList({"readCSV", "RunToFinishLine", "sort", "Abort", "mergeSortInput"}));
  // The function passed is a valid one; the name alone is the reason for the refusal.
  EXPECT_FALSE(ActionFactory::declareBuiltin("notABuiltin", &makeFake<kSort>));
  EXPECT_FALSE(factory().hasType(QStringLiteral("inlineTable")));  // not declared: left out
  EXPECT_EQ(factory().pluginDir(), QCoreApplication::applicationDirPath());
  // Prototypes are numbered -1 and do not use up action numbers.
  EXPECT_EQ(ActionItem::globalActionCounter(), 1);
  const int before = FakeBuiltin::prototypesBuilt;
  factory().init();
  EXPECT_EQ(FakeBuiltin::prototypesBuilt - before, 4);
}

TEST_F(Registry, CreatesByTypeNameInAnyCaseAndByAlternativeNames) {
  struct Case {
    const char* xml;
    const char* type;  // null: no action
  };
  const Case cases[] = {
      {"<ReadCSV idx='4'/>", "readCSV"},
      {"<READCSV/>", "readCSV"},
      {"<runtofinishline/>", "RunToFinishLine"},
      {"<AbortIfEmpty/>", "Abort"},
      {"<abort module='defaultactions'/>", "Abort"},
      {"<Abort module='TarvelinPluginsDefaultActions'/>", "Abort"},
      {"<sort module='somewhereElse'/>", "sort"},  // the module key is tried first, then the name
      {"<inlineTable/>", nullptr},
      {"<nothing/>", nullptr},
      {"<Bar/>", nullptr},  // a module type needs its module
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::unique_ptr<ActionItem> a = make(QString::fromLatin1(c.xml));
    if (c.type == nullptr) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getTypeName(), c.type);
    EXPECT_EQ(a->gp, &gp);
    // A built-in carries no module name, even when its element has a module attribute.
    EXPECT_TRUE(a->d->module.isNull());
    // RunToFinishLine is no FakeBuiltin, so the cast gives null for it and the kind is checked
    // only on the fakes.
    if (auto* fake = dynamic_cast<FakeBuiltin*>(a.get())) EXPECT_EQ(fake->createdWithKind, 99);
  }
  EXPECT_EQ(make(QStringLiteral("<readCSV idx='7'/>"))->getIdx(), 7);
}

TEST_F(Registry, ModuleLoadsOnFirstUseAndRegistersItsActionsOnce) {
  // The module in the application folder, found without regard to the case of its file name.
  ASSERT_TRUE(QFile::exists(builtPlugin("Foo")));
  // Asking for a type does not load its module; only creating an element of it does.
  EXPECT_FALSE(factory().hasType(QStringLiteral("foo.bar")));
  std::unique_ptr<ActionItem> bar = make(QStringLiteral("<Bar module='TarvelinPluginFoo' idx='3'/>"));
  ASSERT_NE(bar, nullptr);
  EXPECT_STREQ(bar->getTypeName(), "Bar");
  // The name is stored in its short lower-case form: "TarvelinPluginFoo" in the element becomes
  // "foo", the same key that "FOO" leads to below.
  EXPECT_EQ(bar->d->module, QStringLiteral("foo"));
  EXPECT_EQ(bar->getIdx(), 3);
  // 98 marks an action that came from a module, against 99 for the built-ins.
  EXPECT_EQ(bar->getScriptKind(), 98);
  // The dotted type x.y is registered, and found, as foo.xy; its alternative name needs no module.
  EXPECT_TRUE(factory().hasType(QStringLiteral("foo.xy")));
  EXPECT_FALSE(factory().hasType(QStringLiteral("foo.x.y")));
  for (const char* xml : {"<x.y module='foo'/>", "<X.Y module='FOO'/>", "<fooAlternative/>", "<FOOALTERNATIVE/>"}) {
    SCOPED_TRACE(xml);
    std::unique_ptr<ActionItem> a = make(QString::fromLatin1(xml));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getTypeName(), "x.y");
    EXPECT_EQ(a->d->module, QStringLiteral("foo"));
  }
  // Another type of the loaded module: no new load, no second registration.
  EXPECT_EQ(make(QStringLiteral("<Baz module='foo'/>")), nullptr);
  EXPECT_NE(make(QStringLiteral("<bar module='foo'/>")), nullptr);
  QScriptEngine engine;
  factory().modulesSetupEngine(&engine);
  QScriptValue setups = engine.globalObject().property(QStringLiteral("pluginSetups"));
  ASSERT_TRUE(setups.isArray());
  bool sawFoo = false;
  // Modules loaded by other tests in the process may have entries here too, so the loop looks for
  // one with the right count instead of relying on a position. Reading Foo's list a second time
  // would have raised its count above 4.
  for (quint32 i = 0; i < setups.property(QStringLiteral("length")).toUInt32(); ++i) {
    // Each copy of the library counts its own calls; Foo was asked for its list once: 4 calls.
    if (setups.property(i).property(QStringLiteral("prototypeCalls")).toInt32() == 4) sawFoo = true;
    EXPECT_DOUBLE_EQ(setups.property(i).property(QStringLiteral("version")).toNumber(), 4.2);
  }
  EXPECT_TRUE(sawFoo);
}

TEST_F(Registry, ModuleForAnotherVersionIsRefusedOnceWithTheVersionMessage) {
  // The file name has a capital V and the element below does not, so the module is found
  // regardless of case; the message then shows the spelling of the element.
  addPlugin("Old", QStringLiteral("TarvelinCPluginVersioned.so"));
  factory().setPluginDir(plugins);
  LogCapture log;
  EXPECT_EQ(make(QStringLiteral("<Bar module='versioned'/>")), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Error);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("Tarvelin Module loading: ERROR:\n"
                                                "  Cannot load module \"TarvelinCPluginversioned\"\n"
                                                "  because this module is built for Tarvelin v4.1 and\n"
                                                "  you are using Tarvelin v4.20."));
  // Not tried again: no second message.
  log.clear();
  EXPECT_EQ(make(QStringLiteral("<Bar module='versioned'/>")), nullptr);
  // A direct call gives the same silent refusal, so the failed load is remembered by the factory
  // and not just by the path through create().
  EXPECT_EQ(factory().loadModule(plugins + QStringLiteral("/TarvelinCPluginversioned"), QStringLiteral("versioned")),
            nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, ModuleNamesThatCouldLeaveThePluginFolderAreRefused) {
  // A real plug-in sits where each refused name would lead.
  factory().setPluginDir(plugins);
  // The name is appended to "TarvelinCPlugin", so "../x" would lead to the folder
  // "TarvelinCPlugin.." and the file x.so in it. With a loadable file there, a null answer can
  // only come from the refusal and not from a missing file.
  addPlugin("Foo", QStringLiteral("x.so"), plugins + QStringLiteral("/TarvelinCPlugin.."));
  addPlugin("Foo", QStringLiteral("TarvelinCPluginb.so"), plugins + QStringLiteral("/TarvelinCPlugina"));
  addPlugin("Foo", QStringLiteral("TarvelinCPluginx.y.so"));
  const char* names[] = {"../x", "a/TarvelinCPluginb", "x.y", "", " "};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    LogCapture log;
    EXPECT_EQ(make(QStringLiteral("<Bar module='%1'/>").arg(QLatin1String(n))), nullptr);
    // The empty and the blank name have no file behind them, so for these the message is what
    // tells a refusal from a failed search.
    EXPECT_TRUE(log.contains(QStringLiteral("Tarvelin Module loading: ERROR: the module name '")));
  }
  LogCapture log;
  std::unique_ptr<ActionItem> g = make(QStringLiteral("<Generic libs='../x' script='1+1'/>"));
  ASSERT_NE(g, nullptr);  // the script action itself does not need the library
  // Names in libs go through the same check as the module attribute, but a refused library only
  // leaves a message.
  EXPECT_TRUE(log.contains(QStringLiteral("the module name '../x' is refused")));
}

TEST_F(Registry, GenericLoadsItsLibrariesLastFirstAndNeedsAScript) {
  addPlugin("Old", QStringLiteral("TarvelinCPluginLibA.so"));
  addPlugin("Old", QStringLiteral("TarvelinCPluginLibB.so"));
  factory().setPluginDir(plugins);
  LogCapture log;
  // The names are trimmed and the empty entry between the commas is skipped, so two attempts
  // remain and not three.
  std::unique_ptr<ActionItem> g = make(QStringLiteral("<Generic libs=' LibA , , LibB ' script='x = 1;'/>"));
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->getTypeName(), "Generic");
  EXPECT_EQ(g->getScriptKind(), 98);
  // Both are refused for their version, which shows the order of the attempts.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[0].text.contains(QStringLiteral("\"TarvelinCPluginLibB\"")));
  EXPECT_TRUE(log.lines()[1].text.contains(QStringLiteral("\"TarvelinCPluginLibA\"")));

  EXPECT_EQ(make(QStringLiteral("<Generic/>")), nullptr);  // no script text: not kept
  EXPECT_EQ(make(QStringLiteral("<generic script='x'/>")), nullptr);  // the name is exact
  // Without the createGeneric hook nothing can build the action, even with a script present.
  ScriptActionServices::registerHooks(ScriptActionServices::Hooks());
  EXPECT_EQ(make(QStringLiteral("<Generic script='x'/>")), nullptr);  // no script runtime
}

TEST_F(Registry, RAndPythonComeFromTheirModulesAndAMissingOneIsNotRetried) {
  // The element name R alone selects this module, with no module attribute; the copy of Foo serves
  // because it offers an action of type R.
  addPlugin("Foo", QStringLiteral("TarvelinCPluginR.so"));
  factory().setPluginDir(plugins);
  std::unique_ptr<ActionItem> r = make(QStringLiteral("<R script='summary(x)' idx='9'/>"));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->getTypeName(), "R");
  EXPECT_EQ(r->getScriptKind(), 98);
  EXPECT_EQ(r->getIdx(), 9);
  // The script check also applies to actions that a module creates, not only to Generic.
  EXPECT_EQ(make(QStringLiteral("<R/>")), nullptr);  // without a script the action is dropped
  EXPECT_NE(make(QStringLiteral("<R script='y'/>")), nullptr);

  LogCapture log;
  EXPECT_EQ(make(QStringLiteral("<Python script='print(1)'/>")), nullptr);
  // The file arriving later changes nothing: the failed load is not tried again.
  addPlugin("Foo", QStringLiteral("TarvelinCPluginPython.so"));
  EXPECT_EQ(make(QStringLiteral("<Python script='print(1)'/>")), nullptr);
  // A missing file is passed over without a message, unlike a module built for another version,
  // which logs an error once.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, LoadedModuleIsAnsweredAgain) {
  addPlugin("Foo", QStringLiteral("TarvelinCPluginKept.so"));
  factory().setPluginDir(plugins);
  const QString path = plugins + QStringLiteral("/TarvelinCPluginKept");
  TarvelinPluginInterface* first = factory().loadModule(path, QStringLiteral("Kept"));
  ASSERT_NE(first, nullptr);
  // The same pointer comes back, in either case of the name, so the module is not loaded a second
  // time. The path is given without its .so suffix.
  EXPECT_EQ(factory().loadModule(path, QStringLiteral("Kept")), first);
  EXPECT_EQ(factory().loadModule(path, QStringLiteral("kept")), first);
  EXPECT_EQ(factory().loadModule(plugins + QStringLiteral("/TarvelinCPluginMissing"), QStringLiteral("Missing")),
            nullptr);
  // Loading alone registers nothing; the first element of the module does.
  EXPECT_FALSE(factory().hasType(QStringLiteral("kept.bar")));
  EXPECT_NE(make(QStringLiteral("<Bar module='kept'/>")), nullptr);
  EXPECT_TRUE(factory().hasType(QStringLiteral("kept.bar")));
}

// MainUI only passes the call on to the registered scriptCode hook; with no hook the answer is an
// empty string and not an error.
TEST_F(Registry, ScriptCodeOfMainUIIsTheRegistryLookup) {
  EXPECT_EQ(MainUI::getScriptCode("lib", 2, nullptr), QStringLiteral("code of lib/2"));
  ScriptActionServices::registerHooks(ScriptActionServices::Hooks());
  EXPECT_TRUE(MainUI::getScriptCode("lib", 2, nullptr).isEmpty());
}

// Needs no registry: the two actions live on the stack and only their type names matter. With no
// hook registered, before or after, no action counts as a sort.
TEST(SortServicesTest, SortActionsAreToldApartOnceTheSortLayerRegisters) {
  FakeBuiltin sort(XMLNode::emptyNode(), nullptr, "sort");
  FakeBuiltin other(XMLNode::emptyNode(), nullptr, "readCSV");
  EXPECT_FALSE(SortServices::isSortAction(&sort));
  SortServices::Hooks hooks;
  hooks.isSortAction = [](const ActionItem* a) { return qstrcmp(a->getTypeName(), "sort") == 0; };
  SortServices::registerHooks(hooks);
  EXPECT_TRUE(SortServices::isSortAction(&sort));
  EXPECT_FALSE(SortServices::isSortAction(&other));
  // The hook above would dereference its argument, so null has to be answered before the hook is
  // called.
  EXPECT_FALSE(SortServices::isSortAction(nullptr));
  SortServices::registerHooks(SortServices::Hooks());
  EXPECT_FALSE(SortServices::isSortAction(&sort));
}

}  // namespace
