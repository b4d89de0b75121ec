#pragma once
// The one process-wide object through which every log line travels. Sinks connect to its
// signals with Qt::DirectConnection, so a line is written before MainUI::addLog returns,
// on the thread that logged it.
//
// The same object holds the ODBC log repository: the table "TarvelinLogs" of the data source
// of that name, into which a run writes a start row and a stop row and modules add rows of
// their own through MainUI::LoggingInsert. Ordinary log lines never go there. The repository
// code lives with the engine core, which knows actions and run states; it registers itself
// as the answer of MainUI::LoggingInsert. runStarted, insertRow, runStopped, openRepository
// and closeLogConnection are serialised by one process-wide mutex, so modules may insert from
// worker threads.

#include <QByteArray>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "foundation/MainUI.h"

class ActionItem;

class Logging : public QObject {
  Q_OBJECT

 public:
  // The single instance, alive for the whole life of the library.
  static Logging* instance();

  static void post(MainUI::LogLevel l, const QString& s);
  static void post2(MainUI::LogLevel l, const QString& s);

  // ---- ODBC log repository ----

  // Opens the repository with target's graph file and writes the start row ("Starting",
  // " in debug", " (pin=N)" for pin >= 0) at level Info with target. True when the repository
  // cannot be opened or the row is not written (the caller logs and stops the run).
  bool runStarted(ActionItem* target, int pin, bool debug);
  // Writes the stop row for the final run state (a GlobalParameters::RunningState) and closes
  // the repository; nothing when it is closed.
  void runStopped(int runningState);
  // One row for level, action (may be null: empty name, identifier 0) and message. False when
  // the row was written or the repository is closed; true when the insert failed, which also
  // closes the repository and, with an action, sets its run state Error and its error flag.
  bool insertRow(MainUI::LogLevel level, ActionItem* action, const QString& message);
  // Connects to "TarvelinLogs" with the account of the settings "logUser" / "logPassword" and
  // prepares the insert for the graph path. True on failure, after logging why; whatever was
  // opened is closed again.
  bool openRepository(const QString& graph);
  // Disconnects and frees the handles; nothing when the repository is closed.
  void closeLogConnection();
  // True while a connection is open.
  bool repositoryIsOpen() const;
  // Logs the diagnostic records of an ODBC handle (SQL_HANDLE_ENV, _DBC, _STMT) at level
  // Warning under context. Answers the largest native code seen.
  int32_t logOdbcDiagnostics(const QString& context, int16_t handleType, void* handle);

  // Bytes of the UTF-8 form of n UTF-16 units (pairs make one code point, lone surrogates
  // three bytes each).
  static size_t utf8LengthOfUtf16(const char16_t* text, size_t n);
  // Writes the UTF-8 form and a terminating zero byte into buffer. False, with *written
  // bytes converted, when fewer than 4 bytes would remain after a character; the text is then
  // not complete in buffer. *written excludes the zero byte.
  static bool utf16ToUtf8Buffer(const char16_t* text, size_t n, char* buffer, size_t capacity,
                                size_t* written);

 Q_SIGNALS:
  void newLogPosted(MainUI::LogLevel level, const QString& text);
  void newLogPosted2(MainUI::LogLevel level, const QString& text);

 private:
  Logging() = default;

  // Writes one row with the given action name and identifier; true on failure, after which
  // the repository is closed. The caller holds repositoryMutex_ and has checked it is open.
  bool insertValues(MainUI::LogLevel level, const QByteArray& actionName, uint32_t actionId,
                    const QString& message);
  // Binds the message parameter to the current message buffer; true on failure.
  bool bindMessageParameter();
  void freeMessageBuffer();

  mutable QRecursiveMutex repositoryMutex_;
  // Driver-manager handles; connection_ is null while the repository is closed.
  void* environment_ = nullptr;
  void* connection_ = nullptr;
  void* statement_ = nullptr;
  // Buffers bound to the statement parameters; they stay in place while it is prepared.
  char dateText_[30] = {};
  long dateLength_ = 0;
  uint32_t severity_ = 0;
  char actionName_[30] = {};
  long actionNameLength_ = 0;
  uint32_t actionId_ = 0;
  char* message_ = nullptr;
  long messageLength_ = 0;
  size_t messageCapacity_ = 0;
  uint32_t pid_ = 0;
  QByteArray host_;
  long hostLength_ = 0;
  QByteArray user_;
  long userLength_ = 0;
  QByteArray graph_;
  long graphLength_ = 0;
};

Q_DECLARE_METATYPE(MainUI::LogLevel)
