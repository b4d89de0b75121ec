#include "engine/core/OneLLMConnection.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>

#include "engine/core/CommandLine.h"
#include "platform/ChildJob.h"

namespace {
// The default server program reads its key from this variable, which keeps it out of the
// process list that every local user can read.
const char kApiKeyVariable[] = "LLAMA_API_KEY";
const QString kDefaultServerName = QStringLiteral("llama-server");
}  // namespace

OneLLMConnection::OneLLMConnection()
    : url(defaultUrl()), server(defaultServerPath()), commandline(defaultCommandLine()) {}

QString OneLLMConnection::defaultServerPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../llama/gpu/") + kDefaultServerName;
}

QString OneLLMConnection::defaultUrl() { return QStringLiteral("http://") + QSysInfo::machineHostName(); }

void OneLLMConnection::serverLaunch(QStringList* arguments, QStringList* environment) const {
  arguments->clear();
  environment->clear();
  if (!gguf.isEmpty()) *arguments << QStringLiteral("-m") << gguf;
  *arguments << QStringLiteral("--port") << QString::number(port);
  if (!apikey.isEmpty()) {
    if (QFileInfo(server).fileName() == kDefaultServerName)
      environment->append(QLatin1String(kApiKeyVariable) + QLatin1Char('=') + apikey);
    else
      *arguments << QStringLiteral("--api-key") << apikey;
  }
  if (!commandline.isEmpty()) *arguments << commandLineToSL(commandline);
}

int64_t OneLLMConnection::startServer(bool detached, bool outliveConsole) const {
  if (!local) return 0;
  ChildJobOptions options;
  options.program = server;
  serverLaunch(&options.arguments, &options.environment);
  // Only the outlive flag leaves the server unregistered; a detached start still ends with
  // the console. Nobody waits for the server in either case: the facility reaps it.
  options.outlive = outliveConsole;
  options.detached = true;
  if (detached) options.workingDirectory = QStringLiteral("/");
  return ChildJob::startDetached(options);
}
