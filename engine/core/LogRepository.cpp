// The ODBC log repository of the process-wide Logging object: one prepared insert into the
// table "TarvelinLogs", every value bound as a parameter.

#include <sql.h>
#include <sqlext.h>

#include <QDateTime>
#include <QMutexLocker>
#include <QVector>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/OdbcDiagnostics.h"
#include "foundation/Logging.h"
#include "foundation/MainUI.h"
#include "platform/Settings.h"
#include "platform/SystemNames.h"

// Writes log messages as database rows between the start and the stop of a run. runStarted opens
// the connection, prepares the statement and binds the addresses of members once; insertRow then
// fills those buffers through insertValues and executes, and runStopped adds a last row and
// closes. openRepository, insertValues and insertRow return true on failure. A failed insert
// closes the connection, after which insertRow does nothing until the next open. One mutex guards
// handles and buffers; since methods holding it call each other, it has to be recursive.
static_assert(std::is_same<SQLLEN, long>::value, "length buffers are declared as long");
static_assert(std::is_same<SQLUINTEGER, uint32_t>::value, "integer parameters are 32-bit");
// logOdbcDiagnostics reinterprets SQLWCHAR buffers as char16_t; with a wider SQLWCHAR its texts
// would be garbled.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "wide ODBC texts are UTF-16");

namespace {

constexpr size_t kInitialMessageBytes = 400;
constexpr int kMaxHostBytes = 99;
constexpr int kMaxUserBytes = 300;
constexpr SQLULEN kShortColumnSize = 30;

// The statement names every column; ProgramID is the one constant.
const char kInsertStatement[] =
    "INSERT INTO \"TarvelinLogs\" (\"ProgramID\", \"PID\", \"Host\", \"User\", \"Graph\", \"Date\", "
    "\"SeverityCode\", \"ActionName\", \"ActionID\", \"MessageText\") VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// SQL_NO_DATA does not count as success, which is what ends the loop in logOdbcDiagnostics.
bool succeeded(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// Pin 2 with debug gives "Starting in debug (pin=2)"; a negative pin leaves the pin part out.
QString startMessage(int pin, bool debug) {
  QString text = QStringLiteral("Starting");
  if (debug) text += QStringLiteral(" in debug");
  if (pin >= 0) text += QStringLiteral(" (pin=%1)").arg(pin);
  return text;
}

QString stopMessage(int state) {
  switch (state) {
    case GlobalParameters::Complete: return QStringLiteral("Stopped(Complete)");
    case GlobalParameters::InInit: return QStringLiteral("Stopped(in Init)");
    case GlobalParameters::Running: return QStringLiteral("Stopped(while running)");
    case GlobalParameters::UserAbort: return QStringLiteral("Stopped(User Abort)");
    case GlobalParameters::SoftwareStop: return QStringLiteral("Stopped(Software Stop)");
    case GlobalParameters::Error: return QStringLiteral("Stopped(Error)");
    default: return QStringLiteral("Stopped");
  }
}

// domain\user, with the computer standing for the domain of a local account.
QByteArray userWithDomain() {
  // Up to 99 + 1 + 300 bytes are joined, then cut to 300, so a long computer name shortens the
  // user part.
  return (SystemNames::computerName(kMaxHostBytes) + '\\' + SystemNames::userName(kMaxUserBytes)).left(kMaxUserBytes);
}

// 1 reports a failed insert; 0 covers both a written row and a repository that is not open.
char loggingInsertHook(MainUI::LogLevel level, ActionItem* action, const QString& message) {
  return Logging::instance()->insertRow(level, action, message) ? 1 : 0;
}

// Answers MainUI::LoggingInsert from the moment the library is loaded.
[[maybe_unused]] const bool hookRegistered = [] {
  MainUI::setLoggingInsertHook(loggingInsertHook);
  return true;
}();

}  // namespace

// The answer holds only for the moment of the call: once the lock is released, another thread's
// failed insert may close the connection.
bool Logging::repositoryIsOpen() const {
  QMutexLocker lock(&repositoryMutex_);
  return connection_ != nullptr;
}

// Has to run before the handle is freed, and before another ODBC call on it replaces its records.
// Returns the largest native code among them.
int32_t Logging::logOdbcDiagnostics(const QString& context, int16_t handleType, void* handle) {
  QVector<OdbcDiagRecord> records;
  for (SQLSMALLINT number = 1;; ++number) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[512] = {};
    SQLSMALLINT textLength = 0;
    const SQLRETURN r = SQLGetDiagRecW(handleType, handle, number, state, &native, text, 512, &textLength);
    if (!succeeded(r)) break;  // no data, an error or an invalid handle end the list
    // For a text cut to the buffer, ODBC reports the full length: 700 becomes 511, the room left
    // beside the terminator.
    const int length = textLength < 0 ? 0 : (textLength > 511 ? 511 : textLength);
    OdbcDiagRecord record;
    int stateLength = 0;
    while (stateLength < 5 && state[stateLength] != 0) ++stateLength;
    record.state = QString::fromUtf16(reinterpret_cast<const char16_t*>(state), stateLength);
    record.nativeCode = native;
    record.message = QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length);
    // A driver may count the terminator or stop early: keep the text before the first zero.
    const int zero = record.message.indexOf(QChar(0));
    if (zero >= 0) record.message.truncate(zero);
    records.append(record);
  }
  for (const QString& line : odbcDiagnosticLines(context, records)) MainUI::addLog(MainUI::Warning, line);
  return odbcLargestNativeCode(records);
}

