// Start-up of the console process.

#include "batch/ConsoleEntry.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaType>

#include <clocale>
#include <cstdlib>

#include "batch/ConsoleCommandLine.h"
#include "batch/TarvelinBatchEngine.h"
#include "foundation/EncryptedStream.h"
#include "foundation/Logging.h"
#include "foundation/MainUI.h"
#include "foundation/XMLNode.h"
#include "platform/ChildJob.h"
#include "platform/FileSizeLimit.h"
#include "platform/OpenFileLimit.h"
#include "platform/OutOfMemory.h"
#include "platform/ProcessExit.h"

namespace {

void discardQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The core application keeps a reference to its argument count for its whole life.
int applicationArgumentCount = 0;

void logProcessExitLine(const char* line) { MainUI::addLog(MainUI::Warning, QString::fromUtf8(line)); }

// The line about an exit code that Linux cannot carry goes through the log sinks, which the
// exit path flushes right after it.
void registerProcessExitLogger() { ProcessExit::setLogger(&logProcessExitLine); }

}  // namespace

int MainUI::init(int argc, char** argv) { return runConsole(argc, argv); }

int runConsole(int argc, char** argv) {
  // The line is recorded (and any password in argv overwritten) before anything else runs, and
  // the password leaves the environment before any thread or child could read it there.
  setProcessArguments(argc, argv);
  takeEnvironmentPassword();
  // What the children leave running in their groups stays within reach of the console.
  ChildJob::adoptOrphans();
  // A write beyond "ulimit -f" fails and is reported instead of ending the process silently.
  ignoreFileSizeSignal();
  // From here on, memory that runs out ends the process with a message and exit code 2.
  OutOfMemory::install();
  qInstallMessageHandler(&discardQtMessage);
  QCoreApplication* app = new QCoreApplication(applicationArgumentCount, argv);
  // Numbers are read and written the same way whatever the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  refreshRollingKeyWord();
  MainUI::setLogin(QStringLiteral("anonymous"));
  MainUI::setGlobalHidden(false);
  MainUI::setGlobalPrintToStdErr(false);
  qRegisterMetaType<MainUI::LogLevel>("MainUI::LogLevel");
  qRegisterMetaType<XMLNode>("XMLNode");
  std::srand(static_cast<unsigned int>(MainUI::getNearUniqueRandomID() & 0xFFFFFFFFu));
  QLocale::setDefault(QLocale::c());
  // Every child the run starts ends with the console: on its exit, on SIGTERM, SIGINT and
  // SIGHUP; the children themselves get SIGKILL when the console dies otherwise.
  ChildJob::installSignalHandlers();
  ProcessExit::setKillChildrenHook(&ChildJob::killAll);
  registerProcessExitLogger();
  raiseOpenFileLimit();
  TarvelinBatchEngine* engine = new TarvelinBatchEngine();  // lives until the process ends
  MainUI::setBatchEngine(engine);
  const bool ran = engine->execute();
  const int code = ran ? engine->exitCode : 2;
  delete app;
  return code;
}
