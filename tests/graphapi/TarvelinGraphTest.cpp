// The graph file script object: opening (encodings, the ".tarvelin" fallback, empty and
// damaged files, the cut of the held text), the access check of encrypted graphs, the members
// and their conventions, save and saveForVersioning with their failures, encryption and
// encoding switches, and S3 targets.

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/resource.h>

#include "engine/core/GraphFile.h"
#include "fileaccess/CurlFunctions.h"
#include "foundation/EncryptedStream.h"
#include "graphapi/YrmTarvelinGraph.h"
#include "script/ScriptRuntime.h"
#include "tests/common/FileSizeLimit.h"
#include "tests/common/S3TestServer.h"
#include "tests/common/TestSupport.h"
#include "tests/graphapi/GraphApiTestSupport.h"

namespace {

using graphtest::GraphScriptTest;
using graphtest::utf16LE;
using graphtest::writeGraph;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::writeFile;

// keyHD and forceHDBuffering are there for saveForVersioning, which strips them. The final line
// break matters too, since the tests compare the held text with this one exactly.
const QString kActions = QStringLiteral(
    "<ACTIONS>\n<readCSV keyHD='12345' forceHDBuffering='1' idx='1' fileName='in.csv'/>\n"
    "<RunToFinishLine idx='2'/>\n</ACTIONS>\n<CONNECTORS>\n<c idxSrc='1' idxDest='2'/>\n</CONNECTORS>\n");

// Gives a QString and not bytes, so a test can choose the encoding. The parameters come second but
// are written first; by default they name location 0 and hold no users.
QString plainGraph(const QString& actions, const QString& parameters = QStringLiteral("<GlobalParameters wDirLoc='0'>\n</GlobalParameters>\n")) {
  return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.20'>\n") + parameters +
         actions + QStringLiteral("</TARVELIN>\n");
}

// Takes ownership of the new object. An unusable file still gives an object, and the tests
// recognise it by its empty actionsText. The default login Admin is no match for the user admin,
// which matters for encrypted graphs, as plain ones open without that check.
std::unique_ptr<YrmTarvelinGraph> open(const ActionItem* action, const QString& path, const QString& login = "Admin",
                                       const QString& password = QString()) {
  return std::unique_ptr<YrmTarvelinGraph>(openGraphFile(action, path, login, password));
}

// ---- Opening ----

struct OpenCase {
  const char* label;
  const char* fileName;  // written in the test's folder
  QByteArray bytes;
  const char* openName;  // as the script names it
  QString actionsText;   // empty: not usable
  // 1 for UTF-8 and 0 for UTF-16, as the numbers of TarvelinFileEncoding. It is not compared when
  // actionsText is empty.
  int encoding;
  const char* logged;    // a line the open logs; null: nothing
};

class Opening : public GraphScriptTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opening, CutsTheTextAndKeepsTheNameAsGiven) {
  const OpenCase& c = GetParam();
  ASSERT_TRUE(writeFile(dir + QLatin1Char('/') + QLatin1String(c.fileName), c.bytes));
  LogCapture log;
  const QString name = dir + QLatin1Char('/') + QLatin1String(c.openName);
  auto g = open(action.get(), name);
  EXPECT_EQ(g->actionsText, c.actionsText);
  if (!c.actionsText.isEmpty()) {
    EXPECT_EQ(int(g->graphParameters.fileEncoding), c.encoding);
    // The graph keeps the name it was asked for: opened as b, it does not become b.tarvelin.
    EXPECT_EQ(g->graphParameters.graphFile, name);
  }
  if (c.logged)
    EXPECT_TRUE(log.contains(QLatin1String(c.logged))) << log.all().toStdString();
  else
    EXPECT_EQ(log.all(), QString()) << log.all().toStdString();
}

// The text is kept from the workspace element on, even in lower case. As a global built from
// kActions it has to stay below it in this file, since globals of one file are set up in order.
const QString kWorkspaceActions = QStringLiteral("<workingspace>\n<v x='1'/>\n</workingspace>\n") + kActions;

