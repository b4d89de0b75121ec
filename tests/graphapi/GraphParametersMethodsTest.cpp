// The methods of graph objects on users and rights, ODBC logins, global variables and the
// working directory, and the lineage report as a script sees it.

#include <QDate>
#include <QDir>
#include <QStringList>

#include <gtest/gtest.h>

#include "graphapi/YrmTarvelinGraph.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"
#include "tests/graphapi/GraphApiTestSupport.h"

namespace {

using graphtest::GraphScriptTest;
using graphtest::writeGraph;
using testsupport::LogCapture;
using testsupport::writeFile;

// A graph of one action and no connectors, enough for tests whose subject is the parameters.
const QString kActions = QStringLiteral("<ACTIONS>\n<readCSV idx='1' fileName='in.csv'/>\n</ACTIONS>\n");

// Puts the two texts between the root's tags exactly as given, so a caller has to pass closed
// elements with their own line breaks. The result is UTF-8 without a byte order mark.
QByteArray plainGraph(const QString& parameters, const QString& actions = kActions) {
  return (QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.20'>\n") + parameters +
          actions + QStringLiteral("</TARVELIN>\n"))
      .toUtf8();
}

// ---- The user methods' guards ----

struct GuardCase {
  // Capital L characters are replaced throughout the text, so a method with an L in its name, such
  // as setODBCLogin, would be broken by the replacement and cannot be listed here.
  const char* call;    // with L for the login
  const char* login;
  const char* result;  // "1", "undefined", "true" / "false", or "throw:" + message
  // What hasChanged() gives after the call. It is false both for a refusal and for a setter that
  // is given the value already stored.
  bool changed;
  const char* warning;  // null: none
};

class UserGuards : public GraphScriptTest, public ::testing::WithParamInterface<GuardCase> {
 protected:
  void SetUp() override {
    GraphScriptTest::SetUp();
    // admin (index 0) with a password, anonymous (index 1) with its default date, bob.
    GlobalParameters p;
    p.wDirLoc = 0;
    // The cases rest on this value: setting 'a' again must leave the graph unchanged, while ' pw '
    // must change it.
    p.users[0].password = QStringLiteral("a");
    // bob lands at index 2, behind the two default users, and the check of stored passwords reads
    // him there. He starts without a password and with administrator rights, which the cases for
    // hasUserPassword and setUserAdmin need.
    p.users.append(GraphUser(QStringLiteral("bob")));
    ASSERT_EQ(writeGraph(dir + "/u.tarvelin", p, kActions), 0);
  }
};

TEST_P(UserGuards, ThrowWarnOrChange) {
  const GuardCase& c = GetParam();
  LogCapture log;
  // The script compares the users as JSON before and after the call and joins three parts. For
  // setUserEditGP(L, false) on bob that gives 1|true|true: the return value, the changed flag, and
  // whether the visible users differ. The call sits in a try block, so a throw still lets the
  // other two parts be read.
  const QString code = QStringLiteral(
                           "var g = TarvelinGraph(':/u.tarvelin'); var users = JSON.stringify(g.getUsers()); var r;"
                           "try { r = String(%1); } catch (e) { r = 'throw:' + e.message; }"
                           "r + '|' + g.hasChanged() + '|' + (JSON.stringify(g.getUsers()) != users)")
                           .arg(QString::fromLatin1(c.call).replace(QLatin1Char('L'), QStringLiteral("'%1'").arg(QLatin1String(c.login))));
  const bool thrown = QByteArray(c.result).startsWith("throw:");
  const bool refused = thrown || QByteArray(c.result) == "undefined";
  // Passwords are not among what getUsers shows: they are checked on the object below.
  const bool password = QByteArray(c.call).contains("setUserPassword");
  // A refusal leaves the users exactly as they were.
  const QString expected = QStringLiteral("%1|%2|%3")
                               .arg(QString::fromLatin1(c.result), QString::fromLatin1(c.changed ? "true" : "false"),
                                    QString::fromLatin1(c.changed && !refused && !password ? "true" : "false"));
  // A changed password gives 1|true|false, since the flag is set while the users that getUsers
  // shows stay the same.
  EXPECT_EQ(eval(code), expected);
  if (password && c.changed) {
    auto* native = ScriptObjectCast<YrmTarvelinGraph>(engine->globalObject().property("g"));
    ASSERT_NE(native, nullptr);
    // Index 1 is left out because a password for anonymous is refused and does not get here.
    const int i = QByteArray(c.login) == "admin" ? 0 : 2;
    // Both passwords end as pw: bob's is passed that way, admin's as ' pw ' and loses its spaces.
    EXPECT_EQ(native->graphParameters.users[i].password, QStringLiteral("pw"));
  }
  if (c.warning)
    EXPECT_TRUE(log.contains(QLatin1String(c.warning))) << log.all().toStdString();
  else
    EXPECT_FALSE(log.all().contains(QStringLiteral("Warning"))) << log.all().toStdString();
}

// The prefix throw: is put in front by the script's catch block; the rest is the message of the
// exception.
constexpr const char* kAdminThrow = "throw:'TarvelinGraph' error: cannot change 'admin' properties";
constexpr const char* kAnonymousAdmin = "throw:'TarvelinGraph' error: Cannot give Admin Rights to the 'anonymous' user";
// removeUser does not use this text: for an unknown login it warns that the login is already
// deleted.
constexpr const char* kNotFound = "Warning: login not found";

// zed is the login that does not exist. setUserAdmin(L, false) throws for anonymous although there
// is no administrator right to lose, and setUserAdmin(L, true) throws for admin although he has it
// already. setUserEditGraph(L, false) succeeds for anonymous without a change, because that right
// is off by default. Logins made of spaces count as empty. The case names are built from the
// position, so a row put in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    GraphUsers, UserGuards,
    ::testing::Values(
        GuardCase{"g.setUserPassword(L, ' pw ')", "admin", "1", true, nullptr},
        GuardCase{"g.setUserPassword(L, 'a')", "admin", "1", false, nullptr},
        GuardCase{"g.setUserPassword(L, 'pw')", "anonymous", "undefined", false,
                  "Warning: cannot set a password for the anonymous user"},
        GuardCase{"g.setUserPassword(L, 'pw')", "bob", "1", true, nullptr},
        GuardCase{"g.setUserPassword(L, 'pw')", "zed", "undefined", false, kNotFound},
        GuardCase{"g.setUserExpirationDate(L, '')", "admin", kAdminThrow, false, nullptr},
        GuardCase{"g.setUserExpirationDate(L, '20300101')", "anonymous", "1", true, nullptr},
        GuardCase{"g.setUserExpirationDate(L, '20300101')", "bob", "1", true, nullptr},
        GuardCase{"g.setUserExpirationDate(L, '20300101')", "zed", "undefined", false, kNotFound},
        GuardCase{"g.setUserAdmin(L, true)", "admin", kAdminThrow, false, nullptr},
        GuardCase{"g.setUserAdmin(L, false)", "anonymous", kAnonymousAdmin, false, nullptr},
        GuardCase{"g.setUserAdmin(L, false)", "bob", "1", true, nullptr},
        GuardCase{"g.setUserAdmin(L, true)", "bob", "1", false, nullptr},
        GuardCase{"g.setUserAdmin(L, false)", "zed", "undefined", false, kNotFound},
        GuardCase{"g.setUserEditGP(L, false)", "admin", "1", true, nullptr},
        GuardCase{"g.setUserEditGP(L, false)", "anonymous", "1", true, nullptr},
        GuardCase{"g.setUserEditGP(L, false)", "bob", "1", true, nullptr},
        GuardCase{"g.setUserEditGP(L, false)", "zed", "undefined", false, kNotFound},
        GuardCase{"g.setUserEditGraph(L, false)", "admin", "1", true, nullptr},
        GuardCase{"g.setUserEditGraph(L, false)", "anonymous", "1", false, nullptr},
        GuardCase{"g.setUserEditGraph(L, false)", "bob", "1", true, nullptr},
        GuardCase{"g.setUserEditGraph(L, false)", "zed", "undefined", false, kNotFound},
        GuardCase{"g.setUserReadDB(L, false)", "admin", "1", true, nullptr},
        GuardCase{"g.setUserReadDB(L, false)", "anonymous", "1", true, nullptr},
        GuardCase{"g.setUserReadDB(L, false)", "bob", "1", true, nullptr},
        GuardCase{"g.setUserReadDB(L, false)", "zed", "undefined", false, kNotFound},
        GuardCase{"g.setUserWriteDB(L, false)", "admin", "1", true, nullptr},
        GuardCase{"g.setUserWriteDB(L, false)", "anonymous", "1", true, nullptr},
        GuardCase{"g.setUserWriteDB(L, false)", "bob", "1", true, nullptr},
        GuardCase{"g.setUserWriteDB(L, false)", "zed", "undefined", false, kNotFound},
        GuardCase{"g.hasUserPassword(L)", "admin", "true", false, nullptr},
        GuardCase{"g.hasUserPassword(L)", "anonymous", "false", false, nullptr},
        GuardCase{"g.hasUserPassword(L)", "bob", "false", false, nullptr},
        GuardCase{"g.hasUserPassword(L)", "zed", "undefined", false, kNotFound},
        GuardCase{"g.removeUser(L)", "admin", kAdminThrow, false, nullptr},
        GuardCase{"g.removeUser(L)", "anonymous", "undefined", false, "Warning: cannot delete the anonymous user"},
        GuardCase{"g.removeUser(L)", "bob", "1", true, nullptr},
        GuardCase{"g.removeUser(L)", "zed", "undefined", false, "Warning: login already deleted"},
        GuardCase{"g.addUser(L)", "admin", "1", false, "Warning: login already exists"},
        GuardCase{"g.addUser(L)", "anonymous", "1", false, "Warning: login already exists"},
        GuardCase{"g.addUser(L)", "bob", "1", false, "Warning: login already exists"},
        GuardCase{"g.addUser(L)", "zed", "1", true, nullptr},
        GuardCase{"g.addUser(L)", "  ", "throw:'TarvelinGraph' error: empty login", false, nullptr},
        GuardCase{"g.setUserEditGP(L, true)", " ", "throw:'TarvelinGraph' error: empty login", false, nullptr},
        GuardCase{"g.hasUserPassword(L)", "", "throw:'TarvelinGraph' error: empty login", false, nullptr},
        GuardCase{"g.setUserEditGP(L)", "bob", "throw:'TarvelinGraph' error: parameter missing", false, nullptr},
        GuardCase{"g.removeUser()", "bob", "throw:'TarvelinGraph' error: parameter missing", false, nullptr}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(GraphScriptTest, AddUserTrimsAndGivesEveryRight) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"))));
  LogCapture log;
  // The last two values say that a new user has no expiration date, which the script sees as an
  // invalid Date, and no password.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); var r = [g.addUser(' bob '), g.hasChanged()];"
                                "var u = g.getUsers()[2]; r.push(u.login, u.isAdmin, u.canEditGP, u.canEditGraph, "
                                "u.canReadDB, u.canWriteDB, isNaN(u.expirationDate.getTime()), g.hasUserPassword('bob'));"
                                "r.join()")),
            QStringLiteral("1,true,bob,true,true,true,true,true,true,false"));
  EXPECT_FALSE(log.contains(QStringLiteral("Warning")));
  auto* native = ScriptObjectCast<YrmTarvelinGraph>(engine->globalObject().property("g"));
  ASSERT_NE(native, nullptr);
  // Clearing the flag by hand lets the next call show that a login already present does not set it
  // again.
  native->changed = false;
  EXPECT_EQ(eval(QStringLiteral("[g.addUser('bob'), g.hasChanged(), g.getUsers().length].join()")),
            QStringLiteral("1,false,3"));
  EXPECT_TRUE(log.contains(QStringLiteral("Warning: login already exists")));
}

