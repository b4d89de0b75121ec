/*
 * Checks that the settings of a graph survive being written as a GlobalParameters XML element and
 * read back, and that the written text is exact to the character. A typical test fills an object,
 * turns it into text with saved, parses that text and loads it into a second object; the writers
 * and readers of single elements are also called directly. The TempDir setting and the YrimS3FS
 * variable outlive an object and steer its loading or construction, so the fixture clears both
 * before each of its tests. Secrets are expected as clear text when the graph is encrypted, and
 * enciphered one by one when it is plain.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QSettings>

#include <atomic>
#include <cstdlib>

#include "engine/core/GlobalParameters.h"
#include "foundation/EncryptedStream.h"
#include "foundation/XMLNode.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"

namespace {

// The result points into the buffer of s and is valid only while that string lives. A temporary
// passed here lasts to the end of the full expression, which is long enough for a parse call but
// not for keeping the pointer in a variable.
XMLCSTR u16(const QString& s) { return reinterpret_cast<XMLCSTR>(s.utf16()); }

// The "GlobalParameters" element of a text.
XMLNode parse(const QString& text) { return XMLNode::parseString(u16(text), u"GlobalParameters"); }

// Starts from an empty string because save appends to what it is given.
QString saved(const GlobalParameters& gp, bool withHidden = true) {
  QString out;
  gp.save(out, withHidden);
  return out;
}

// Hands from.crypted to the reader, because the same element holds its secrets and its users block
// in another form in an encrypted graph than in a plain one. A mismatch would read ciphertext as
// text or the reverse.
void reload(const GlobalParameters& from, GlobalParameters* to, bool withHidden = true) {
  to->loadFrom(parse(saved(from, withHidden)), from.crypted, 4.2);
}

// A clock word that moves on every reading: two encryptions never share a key word, as two made
// in the same millisecond by the real clock do.
std::atomic<uint32_t> clockWord{1};
// The post-increment returns the old value, so the first reading is 1 and the next 2. The counter
// is not reset between tests; callers may rely on two readings being different, not on their
// values.
uint32_t nextClockWord() { return clockWord++; }

// Gives each test a process without a TempDir setting and without a drive from the environment, so
// that the expected texts do not depend on the machine or on the test that ran before.
class GlobalParametersXML : public testing::Test {
 protected:
  void SetUp() override {
    // The constructor of GlobalParameters takes a drive from this variable, so it has to be gone
    // before a test body creates its first object.
    unsetenv("YrimS3FS");
    Settings::open()->remove(QStringLiteral("TempDir"));
  }
  // Runs even when a fatal assertion ended the test early, so a clock source or a TempDir value
  // set in the middle of a test does not reach the next one.
  void TearDown() override {
    EncryptedStream::setClockWordSource(nullptr);
    Settings::open()->remove(QStringLiteral("TempDir"));
  }
};

TEST_F(GlobalParametersXML, FreshObjectSavesOnlyItsWorkingDirLocation) {
  GlobalParameters gp;
  // The location is the one attribute a fresh object writes. Its two default users are not written
  // either, because the first of them has no password.
  EXPECT_EQ(saved(gp), QStringLiteral("<GlobalParameters wDirLoc='1'>\n</GlobalParameters>\n"));
}

TEST_F(GlobalParametersXML, EmptyNodeGivesDefaultsAndCreatesTheTempDirSetting) {
  GlobalParameters gp;
  // The format and the variable are set first so that the test shows loading replaces the old
  // content instead of adding to it.
  gp.floatFormatting = QStringLiteral("%g");
  gp.addParam(QStringLiteral("a"), QStringLiteral("1"), false);
  // An empty node is what a search for a missing element gives, so this is the path of a graph
  // without global parameters.
  gp.loadFrom(XMLNode(), false, 4.2);
  EXPECT_EQ(gp.floatFormatting, QStringLiteral("%.16g"));
  EXPECT_TRUE(gp.globalVariables.isEmpty());
  ASSERT_EQ(gp.users.size(), 2);
  EXPECT_EQ(gp.users[0].login, QStringLiteral("admin"));
  EXPECT_EQ(gp.users[1].login, QStringLiteral("anonymous"));
  // wDirLoc 2 with an empty setting falls back; "TempDir" was missing and is created.
  EXPECT_EQ(Settings::value(QStringLiteral("TempDir")), QStringLiteral("1") + QDir::temp().absolutePath());
  // The created setting begins with 1 and names a folder that exists, so the fallback ends at
  // location 1, and the absent folder text is left null rather than empty.
  EXPECT_EQ(gp.wDirLoc, 1);
  EXPECT_TRUE(gp.workingDirSetting.isNull());
  EXPECT_EQ(gp.workingDir(), QDir::temp().absolutePath());
}

// The setting is one switch character followed by a path. Location 1 needs both the switch 1 and
// an existing folder; a switch of 0, a missing folder or an empty path all end at location 0.
TEST_F(GlobalParametersXML, TempDirFirstCharacterIsASwitch) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("td"));
  struct Case {
    QString value;
    int wDirLoc;
  } cases[] = {{QStringLiteral("1") + dir, 1},
               {QStringLiteral("0") + dir, 0},
               {QStringLiteral("1") + dir + QStringLiteral("/missing"), 0},
               {QStringLiteral("1"), 0}};
  for (const Case& c : cases) {
    // Has to be stored before loadFrom, which reads the setting while it decides on the fallback.
    ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), c.value));
    GlobalParameters gp;
    // The folder named in the graph does not exist, which is what forces the fallback to TempDir
    // in each case.
    gp.loadFrom(parse(QStringLiteral("<GlobalParameters workingDir='/no/such/folder'/>")), false, 4.2);
    EXPECT_EQ(gp.wDirLoc, c.wDirLoc) << c.value.toStdString();
    EXPECT_TRUE(gp.workingDirSetting.isNull());
    EXPECT_EQ(Settings::value(QStringLiteral("TempDir")), c.value);  // an existing value is kept
  }
}

TEST_F(GlobalParametersXML, ExistingWorkingFolderIsKept) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wd"));
  GlobalParameters gp;
  // An existing folder keeps location 2, so the TempDir setting has no say in the result.
  gp.loadFrom(parse(QStringLiteral("<GlobalParameters workingDir='%1'/>").arg(dir)), false, 4.2);
  EXPECT_EQ(gp.wDirLoc, 2);
  EXPECT_EQ(gp.workingDir(), dir);
}

// A working folder that begins with a greater-than sign is an expression. This one first assigns X
// and then yields a path, so the value of X tells whether it has been evaluated yet: "loaded"
// before, "evaluated" after.
TEST_F(GlobalParametersXML, WorkingDirExpressionWaitsUntilTheDirectoryIsNeeded) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("expr"));
  const QString graph = QStringLiteral(
      "<GlobalParameters workingDir=\"&gt;X='evaluated'; '%1'\"><Parameters><Par name='X'>loaded</Par>"
      "</Parameters></GlobalParameters>");
  // The third target makes the expression end in ''+' with an open quote, which cannot be parsed.
  // The other two parse and differ in whether the resulting folder exists.
  struct Case {
    QString target;
    bool exists;
  } cases[] = {{dir, true}, {dir + QStringLiteral("/missing"), false}, {QStringLiteral("'+"), false}};
  for (const Case& c : cases) {
    // Switch 0 makes the fallback end at location 0, which cannot be confused with the 2 that a
    // kept folder has.
    ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), QStringLiteral("0")));
    GlobalParameters gp;
    gp.loadFrom(parse(graph.arg(c.target)), false, 4.2);
    // Loading evaluated nothing.
    EXPECT_EQ(gp.getParam(QStringLiteral("X")).toString(), QStringLiteral("loaded"));
    // Location 2 with the raw expression still in the setting is the waiting state: whether the
    // folder exists is not known yet.
    EXPECT_EQ(gp.wDirLoc, 2);
    EXPECT_TRUE(gp.workingDirSetting.startsWith(QLatin1Char('>')));
    // The call is more than a getter. It evaluates the expression and may change wDirLoc and
    // workingDirSetting, so the checks below have to follow it.
    const QString wd = gp.workingDir();
    if (c.target == QLatin1String("'+")) {
      // A syntax error names no folder: the fallback applies, as after loading.
      EXPECT_EQ(gp.wDirLoc, 0);
      EXPECT_EQ(wd, QDir::temp().absolutePath());
      continue;
    }
    // The assignment to X lasts even when the folder turns out to be missing, because the whole
    // expression runs before the folder is looked at.
    EXPECT_EQ(gp.getParam(QStringLiteral("X")).toString(), QStringLiteral("evaluated"));
    if (c.exists) {
      EXPECT_EQ(gp.wDirLoc, 2);
      EXPECT_EQ(wd, dir);
    } else {
      EXPECT_EQ(gp.wDirLoc, 0);
      // The expression is dropped together with the location, so a later save would no longer
      // contain it.
      EXPECT_TRUE(gp.workingDirSetting.isNull());
      EXPECT_EQ(wd, QDir::temp().absolutePath());
    }
  }
}

// Gives the numeric settings different values, so that two attributes written under each other's
// name would change the expected text.
TEST_F(GlobalParametersXML, AttributesInTheirOrderOnlyWhenNotDefault) {
  GlobalParameters gp;
  // The ampersand shows that attribute values are escaped; in the saved text it becomes &amp;.
  gp.workingDirSetting = QStringLiteral("/w&d");
  // Location 2 is implied by the workingDir attribute, so no wDirLoc appears in the expected text.
  gp.wDirLoc = 2;
  gp.nThreadForTubWriters = 3;
  gp.minBufferSizeHDCache = 4;
  gp.editModeInformationText = 5;
  gp.batchModeInformationText = true;
  gp.informationText = QStringLiteral("it's <info>");
  gp.dataDirReadSetting = QStringLiteral("/r");
  gp.dataDirWriteSetting = QStringLiteral("/w");
  gp.fileParameterDirSetting = QStringLiteral("/p");
  gp.otherDirSetting = QStringLiteral("/o");
  gp.floatFormatting = QStringLiteral("%.2f");
  gp.nRetryODBC = 6;
  gp.nRetryOleDB = 7;
  gp.nRetryLLM = 8;
  gp.nRetryLLM2 = 9;
  // The numbers skip 10 because that is the reset value of delayOleDB, and a value equal to its
  // default would be left out of the text.
  gp.delayODBC = 11;
  gp.delayOleDB = 12;
  gp.llmStartBatch = 13;
  gp.llmStopBatch = 14;
  gp.llmStartInteractive = 15;
  gp.llmStopInteractive = 16;
  // Attributes are enclosed in single quotes, so an apostrophe inside a value has to become &apos;
  // or it would end the value early.
  EXPECT_EQ(saved(gp),
            QStringLiteral("<GlobalParameters workingDir='/w&amp;d' nThreadForTubWriters='3' minBufferSizeHDCache='4' "
                           "editModeInformationText='5' batchModeInformationText='1' "
                           "informationText='it&apos;s &lt;info&gt;' dataDirRead='/r' dataDirWrite='/w' "
                           "fileParameterDir='/p' otherDir='/o' floatFormatting='%.2f' nRetryODBC='6' "
                           "nRetryOleDB='7' nRetryLLM='8' nRetryLLM2='9' delayODBC='11' delayOleDB='12' "
                           "llmStartBatch='13' llmStopBatch='14' llmStartInteractive='15' "
                           "llmStopInteractive='16'>\n</GlobalParameters>\n"));
  // Read back with a folder that exists (one that does not falls back to "TempDir").
  gp.workingDirSetting = testsupport::makeTempDir(QStringLiteral("attrs"));
  GlobalParameters back;
  reload(gp, &back);
  // Comparing the two saved texts covers every attribute set above in one step, without listing
  // the fields again.
  EXPECT_EQ(saved(back), saved(gp));
  // Texts with line ends and blanks survive in attributes too.
  gp.informationText = QStringLiteral(" two\nlines\t ");
  GlobalParameters multi;
  reload(gp, &multi);
  EXPECT_EQ(multi.informationText, gp.informationText);
}

TEST_F(GlobalParametersXML, TubWriterThreadsAreClamped) {
  // The accepted range is 1 to 8: 20 is cut to 8, 0 and -3 are raised to 1, and 5 passes
  // unchanged.
  for (auto [text, expected] : {std::pair<const char*, int>{"0", 1}, {"20", 8}, {"5", 5}, {"-3", 1}}) {
    GlobalParameters gp;
    gp.loadFrom(parse(QStringLiteral("<GlobalParameters nThreadForTubWriters='%1'/>").arg(text)), false, 4.2);
    EXPECT_EQ(gp.nThreadForTubWriters, expected) << text;
  }
}

// One combination of flags with the exact element expected for it. The flag hidden belongs to the
// variable, while withHidden is the wish of the caller to have hidden values written.
struct VariableCase {
  const char* name;
  bool hidden;
  bool withHidden;
  bool string;
  const char* comment;
  const char* expected;
};

class VariableElement : public testing::TestWithParam<VariableCase> {};

// Name and value are the same in each case, so a difference in the output comes from the flags and
// the comment alone.
TEST_P(VariableElement, IsWrittenAsItsFlagsAsk) {
  const VariableCase& c = GetParam();
  GlobalVariable v(QStringLiteral("pw"), QStringLiteral("s3"), c.hidden);
  v.string = c.string;
  v.comment = QString::fromUtf8(c.comment);
  QString out;
  GlobalParameters::writeGlobalVariable(v, out, c.withHidden);
  EXPECT_EQ(out, QString::fromUtf8(c.expected));
}

// Withholding a value needs both a hidden variable and withHidden false. The element is then
// closed at once, as in <Par name='pw' hidden='1'/>, whereas a written but empty value has an
// opening and a closing tag.
INSTANTIATE_TEST_SUITE_P(
    Forms, VariableElement,
    testing::Values(VariableCase{"plain", false, false, false, "", "<Par name='pw'>s3</Par>\n"},
                    VariableCase{"hiddenLeftOut", true, false, false, "", "<Par name='pw' hidden='1'/>\n"},
                    VariableCase{"hiddenWithValue", true, true, false, "", "<Par name='pw' hidden='1'>s3</Par>\n"},
                    VariableCase{"all", true, true, true, "a'b",
                                 "<Par name='pw' comment='a&apos;b' string='1' hidden='1'>s3</Par>\n"}));

TEST_F(GlobalParametersXML, VariablesRoundTripExactly) {
  GlobalParameters gp;
  // Holds what a careless writer or reader would change: blanks at both ends, markup characters,
  // both kinds of quote, and a carriage return with line feed, which standard XML parsing reduces
  // to a line feed.
  const QString tricky = QStringLiteral("  lead & <tag> \"q\" 'a'\nline2\r\n\t");
  gp.addParam(QStringLiteral("t"), tricky, false);
  gp.addParam(QStringLiteral("pw"), QStringLiteral("secret"), true);
  gp.addParam(QStringLiteral("e"), QStringLiteral(""), false);
  // Variables keep the order in which they were added, so index 0 is "t" here and again in the
  // loaded copy.
  gp.globalVariables[0]->comment = QStringLiteral("c");
  gp.globalVariables[0]->string = true;
  GlobalParameters back;
  reload(gp, &back);
  ASSERT_EQ(back.globalVariables.size(), 3);
  EXPECT_EQ(back.getParam(QStringLiteral("t")).toString(), tricky);
  EXPECT_EQ(back.globalVariables[0]->comment, QStringLiteral("c"));
  EXPECT_TRUE(back.globalVariables[0]->string);
  EXPECT_EQ(back.getParam(QStringLiteral("pw")).toString(), QStringLiteral("secret"));
  EXPECT_TRUE(back.isTransient(QStringLiteral("pw")));
  // Accepts a null as well as an empty string, so an empty value is allowed to lose that
  // distinction on the way.
  EXPECT_TRUE(back.getParam(QStringLiteral("e")).toString().isEmpty());

  // Saved without hidden values, the secret is gone; after "-C" every element is empty.
  GlobalParameters stripped;
  reload(gp, &stripped, false);
  EXPECT_TRUE(stripped.getParam(QStringLiteral("pw")).toString().isEmpty());
  EXPECT_FALSE(saved(gp, false).contains(QStringLiteral("secret")));
  // Clears the values but keeps names and hidden flags, so the elements are still written, each
  // with nothing between its tags.
  gp.resetAllGlobalParameters();
  EXPECT_TRUE(saved(gp).contains(QStringLiteral("<Par name='e'></Par>\n")));
  EXPECT_TRUE(saved(gp).contains(QStringLiteral("<Par name='pw' hidden='1'></Par>\n")));
}

// A connection by link name. The password has an apostrophe to need escaping, and hasPass is false
// because true is the value a reader assumes when the attribute is absent.
DbConnection linkConnection() {
  DbConnection c;
  c.name = QStringLiteral("db1");
  c.link = QStringLiteral("DSN1");
  c.login = QStringLiteral("u");
  c.password = QStringLiteral("p@ss'");
  c.engine = QStringLiteral("sqlite");
  c.hasPass = false;
  return c;
}

// A connection by full connection string. Type 1 selects that form, and the login and password
// then travel inside cstring instead of having attributes of their own.
DbConnection stringConnection(const char* cs) {
  DbConnection c;
  c.name = QStringLiteral("db2");
  c.type = 1;
  c.cstring = QString::fromUtf8(cs);
  return c;
}

TEST_F(GlobalParametersXML, ConnectionElements) {
  QString out;
  // The last argument says whether the graph is encrypted. With true the secret stays clear text
  // and there is no ep attribute.
  GlobalParameters::writeDbConnection(linkConnection(), QStringLiteral("odbc"), out, true);
  EXPECT_EQ(out, QStringLiteral("<odbc name='db1' e='sqlite' link='DSN1' login='u' hasPass='0' password='p@ss&apos;'/>\n"));
  out.clear();
  GlobalParameters::writeDbConnection(stringConnection("DSN=x;UID=u"), QStringLiteral("ole"), out, true);
  EXPECT_EQ(out, QStringLiteral("<ole name='db2' type='1' cstring='DSN=x;UID=u'/>\n"));

  // In a plain graph every secret is enciphered, connection strings without "PWD=" too.
  for (const char* cs : {"DSN=x;PWD=secret", "pwd=s;DSN=x", "DSN=x;PWD=", "DSN=x;UID=u"}) {
    out.clear();
    GlobalParameters::writeDbConnection(stringConnection(cs), QStringLiteral("odbc"), out, false);
    EXPECT_TRUE(out.startsWith(QStringLiteral("<odbc name='db2' type='1' ep='1' cstring='"))) << cs;
    EXPECT_FALSE(out.contains(QStringLiteral("DSN"))) << cs;
    // The text holds a single odbc element. If the search for a GlobalParameters element finds
    // nothing in it, the text is parsed again without naming an element.
    const DbConnection back = GlobalParameters::readDbConnection(parse(out).isEmpty()
                                                                     ? XMLNode::parseString(u16(out))
                                                                     : parse(out));
    EXPECT_EQ(back.cstring, QString::fromUtf8(cs));
    EXPECT_EQ(back.type, 1);
  }
  out.clear();
  GlobalParameters::writeDbConnection(linkConnection(), QStringLiteral("odbc"), out, false);
  // The ep='1' mark stands before the password and tells the reader to decipher it.
  EXPECT_TRUE(out.contains(QStringLiteral("' ep='1' password='")));
  EXPECT_FALSE(out.contains(QStringLiteral("p@ss")));
  // Brings each optional field to the value a reader assumes anyway. They all disappear from the
  // element, and so does ep, as there is no secret left to mark.
  DbConnection empty = linkConnection();
  empty.password.clear();
  empty.login.clear();
  empty.engine.clear();
  empty.hasPass = true;
  out.clear();
  GlobalParameters::writeDbConnection(empty, QStringLiteral("odbc"), out, false);
  EXPECT_EQ(out, QStringLiteral("<odbc name='db1' link='DSN1'/>\n"));
}

TEST_F(GlobalParametersXML, ConnectionReaders) {
  // The cases pin down the reading rules. The short attribute e wins over engine, an absent
  // hasPass means true, and a password without ep is taken as it stands. A secret marked ep='1'
  // that does not decipher becomes empty instead of being passed on, and element and attribute
  // names may be in upper case.
  struct Case {
    const char* xml;
    const char* engine;
    const char* password;
    const char* cstring;
    bool hasPass;
  } cases[] = {
      {"<odbc name='a' e='pg' link='L'/>", "pg", "", "", true},
      {"<odbc name='a' engine='ora' link='L' hasPass='0'/>", "ora", "", "", false},
      {"<odbc name='a' e='pg' engine='ora' link='L' password='plain'/>", "pg", "plain", "", true},
      {"<odbc name='a' link='L' ep='1' password='!!notbase64'/>", "", "", "", true},
      {"<odbc name='a' type='2' cstring='A=1'/>", "", "", "A=1", true},
      {"<ODBC NAME='a' TYPE='1' EP='1' CSTRING='QUJD'/>", "", "", "", true},
  };
  for (const Case& c : cases) {
    const DbConnection d = GlobalParameters::readDbConnection(XMLNode::parseString(u16(QString::fromUtf8(c.xml))));
    EXPECT_EQ(d.name, QStringLiteral("a")) << c.xml;
    EXPECT_EQ(d.engine, QString::fromUtf8(c.engine)) << c.xml;
    EXPECT_EQ(d.password, QString::fromUtf8(c.password)) << c.xml;
    EXPECT_EQ(d.cstring, QString::fromUtf8(c.cstring)) << c.xml;
    EXPECT_EQ(d.hasPass, c.hasPass) << c.xml;
  }
}

TEST_F(GlobalParametersXML, LanguageModelElements) {
  GlobalParameters::OneLLMConnection d;
  d.name = QStringLiteral("m");
  QString out;
  // With nothing but a name set, the other attributes are left out, and so is ep, because there is
  // no key to describe.
  GlobalParameters::writeLLMConnection(d, out, false);
  EXPECT_EQ(out, QStringLiteral("<llm name='m'/>\n"));

  GlobalParameters::OneLLMConnection c;
  c.name = QStringLiteral("m2");
  // Each field from here on is given a value that is written, so the expected text shows the full
  // order of the attributes.
  c.local = false;
  c.url = QStringLiteral("http://h:1/v1");
  c.server = QStringLiteral("/opt/s");
  c.gguf = QStringLiteral("/g.gguf");
  // Empty but not null. It is written as commandline='' and has to come back as empty, while the
  // untouched command line of d is left out.
  c.commandline = QString(QLatin1String(""));
  c.model = QStringLiteral("mod");
  c.port = 8080;
  c.apikey = QStringLiteral("k'y");
  out.clear();
  // In an encrypted graph the key is clear text and is marked ep='0'. Connections differ here:
  // they omit ep for clear text.
  GlobalParameters::writeLLMConnection(c, out, true);
  EXPECT_EQ(out, QStringLiteral("<llm name='m2' local='0' url='http://h:1/v1' server='/opt/s' gguf='/g.gguf' "
                                "commandline='' model='mod' port='8080' ep='0' apikey='k&apos;y'/>\n"));
  for (bool crypted : {true, false}) {
    out.clear();
    GlobalParameters::writeLLMConnection(c, out, crypted);
    // The escaped key may be visible in the encrypted form only; in the plain form the text must
    // not contain it.
    EXPECT_EQ(out.contains(QStringLiteral("k&apos;y")), crypted);
    const auto back = GlobalParameters::readLLMConnection(XMLNode::parseString(u16(out)));
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.local, c.local);
    EXPECT_EQ(back.url, c.url);
    EXPECT_EQ(back.server, c.server);
    EXPECT_EQ(back.gguf, c.gguf);
    EXPECT_EQ(back.commandline, c.commandline);
    EXPECT_EQ(back.model, c.model);
    EXPECT_EQ(back.port, c.port);
    EXPECT_EQ(back.apikey, c.apikey);
  }
  // Builds an enciphered key without any ep attribute. For a language model a missing ep means
  // enciphered, the opposite of the rule for connections, so the two readers cannot share one
  // default.
  const QString key = QString::fromLatin1(encryptText(QStringLiteral("abc")).toBase64());
  const auto enciphered = GlobalParameters::readLLMConnection(
      XMLNode::parseString(u16(QStringLiteral("<llm name='x' apikey='%1' server=''/>").arg(key))));
  EXPECT_EQ(enciphered.apikey, QStringLiteral("abc"));
  // An empty server attribute is read as a request for the default path, not as an empty path.
  EXPECT_EQ(enciphered.server, GlobalParameters::OneLLMConnection::defaultServerPath());
  // With ep='0' the same three letters are taken literally and are not deciphered.
  const auto plain =
      GlobalParameters::readLLMConnection(XMLNode::parseString(u"<llm name='x' ep='0' apikey='abc'/>"));
  EXPECT_EQ(plain.apikey, QStringLiteral("abc"));
}

TEST_F(GlobalParametersXML, UserElements) {
  // All five rights are set explicitly, so the expected text does not depend on what the
  // constructor gives a new user.
  GraphUser u(QStringLiteral("bob"));
  u.password = QStringLiteral("pw");
  u.isAdmin = false;
  u.canEditGP = false;
  u.canEditGraph = true;
  u.canReadDB = false;
  u.canWriteDB = false;
  u.expirationDate = QDate(2031, 2, 3);
  u.sch = true;
  QString out;
  GlobalParameters::writeGraphUser(u, out);
  // Rights are written where they differ from what the reader assumes: egp appears because it is 0
  // and egr because it is 1, while the two denied database rights and the missing admin right
  // leave no trace. The date is year, month and day without separators, so 3 February 2031 becomes
  // 20310203.
  EXPECT_EQ(out, QStringLiteral(" <U l='bob' p='pw' egp='0' egr='1' ed='20310203' sch='1'/>\n"));
  const GraphUser back = GlobalParameters::readGraphUser(XMLNode::parseString(u16(out)));
  EXPECT_EQ(back.login, u.login);
  EXPECT_EQ(back.password, u.password);
  EXPECT_EQ(back.isAdmin, u.isAdmin);
  EXPECT_EQ(back.canEditGP, u.canEditGP);
  EXPECT_EQ(back.canEditGraph, u.canEditGraph);
  EXPECT_EQ(back.canReadDB, u.canReadDB);
  EXPECT_EQ(back.canWriteDB, u.canWriteDB);
  EXPECT_EQ(back.expirationDate, u.expirationDate);
  EXPECT_EQ(back.sch, u.sch);

  // The admin flag alone grants every right, and a date that cannot be read leaves the user with
  // an invalid date instead of failing the whole element.
  const GraphUser admin = GlobalParameters::readGraphUser(XMLNode::parseString(u"<U l='a' a='1' ed='bad'/>"));
  EXPECT_TRUE(admin.isAdmin && admin.canEditGP && admin.canEditGraph && admin.canReadDB && admin.canWriteDB);
  EXPECT_FALSE(admin.expirationDate.isValid());
  // For an ordinary user the absent attributes mean that editing global parameters is allowed and
  // the other rights are denied.
  const GraphUser plainUser = GlobalParameters::readGraphUser(XMLNode::parseString(u"<U l='b' a='0'/>"));
  EXPECT_TRUE(plainUser.canEditGP);
  EXPECT_FALSE(plainUser.isAdmin || plainUser.canEditGraph || plainUser.canReadDB || plainUser.canWriteDB);
}

// A graph with every kind of record, in a plain or an encrypted graph.
GlobalParameters fullGraph(bool crypted) {
  GlobalParameters gp;
  gp.crypted = crypted;
  // Differs from the 1 of a fresh object. Loading must keep it as it is: falling back to TempDir
  // would give 1 here, because the fixture has removed that setting.
  gp.wDirLoc = 0;
  gp.floatFormatting = QStringLiteral("%.3g");
  gp.addParam(QStringLiteral("v"), QStringLiteral(" spaced "), false);
  gp.addParam(QStringLiteral("h"), QStringLiteral("hid"), true);
  gp.odbcConnections.append(linkConnection());
  gp.odbcConnections.append(stringConnection("DSN=x;PWD=y"));
  gp.oleDbConnections.append(stringConnection("Provider=p"));
  GlobalParameters::OneLLMConnection llm;
  llm.name = QStringLiteral("llm");
  llm.apikey = QStringLiteral("key");
  llm.port = 81;
  gp.llmConnections.append(llm);
  // Removes the two default users, so that the list holds exactly the two records added below.
  gp.users.clear();
  GraphUser admin(QStringLiteral("admin"));
  // The first user needs a password, otherwise no users block is written at all. The apostrophe
  // checks escaping on the way.
  admin.password = QStringLiteral("adm'in");
  gp.users.append(admin);
  GraphUser reader(QStringLiteral("reader"));
  reader.password = QStringLiteral("r");
  // Leaves canReadDB and canEditGP as the constructor set them, so the reader is a mixture of
  // granted and denied rights.
  reader.isAdmin = reader.canEditGraph = reader.canWriteDB = false;
  reader.expirationDate = QDate(2030, 1, 31);
  gp.users.append(reader);
  return gp;
}

// Compares the fields that fullGraph fills. An ASSERT inside leaves just this function, not the
// calling test, so the caller goes on after a difference in size.
void expectSameRecords(const GlobalParameters& a, const GlobalParameters& b) {
  EXPECT_EQ(a.wDirLoc, b.wDirLoc);
  EXPECT_EQ(a.floatFormatting, b.floatFormatting);
  ASSERT_EQ(a.globalVariables.size(), b.globalVariables.size());
  for (int i = 0; i < a.globalVariables.size(); ++i) {
    EXPECT_EQ(a.globalVariables[i]->name, b.globalVariables[i]->name);
    // Compared as text, so a value may return as another variant type as long as it reads the
    // same.
    EXPECT_EQ(a.globalVariables[i]->value.toString(), b.globalVariables[i]->value.toString());
    EXPECT_EQ(a.globalVariables[i]->hidden, b.globalVariables[i]->hidden);
  }
  // A fatal assertion here leaves the lambda alone; the second list and the users are still
  // compared.
  auto sameDb = [](const QVector<DbConnection>& x, const QVector<DbConnection>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (int i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].name, y[i].name);
      EXPECT_EQ(x[i].link, y[i].link);
      EXPECT_EQ(x[i].login, y[i].login);
      EXPECT_EQ(x[i].password, y[i].password);
      EXPECT_EQ(x[i].cstring, y[i].cstring);
      EXPECT_EQ(x[i].engine, y[i].engine);
      EXPECT_EQ(x[i].hasPass, y[i].hasPass);
      // Only zero against non-zero counts, that is, link form against connection string form.
      EXPECT_EQ(x[i].type != 0, y[i].type != 0);
    }
  };
  sameDb(a.odbcConnections, b.odbcConnections);
  sameDb(a.oleDbConnections, b.oleDbConnections);
  // The next two lines read element 0, so both graphs must have at least one language model;
  // fullGraph adds one.
  ASSERT_EQ(a.llmConnections.size(), b.llmConnections.size());
  EXPECT_EQ(a.llmConnections[0].apikey, b.llmConnections[0].apikey);
  EXPECT_EQ(a.llmConnections[0].port, b.llmConnections[0].port);
  ASSERT_EQ(a.users.size(), b.users.size());
  for (int i = 0; i < a.users.size(); ++i) {
    EXPECT_EQ(a.users[i].login, b.users[i].login);
    EXPECT_EQ(a.users[i].password, b.users[i].password);
    EXPECT_EQ(a.users[i].isAdmin, b.users[i].isAdmin);
    EXPECT_EQ(a.users[i].canReadDB, b.users[i].canReadDB);
    EXPECT_EQ(a.users[i].canWriteDB, b.users[i].canWriteDB);
    EXPECT_EQ(a.users[i].expirationDate, b.users[i].expirationDate);
  }
}

TEST_F(GlobalParametersXML, EveryRecordRoundTrips) {
  // Has to be in place before the first save. With the real clock two saves within one millisecond
  // could produce the same ciphertext, and the inequality at the end would then fail now and then.
  EncryptedStream::setClockWordSource(&nextClockWord);
  for (bool crypted : {false, true}) {
    const GlobalParameters gp = fullGraph(crypted);
    const QString text = saved(gp);
    // The first user's password and the connection string are readable in the text exactly when
    // the graph as a whole is to be encrypted.
    EXPECT_EQ(text.contains(QStringLiteral("adm&apos;in")), crypted);
    EXPECT_EQ(text.contains(QStringLiteral("PWD=y")), crypted);
    GlobalParameters back;
    back.loadFrom(parse(text), crypted, 4.2);
    expectSameRecords(gp, back);
    // A second round gives the same records again (enciphered texts differ byte for byte).
    GlobalParameters again;
    reload(back, &again);
    expectSameRecords(gp, again);
    // Without single enciphered values the text is fully determined by the records. In a plain
    // graph each save takes new key words, so equal records still give different text.
    if (crypted) EXPECT_EQ(saved(again), text);
    else EXPECT_NE(saved(again), text);
  }
}

TEST_F(GlobalParametersXML, UsersBlock) {
  // A first user without a password: no block at all.
  GlobalParameters gp = fullGraph(false);
  // The second user still has a password, so the first one alone decides whether the block is
  // written.
  gp.users[0].password.clear();
  EXPECT_FALSE(saved(gp).contains(QStringLiteral("<Users>")));

  // An encrypted graph lists its users directly.
  const QString crypted = saved(fullGraph(true));
  EXPECT_TRUE(crypted.contains(QStringLiteral("<Users>\n <U l='admin' p='adm&apos;in' a='1'/>\n")));

  // A plain graph's block is one Base64 line; one that does not decipher gives the defaults.
  const QString plain = saved(fullGraph(false));
  // The 8 skips the seven characters of the tag and its line end, so start is the first character
  // of the content. If the block were missing, start would be 7 and end -1, which the assertion
  // below catches.
  const int start = plain.indexOf(QStringLiteral("<Users>\n")) + 8;
  const int end = plain.indexOf(QStringLiteral("\n</Users>"));
  ASSERT_GT(end, start);
  EXPECT_FALSE(plain.mid(start, end - start).contains(QLatin1Char('\n')));
  QString broken = plain;
  // Overwrites eight characters with eight others that are valid Base64, so the length stays the
  // same and it is the deciphering that has to reject the block.
  broken.replace(start, 8, QStringLiteral("AAAAAAAA"));
  GlobalParameters back;
  back.loadFrom(parse(broken), false, 4.2);
  ASSERT_EQ(back.users.size(), 2);
  // The second name tells the outcomes apart: "anonymous" is from the defaults, while a block that
  // was read would give "reader".
  EXPECT_EQ(back.users[1].login, QStringLiteral("anonymous"));
}

}  // namespace

namespace {

// The entered fields are what is saved; host, bucket, region, login and password are derived from
// them on loading. The test sets just the entered ones and checks the derived ones on the loaded
// object.
TEST_F(GlobalParametersXML, S3ElementTravelsWithTheGraph) {
  for (bool crypted : {false, true}) {
    GlobalParameters gp;
    gp.crypted = crypted;
    gp.s3Drive.local = true;
    gp.s3Drive.enteredUrl = QStringLiteral("http://127.0.0.1:9/bucket");
    gp.s3Drive.enteredRegion = QStringLiteral("eu");
    gp.s3Drive.enteredLogin = QStringLiteral("AK");
    gp.s3Drive.enteredPassword = QStringLiteral("s3cret");
    const QString text = saved(gp);
    // The element closes itself directly before the end tag, so it is the last child of
    // GlobalParameters.
    EXPECT_TRUE(text.endsWith(QStringLiteral("'/>\n</GlobalParameters>\n"))) << crypted;
    EXPECT_TRUE(text.contains(QStringLiteral("<s3 local='1' url='http://127.0.0.1:9/bucket'")));
    EXPECT_EQ(text.contains(QStringLiteral("s3cret")), crypted);
    GlobalParameters back;
    back.loadFrom(parse(text), crypted, 4.2);
    EXPECT_TRUE(back.s3Drive.local);
    // The entered address is split on loading: the port stays with the host, and the path becomes
    // the bucket.
    EXPECT_EQ(back.s3Drive.host, QByteArray("127.0.0.1:9"));
    EXPECT_EQ(back.s3Drive.bucket, QByteArray("bucket"));
    EXPECT_EQ(back.s3Drive.password, QByteArray("s3cret"));
    EXPECT_EQ(back.s3Drive.enteredPassword, QStringLiteral("s3cret"));
    // Copying by reference and copying by pointer are separate constructors, and both have to
    // carry the derived fields along.
    GlobalParameters copy(back);
    EXPECT_EQ(copy.s3Drive.login, QByteArray("AK"));
    GlobalParameters copied(&back);
    EXPECT_EQ(copied.s3Drive.region, QByteArray("eu"));
  }
}

TEST_F(GlobalParametersXML, EnvironmentDriveIsUsedButNeverSaved) {
  // Four parts separated by semicolons: address with bucket, region, login and password. The
  // password part starts with a marker character that is not part of it, so "0pass" gives "pass".
  setenv("YrimS3FS", "https://s3.example/bkt;reg;LOGIN;0pass", 1);
  GlobalParameters gp;
  EXPECT_EQ(gp.s3Drive.bucket, QByteArray("bkt"));
  EXPECT_EQ(gp.s3Drive.password, QByteArray("pass"));
  // Same text as for a fresh object without a drive, so the credentials of the environment do not
  // end up in a graph file.
  EXPECT_EQ(saved(gp), QStringLiteral("<GlobalParameters wDirLoc='1'>\n</GlobalParameters>\n"));

  GlobalParameters cold(&gp);
  // Clearing the drive leaves the variable in the environment, so the next calls show which graph
  // path makes the object read it again.
  cold.s3Drive.clear();
  cold.coldInitNetDrives(QStringLiteral("/local/graph.tarvelin"));
  EXPECT_TRUE(cold.s3Drive.host.isEmpty());
  // The S3:/ prefix of the graph path brings the drive back, while the local path above left it
  // empty.
  cold.coldInitNetDrives(QStringLiteral("S3:/graphs/g.tarvelin"));
  EXPECT_EQ(cold.s3Drive.host, QByteArray("s3.example"));
  // Later suites in the same process build objects without the fixture, so the variable must not
  // stay set.
  unsetenv("YrimS3FS");
}

}  // namespace