// An empty file opens as a graph without actions and with a warning, but a file that has
// parameters and no ACTIONS is unusable without a word in the log. The case "missing" writes
// x.tarvelin and asks for none.tarvelin. The text of "notWellFormed" has closed tags but OTHER as
// its root in place of TARVELIN, and is reported as a parsing error.
INSTANTIATE_TEST_SUITE_P(
    GraphFileObject, Opening,
    ::testing::Values(
        OpenCase{"utf8WithMark", "a.tarvelin", QByteArray("\xEF\xBB\xBF") + plainGraph(kActions).toUtf8(),
                 "a.tarvelin", kActions, 1, nullptr},
        OpenCase{"utf8WithoutMark", "a.tarvelin", plainGraph(kActions).toUtf8(), "a.tarvelin", kActions, 1, nullptr},
        OpenCase{"utf16WithMark", "a.tarvelin",
                 QByteArray("\xFF\xFE") + utf16LE(QString(plainGraph(kActions)).replace("utf-8", "utf-16")),
                 "a.tarvelin", kActions, 0, nullptr},
        OpenCase{"onlyWithExtension", "b.tarvelin", plainGraph(kActions).toUtf8(), "b", kActions, 1, nullptr},
        OpenCase{"emptyFile", "e.tarvelin", QByteArray(), "e.tarvelin", QStringLiteral("<ACTIONS></ACTIONS>"), 0,
                 "Warning: empty file?"},
        OpenCase{"noActions", "n.tarvelin", plainGraph(QString()).toUtf8(), "n.tarvelin", QString(), 0, nullptr},
        OpenCase{"workspaceInAnotherCase", "w.tarvelin", plainGraph(kWorkspaceActions).toUtf8(), "w.tarvelin",
                 kWorkspaceActions, 1, nullptr},
        OpenCase{"missing", "x.tarvelin", QByteArray("x"), "none.tarvelin", QString(), 0,
                 "not found (or unable to open file)."},
        OpenCase{"notWellFormed", "d.tarvelin", QByteArray("<OTHER><ACTIONS></ACTIONS></OTHER>"), "d.tarvelin",
                 QString(), 0, "ERROR: xml-parsing-error in file '"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

TEST_F(GraphScriptTest, ConstructorNeedsAFileAndGivesUndefinedForAnUnusableOne) {
  EXPECT_EQ(thrownMessage(QStringLiteral("TarvelinGraph()")),
            QStringLiteral("'TarvelinGraph' error: the constructor needs as parameters the filename"));
  LogCapture log;
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(':/none') === undefined")), QStringLiteral("true"));
  // The message shows the test's folder in place of :/ and the name with .tarvelin added.
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: file '%1/none.tarvelin' not found (or unable to open file).").arg(dir)))
      << log.all().toStdString();
  // An "s3:" path cannot be opened: the reader reads local files only.
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph('s3:/bucket/g.tarvelin') === undefined")), QStringLiteral("true"));
  // A ">" text from a script is a file name, never code.
  log.clear();
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(\">'%1/g.tarvelin'\") === undefined").arg(dir)), QStringLiteral("true"));
  // The text ends in a quote and not in .tarvelin, so the extension is added behind the quote. Had
  // it been run as code, the message would name the plain path.
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: file '>'%1/g.tarvelin'.tarvelin' not found").arg(dir)))
      << log.all().toStdString();
}

TEST_F(GraphScriptTest, MembersAreInstalledInTheirOrderWithTheirLengths) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kActions).toUtf8()));
  // Scripts can see this order through for-in, so it is checked as a whole. A new member has to be
  // entered here at the place where it is installed, a function with its length, a value like
  // filePath without.
  const QString expected = QStringLiteral(
      "filePath,save:1,saveForVersioning:2,setEncryption:1,setEncoding:1,setTempDirLoc:1,setTempDir:1,addUser:1,"
      "removeUser:1,setUserPassword:2,setUserAdmin:2,setUserExpirationDate:2,setUserEditGP:2,setUserEditGraph:2,"
      "setUserReadDB:2,setUserWriteDB:2,setODBCLogin:2,setODBCPassword:2,setGP:2,getGP:0,getUsers:0,getODBC:0,"
      "getFiles:0,getTempDir:0,tempLocation,getTempDirComments:0,isOk:0,hasChanged:0,hasUserPassword:1");
  for (const char* made : {"TarvelinGraph(':/g')", "new TarvelinGraph(':/g')"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(eval(QStringLiteral("var g = %1; var names = []; for (var k in g) names.push(typeof g[k] == 'function' ? "
                                  "k + ':' + g[k].length : k); names.join()")
                       .arg(QLatin1String(made))),
              expected);
    // filePath stays g without the extension, though g.tarvelin is the file that was read.
    EXPECT_EQ(eval(QStringLiteral("[g.filePath, g.tempLocation, g.isOk(), g.hasChanged()].join()")),
              QStringLiteral("%1/g,0,true,false").arg(dir));
  }
}