// Before the removal c is at index 3 and d at 4. Removing from the middle shows that the order of
// the others is kept and no gap is left.
TEST_F(GraphScriptTest, RemoveUserMovesTheRestUp) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"))));
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); g.addUser('b'); g.addUser('c'); g.addUser('d');"
                                "g.removeUser('c'); g.getUsers().map(function(u) { return u.login; }).join()")),
            QStringLiteral("admin,anonymous,b,d"));
}

TEST_F(GraphScriptTest, ExpirationDatesAreReadAsYearMonthDay) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"))));
  // Reads the date of anonymous, the default user that has one. getMonth counts from 0, hence the
  // + 1; the hours and minutes show that the date is midnight in local time.
  const QString date = QStringLiteral("function d() { var e = g.getUsers()[1].expirationDate; return isNaN(e.getTime()) ? "
                                      "'none' : e.getFullYear() + '-' + (e.getMonth() + 1) + '-' + e.getDate() + ' ' + "
                                      "e.getHours() + ':' + e.getMinutes(); }");
  eval(date);
  // A graph without stored users lets anonymous expire three months after today.
  const QDate in3 = QDate::currentDate().addMonths(3);
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); d()")),
            QStringLiteral("%1-%2-%3 0:0").arg(in3.year()).arg(in3.month()).arg(in3.day()));
  // 30 February has the right eight digits but is no day of the calendar, so the format alone is
  // not enough.
  EXPECT_EQ(thrownMessage(QStringLiteral("g.setUserExpirationDate('anonymous', '20200230')")),
            QStringLiteral("'TarvelinGraph' error: invalid expiration date: Format is yyyyMMdd"));
  EXPECT_EQ(eval(QStringLiteral("[g.hasChanged(), d()].join()")),
            QStringLiteral("false,%1-%2-%3 0:0").arg(in3.year()).arg(in3.month()).arg(in3.day()));
  // 2024 is a leap year, so 29 February is a real day. The spaces around it are dropped before
  // reading.
  EXPECT_EQ(eval(QStringLiteral("[g.setUserExpirationDate('anonymous', ' 20240229 '), d()].join()")),
            QStringLiteral("1,2024-2-29 0:0"));
  EXPECT_EQ(eval(QStringLiteral("[g.setUserExpirationDate('anonymous', ''), g.hasChanged(), d()].join()")),
            QStringLiteral("1,true,none"));
  // save resets the flag, so the false after it comes from the setter finding the date already
  // empty.
  EXPECT_EQ(eval(QStringLiteral("g.save(); [g.setUserExpirationDate('anonymous', ''), g.hasChanged()].join()")),
            QStringLiteral("1,false"));
}