// Frees in the order ODBC demands: statement, disconnect, connection, environment. Each member is
// nulled, so a second call does nothing. The message buffer stays; callers free it separately.
void Logging::closeLogConnection() {
  QMutexLocker lock(&repositoryMutex_);
  if (!connection_) {
    if (environment_) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
    environment_ = nullptr;
    return;
  }
  if (statement_) SQLFreeHandle(SQL_HANDLE_STMT, statement_);
  statement_ = nullptr;
  SQLDisconnect(connection_);
  SQLFreeHandle(SQL_HANDLE_DBC, connection_);
  connection_ = nullptr;
  if (environment_) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  environment_ = nullptr;
}

// Call only when no statement will execute with message_ still bound. Freeing an already null
// buffer does nothing.
void Logging::freeMessageBuffer() {
  std::free(message_);
  message_ = nullptr;
  messageCapacity_ = 0;
  messageLength_ = 0;
}

// Returns true on failure, unlike the bind lambdas in openRepository. ODBC keeps the address and
// reads the text and messageLength_ only at execution, so this must run again whenever message_
// moves or its capacity changes.
bool Logging::bindMessageParameter() {
  return !succeeded(SQLBindParameter(statement_, 9, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                     messageCapacity_, 0, message_, static_cast<SQLLEN>(messageCapacity_),
                                     &messageLength_));
}