TEST_F(GraphScriptTest, MethodsNeedTheirArgumentsAndAGraphAsThis) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kActions).toUtf8()));
  ASSERT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); typeof g")), QStringLiteral("object"));
  for (const char* call : {"g.setEncryption()", "g.setEncoding()"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(thrownMessage(QLatin1String(call)), QStringLiteral("'TarvelinGraph' error: parameter missing"));
  }
  // A foreign `this` gives undefined and changes nothing.
  for (const char* call : {"g.save.call({})", "g.saveForVersioning.call({}, ':/v.tarvelin')",
                           "g.setEncryption.call(5)", "g.setEncoding.call({}, 'UTF-16')", "g.isOk.call({})",
                           "g.hasChanged.call(new Date())", "g.setEncoding.call(DateTool('yyyy'), 'UTF-16')"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(eval(QStringLiteral("%1 === undefined").arg(QLatin1String(call))), QStringLiteral("true"));
  }
  // setEncryption takes its object first: a foreign `this` without argument throws nothing.
  EXPECT_EQ(thrownMessage(QStringLiteral("g.setEncryption.call({})")), QString());
  // The calls name UTF-16 and v.tarvelin, so a method that fell back on g or wrote anyway would
  // show here.
  EXPECT_EQ(eval(QStringLiteral("g.hasChanged()")), QStringLiteral("false"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/v.tarvelin"));
}

TEST_F(GraphScriptTest, SetEncodingReadsTheLastCharacter) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kActions).toUtf8()));
  struct Case {
    const char* name;
    int from;
    int encoding;
    bool changed;
  };
  // from is the encoding before the call. Spaces are dropped first, so ' utf-8 ' ends in 8 and
  // selects 1. UTF16 and the empty text select 0. With UTF16 from 0 the encoding is already right,
  // and the flag stays false.
  const Case cases[] = {{"UTF-16", 1, 0, true}, {" utf-8 ", 0, 1, true}, {"", 1, 0, true},
                        {"UTF16", 0, 0, false}, {"utf8", 1, 1, false}};
  ASSERT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); typeof g")), QStringLiteral("object"));
  auto* native = ScriptObjectCast<YrmTarvelinGraph>(engine->globalObject().property("g"));
  ASSERT_NE(native, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native->graphParameters.fileEncoding = TarvelinFileEncoding(c.from);
    native->changed = false;
    EXPECT_EQ(eval(QStringLiteral("g.setEncoding('%1')").arg(QLatin1String(c.name))), QStringLiteral("1"));
    EXPECT_EQ(int(native->graphParameters.fileEncoding), c.encoding);
    EXPECT_EQ(native->changed, c.changed);
  }
}

// ---- Encryption and the access check ----

// A plain graph whose enciphered users block gives "admin" the password "s3cret".
void writePlainWithAdminPassword(const QString& path) {
  GlobalParameters p;
  p.users[0].password = QStringLiteral("s3cret");
  p.wDirLoc = 0;
  ASSERT_EQ(writeGraph(path, p, kActions), 0);
}

TEST_F(GraphScriptTest, SetEncryptionNeedsAnAdministratorPassword) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kActions).toUtf8()));
  LogCapture log;
  // The file has no users, so admin has no password and the call is refused. Its undefined turns
  // into nothing in join(), which leaves the comma in front.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); [g.setEncryption(true), g.hasChanged()].join()")),
            QStringLiteral(",false"));
  EXPECT_TRUE(log.contains(QStringLiteral("Warning: cannot encrypt graph: please define an admin password first")));
  // Switching off needs no password, and on a plain graph it succeeds without a change.
  EXPECT_EQ(eval(QStringLiteral("[g.setEncryption(false), g.hasChanged()].join()")), QStringLiteral("1,false"));
}

TEST_F(GraphScriptTest, EncryptedRoundTripThroughSave) {
  writePlainWithAdminPassword(dir + "/p.tarvelin");
  // The file is plain, so it opens without a login. Setting the same state twice returns 1 both
  // times, and save then clears the flag.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/p.tarvelin'); [g.setEncryption(true), g.hasChanged(), "
                                "g.setEncryption(true), g.save(), g.hasChanged()].join()")),
            QStringLiteral("1,true,1,1,false"));
  const QByteArray bytes = readFile(dir + "/p.tarvelin");
  // An encrypted graph starts with a readable part: byte order mark, XML line and a closed root
  // element with crypted='1', in UTF-16 and ended by two zero bytes. The enciphered text follows
  // directly.
  const QByteArray header =
      QByteArray("\xFF\xFE") +
      utf16LE(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<TARVELIN version='4.20' crypted='1'/>\n")) +
      QByteArray(2, '\0');
  // Without this check a short file would give decryptText a negative size.
  ASSERT_GT(bytes.size(), header.size());
  EXPECT_EQ(bytes.left(header.size()), header);
  QString inner;
  ASSERT_EQ(decryptText(bytes.constData() + header.size(), bytes.size() - header.size(), &inner), 0);
  // Inside, the parameters and actions are wrapped in an element A, and the admin password is in
  // clear, since the whole text is enciphered.
  EXPECT_TRUE(inner.startsWith(QStringLiteral("<A>\n<GlobalParameters"))) << inner.toStdString();
  EXPECT_TRUE(inner.endsWith(kActions + QStringLiteral("</A>\n"))) << inner.toStdString();
  EXPECT_TRUE(inner.contains(QStringLiteral("<U l='admin' p='s3cret'")));

  // The login is in lower case here: the check compares letter case, and Admin, the default of
  // open, would be refused.
  auto reopened = open(action.get(), dir + "/p.tarvelin", QStringLiteral("admin"), QStringLiteral("s3cret"));
  EXPECT_EQ(reopened->actionsText, kActions);
  EXPECT_TRUE(reopened->graphParameters.crypted);
  EXPECT_TRUE(reopened->openedAsAdministrator);

  // Switched off again, the next save writes a plain graph.
  EXPECT_EQ(eval(QStringLiteral("[g.setEncryption(false), g.hasChanged(), g.save()].join()")), QStringLiteral("1,true,1"));
  // The UTF-8 mark shows that the UTF-16 of the encrypted file was not taken over as the graph's
  // own encoding.
  EXPECT_TRUE(readFile(dir + "/p.tarvelin").startsWith("\xEF\xBB\xBF<?xml"));
}