// The seven values after each login end with two special ones: whether the date is absent, and
// whether the object has a password member. That member must be missing for both users.
TEST_F(GraphScriptTest, UsersOfAGraphWithoutUsersAreTheDefaults) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"))));
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); g.getUsers().map(function(u) { return [u.login, "
                                "u.isAdmin, u.canEditGP, u.canEditGraph, u.canReadDB, u.canWriteDB, "
                                "isNaN(u.expirationDate.getTime()), 'password' in u].join(' '); }).join(';')")),
            QStringLiteral("admin true true true true true true false;anonymous false true false true true false false"));
}

// ---- Connections and global variables ----

const QString kParameters = QStringLiteral(
    "<GlobalParameters wDirLoc='0'>\n<Parameters>\n<Par name='city'>Oslo</Par>\n"
    "<Par name='secret' hidden='1' comment='c'>hush</Par>\n<Par name='n'>4</Par>\n</Parameters>\n");

// Writes the same connections in a plain or an encrypted graph, so that differences in what a
// script sees come from the encryption and the login. A failed ASSERT leaves just this function,
// and the calling test goes on.
void writeConnectionsGraph(const QString& path, bool crypted) {
  GlobalParameters p;
  p.wDirLoc = 0;
  p.crypted = crypted;
  p.users[0].password = QStringLiteral("s3cret");
  DbConnection odbc;
  odbc.name = QStringLiteral("dw");
  odbc.link = QStringLiteral("DSN1");
  odbc.login = QStringLiteral("u");
  odbc.password = QStringLiteral("dbpw");
  // A connection without login and password, to show that an empty password is given as empty and
  // not as ###.
  DbConnection empty;
  empty.name = QStringLiteral("open");
  empty.link = QStringLiteral("DSN2");
  // Its name exists among the OLE DB connections alone, so a lookup that mixed the two lists would
  // find it.
  DbConnection ole;
  ole.name = QStringLiteral("ole1");
  p.odbcConnections << odbc << empty;
  p.oleDbConnections << ole;
  p.globalVariables.append(new GlobalVariable(QStringLiteral("secret"), QStringLiteral("hush"), true));
  ASSERT_EQ(writeGraph(path, p, kActions), 0);
}