// Long because every ODBC call of the connection has its own message and its own handles to free.
bool Logging::openRepository(const QString& graph) {
  QMutexLocker lock(&repositoryMutex_);
  // Drops the connection of an earlier run first, so that its handles do not leak and its
  // statement no longer refers to the buffers replaced below.
  closeLogConnection();
  SQLHANDLE env = nullptr;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Tarvelin LOGS: ODBC Error: cannot allocate SQL handle\n"));
    return true;
  }
  // The version has to be set before a connection handle can be allocated from the environment.
  if (!succeeded(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Tarvelin LOGS: ODBC Error: cannot set Environment Attribute\n"));
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return true;
  }
  SQLHANDLE dbc = nullptr;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: AllocConnectionHandle"), SQL_HANDLE_ENV, env);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return true;
  }
  // The account comes from the settings, so that a protected odbc.ini or the settings can
  // supply credentials.
  const QByteArray user = Settings::value(QStringLiteral("logUser"), QStringLiteral("TarvelinLogs")).toUtf8();
  QByteArray password = Settings::value(QStringLiteral("logPassword")).toUtf8();
  const QByteArray dsn("TarvelinLogs");
  const SQLRETURN connected =
      SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn.constData())), SQL_NTS,
                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(user.constData())), SQL_NTS,
                 reinterpret_cast<SQLCHAR*>(password.data()), SQL_NTS);
  // Overwritten before the result is examined, so that the failure path does not skip it.
  password.fill('\0');
  if (!succeeded(connected)) {
    logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: Cannot open Connection"), SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return true;
  }
  // Until here the handles are locals and each error path frees them itself; from here on
  // closeLogConnection does it.
  environment_ = env;
  connection_ = dbc;
  SQLHANDLE stmt = nullptr;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: AllocStatementHandle"), SQL_HANDLE_DBC, dbc);
    closeLogConnection();
    return true;
  }
  statement_ = stmt;

  pid_ = SystemNames::processId();
  // Host, user and graph are kept in members because the driver reads them at each execution.
  // Changing these byte arrays while the statement is in use could move their storage away from
  // the bound addresses.
  host_ = SystemNames::computerName(kMaxHostBytes);
  user_ = userWithDomain();
  graph_ = graph.toUtf8();
  hostLength_ = host_.size();
  userLength_ = user_.size();
  graphLength_ = graph_.size();

  freeMessageBuffer();
  message_ = static_cast<char*>(std::calloc(kInitialMessageBytes, 1));
  if (!message_) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Tarvelin LOGS: ODBC Error: cannot allocate SQL handle\n"));
    closeLogConnection();
    return true;
  }
  messageCapacity_ = kInitialMessageBytes;

  // Prepared once per connection; later inserts change only the contents of the bound buffers.
  bool failed = !succeeded(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kInsertStatement)), SQL_NTS));
  if (failed) {
    logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: PrepareStatement"), SQL_HANDLE_DBC, dbc);
    // The statement handle holds the driver's reason for a refused statement.
    logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: PrepareStatement"), SQL_HANDLE_STMT, stmt);
  } else {
    auto bindText = [&](SQLUSMALLINT n, char* data, SQLULEN columnSize, SQLLEN bufferLength, SQLLEN* length) {
      return succeeded(SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, columnSize, 0, data,
                                        bufferLength, length));
    };
    auto bindInteger = [&](SQLUSMALLINT n, uint32_t* value) {
      return succeeded(
          SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, value, 0, nullptr));
    };
    // Drivers may refuse a column size of 0, so an empty graph name is bound with size 1 while its
    // length stays 0.
    auto columnOf = [](const QByteArray& b) { return static_cast<SQLULEN>(b.isEmpty() ? 1 : b.size()); };
    // Parameter numbers follow the question marks, so number 1 is PID, the ProgramID being a
    // constant. The chain stops at the first failure, and its last call is not negated because it
    // already returns true on failure.
    failed = !bindInteger(1, &pid_) ||
             !bindText(2, host_.data(), columnOf(host_), host_.size(), &hostLength_) ||
             !bindText(3, user_.data(), columnOf(user_), user_.size(), &userLength_) ||
             !bindText(4, graph_.data(), columnOf(graph_), graph_.size(), &graphLength_) ||
             !bindText(5, dateText_, kShortColumnSize, sizeof(dateText_), &dateLength_) ||
             !bindInteger(6, &severity_) ||
             !bindText(7, actionName_, kShortColumnSize, sizeof(actionName_), &actionNameLength_) ||
             !bindInteger(8, &actionId_) || bindMessageParameter();
    if (failed) logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: PrepareStatement"), SQL_HANDLE_STMT, stmt);
  }
  if (failed) {
    closeLogConnection();
    freeMessageBuffer();
    return true;
  }
  return false;
}