struct AccessCase {
  const char* label;
  const char* login;
  const char* password;
  // The part of the message behind the file name. %Y, %M and %D stand for yesterday's date.
  const char* refusal;  // null: opens
};

class AccessCheck : public GraphScriptTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessCheck, NamesAnAdministratorWithItsPassword) {
  const AccessCase& c = GetParam();
  GlobalParameters p;
  p.crypted = true;
  p.users.clear();
  GraphUser admin(QStringLiteral("admin"));
  admin.password = QStringLiteral("s3cret");
  GraphUser anonymous(QStringLiteral("anonymous"));
  anonymous.isAdmin = false;
  GraphUser yesterday(QStringLiteral("old"));
  yesterday.password = QStringLiteral("pw");
  // Yesterday is refused and today still opens: the expiration date is the last valid day.
  yesterday.expirationDate = QDate::currentDate().addDays(-1);
  GraphUser today(QStringLiteral("today"));
  today.password = QStringLiteral("pw");
  today.expirationDate = QDate::currentDate();
  GraphUser reader(QStringLiteral("reader"));
  reader.password = QStringLiteral("pw");
  reader.isAdmin = false;
  p.users << admin << anonymous << yesterday << today << reader;
  const QString path = dir + "/e.tarvelin";
  ASSERT_EQ(writeGraph(path, p, kActions), 0);

  // A second graph whose user "anonymous" has a password of its own and is an administrator.
  GlobalParameters q;
  q.crypted = true;
  q.users[0].password = QStringLiteral("s3cret");
  q.users[1].password = QStringLiteral("anon");
  q.users[1].isAdmin = true;
  // The default user anonymous has an expiration date; without it the outcome depends on the
  // password and the administrator right.
  q.users[1].expirationDate = QDate();
  const QString guarded = dir + "/q.tarvelin";
  ASSERT_EQ(writeGraph(guarded, q, kActions), 0);

  // The label chooses the graph, so a case for the second one has to have a label that starts with
  // guarded.
  const bool onGuarded = QByteArray(c.label).startsWith("guarded");
  const QString target = onGuarded ? guarded : path;
  LogCapture log;
  auto g = open(action.get(), target, QLatin1String(c.login), QLatin1String(c.password));
  if (!c.refusal) {
    EXPECT_EQ(g->actionsText, kActions);
    EXPECT_FALSE(log.contains(QStringLiteral("User-Right Error")));
  } else {
    // A refusal leaves the object in place but without text, the same as a file that cannot be
    // read.
    EXPECT_TRUE(g->actionsText.isEmpty());
    // The file name is put in before the refusal is appended, so arg() does not meet the date
    // marks. Year, month and day are written without leading zeros, as in 2024/3/5.
    const QString expected = QStringLiteral("User-Right Error for file '%1': ").arg(target) +
                             QString::fromUtf8(c.refusal)
                                 .replace(QStringLiteral("%Y"), QString::number(QDate::currentDate().addDays(-1).year()))
                                 .replace(QStringLiteral("%M"), QString::number(QDate::currentDate().addDays(-1).month()))
                                 .replace(QStringLiteral("%D"), QString::number(QDate::currentDate().addDays(-1).day()));
    EXPECT_TRUE(log.contains(expected)) << log.all().toStdString();
  }
  EXPECT_FALSE(log.all().contains(QStringLiteral("s3cret")));
}

