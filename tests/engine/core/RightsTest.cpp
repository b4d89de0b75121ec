/*
 * Checks how GlobalParameters answers rights queries for the login and password held in MainUI. A
 * table of cases runs against one encrypted graph built by encryptedGraph(), comparing both the
 * result code and the message text; separate tests cover a refused database read, a graph that
 * isn't encrypted, and the users a new GlobalParameters starts with. The login is state shared by
 * the whole process, so a test sets it before querying and leaves it as anonymous with an empty
 * password.
 */
#include <gtest/gtest.h>

#include <QDate>

#include "engine/core/GlobalParameters.h"

namespace {

using GP = GlobalParameters;

// Lets a table row name a query as plain data; runCheck() turns the value into the call.
enum Check { kAdmin, kRun, kEditGP, kEditGraph, kReadDB, kWriteDB };

// Passes message straight through, so a null pointer is as acceptable here as in the query itself.
// The -1 after the switch is reached only by a value outside the enum; a new enumerator needs its
// own case.
char runCheck(const GP& gp, Check c, QString* message) {
  switch (c) {
    case kAdmin: return gp.isAdmin(message);
    case kRun: return gp.canRunGraph(message);
    case kEditGP: return gp.canEditGP(message);
    case kEditGraph: return gp.canEditGraph(message);
    case kReadDB: return gp.canReadDB(message);
    case kWriteDB: return gp.canWriteDB(message);
  }
  return -1;
}

// Sets four of the rights together but leaves canEditGP and expirationDate as the GraphUser
// constructor made them. A test user that depends on either has to set it afterwards, as bob and
// anonymous do for canEditGP.
GraphUser user(const char* login, const char* password, bool admin) {
  GraphUser u(QString::fromUtf8(login));
  u.password = QString::fromUtf8(password);
  u.isAdmin = u.canEditGraph = u.canReadDB = u.canWriteDB = admin;
  return u;
}

// An encrypted graph with its administrator, a restricted user, a user whose login expired
// yesterday, one that expires today, the default anonymous user and a login held twice.
GP encryptedGraph() {
  GP gp;
  gp.crypted = true;
  // A new GlobalParameters already holds an admin and an anonymous user. Clearing them keeps each
  // of those logins single and puts this admin at index 0, which CanReadDBDeniedMessage relies on.
  gp.users.clear();
  gp.users.append(user("admin", "secret", true));
  GraphUser bob = user("bob", "pw", false);
  bob.canEditGP = false;
  bob.canReadDB = true;
  gp.users.append(bob);
  // This user holds the administrator rights, so a refusal can come only from the date.
  GraphUser old = user("old", "x", true);
  old.expirationDate = QDate::currentDate().addDays(-1);
  gp.users.append(old);
  GraphUser today = user("today", "t", true);
  // The expiration day itself still counts as valid: the matrix expects this login to be granted.
  today.expirationDate = QDate::currentDate();
  gp.users.append(today);
  GraphUser anonymous = user("anonymous", "", false);
  anonymous.canEditGP = true;
  anonymous.canReadDB = anonymous.canWriteDB = true;
  gp.users.append(anonymous);
  // The same login twice: the second entry's password also logs in.
  gp.users.append(user("twin", "one", false));
  gp.users.append(user("twin", "two", true));
  return gp;
}

// One row of the matrix: who logs in, which query is asked, and the expected code and exact
// message. An empty message stands for a granted query. The pointers aren't owned, so the texts
// must outlive the test run.
struct RightsCase {
  const char* login;
  const char* password;
  Check check;
  char result;
  const char* message;
};

class RightsMatrix : public testing::TestWithParam<RightsCase> {
 protected:
  // Runs after each case, even one whose expectations failed, so a login can't leak into the next
  // test.
  void TearDown() override {
    MainUI::setLogin(QStringLiteral("anonymous"));
    MainUI::setPassword(QString());
  }
};

TEST_P(RightsMatrix, EncryptedGraph) {
  const RightsCase& c = GetParam();
  const GP gp = encryptedGraph();
  MainUI::setLogin(QString::fromUtf8(c.login));
  MainUI::setPassword(QString::fromUtf8(c.password));
  // Starting from a non-empty text proves that a granted query clears the message rather than
  // leaving it untouched.
  QString message = QStringLiteral("stale");
  EXPECT_EQ(runCheck(gp, c.check, &message), c.result) << c.login << "/" << c.password;
  EXPECT_EQ(message, QString::fromUtf8(c.message)) << c.login;
}

// Month and day carry no leading zeros: 5 March 2024 would read 2024/3/5. Must stay above
// expiredMessage, since globals in one source file are initialized in order of definition.
const QString yesterday = [] {
  const QDate d = QDate::currentDate().addDays(-1);
  return QStringLiteral("%1/%2/%3").arg(d.year()).arg(d.month()).arg(d.day());
}();
// Kept as a global because the table stores its c_str() pointer, which has to remain valid while
// the cases run.
const std::string expiredMessage =
    ("User-Right Error: Your login is no longer valid (expiration date was " + yesterday + ").").toStdString();

// Covers login matching first, then single rights. Logins are case-sensitive, so "Admin" is not
// registered. An empty password means not logged in for admin, yet it is the right one for
// anonymous. The password picks between the two twin entries: "two" fails on the first and matches
// the second, an administrator, while "one" matches the first and is denied.
INSTANTIATE_TEST_SUITE_P(
    Cases, RightsMatrix,
    testing::Values(
        RightsCase{"admin", "secret", kAdmin, GP::Granted, ""},
        RightsCase{"admin", "secret", kWriteDB, GP::Granted, ""},
        RightsCase{"admin", "", kRun, GP::NotLoggedIn, "User-Right Error: You are not logged-in (or no password)."},
        RightsCase{"admin", "wrong", kRun, GP::UnknownUser, "User-Right Error: invalid password for this user."},
        // A prefix of the right password is still wrong.
        RightsCase{"admin", "secre", kRun, GP::UnknownUser, "User-Right Error: invalid password for this user."},
        RightsCase{"admin", "secret!", kRun, GP::UnknownUser, "User-Right Error: invalid password for this user."},
        RightsCase{"Admin", "secret", kRun, GP::UnknownUser,
                   "User-Right Error: You are not a registered user of this script."},
        RightsCase{"nobody", "pw", kRun, GP::UnknownUser,
                   "User-Right Error: You are not a registered user of this script."},
        RightsCase{"old", "x", kRun, GP::LoginExpired, expiredMessage.c_str()},
        RightsCase{"today", "t", kAdmin, GP::Granted, ""},
        RightsCase{"bob", "pw", kRun, GP::Granted, ""},
        RightsCase{"bob", "pw", kReadDB, GP::Granted, ""},
        RightsCase{"bob", "pw", kAdmin, GP::Denied,
                   "User-Right Error: You don't have administrator privileges on this script. Please log-in as "
                   "an administrator first.\n"},
        RightsCase{"bob", "pw", kEditGP, GP::Denied,
                   "User-Right Error: With this login, you can't edit the global parameters on this script."},
        RightsCase{"bob", "pw", kEditGraph, GP::Denied,
                   "User-Right Error: With this login, you can't edit this Tarvelin graph."},
        RightsCase{"bob", "pw", kWriteDB, GP::Denied,
                   "User-Right Error: With this login, you can't write to databases."},
        RightsCase{"anonymous", "", kEditGP, GP::Granted, ""},
        RightsCase{"anonymous", "", kEditGraph, GP::Denied,
                   "User-Right Error: With this login, you can't edit this Tarvelin graph."},
        RightsCase{"anonymous", "guess", kRun, GP::UnknownUser, "User-Right Error: invalid password for this user."},
        RightsCase{"twin", "two", kAdmin, GP::Granted, ""},
        RightsCase{"twin", "one", kAdmin, GP::Denied,
                   "User-Right Error: You don't have administrator privileges on this script. Please log-in as "
                   "an administrator first.\n"}));

TEST(Rights, CanReadDBDeniedMessage) {
  GP gp = encryptedGraph();
  // isAdmin stays true, so the denial shows that administrator status doesn't imply the right to
  // read databases.
  gp.users[0].canReadDB = false;
  MainUI::setLogin(QStringLiteral("admin"));
  MainUI::setPassword(QStringLiteral("secret"));
  QString message;
  EXPECT_EQ(gp.canReadDB(&message), GP::Denied);
  EXPECT_EQ(message, QStringLiteral("User-Right Error: With this login, you can't read from databases."));
  EXPECT_EQ(gp.canReadDB(nullptr), GP::Denied);  // no message asked for
  MainUI::setLogin(QStringLiteral("anonymous"));
  MainUI::setPassword(QString());
}

TEST(Rights, PlainGraphGrantsEverything) {
  GP gp = encryptedGraph();
  gp.crypted = false;
  // An unregistered login without a password would be refused by an encrypted graph; here every
  // query must still be granted and must empty the message.
  MainUI::setLogin(QStringLiteral("nobody"));
  MainUI::setPassword(QString());
  for (Check c : {kAdmin, kRun, kEditGP, kEditGraph, kReadDB, kWriteDB}) {
    QString message = QStringLiteral("stale");
    EXPECT_EQ(runCheck(gp, c, &message), GP::Granted);
    EXPECT_TRUE(message.isEmpty());
  }
  // The password is already empty, so only the login needs restoring.
  MainUI::setLogin(QStringLiteral("anonymous"));
}

TEST(Rights, DefaultUsers) {
  GP gp;
  ASSERT_EQ(gp.users.size(), 2);
  const GraphUser& admin = gp.users[0];
  EXPECT_EQ(admin.login, QStringLiteral("admin"));
  EXPECT_TRUE(admin.password.isEmpty());
  EXPECT_TRUE(admin.isAdmin && admin.canEditGP && admin.canEditGraph && admin.canReadDB && admin.canWriteDB);
  EXPECT_FALSE(admin.expirationDate.isValid());
  const GraphUser& anonymous = gp.users[1];
  EXPECT_EQ(anonymous.login, QStringLiteral("anonymous"));
  EXPECT_FALSE(anonymous.isAdmin);
  EXPECT_TRUE(anonymous.canEditGP);
  EXPECT_FALSE(anonymous.canEditGraph);
  EXPECT_TRUE(anonymous.canReadDB && anonymous.canWriteDB);
  // The default anonymous user expires three months after today, whereas the default admin has no
  // valid expiration date and so no limit.
  EXPECT_EQ(anonymous.expirationDate, QDate::currentDate().addMonths(3));

  // In an encrypted graph with the default users, "admin" without a password is not logged in
  // and the anonymous login gets what the anonymous user allows.
  gp.crypted = true;
  MainUI::setLogin(QStringLiteral("admin"));
  MainUI::setPassword(QString());
  EXPECT_EQ(gp.canRunGraph(nullptr), GP::NotLoggedIn);
  // The password is still empty from the step above, so the different result comes from the login
  // alone. This also leaves the shared login as the other tests expect it.
  MainUI::setLogin(QStringLiteral("anonymous"));
  EXPECT_EQ(gp.canRunGraph(nullptr), GP::Granted);
  EXPECT_EQ(gp.canEditGraph(nullptr), GP::Denied);
}

}  // namespace
