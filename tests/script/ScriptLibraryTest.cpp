// The named-script library: which file of which folder gives the code of a script action
// that carries none, with folders and settings made for each test.

#include <gtest/gtest.h>

#include <QDir>

#include "engine/core/ActionFactory.h"
#include "foundation/EncryptedStream.h"
#include "platform/Settings.h"
#include "script/library/ScriptLibrary.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"
#include "tests/script/TestScriptAction.h"

using scripttest::makeTestScript;

namespace {

// A library file: a top element whose first child is the definition.
QByteArray libraryFile(const QString& code, const QString& attributes = QStringLiteral("author='me' revision='1'"),
                       int nParameters = 0, const QString& type = QStringLiteral("TestScript")) {
  QString parameters;
  for (int i = 0; i < nParameters; ++i) parameters += QStringLiteral("<Parameter id='p%1' type='string'>v</Parameter>").arg(i);
  // The four-argument arg() fills all places in one pass, so a %1 inside code stays as written.
  // Nothing is escaped: code must already be valid XML text. The id is a decoy, since the tests
  // match these files by the part of the file name after the underscore.
  return QStringLiteral("<Library><%1 id='ignored' %2><Parameters>%3</Parameters><Script>%4</Script></%1></Library>")
      .arg(type, attributes, parameters, code)
      .toUtf8();
}

// Gives each test three folders under a temporary root and points the process-wide factory,
// settings and library at them. Tests put files first and then ask through codeFor. A found code
// is cached by id, so a test that needs a fresh answer for the same id must call configure again.
class Library : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    ActionFactory::instance().init();
    // The factory outlives the test, so its folder is kept here for TearDown to put back.
    oldPluginDir = ActionFactory::instance().pluginDir();
    root = testsupport::makeTempDir(QStringLiteral("library"));
    // The library looks in the plugin folder below this directory, which is why plugin is
    // root/app/plugin/ and not root/app.
    ActionFactory::instance().setPluginDir(root + QStringLiteral("/app"));
    plugin = root + QStringLiteral("/app/plugin/");
    shared = root + QStringLiteral("/shared/");
    user = root + QStringLiteral("/user/");
    for (const QString& d : {plugin, shared, user}) QDir().mkpath(d);
    configure(QStringLiteral("0"), user, QString());
  }
  void TearDown() override {
    ActionFactory::instance().setPluginDir(oldPluginDir);
    configure(QStringLiteral("0"), QString(), QString());
  }
  // The settings of the library, read again at the next lookup.
  void configure(const QString& sharedDir, const QString& userDir, const QString& myScripts) {
    // A failed ASSERT_TRUE leaves only configure, not the test that called it. sharedDir is a
    // switch and a path in one: its first character is 1 or 0, the rest is the folder.
    ASSERT_TRUE(Settings::setValue(QStringLiteral("sharedScriptDir"), sharedDir));
    ASSERT_TRUE(Settings::setValue(QStringLiteral("userScriptDir"), userDir));
    ASSERT_TRUE(Settings::setValue(QStringLiteral("myScripts"), myScripts));
    // Besides the settings, this drops the codes already found; the shared folder test relies on
    // it when z changes from shared to user.
    ScriptLibrary::instance().reset();
  }
  void put(const QString& folder, const QString& name, const QByteArray& bytes) {
    ASSERT_TRUE(testsupport::writeFile(folder + name, bytes));
  }
  // The code a TestScript of that id gets (no Script of its own).
  QString codeFor(const QString& id, const QString& attributes = QStringLiteral("author='me' revision='1'"),
                  int nParameters = 0) {
    QString parameters;
    for (int i = 0; i < nParameters; ++i) parameters += QStringLiteral("<Parameter id='p%1' type='string'>v</Parameter>").arg(i);
    const auto a = makeTestScript(
        QStringLiteral("<TestScript id='%1' %2><Parameters>%3</Parameters></TestScript>").arg(id, attributes, parameters), &gp);
    return a->source.script;
  }

  GlobalParameters gp;
  QString oldPluginDir, root, plugin, shared, user;
};