// Four different refusals appear: unknown login, wrong password, no administrator right, expired
// date. anonymous without a stored password is not told that the given one is wrong; it is refused
// for lacking the right.
INSTANTIATE_TEST_SUITE_P(
    GraphFileObject, AccessCheck,
    ::testing::Values(AccessCase{"administrator", "admin", "s3cret", nullptr},
                      AccessCase{"loginsCompareWithCase", "Admin", "s3cret", "You are not a registered user of this graph."},
                      AccessCase{"wrongPassword", "admin", "wrong", "invalid password for this user."},
                      AccessCase{"anonymousWithoutStoredPassword", "anonymous", "any",
                                 "You don't have an \"admin\" login."},
                      AccessCase{"notAnAdministrator", "reader", "pw", "You don't have an \"admin\" login."},
                      AccessCase{"expiredYesterday", "old", "pw",
                                 "Your login is no longer valid (expiration date was %Y/%M/%D)."},
                      AccessCase{"expiresToday", "today", "pw", nullptr},
                      AccessCase{"guardedAnonymousWrongPassword", "anonymous", "wrong", "invalid password for this user."},
                      AccessCase{"guardedAnonymousWithItsPassword", "anonymous", "anon", nullptr}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.label); });

TEST_F(GraphScriptTest, ConstructorChecksWithAdminByDefault) {
  GlobalParameters p;
  p.crypted = true;
  p.users[0].password = QStringLiteral("s3cret");
  ASSERT_EQ(writeGraph(dir + "/e.tarvelin", p, kActions), 0);
  LogCapture log;
  // The login the constructor uses when the script names none does not match admin, so an
  // encrypted graph needs both login and password from the script.
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(':/e.tarvelin') === undefined")), QStringLiteral("true"));
  EXPECT_TRUE(log.contains(QStringLiteral("User-Right Error for file '%1/e.tarvelin': You are not a registered user of "
                                          "this graph.")
                               .arg(dir)));
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(':/e.tarvelin', 'admin', 's3cret').isOk()")), QStringLiteral("true"));
  EXPECT_FALSE(log.all().contains(QStringLiteral("s3cret")));
}

// ---- Saving ----

TEST_F(GraphScriptTest, SaveWritesTheOpenedPathUnlessToldOtherwise) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kActions).toUtf8()));
  // Saving under another name clears the flag but filePath stays, so a later save() without a name
  // goes to g.tarvelin.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); g.setEncoding('UTF-16'); "
                                "[g.hasChanged(), g.save(':/other.tarvelin'), g.hasChanged(), g.filePath].join()")),
            QStringLiteral("true,1,false,%1/g.tarvelin").arg(dir));
  const QByteArray other = readFile(dir + "/other.tarvelin");
  EXPECT_TRUE(other.startsWith("\xFF\xFE<\0?\0x\0"));
  EXPECT_EQ(readFile(dir + "/g.tarvelin"), plainGraph(kActions).toUtf8());
  EXPECT_EQ(eval(QStringLiteral("g.save()")), QStringLiteral("1"));
  // Both files come from the same state, so they are equal byte for byte.
  EXPECT_EQ(readFile(dir + "/g.tarvelin"), other);
  auto reopened = open(action.get(), dir + "/other.tarvelin");
  EXPECT_EQ(reopened->actionsText, kActions);
  EXPECT_EQ(int(reopened->graphParameters.fileEncoding), 0);
}

TEST_F(GraphScriptTest, SaveLeavesHiddenValuesOutUnlessFull) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin",
                        plainGraph(kActions, QStringLiteral("<GlobalParameters wDirLoc='0'>\n<Parameters>\n"
                                                            "<Par name='k' hidden='1'>hush</Par>\n</Parameters>\n"
                                                            "</GlobalParameters>\n"))
                            .toUtf8()));
  auto g = open(action.get(), dir + "/g.tarvelin");
  ASSERT_EQ(g->graphParameters.globalVariables.size(), 1);
  ASSERT_TRUE(g->graphParameters.globalVariables[0]->hidden);
  // The save functions return true on failure, hence ASSERT_FALSE. The last argument decides
  // whether the values of hidden variables are written.
  ASSERT_FALSE(saveGraphFile(g.get(), dir + "/short.tarvelin", false));
  ASSERT_FALSE(saveGraphFile(g.get(), dir + "/full.tarvelin", true));
  EXPECT_FALSE(readFile(dir + "/short.tarvelin").contains("hush"));
  EXPECT_TRUE(readFile(dir + "/full.tarvelin").contains("hush"));
}

using testsupport::FileSizeLimit;

struct FailureCase {
  const char* label;
  const char* target;  // in the test's folder
  bool folderThere;    // the target is a folder
  rlim_t sizeLimit;    // 0: none
  const char* message;
};