TEST_F(GraphScriptTest, OdbcPasswordsReachOnlyTheAdministratorOfAnEncryptedGraph) {
  writeConnectionsGraph(dir + "/plain.tarvelin", false);
  writeConnectionsGraph(dir + "/crypted.tarvelin", true);
  const QString list = QStringLiteral(
      ".getODBC().map(function(c) { return [c.name, c.link, c.login, c.password].join(' '); }).join(';')");
  // The two spaces after DSN2 come from joining an empty login and an empty password.
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(':/plain.tarvelin')") + list),
            QStringLiteral("dw DSN1 u ###;open DSN2  "));
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(':/crypted.tarvelin', 'admin', 's3cret')") + list),
            QStringLiteral("dw DSN1 u dbpw;open DSN2  "));
  EXPECT_EQ(eval(QStringLiteral("TarvelinGraph(':/plain.tarvelin').getGP().map(function(v) { return [v.name, v.value, "
                                "v.comment].join(' '); }).join(';')")),
            QStringLiteral("secret ### "));
}

TEST_F(GraphScriptTest, SetOdbcLoginAndPasswordFindOdbcConnectionsOnly) {
  writeConnectionsGraph(dir + "/plain.tarvelin", false);
  LogCapture log;
  // undefined would vanish in join(), so the script compares and joins the outcome as true.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/plain.tarvelin'); [g.setODBCLogin('ole1', 'x') === undefined, "
                                "g.setODBCPassword('none', 'x') === undefined, g.hasChanged()].join()")),
            QStringLiteral("true,true,false"));
  EXPECT_TRUE(log.contains(QStringLiteral("Warning: ODBC name not found")));
  // Name and login are trimmed before use: ' u ' equals the stored u and changes nothing, while v
  // sets the flag.
  EXPECT_EQ(eval(QStringLiteral("[g.setODBCLogin(' dw ', ' u '), g.hasChanged(), g.setODBCLogin('dw', 'v'), "
                                "g.hasChanged()].join()")),
            QStringLiteral("1,false,1,true"));
  auto* native = ScriptObjectCast<YrmTarvelinGraph>(engine->globalObject().property("g"));
  ASSERT_NE(native, nullptr);
  // The second call throws for its missing argument, so the whole expression gives the exception
  // text. The first call has already run by then, which the stored password new proves below.
  EXPECT_EQ(eval(QStringLiteral("[g.setODBCPassword('dw', ' new '), g.setODBCLogin('dw')].join()")),
            QStringLiteral("EXCEPTION: Error: 'TarvelinGraph' error: parameter missing"));
  EXPECT_EQ(native->graphParameters.odbcConnections[0].password, QStringLiteral("new"));
  EXPECT_EQ(native->graphParameters.odbcConnections[0].login, QStringLiteral("v"));
}