// Needs the mutex held and an open statement. On failure it closes the connection and frees the
// buffer itself, so callers must not use the statement afterwards.
bool Logging::insertValues(MainUI::LogLevel level, const QByteArray& actionName, uint32_t actionId,
                           const QString& message) {
  const auto* text = reinterpret_cast<const char16_t*>(message.utf16());
  const size_t units = static_cast<size_t>(message.size());
  size_t written = 0;
  if (!utf16ToUtf8Buffer(text, units, message_, messageCapacity_, &written)) {
    // The extra 4000 bytes spare a new allocation and binding for slightly longer messages later:
    // 1000 ASCII letters do not fit the first 400 bytes and lead to a capacity of 5000.
    const size_t capacity = utf8LengthOfUtf16(text, units) + 4000;
    char* grown = static_cast<char*>(std::malloc(capacity));
    if (!grown) {
      MainUI::addLog(MainUI::Error, QStringLiteral("Tarvelin LOGS: ODBC Error: cannot allocate SQL handle\n"));
      closeLogConnection();
      freeMessageBuffer();
      return true;
    }
    // The old text is not needed, so nothing is copied. From here until the new binding the
    // statement still points at freed memory: nothing may execute in between.
    std::free(message_);
    message_ = grown;
    messageCapacity_ = capacity;
    if (bindMessageParameter()) {
      logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: Execute"), SQL_HANDLE_STMT, statement_);
      closeLogConnection();
      freeMessageBuffer();
      return true;
    }
    utf16ToUtf8Buffer(text, units, message_, messageCapacity_, &written);
  }
  messageLength_ = static_cast<SQLLEN>(written);

  severity_ = static_cast<uint32_t>(level);
  // A longer name is cut to the array's size. No terminator is needed, since the driver takes the
  // length from actionNameLength_.
  const int nameBytes = actionName.size() < static_cast<int>(sizeof(actionName_))
                            ? actionName.size()
                            : static_cast<int>(sizeof(actionName_));
  std::memset(actionName_, 0, sizeof(actionName_));
  if (nameBytes > 0) std::memcpy(actionName_, actionName.constData(), static_cast<size_t>(nameBytes));
  actionNameLength_ = nameBytes;
  actionId_ = actionId;

  const QByteArray date = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd HH:mm:ss")).toLatin1();
  std::memset(dateText_, 0, sizeof(dateText_));
  std::memcpy(dateText_, date.constData(), static_cast<size_t>(qMin(date.size(), 29)));
  // The format yields 17 characters, so 17 is the usual length; 29 is only an upper bound for the
  // copy.
  dateLength_ = qMin(date.size(), 29);

  const SQLRETURN r = SQLExecute(statement_);
  if (r == SQL_SUCCESS) return false;
  // The row was accepted with a remark from the driver: it is logged and the connection stays
  // open.
  if (r == SQL_SUCCESS_WITH_INFO) {
    logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: Warning in Execute"), SQL_HANDLE_STMT, statement_);
    return false;
  }
  // Diagnostics come first, because closing frees the statement handle that holds them.
  logOdbcDiagnostics(QStringLiteral("Tarvelin LOGS: Execute"), SQL_HANDLE_STMT, statement_);
  closeLogConnection();
  freeMessageBuffer();
  return true;
}

// The lock spans the check and the execution, so no other thread can close the connection or
// overwrite the shared buffers halfway. Without an action the row gets an empty name and the id 0.
bool Logging::insertRow(MainUI::LogLevel level, ActionItem* action, const QString& message) {
  QMutexLocker lock(&repositoryMutex_);
  // A closed repository is not an error: messages are simply not stored.
  if (!connection_) return false;
  const QByteArray name = action ? QByteArray(action->getTypeName()) : QByteArray();
  const uint32_t id = action ? static_cast<uint32_t>(action->getIdx()) : 0;
  if (!insertValues(level, name, id, message)) return false;
  if (action) {
    // A lost log row fails the run of the action it belongs to. Without an action, only the return
    // value tells.
    if (action->gp) action->gp->runningState = GlobalParameters::Error;
    action->errorFlag = true;
  }
  return true;
}

// Holding the lock across opening and inserting makes the start message the first row of the
// connection; inserts from other threads wait.
bool Logging::runStarted(ActionItem* target, int pin, bool debug) {
  QMutexLocker lock(&repositoryMutex_);
  const QString graph = target && target->gp ? target->gp->graphFile : QString();
  if (openRepository(graph)) return true;
  return insertRow(MainUI::Info, target, startMessage(pin, debug));
}

// The stop row has to precede the closing. Its result is ignored, because a failed insert has
// already closed the connection and the two calls after it then find nothing to free.
void Logging::runStopped(int runningState) {
  QMutexLocker lock(&repositoryMutex_);
  if (!connection_) return;
  insertRow(MainUI::Info, nullptr, stopMessage(runningState));
  closeLogConnection();
  freeMessageBuffer();
}