class FailedSave : public GraphScriptTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSave, IsReportedAndLeavesTheOldFile) {
  const FailureCase& c = GetParam();
  writePlainWithAdminPassword(dir + "/p.tarvelin");
  const QByteArray original = readFile(dir + "/p.tarvelin");
  const QString target = dir + QLatin1Char('/') + QLatin1String(c.target);
  // Making a folder inside the target turns the target itself into a folder that is not empty.
  if (c.folderThere) ASSERT_TRUE(QDir().mkpath(target + "/inside"));
  for (const bool versioning : {false, true}) {
    SCOPED_TRACE(versioning ? "saveForVersioning" : "save");
    // The graph is opened anew for each way of saving, because saveGraphForVersioning alters the
    // object even when it fails.
    auto g = open(action.get(), dir + "/p.tarvelin");
    ASSERT_FALSE(g->actionsText.isEmpty());
    g->graphParameters.crypted = true;  // as setEncryption(true) leaves it
    // Set by hand, so that its being true afterwards means the failed save did not clear it.
    g->changed = true;
    // Enough text that the body cannot pass the size limit.
    g->actionsText += QStringLiteral("<!--");
    // Gives numbers such as 0, 7919 and 5831, about three thousand characters together, against a
    // limit of 200 bytes.
    for (int i = 0; i < 800; ++i) g->actionsText += QString::number(i * 7919 % 10007);
    g->actionsText += QStringLiteral("-->\n");
    LogCapture log;
    bool failed;
    {
      // The limit lasts until the end of this block. The checks below, which may write output of
      // their own, run without it.
      std::unique_ptr<FileSizeLimit> limit(c.sizeLimit ? new FileSizeLimit(c.sizeLimit) : nullptr);
      failed = versioning ? saveGraphForVersioning(g.get(), target, true) : saveGraphFile(g.get(), target, false);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(g->changed);
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.message).arg(target))) << log.all().toStdString();
    // In the case "fileSizeLimit" the target is this very file, so a save that wrote straight into
    // it would have damaged it.
    EXPECT_EQ(readFile(dir + "/p.tarvelin"), original);
    if (c.folderThere) EXPECT_TRUE(QFileInfo(target).isDir());
    // Versioning switches off encryption, selects UTF-8 and clears the users before it writes, and
    // a failure does not take that back.
    if (versioning) {
      // The changes made before writing stay.
      EXPECT_FALSE(g->graphParameters.crypted);
      EXPECT_EQ(int(g->graphParameters.fileEncoding), 1);
      EXPECT_TRUE(g->graphParameters.users[0].password.isEmpty());
    } else {
      EXPECT_TRUE(g->graphParameters.crypted);
    }
  }
}

// Two messages exist: Cannot save when the target cannot be made, Cannot write when the body does
// not fit. The missing folder is not created.
INSTANTIATE_TEST_SUITE_P(
    GraphFileObject, FailedSave,
    ::testing::Values(FailureCase{"targetIsAFolder", "f.tarvelin", true, 0, "Cannot save file '%1'."},
                      FailureCase{"missingFolder", "no/such/g.tarvelin", false, 0, "Cannot save file '%1'."},
                      FailureCase{"fileSizeLimit", "p.tarvelin", false, 200, "Cannot write to file '%1'."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(GraphScriptTest, FailedSaveGivesUndefinedToTheScript) {
  writePlainWithAdminPassword(dir + "/p.tarvelin");
  ASSERT_TRUE(QDir().mkpath(dir + "/f.tarvelin/inside"));
  // The folder blocks both saves. undefined is compared in the script because join() would show
  // nothing for it.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/p.tarvelin'); g.setEncryption(true); "
                                "[g.save(':/f.tarvelin') === undefined, g.hasChanged(), "
                                "g.saveForVersioning('%1/f.tarvelin') === undefined, g.hasChanged()].join()")
                     .arg(dir)),
            QStringLiteral("true,true,true,true"));
}

// Holds what versioning removes: a workspace, both attributes and two BreakPoints blocks.
// useSpecificDir and idx are there to show that other attributes stay.
const QString kVersionedActions = QStringLiteral(
    "<WorkingSpace>\n<view zoom='2'/>\n</WorkingSpace>\n<ACTIONS>\n"
    "<sort keyHD='4711' forceHDBuffering='1' idx='3' useSpecificDir='1'/>\n"
    "<readCSV keyHD='9' idx='1' fileName='in.csv'/>\n</ACTIONS>\n"
    "<BreakPoints><b i='3'/></BreakPoints>\n<CONNECTORS>\n</CONNECTORS>\n<BreakPoints><b i='1'/></BreakPoints>\n");