// Names count without regard to case, so 0002_X.XML answers for x and beats 0001. The last two
// files sort after it and would win if accepted: 0003_xx.xml has another id, and 003_x.xml has
// three characters before the underscore instead of four.
TEST_F(Library, OfTwoMatchingFilesTheLastByNameWins) {
  put(plugin, QStringLiteral("0001_x.xml"), libraryFile(QStringLiteral("code1")));
  put(plugin, QStringLiteral("0002_X.XML"), libraryFile(QStringLiteral("code2")));
  put(plugin, QStringLiteral("0003_xx.xml"), libraryFile(QStringLiteral("other id")));
  put(plugin, QStringLiteral("003_x.xml"), libraryFile(QStringLiteral("three characters")));
  EXPECT_EQ(codeFor(QStringLiteral("x")), QStringLiteral("code2"));
}

// The fitting file has the lowest number and each later one differs in a single point, so any of
// them taken by mistake would replace fits. Author and type are compared with case, and a file
// with 2 parameters is refused when 0 are asked for.
TEST_F(Library, FilesThatDoNotFitTheRequesterArePassedOver) {
  put(plugin, QStringLiteral("0001_y.xml"), libraryFile(QStringLiteral("fits")));
  put(plugin, QStringLiteral("0002_y.xml"), libraryFile(QStringLiteral("lower revision"), QStringLiteral("author='me' revision='0.5'")));
  put(plugin, QStringLiteral("0003_y.xml"), libraryFile(QStringLiteral("author case"), QStringLiteral("author='Me' revision='1'")));
  put(plugin, QStringLiteral("0004_y.xml"), libraryFile(QStringLiteral("parameters"), QStringLiteral("author='me' revision='1'"), 2));
  put(plugin, QStringLiteral("0005_y.xml"), libraryFile(QStringLiteral("type"), QStringLiteral("author='me' revision='1'"), 0,
                                                        QStringLiteral("testscript")));
  EXPECT_EQ(codeFor(QStringLiteral("y")), QStringLiteral("fits"));
  // The revision asked for is a minimum: 3 serves a request for 1, while 0.5 above did not.
  put(plugin, QStringLiteral("0001_w.xml"), libraryFile(QStringLiteral("higher revision"), QStringLiteral("author='me' revision='3'")));
  EXPECT_EQ(codeFor(QStringLiteral("w")), QStringLiteral("higher revision"));
  put(plugin, QStringLiteral("0001_v.xml"), libraryFile(QStringLiteral("two parameters"), QStringLiteral("author='me' revision='1'"), 2));
  EXPECT_EQ(codeFor(QStringLiteral("v"), QStringLiteral("author='me' revision='1'"), 2), QStringLiteral("two parameters"));
}

TEST_F(Library, TheDefinitionMustBeTheFirstChildOfTheTopElement) {
  // Here the definition is itself the top element, so its first child is Parameters and no code is
  // found.
  put(plugin, QStringLiteral("0001_top.xml"),
      QByteArray("<TestScript author='me' revision='1'><Parameters/><Script>top</Script></TestScript>"));
  EXPECT_TRUE(codeFor(QStringLiteral("top")).isEmpty());
  // A declaration ahead of an otherwise fitting file is enough to make the lookup return nothing.
  put(plugin, QStringLiteral("0001_decl.xml"), QByteArray("<?xml version=\"1.0\"?>\n") + libraryFile(QStringLiteral("decl")));
  EXPECT_TRUE(codeFor(QStringLiteral("decl")).isEmpty());
}

TEST_F(Library, UserFolderWinsOverTheSharedOneOnlyForMyScripts) {
  // The leading 1 turns the shared folder on. myScripts is split at commas and compared without
  // case, so X covers x; z is not listed and stays with the shared copy although the user folder
  // has one too.
  configure(QStringLiteral("1") + shared, user, QStringLiteral("X,y"));
  for (const char* id : {"x", "z"}) {
    put(shared, QStringLiteral("0001_%1.xml").arg(QLatin1String(id)), libraryFile(QStringLiteral("shared")));
    put(user, QStringLiteral("0001_%1.xml").arg(QLatin1String(id)), libraryFile(QStringLiteral("user")));
  }
  put(shared, QStringLiteral("0001_s.xml"), libraryFile(QStringLiteral("shared only")));
  EXPECT_EQ(codeFor(QStringLiteral("x")), QStringLiteral("user"));
  EXPECT_EQ(codeFor(QStringLiteral("z")), QStringLiteral("shared"));
  EXPECT_EQ(codeFor(QStringLiteral("s")), QStringLiteral("shared only"));

  // With 0 the path after it is ignored: z now comes from the user folder, and s, which exists
  // only in the shared one, gets no code.
  configure(QStringLiteral("0") + shared, user, QString());
  EXPECT_EQ(codeFor(QStringLiteral("z")), QStringLiteral("user"));
  EXPECT_TRUE(codeFor(QStringLiteral("s")).isEmpty());
}