TEST_F(GraphScriptTest, SetGPStoresTextsAndGetGPHidesHiddenValues) {
  // kParameters leaves its GlobalParameters element open, so it is closed here.
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(kParameters + QStringLiteral("</GlobalParameters>\n"))));
  const QString list = QStringLiteral("g.getGP().map(function(v) { return v.name + '=' + v.value + '/' + v.comment; }).join()");
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); ") + list),
            QStringLiteral("city=Oslo/,secret=###/c,n=4/"));
  // Values are compared as text: the number 4 equals the stored "4" and leaves the flag false,
  // while 5 differs.
  EXPECT_EQ(eval(QStringLiteral("[g.setGP('n', 4), g.hasChanged(), g.setGP(' n ', 5), g.hasChanged()].join()")),
            QStringLiteral("1,false,1,true"));
  // An unknown name adds a variable, and so does the empty one. A hidden variable can be set
  // although its value is not shown.
  EXPECT_EQ(eval(QStringLiteral("[g.setGP('new', ' v '), g.setGP('', 'e'), g.setGP('secret', 'x')].join()")),
            QStringLiteral("1,1,1"));
  // Changed values keep their place and new ones follow at the end. The last entry has an empty
  // name, so it starts with the equals sign.
  EXPECT_EQ(eval(list), QStringLiteral("city=Oslo/,secret=###/c,n=5/,new=v/,=e/"));
  auto* native = ScriptObjectCast<YrmTarvelinGraph>(engine->globalObject().property("g"));
  ASSERT_NE(native, nullptr);
  const QList<GlobalVariable*>& v = native->graphParameters.globalVariables;
  ASSERT_EQ(v.size(), 5);
  EXPECT_EQ(v[2]->value.type(), QVariant::String);
  EXPECT_EQ(v[2]->value.toString(), QStringLiteral("5"));
  // Setting a value leaves the hidden mark and the comment as the file gave them.
  EXPECT_TRUE(v[1]->hidden);
  EXPECT_EQ(v[1]->value.toString(), QStringLiteral("x"));
  EXPECT_EQ(v[1]->comment, QStringLiteral("c"));
}

