#pragma once
// A real data source for the tests of the ODBC log table: unixODBC with the SQLite driver,
// configured in a temporary folder; statements and queries run through python3's sqlite3.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <cstdlib>

#include "tests/common/TestSupport.h"

namespace odbctest {

// Debian's SQLite driver for unixODBC.
inline constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// The log table as a repository holds it.
inline constexpr char kCreateLogTable[] =
    "CREATE TABLE TarvelinLogs(ProgramID INTEGER, PID INTEGER, Host TEXT, \"User\" TEXT, Graph TEXT, "
    "Date TEXT, SeverityCode INTEGER, ActionName TEXT, ActionID INTEGER, MessageText TEXT)";

class SqliteLogSource {
 public:
  // A new folder named after name: the driver in the system list, the data source
  // "TarvelinLogs" on the SQLite file logs.db in the user's list, and an empty user list.
  explicit SqliteLogSource(const QString& name)
      : folder_(testsupport::makeTempDir(name)), database_(folder_ + QStringLiteral("/logs.db")) {
    testsupport::writeFile(folder_ + QStringLiteral("/sys/odbcinst.ini"),
                           QByteArray("[SQLite3]\nDriver=") + kSqliteDriver + "\n");
    testsupport::writeFile(folder_ + QStringLiteral("/sys/odbc.ini"), QByteArray());
    testsupport::writeFile(folder_ + QStringLiteral("/odbc.ini"),
                           "[TarvelinLogs]\nDriver=SQLite3\nSyncPragma=off\nDatabase=" + database_.toUtf8() + "\n");
    testsupport::writeFile(folder_ + QStringLiteral("/empty.ini"), QByteArray());
  }

  const QString& folder() const { return folder_; }

  // Points the driver manager at the folder's data source, or at an empty list of them.
  void use(bool present) const {
    setenv("ODBCSYSINI", (folder_ + QStringLiteral("/sys")).toUtf8().constData(), 1);
    const QString ini = folder_ + (present ? QStringLiteral("/odbc.ini") : QStringLiteral("/empty.ini"));
    setenv("ODBCINI", ini.toUtf8().constData(), 1);
  }

  // Runs a script of statements on the SQLite file, then the query; the query's rows as JSON
  // objects.
  QJsonArray sql(const QByteArray& script, const QByteArray& query = QByteArray()) const {
    const QString program = QStringLiteral(
        "import json, sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "c.row_factory = sqlite3.Row\n"
        "c.executescript(sys.argv[2])\n"
        "rows = [dict(r) for r in c.execute(sys.argv[3])] if sys.argv[3] else []\n"
        "c.commit()\n"
        "print(json.dumps(rows))\n");
    QByteArray out, err;
    const int rc = testsupport::run({QStringLiteral("python3"), QStringLiteral("-c"), program, database_,
                                     QString::fromUtf8(script), QString::fromUtf8(query)},
                                    &out, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return QJsonDocument::fromJson(out).array();
  }

 private:
  QString folder_;
  QString database_;
};

}  // namespace odbctest