TEST_F(GraphScriptTest, SaveForVersioningStripsAnEncryptedGraph) {
  GlobalParameters p;
  p.crypted = true;
  p.users[0].password = QStringLiteral("s3cret");
  p.users.append(GraphUser(QStringLiteral("bob")));
  p.wDirLoc = 0;
  ASSERT_EQ(writeGraph(dir + "/e.tarvelin", p, kVersionedActions), 0);
  auto g = open(action.get(), dir + "/e.tarvelin", QStringLiteral("admin"), QStringLiteral("s3cret"));
  ASSERT_EQ(g->actionsText, kVersionedActions);
  ASSERT_FALSE(saveGraphForVersioning(g.get(), dir + "/v.tarvelin", true));
  const QByteArray written = readFile(dir + "/v.tarvelin");
  // The bytes are compared as a whole. The users are gone, the file is plain UTF-8, and each
  // BreakPoints block leaves its line break behind, which makes the two empty lines.
  const QByteArray expected =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.20'>\n"
      "<GlobalParameters wDirLoc='0'>\n</GlobalParameters>\n<ACTIONS>\n"
      "<sort idx='3' useSpecificDir='1'/>\n<readCSV idx='1' fileName='in.csv'/>\n</ACTIONS>\n\n"
      "<CONNECTORS>\n</CONNECTORS>\n\n</TARVELIN>\n";
  EXPECT_EQ(written, expected);
  // The file was written, yet the flag is set: the object now differs from e.tarvelin, which it
  // was opened from.
  EXPECT_TRUE(g->changed);
  EXPECT_FALSE(g->graphParameters.crypted);
  // bob is gone and the two default users are back, anonymous this time without an expiration
  // date.
  ASSERT_EQ(g->graphParameters.users.size(), 2);
  EXPECT_FALSE(g->graphParameters.users[1].expirationDate.isValid());
  // The held text lost the workspace and the two attributes, not its breakpoints.
  EXPECT_EQ(g->actionsText, QStringLiteral("<ACTIONS>\n<sort idx='3' useSpecificDir='1'/>\n"
                                           "<readCSV idx='1' fileName='in.csv'/>\n</ACTIONS>\n"
                                           "<BreakPoints><b i='3'/></BreakPoints>\n<CONNECTORS>\n</CONNECTORS>\n"
                                           "<BreakPoints><b i='1'/></BreakPoints>\n"));
}

TEST_F(GraphScriptTest, SaveForVersioningCanKeepTheUsersEnciphered) {
  GlobalParameters p;
  p.crypted = true;
  p.users[0].password = QStringLiteral("s3cret");
  ASSERT_EQ(writeGraph(dir + "/e.tarvelin", p, kActions), 0);
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/e.tarvelin', 'admin', 's3cret'); "
                                "[g.hasChanged(), g.saveForVersioning('%1/v.tarvelin', false), g.hasChanged()].join()")
                     .arg(dir)),
            QStringLiteral("false,1,true"));
  const QByteArray written = readFile(dir + "/v.tarvelin");
  EXPECT_TRUE(written.startsWith("\xEF\xBB\xBF<?xml"));
  EXPECT_TRUE(written.contains("<Users>\n"));
  // The file is plain but its Users block is enciphered, so the password does not appear in it and
  // still comes back on reopening.
  EXPECT_FALSE(written.contains("s3cret"));
  auto reopened = open(action.get(), dir + "/v.tarvelin");
  EXPECT_FALSE(reopened->graphParameters.crypted);
  ASSERT_GE(reopened->graphParameters.users.size(), 1);
  EXPECT_EQ(reopened->graphParameters.users[0].password, QStringLiteral("s3cret"));
}

TEST_F(GraphScriptTest, SaveForVersioningLeavesUnclosedSectionsInPlace) {
  struct Case {
    const char* label;
    QString actions;
    QString written;  // the held text as written after stripping
  };
  // Without its end tag the workspace cannot be cut and stays, while keyHD is removed all the
  // same.
  const QString unclosedWorkspace = QStringLiteral("<WorkingSpace>\n<ACTIONS>\n<a keyHD='1' idx='1'/>\n</ACTIONS>\n");
  // The first block is closed and goes, leaving its line break; the second is not and stays with
  // what follows.
  const QString unclosedBreakPoints =
      QStringLiteral("<ACTIONS>\n</ACTIONS>\n<BreakPoints><b/></BreakPoints>\n<BreakPoints><c/>\n<CONNECTORS/>\n");
  // Stripping compares the tag name with its letter case, so this workspace is kept although it is
  // closed.
  const QString lowerWorkspace = QStringLiteral("<workingspace>\n</workingspace>\n<ACTIONS>\n</ACTIONS>\n");
  const Case cases[] = {
      {"unclosedWorkspace", unclosedWorkspace,
       QStringLiteral("<WorkingSpace>\n<ACTIONS>\n<a idx='1'/>\n</ACTIONS>\n")},
      {"unclosedBreakPoints", unclosedBreakPoints,
       QStringLiteral("<ACTIONS>\n</ACTIONS>\n\n<BreakPoints><c/>\n<CONNECTORS/>\n")},
      {"workspaceInAnotherCaseStays", lowerWorkspace, lowerWorkspace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(c.actions).toUtf8()));
    auto g = open(action.get(), dir + "/g.tarvelin");
    ASSERT_EQ(g->actionsText, c.actions);
    ASSERT_FALSE(saveGraphForVersioning(g.get(), dir + "/v.tarvelin", true));
    const QString text = QString::fromUtf8(readFile(dir + "/v.tarvelin"));
    // The comparison starts at the closing tag of the parameters, since what stands before it is
    // not the subject here.
    EXPECT_TRUE(text.endsWith(QStringLiteral("</GlobalParameters>\n") + c.written + QStringLiteral("</TARVELIN>\n")))
        << text.toStdString();
  }
}