// ---- Working directory ----

TEST_F(GraphScriptTest, GetTempDirFollowsTheLocationAndRunsNoCode) {
  const QString folder = dir + "/work";
  ASSERT_TRUE(QDir().mkpath(folder));
  // The setting is shared beyond this test, so its old value is kept and put back at the end.
  const QString saved = Settings::value(QStringLiteral("TempDir"));
  // The stored value has a 1 in front of the folder. getTempDir must leave it out, as the case
  // "setting" expects dir alone.
  ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), QStringLiteral("1") + dir));
  struct Case {
    const char* label;
    QString parameters;
    QString tempDir;
    int location;
  };
  // The three cases with location 2 give the text back as it stands, even where it starts with >
  // and looks like an expression. Location 99 is kept as a number but yields an empty folder.
  const Case cases[] = {
      {"systemTemp", QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"), QDir::temp().absolutePath(), 0},
      {"setting", QStringLiteral("<GlobalParameters wDirLoc='1'/>\n"), dir, 1},
      {"folder", QStringLiteral("<GlobalParameters wDirLoc='2' workingDir='%1'/>\n").arg(folder), folder, 2},
      {"expression", QStringLiteral("<GlobalParameters wDirLoc='2' workingDir=\"&gt;'x'\"/>\n"), QStringLiteral(">'x'"), 2},
      {"code", QStringLiteral("<GlobalParameters wDirLoc='2' workingDir=\"&gt;print('ran')\"/>\n"),
       QStringLiteral(">print('ran')"), 2},
      {"unknown", QStringLiteral("<GlobalParameters wDirLoc='99'/>\n"), QString(), 99},
  };
  // On Unix QDir::temp follows TMPDIR, so the case "systemTemp" depends on the environment of the
  // run. This check tells a wrong environment apart from a wrong getTempDir.
  EXPECT_EQ(QDir::temp().absolutePath(), QString::fromLocal8Bit(qgetenv("TMPDIR")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(c.parameters)));
    LogCapture log;
    EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); [g.getTempDir(), g.tempLocation].join('|')")),
              c.tempDir + QStringLiteral("|") + QString::number(c.location));
    EXPECT_FALSE(log.contains(QStringLiteral("ran")));
  }
  // A location set later is followed at once; the property stays the snapshot.
  EXPECT_EQ(eval(QStringLiteral("[g.setTempDirLoc('2'), g.hasChanged(), g.setTempDir(' %1 '), g.getTempDir(), "
                                "g.tempLocation, g.setTempDirLoc(2.7), g.setTempDir('%1')].join('|')")
                     .arg(folder)),
            QStringLiteral("1|true|1|%1|99|1|1").arg(folder));
  ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), saved));
}