TEST_F(Library, ThePluginFolderComesFirstAndCodesAreCachedById) {
  put(plugin, QStringLiteral("0001_c.xml"), libraryFile(QStringLiteral("plugin")));
  put(user, QStringLiteral("0001_c.xml"), libraryFile(QStringLiteral("user")));
  EXPECT_EQ(codeFor(QStringLiteral("c")), QStringLiteral("plugin"));
  QFile::remove(plugin + QStringLiteral("0001_c.xml"));
  // Another parameter count, the file gone: the cached code still answers.
  EXPECT_EQ(codeFor(QStringLiteral("c"), QStringLiteral("author='me' revision='1'"), 3), QStringLiteral("plugin"));
}

// Read as patterns, * and ? would both match the x of 0001_x.xml, and [x] would be a class holding
// x.
TEST_F(Library, WildcardCharactersInAnIdAreTakenAsThemselves) {
  put(plugin, QStringLiteral("0001_x.xml"), libraryFile(QStringLiteral("x")));
  EXPECT_TRUE(codeFor(QStringLiteral("*")).isEmpty());
  EXPECT_TRUE(codeFor(QStringLiteral("?")).isEmpty());
  // No reset comes between, so the failed lookup of * above was not cached. The file name itself
  // needs a file system that allows *, which Windows does not.
  put(plugin, QStringLiteral("0001_*.xml"), libraryFile(QStringLiteral("star")));
  EXPECT_EQ(codeFor(QStringLiteral("*")), QStringLiteral("star"));
  put(plugin, QStringLiteral("0001_[x].xml"), libraryFile(QStringLiteral("brackets")));
  EXPECT_EQ(codeFor(QStringLiteral("[x]")), QStringLiteral("brackets"));
  EXPECT_EQ(listScriptFiles(plugin, QStringLiteral("*")), QStringList{QStringLiteral("0001_*.xml")});
}

TEST_F(Library, TheTemplateIsBuiltIn) {
  // This file fits the request by name, author, revision and parameters, yet the built-in text is
  // what comes back.
  put(plugin, QStringLiteral("0001_template.xml"), libraryFile(QStringLiteral("not this")));
  EXPECT_EQ(codeFor(QStringLiteral("template")), ScriptLibrary::templateScript());
  EXPECT_EQ(ScriptLibrary::templateScript(),
            QStringLiteral("function parallelRun(v) { return true; }\n"
                           "function fullTableRequiredToComputeMetas(idxPinIn) { return idxPinIn && (!isVariableNPinIn); }\n"
                           "function init() {\n"
                           "var r=getCurrentRow();\n"
                           "if (!r.isNull) setOutputRowSize(0,r.nColumn);\n"
                           "return 0;\n"
                           "}\n"
                           "function run() {\n"
                           "var r=getNextRow();\n"
                           "if (r.isNull) return 1;\n"
                           "r.write();\n"
                           "writeEOL();\n"
                           "return 0;\n"
                           "}\n"));
  // A script of its own is kept; one of fewer than two characters is not.
  const auto own = makeTestScript(QStringLiteral("<TestScript id='template'><Script>ab</Script></TestScript>"), &gp);
  EXPECT_EQ(own->source.script, QStringLiteral("ab"));
  const auto tiny = makeTestScript(QStringLiteral("<TestScript id='template'><Script>a</Script></TestScript>"), &gp);
  EXPECT_EQ(tiny->source.script, ScriptLibrary::templateScript());
}