// ---- S3 targets ----

class GraphSaveS3 : public testsupport::S3ServerTest {
 protected:
  // This hides the base function of the same name, so the base's set-up has to be called
  // explicitly. The registrations are made here because the suite does not derive from
  // GraphScriptTest.
  static void SetUpTestSuite() {
    S3ServerTest::SetUpTestSuite();
    registerScriptRuntime();
    registerGraphScriptApi();
  }
};

TEST_F(GraphSaveS3, SaveAndSaveForVersioningWriteObjects) {
  // false means success here. Curl is loaded before the first save to an s3: target.
  ASSERT_FALSE(loadCurl(curlFunctions()));
  const QString dir = testsupport::makeTempDir();
  // The access data of the test server go into the graph itself; the save calls below name no
  // server or bucket.
  const QString parameters = QStringLiteral("<GlobalParameters wDirLoc='0'>\n<s3 local='1' url='%1' region='%2' "
                                            "login='%3' password='%4'/>\n</GlobalParameters>\n")
                                 .arg(server().bucketUrl(bucket()), testsupport::S3TestServer::region(),
                                      testsupport::S3TestServer::accessKey(), testsupport::S3TestServer::secretKey());
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kActions, parameters).toUtf8()));
  auto g = std::unique_ptr<YrmTarvelinGraph>(openGraphFile(nullptr, dir + "/g.tarvelin", "Admin", QString()));
  ASSERT_EQ(g->actionsText, kActions);
  g->changed = true;
  // The name after s3:/ becomes the object's name in the bucket.
  ASSERT_FALSE(saveGraphFile(g.get(), QStringLiteral("s3:/g.tarvelin"), false));
  EXPECT_FALSE(g->changed);
  QByteArray stored;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("g.tarvelin"), &stored));
  EXPECT_TRUE(stored.startsWith("\xEF\xBB\xBF<?xml"));
  EXPECT_TRUE(stored.endsWith(kActions.toUtf8() + "</TARVELIN>\n"));
  ASSERT_FALSE(saveGraphForVersioning(g.get(), QStringLiteral("s3:/v.tarvelin"), true));
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("v.tarvelin"), &stored));
  // keyHD and forceHDBuffering are missing from the object, so the text is stripped on the way to
  // S3 as well.
  EXPECT_TRUE(stored.contains("<readCSV idx='1' fileName='in.csv'/>"));
}

}  // namespace

namespace {

// The console case graph_api waits for the Generic action; until then its steps run here, the
// script part in this engine and the rights checks through the real console.
TEST_F(GraphScriptTest, ConsoleChecksTheRightsOfAGraphTheScriptEncrypted) {
  const QByteArray plain = readFile(QStringLiteral(TARVELIN_SOURCE_DIR "/tests/e2e/cases/graph_api/p.tarvelin"));
  ASSERT_FALSE(plain.isEmpty());
  ASSERT_TRUE(writeFile(dir + "/p.tarvelin", plain));
  // setEncryption is refused without an admin password, so the 1 shows that the fixture brings
  // one, the s3cret of the runs below.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/p.tarvelin'); "
                                "g.setEncryption(true) + ' ' + g.save() + ' ' + g.hasChanged()")),
            QStringLiteral("1 1 false"));
  struct Run {
    const char* password;
    int exitCode;
    const char* line;
  };
  // A wrong password ends with exit code 2 and the right one with 0; both lines are looked for in
  // the error output.
  const Run runs[] = {{"-Pwrong", 2, "User-Right Error: invalid password for this user."},
                      {"-Ps3cret", 0, "Success!"}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.password);
    QByteArray out;
    QByteArray err;
    // The console gets a relative file name, so it has to run in dir to find the graph just saved.
    const int code = testsupport::run({QStringLiteral(TARVELIN_BIN_DIR "/TarvelinConsole"), QStringLiteral("p.tarvelin"),
                                       QStringLiteral("-Ladmin"), QLatin1String(r.password)},
                                      &out, &err, dir);
    EXPECT_EQ(code, r.exitCode) << err.toStdString();
    EXPECT_TRUE(err.contains(r.line)) << err.toStdString();
    // Neither run may show the stored password, not even the one that got it on its command line.
    EXPECT_FALSE(err.contains("s3cret")) << err.toStdString();
  }
}

}  // namespace