TEST_F(GraphScriptTest, GetTempDirCommentsListsSortsWithTheirOwnFolder) {
  struct Case {
    const char* label;
    QString actions;
    const char* comment;
  };
  // Sorts are recognised in different letter cases and listed from the last to the first, hence
  // 7,3. Action 5 has the attribute set to 0 and action 6 is no sort, so both are left out.
  const Case cases[] = {
      {"twoSorts",
       QStringLiteral("<ACTIONS>\n<sort idx='3' useSpecificDir='1'/>\n<SORT idx='5' useSpecificDir='0'/>\n"
                      "<readCSV idx='6' useSpecificDir='1'/>\n<Sort idx='7' useSpecificDir='1'/>\n</ACTIONS>\n"),
       "WARNING: Custom tempDir inside Actions 7,3"},
      {"none", QStringLiteral("<ACTIONS>\n<sort idx='3'/>\n</ACTIONS>\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"), c.actions)));
    EXPECT_EQ(eval(QStringLiteral("var c = TarvelinGraph(':/g.tarvelin').getTempDirComments(); typeof c + ':' + c")),
              QStringLiteral("string:") + QLatin1String(c.comment));
  }
}

// ---- Lineage through the script object ----

const QString kLineageActions = QStringLiteral(
    "<ACTIONS>\n<readCSV idx='1' fileName='in.csv'/>\n<sort idx='2'/>\n"
    "<readODBC idx='3' odbcname='dw' mode='1'><javascript>js()</javascript></readODBC>\n"
    "<TeradataWriter idx='4' tableName='T1' tdPID='tdp'/>\n"
    "<Generic idx='5' id='exp' meta='ofout_%p%.csv' libs='../x'><Parameters><p id='p' type='onefilesave'>"
    "<data>2024</data></p></Parameters><Script>function run() { return 1; }</Script></Generic>\n"
    "</ACTIONS>\n<CONNECTORS>\n</CONNECTORS>\n");

TEST_F(GraphScriptTest, GetFilesGivesOneObjectPerRecord) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin",
                        plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"),
                                   QStringLiteral("<WorkingSpace>\n<v/>\n</WorkingSpace>\n") + kLineageActions)));
  LogCapture log;
  // for-in lists the members each record really has, so extra must be missing where there is
  // nothing to put in it. The records run from the last action to the first: 5, 4, 3, 1. The sort
  // has none. The name for the Generic action is built from its meta text, with %p% replaced by
  // the 2024 of parameter p.
  EXPECT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); var f = g.getFiles(); var out = [];"
                                "for (var i = 0; i < f.length; ++i) { var p = []; for (var k in f[i]) p.push(k + '=' + "
                                "f[i][k]); out.push(p.join(' ')); } [f.length, g.hasChanged()].join() + ';' + "
                                "out.join(';')")),
            QStringLiteral("4,false;"
                           "action=exp direction=out type=file fileName=out_2024.csv;"
                           "action=TeradataWriter direction=out type=db extra=tdp fileName=T1;"
                           "action=readODBC direction=in type=db extra=dw fileName=js();"
                           "action=readCSV direction=in type=file fileName=in.csv"));
  EXPECT_EQ(log.all(), QString()) << log.all().toStdString();
  EXPECT_EQ(eval(QStringLiteral("g.getFiles.call({}) === undefined")), QStringLiteral("true"));
}