TEST_F(Library, EncodingsAndEncipheredFilesGiveTheSameCode) {
  // The é makes the encodings differ: C3 A9 in UTF-8, E9 00 in little-endian UTF-16.
  const QString code = QStringLiteral("run(é);");
  const QByteArray utf8 = libraryFile(code);
  put(plugin, QStringLiteral("0001_u8.xml"), QByteArray("\xEF\xBB\xBF") + utf8);
  const QString text = QString::fromUtf8(utf8);
  QByteArray utf16("\xFF\xFE");
  QByteArray bare;
  for (QChar c : text) {
    bare.append(char(c.unicode() & 0xFF));
    bare.append(char(c.unicode() >> 8));
  }
  put(plugin, QStringLiteral("0001_u16.xml"), utf16 + bare);
  put(plugin, QStringLiteral("0001_u16bare.xml"), bare);
  // The text up to and including the two tabs is a header that deciphering drops: what comes back
  // equals code alone. Base64 keeps the cipher bytes valid as XML text.
  const QString cipher = QString::fromLatin1(encryptScriptText(QStringLiteral("header\t\t") + code).toBase64());
  put(plugin, QStringLiteral("0001_enc.xml"), libraryFile(cipher, QStringLiteral("author='me' revision='1' crypted='1'")));
  for (const char* id : {"u8", "u16", "u16bare", "enc"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(codeFor(QLatin1String(id)), code);
  }
}

TEST(LibraryFileText, EveryByteCountsANulToo) {
  struct Case {
    const char* name;
    QByteArray bytes;
    QString text;
  };
  // The lengths are given because QByteArray would otherwise stop at the first NUL. Literals are
  // split after a mark since a hex escape would swallow the a that follows. utf16_mark has 2 + 6 =
  // 8 bytes, which give the three units a, NUL and b.
  const Case cases[] = {
      {"utf8", QByteArray("ab\0cd", 5), QString::fromUtf16(u"ab\0cd", 5)},
      {"utf8_mark", QByteArray("\xEF\xBB\xBF" "a\0b", 6), QString::fromUtf16(u"a\0b", 3)},
      {"utf16_mark", QByteArray("\xFF\xFE" "a\0\0\0b\0", 8), QString::fromUtf16(u"a\0b", 3)},
      {"utf16_bare", QByteArray("<\0a\0", 4), QStringLiteral("<a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeLibraryFile(c.bytes), c.text);
  }
}

TEST_F(Library, DamagedFilesAreSkippedSilently) {
  put(plugin, QStringLiteral("0001_d.xml"), libraryFile(QStringLiteral("good")));
  put(plugin, QStringLiteral("0002_d.xml"), QByteArray("<Library><TestScript author='me'"));
  put(plugin, QStringLiteral("0003_d.xml"), QByteArray("<Library/>"));
  // The ninth byte is the literal's own terminator: 2 for the mark, 6 for three units and one left
  // over, so the text ends in half a unit.
  put(plugin, QStringLiteral("0004_d.xml"), QByteArray("\xFF\xFE<\0L\0i\0", 9));
  put(plugin, QStringLiteral("0005_d.xml"), QByteArray());
  put(plugin, QStringLiteral("0006_d.xml"), QByteArray("\x00\x00\x00", 3));
  QDir().mkpath(plugin + QStringLiteral("0007_d.xml"));
  testsupport::LogCapture log;
  EXPECT_EQ(codeFor(QStringLiteral("d")), QStringLiteral("good"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Library, AnEncipheredScriptThatDoesNotDecipherKeepsItsTextWhenTheLibraryHasNothing) {
  // The Base64 is well formed, so it is the deciphering that fails and not the decoding before it.
  const QString damaged = QString::fromLatin1(QByteArray("definitely not our cipher text!!").toBase64());
  const auto a = makeTestScript(
      QStringLiteral("<TestScript id='nowhere' crypted='1'><Script>%1</Script></TestScript>").arg(damaged), &gp);
  EXPECT_TRUE(a->source.script.isEmpty());
  // Neither this file nor the request below names an author or a revision, and the two still
  // match. The library's code then takes the place of the damaged text.
  put(plugin, QStringLiteral("0001_somewhere.xml"), libraryFile(QStringLiteral("from the library"), QStringLiteral("")));
  const auto b = makeTestScript(
      QStringLiteral("<TestScript id='somewhere' crypted='1'><Script>%1</Script></TestScript>").arg(damaged), &gp);
  EXPECT_EQ(b->source.script, QStringLiteral("from the library"));
  EXPECT_TRUE(b->source.undecipheredText.isEmpty());
}

}  // namespace