// The console case graph_lineage waits for the Generic action; its script runs here meanwhile.
TEST_F(GraphScriptTest, GetFilesOfTheConsoleCaseFixture) {
  const QByteArray fixture =
      testsupport::readFile(QStringLiteral(TARVELIN_SOURCE_DIR "/tests/e2e/cases/graph_lineage/lineage.tarvelin"));
  ASSERT_FALSE(fixture.isEmpty());
  ASSERT_TRUE(writeFile(dir + "/lineage.tarvelin", fixture));
  LogCapture log;
  eval(QStringLiteral("var f = TarvelinGraph(':/lineage.tarvelin').getFiles();"
                      "for (var i = 0; i < f.length; ++i) print(f[i].action + '|' + f[i].type + '|' + f[i].fileName);"));
  QStringList printed;
  for (const LogCapture::Line& l : log.lines()) printed << l.text.trimmed();
  // The comparison covers the whole log, so a warning between the records would fail it too.
  EXPECT_EQ(printed, QStringList({QStringLiteral("exp|file|out_2024.csv"), QStringLiteral("TeradataWriter|db|T1"),
                                  QStringLiteral("readODBC|db|js()"), QStringLiteral("readCSV|file|in.csv")}));
}

TEST_F(GraphScriptTest, GetFilesOfATextThatDoesNotParseIsEmpty) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"))));
  ASSERT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); typeof g")), QStringLiteral("object"));
  auto* native = ScriptObjectCast<YrmTarvelinGraph>(engine->globalObject().property("g"));
  ASSERT_NE(native, nullptr);
  // Set on the object directly, because a file without ACTIONS would not open as a usable graph.
  native->actionsText = QStringLiteral("<CONNECTORS></CONNECTORS>");
  LogCapture log;
  // A script can loop over the result without a check: it is a real array of length 0.
  // JSON.stringify makes the empty comment visible as a pair of quotes.
  EXPECT_EQ(eval(QStringLiteral("var f = g.getFiles(); Array.isArray(f) + ',' + f.length + ',' + "
                                "JSON.stringify(g.getTempDirComments())")),
            QStringLiteral("true,0,\"\""));
  EXPECT_EQ(log.all(), QString());
}

// ---- Conventions ----

TEST_F(GraphScriptTest, EveryMethodGivesUndefinedForAForeignThis) {
  ASSERT_TRUE(writeFile(dir + "/g.tarvelin", plainGraph(QStringLiteral("<GlobalParameters wDirLoc='0'/>\n"))));
  ASSERT_EQ(eval(QStringLiteral("var g = TarvelinGraph(':/g.tarvelin'); typeof g")), QStringLiteral("object"));
  for (const char* m : {"setTempDirLoc", "setTempDir", "addUser", "removeUser", "setUserPassword", "setUserAdmin",
                        "setUserExpirationDate", "setUserEditGP", "setUserEditGraph", "setUserReadDB", "setUserWriteDB",
                        "setODBCLogin", "setODBCPassword", "setGP", "getGP", "getUsers", "getODBC", "getFiles",
                        "getTempDir", "getTempDirComments", "hasUserPassword"}) {
    SCOPED_TRACE(m);
    // Two arguments are passed so that a check for missing parameters would have nothing to throw
    // for, and the undefined comes from the foreign object.
    EXPECT_EQ(eval(QStringLiteral("g.%1.call({}, 'admin', 'x') === undefined").arg(QLatin1String(m))),
              QStringLiteral("true"));
  }
  EXPECT_EQ(eval(QStringLiteral("[g.hasChanged(), g.getUsers().length, g.getGP().length].join()")),
            QStringLiteral("false,2,0"));
}

}  // namespace
